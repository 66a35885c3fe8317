#include "workspace/change_tracker.h"
#include "workspace/confined_files.h"
#include "workspace/tools.h"

#include <cerrno>
#include <optional>
#include <system_error>

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t READ_LIMIT = 500000;

// A guarded-part argument: missing gives the empty text, any other kind of
// value fails the call before anything on disk is touched. The text stays
// where it is: a file's whole content is not copied again.
const std::string& text_argument(const Json& args, const char* name) {
  static const std::string missing;
  auto it = args.find(name);
  if (it == args.end()) return missing;
  if (!it->is_string()) throw std::runtime_error(std::string("参数 ") + name + " 必须是字符串");
  return it->get_ref<const std::string&>();
}

// The file the model named, located below the working folder through its
// descriptor. A link out of the folder reads as the text check's message.
Location locate(const ConfinedFolder& folder, const fs::path& rel, const std::string& path) {
  try {
    return folder.locate(rel);
  } catch (const OutsideFolder&) {
    throw std::runtime_error("路径越界: " + without_leading_separators(path));
  }
}

// As locate, but a missing folder on the way means no file there: nullopt.
std::optional<Location> find(const ConfinedFolder& folder, const fs::path& rel, const std::string& path) {
  try {
    return locate(folder, rel, path);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory)
      return std::nullopt;
    throw;
  }
}

// The bytes of the regular file at `at`, nullopt when there is none.
std::optional<std::string> read_present(const Location& at, uint64_t limit = UINT64_MAX) {
  std::optional<UniqueFd> file = open_regular_file(at);
  if (!file) return std::nullopt;
  return read_all(file->get(), limit);
}

// Whether a file's bytes read as exactly `text`.
bool reads_as(std::string_view bytes, std::string_view text) {
  if (bytes == text) return true;
  if (bytes.find('\r') == std::string_view::npos && is_valid_utf8(bytes)) return false;
  return decode_file_text(bytes) == text;
}

// Where a match [start, end) in the text read from `raw` lies in `raw`
// itself: the text holds one "\n" for each CR LF.
std::pair<size_t, size_t> raw_range(std::string_view raw, size_t start, size_t end) {
  size_t raw_start = 0, i = 0;
  for (size_t t = 0;; ++t) {
    if (t == start) raw_start = i;
    if (t == end || i >= raw.size()) return {raw_start, i};
    i += raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n' ? 2 : 1;
  }
}

// The line break the replaced passage used, else the file's first one, else LF.
std::string_view line_break_of(std::string_view raw, std::string_view replaced) {
  for (std::string_view s : {replaced, raw}) {
    size_t at = s.find_first_of("\r\n");
    if (at == std::string_view::npos) continue;
    if (s[at] == '\n') return "\n";
    return at + 1 < s.size() && s[at + 1] == '\n' ? "\r\n" : "\r";
  }
  return "\n";
}

// The model's "\n" written as the file's own line break.
std::string with_line_break(const std::string& text, std::string_view line_break) {
  if (line_break == "\n") return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
      out += line_break;
    else
      out += text[i];
  }
  return out;
}

bool is_line_boundary(const std::string& t, size_t i, size_t& width) {
  unsigned char c = static_cast<unsigned char>(t[i]);
  width = 1;
  if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) return true;
  if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x85) {
    width = 2;
    return true;
  }
  if (c == 0xE2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(t[i + 2]);
    if (d == 0xA8 || d == 0xA9) {
      width = 3;
      return true;
    }
  }
  return false;
}

std::string numbered(const std::string& text) {
  std::string out = "```\n";
  size_t line_no = 0, start = 0, width = 0;
  auto emit = [&](size_t end) {
    std::string n = std::to_string(++line_no);
    if (n.size() < 4) out.append(4 - n.size(), ' ');
    out += n;
    out += " | ";
    out.append(text, start, end - start);
    out += '\n';
  };
  for (size_t i = 0; i < text.size(); i += width) {
    if (is_line_boundary(text, i, width)) {
      emit(i);
      start = i + width;
    }
  }
  if (start < text.size()) emit(text.size());
  if (line_no == 0) out += '\n';
  return out + "```";
}

