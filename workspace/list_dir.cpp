#include "workspace/tools.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr int64_t DEPTH_CAP = 5;

constexpr std::array<std::string_view, 11> IGNORE = {
    ".mypy_cache", "dist", ".vscode", ".env", ".DS_Store", "__pycache__", ".git", "venv", "node_modules", "build",
    ".idea"};

bool ignored(const std::string& name) { return std::find(IGNORE.begin(), IGNORE.end(), name) != IGNORE.end(); }

struct Entry {
  std::string name;
  fs::path path;
  bool folder;
};

struct Walk {
  int64_t max_depth;
  fs::path real_folder;  // the working folder's real place: links out are not followed
  std::vector<std::string> lines;

  void walk(const fs::path& folder, const std::string& prefix, int64_t level) {
    if (level > max_depth) return;
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec == std::errc::permission_denied) return;
    if (ec) throw fs::filesystem_error("无法读取目录", folder, ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      // A link to a folder counts as a folder.
      bool folder_entry = it->is_directory(type_ec);
      entries.push_back({utf8_from_path(it->path().filename()), it->path(), folder_entry && !type_ec});
    }
    if (ec == std::errc::permission_denied) return;
    if (ec) throw fs::filesystem_error("无法读取目录", folder, ec);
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
        if (leads_inside(e.path)) walk(e.path, prefix + (closing ? "    " : "│   "), level + 1);
        continue;
      }
      std::string line = prefix + connector + e.name;
      std::error_code size_ec;
      // A pipe, socket or device has no file size to show.
      const fs::file_status st = fs::status(e.path, size_ec);
      uintmax_t size = 0;
      if (!size_ec && fs::is_regular_file(st)) size = fs::file_size(e.path, size_ec);
      if (size_ec) {
        // A dangling link has no size to show; anything else that cannot be
        // measured ends the listing.
        std::error_code link_ec;
        if (!fs::is_symlink(fs::symlink_status(e.path, link_ec)))
          throw fs::filesystem_error("无法读取文件大小", e.path, size_ec);
      } else if (size > 1024) {
        line += " (" + std::to_string(size / 1024) + "KB)";
      }
      lines.push_back(std::move(line));
    }
  }

  // A folder reached through a link is listed only when it lies inside the
  // working folder, so a link cannot show what lies outside.
  bool leads_inside(const fs::path& p) const {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return true;
    fs::path real = fs::canonical(p, ec);
    return !ec && path_within(real_folder, real);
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
    const fs::path folder = safe_path(workspace, path);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return "[错误] 目录不存在: " + (root ? std::string("工作目录") : path);

    Walk w{std::min(depth, DEPTH_CAP), safe_path(workspace, ""), {}};
    fs::path normal = path_from_utf8(workspace).lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    const std::string name = utf8_from_path(normal.filename());
    w.lines.push_back((root ? name : path) + "/");
    w.walk(folder, "", 1);
    if (w.lines.size() == 1) w.lines.push_back("  (空目录)");
    std::string reply;
    for (size_t i = 0; i < w.lines.size(); ++i) {
      if (i) reply += '\n';
      reply += w.lines[i];
    }
    return reply;
  } catch (const std::exception& e) {
    return std::string("[错误] ") + e.what();
  }
}

}  // namespace tavrin
