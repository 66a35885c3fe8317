#include "workspace/confined_files.h"
#include "workspace/tools.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr int64_t DEPTH_CAP = 5;

constexpr std::array<std::string_view, 11> IGNORE = {
    ".mypy_cache", "dist", ".vscode", ".env", ".DS_Store", "__pycache__", ".git", "venv", "node_modules", "build",
    ".idea"};

bool ignored(const std::string& name) { return std::find(IGNORE.begin(), IGNORE.end(), name) != IGNORE.end(); }

bool gone(const std::system_error& e) {
  return e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory ||
         e.code() == std::errc::too_many_symbolic_link_levels;
}

struct Entry {
  std::string name;
  bool link = false;
  bool folder = false;                  // a folder, or a link to one
  std::optional<uintmax_t> file_size;  // a regular file's, or its target's
};

// The folders are walked through descriptors opened from the working
// folder's own: a folder swapped for a link while the listing runs is never
// followed out of it.
struct Walk {
  const ConfinedFolder& root;
  int64_t max_depth;
  std::vector<std::string> lines;

  // `dir` is the open folder at `rel` below the working folder.
  void walk(int dir, const fs::path& rel, const std::string& prefix, int64_t level) {
    if (level > max_depth) return;
    std::vector<std::string> names;
    try {
      names = entry_names(dir);
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::permission_denied) return;
      throw;
    }
    std::vector<Entry> entries;
    for (std::string& name : names) {
      if (std::optional<Entry> e = look_at(dir, std::move(name))) entries.push_back(std::move(*e));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.folder != b.folder) return a.folder;
      return a.name < b.name;  // UTF-8 byte order is code-point order
    });
    std::erase_if(entries, [](const Entry& e) { return ignored(e.name); });

    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      const bool closing = i + 1 == entries.size();
      const std::string connector = closing ? "└── " : "├── ";
      if (e.folder) {
        lines.push_back(prefix + connector + e.name + "/");
        if (std::optional<UniqueFd> sub = open_entry(dir, rel, e))
          walk(sub->get(), rel / e.name, prefix + (closing ? "    " : "│   "), level + 1);
        continue;
      }
      std::string line = prefix + connector + e.name;
      if (e.file_size && *e.file_size > 1024) line += " (" + std::to_string(*e.file_size / 1024) + "KB)";
      lines.push_back(std::move(line));
    }
  }

  // What the entry `name` of `dir` is; nullopt when it went meanwhile.
  static std::optional<Entry> look_at(int dir, std::string name) {
    struct stat own {};
    if (fstatat(dir, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::nullopt;
      throw std::system_error(errno, std::generic_category(), "无法读取文件信息: " + name);
    }
    Entry e{std::move(name), S_ISLNK(own.st_mode), S_ISDIR(own.st_mode), std::nullopt};
    struct stat shown = own;
    // A link shows what it points to; a dangling one has no size.
    if (e.link && fstatat(dir, e.name.c_str(), &shown, 0) != 0) return e;
    e.folder = S_ISDIR(shown.st_mode);
    // A pipe, socket or device has no file size to show.
    if (S_ISREG(shown.st_mode)) e.file_size = static_cast<uintmax_t>(shown.st_size);
    return e;
  }

  // The folder an entry names, opened to be walked; nullopt when it may not
  // be read, has gone, or (through a link) lies outside the working folder.
  std::optional<UniqueFd> open_entry(int dir, const fs::path& rel, const Entry& e) const {
    try {
      if (!e.link) return open_folder(dir, e.name);
      const Location target = root.locate(rel / e.name);
      return open_folder(target.dir.get(), target.name);
    } catch (const OutsideFolder&) {
      return std::nullopt;
    } catch (const std::system_error& ex) {
      if (gone(ex) || ex.code() == std::errc::permission_denied) return std::nullopt;
      throw;
    }
  }
};

}  // namespace

std::string wk_list_dir(const std::string& workspace, const Json& args) {
  // Argument step.
  const Json path_value = args.contains("path") ? args["path"] : Json();
  const int64_t depth = args.contains("depth") ? tool_whole_number(args["depth"], "depth") : 3;

  try {
    const bool root = path_value.is_null() || (path_value.is_string() && path_value.get_ref<const std::string&>().empty());
    if (!root && !path_value.is_string()) throw std::runtime_error("参数 path 必须是字符串");
    const std::string path = root ? std::string() : path_value.get<std::string>();
    const std::string missing = "[错误] 目录不存在: " + (root ? std::string("工作目录") : path);
    const fs::path rel = relative_in_folder(workspace, path);

    std::optional<ConfinedFolder> confined;
    std::optional<UniqueFd> folder;
    try {
      confined.emplace(path_from_utf8(workspace));
      const Location at = confined->locate(rel);
      folder = open_folder(at.dir.get(), at.name);
      if (!folder) return missing;
    } catch (const OutsideFolder&) {
      throw std::runtime_error("路径越界: " + without_leading_separators(path));
    } catch (const std::system_error& e) {
      if (gone(e)) return missing;
      // A folder that may not be read is listed as empty.
      if (e.code() != std::errc::permission_denied) throw;
    }

    fs::path normal = path_from_utf8(workspace).lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    std::string reply = (root ? utf8_from_path(normal.filename()) : path) + "/";
    std::vector<std::string> lines;
    if (folder) {
      Walk w{*confined, std::min(depth, DEPTH_CAP), {}};
      w.walk(folder->get(), rel, "", 1);
      lines = std::move(w.lines);
    }
    if (lines.empty()) lines.push_back("  (空目录)");
    for (const std::string& line : lines) reply += "\n" + line;
    return reply;
  } catch (const std::exception& e) {
    return std::string("[错误] ") + e.what();
  }
}

}  // namespace tavrin