template <typename Work>
std::string guarded(Work&& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return std::string("[错误] ") + e.what();
  }
}

}  // namespace

std::string wk_read_file(const std::string& workspace, const Json& args) {
  return guarded([&] {
    const std::string path = text_argument(args, "path");
    const fs::path rel = relative_in_folder(workspace, path);
    const ConfinedFolder folder(path_from_utf8(workspace));
    std::optional<Location> at = find(folder, rel, path);
    std::optional<UniqueFd> file = at ? open_regular_file(*at) : std::nullopt;
    if (!file) return "[错误] 文件不存在: " + path;
    struct stat st {};
    if (fstat(file->get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "无法读取文件信息");
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > READ_LIMIT) return "[错误] 文件过大 (" + std::to_string(size / 1024) + "KB)，请缩小范围";
    return numbered(decode_file_text(read_all(file->get(), READ_LIMIT)));
  });
}

std::string wk_write_file(const std::string& workspace, const Json& args) {
  return guarded([&] {
    const std::string path = text_argument(args, "path");
    const std::string& content = text_argument(args, "content");
    const fs::path rel = relative_in_folder(workspace, path);
    const ConfinedFolder folder(path_from_utf8(workspace));
    std::optional<std::string> before;
    if (std::optional<Location> at = find(folder, rel, path)) before = read_present(*at);

    std::vector<MadeFolder> made = folder.make_parents(rel);
    replace_file(locate(folder, rel, path), content);

    size_t lines = 1;
    for (char c : content) lines += c == '\n';
    const bool changed = before ? !reads_as(*before, content) : !content.empty();
    if (changed)
      record_file_change(path, before ? "modify" : "create", before ? std::move(*before) : std::string(), content,
                          !before, std::move(made));
    return "✅ 已写入 " + path + "（" + std::to_string(lines) + " 行，" + std::to_string(content.size()) + " 字节）";
  });
}

std::string wk_patch_file(const std::string& workspace, const Json& args) {
  return guarded([&] {
    const std::string path = text_argument(args, "path");
    const std::string old_str = text_argument(args, "old_str");
    const std::string new_str = text_argument(args, "new_str");
    const fs::path rel = relative_in_folder(workspace, path);
    const ConfinedFolder folder(path_from_utf8(workspace));
    std::optional<Location> at = find(folder, rel, path);
    std::optional<std::string> raw = at ? read_present(*at) : std::nullopt;
    if (!raw) return "[错误] 文件不存在: " + path;
    // Rewriting a file around bytes it cannot read as text would change them.
    if (!is_valid_utf8(*raw)) return "[错误] 文件不是有效的 UTF-8 文本，为免改动无法识别的字节，未修改: " + path;
    std::string normalised;
    const bool has_cr = raw->find('\r') != std::string::npos;
    if (has_cr) normalised = decode_file_text(*raw);
    const std::string_view text = has_cr ? std::string_view(normalised) : std::string_view(*raw);

    size_t count = 0;
    if (old_str.empty()) {
      count = utf8_length(text) + 1;
    } else {
      for (size_t pos = text.find(old_str); pos != std::string::npos; pos = text.find(old_str, pos + old_str.size()))
        ++count;
    }
    if (count == 0) return std::string("[错误] 未找到要替换的内容，请检查 old_str 是否与文件完全一致（包括缩进/换行）");
    if (count > 1)
      return "[错误] old_str 在文件中出现了 " + std::to_string(count) + " 次，请提供更具体的上下文以确保唯一";

    // Only the matched bytes change: line breaks and everything else around
    // them stay as the file has them.
    const size_t match = text.find(old_str);
    const auto [from, to] = raw_range(*raw, match, match + old_str.size());
    const std::string_view replaced = std::string_view(*raw).substr(from, to - from);
    std::string updated;
    updated.reserve(raw->size() - replaced.size() + new_str.size());
    updated.append(*raw, 0, from);
    updated += with_line_break(new_str, line_break_of(*raw, replaced));
    updated.append(*raw, to);
    normalised = std::string();
    replace_file(*at, updated);
    record_file_change(path, "patch", std::move(*raw), updated, false);
    return "✅ 已修改 " + path;
  });
}

}  // namespace tavrin
