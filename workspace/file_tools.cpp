#include "workspace/change_tracker.h"
#include "workspace/tools.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr uintmax_t READ_LIMIT = 500000;

// A guarded-part argument: missing gives the empty text, any other kind of
// value fails the call before anything on disk is touched.
std::string text_argument(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string("参数 ") + name + " 必须是字符串");
  return it->get<std::string>();
}

bool file_present(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string system_error_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The file's text as UTF-8, undecodable bytes as U+FFFD, CR LF and lone CR
// as "\n". At most `limit` bytes are read.
std::string read_text(const fs::path& p, const std::string& shown, uintmax_t limit = UINTMAX_MAX) {
  errno = 0;
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error(system_error_text("无法打开文件 " + shown));
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < limit && in) {
    size_t want = static_cast<size_t>(std::min<uintmax_t>(sizeof buffer, limit - bytes.size()));
    in.read(buffer, static_cast<std::streamsize>(want));
    bytes.append(buffer, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw std::runtime_error(system_error_text("读取文件失败 " + shown));
  std::string text = sanitize_utf8(bytes);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

// Writes the whole text through a fresh file beside the target that then
// replaces it, so an interrupted write never leaves half a file.
void write_text(const fs::path& target, const std::string& text, const std::string& shown) {
  std::error_code ec;
  if (fs::is_directory(target, ec)) throw std::runtime_error("是一个目录: " + shown);
#ifdef _WIN32
  std::string data;
  data.reserve(text.size());
  for (char c : text) {
    if (c == '\n') data += '\r';
    data += c;
  }
#else
  const std::string& data = text;
#endif
  std::random_device rd;
  fs::path temp = target.parent_path() /
                  path_from_utf8("." + utf8_from_path(target.filename()) + ".tavrin-" + std::to_string(rd()) + ".tmp");
  {
    errno = 0;
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(system_error_text("无法写入文件 " + shown));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) {
      int err = errno;
      out.close();
      fs::remove(temp, ec);
      errno = err;
      throw std::runtime_error(system_error_text("写入文件失败 " + shown));
    }
  }
  fs::file_status old = fs::status(target, ec);
  if (!ec && fs::exists(old)) fs::permissions(temp, old.permissions(), ec);
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw std::runtime_error("写入文件失败 " + shown + ": " + ec.message());
  }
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
    const fs::path target = safe_path(workspace, path);
    if (!file_present(target)) return "[错误] 文件不存在: " + path;
    const uintmax_t size = fs::file_size(target);
    if (size > READ_LIMIT) return "[错误] 文件过大 (" + std::to_string(size / 1024) + "KB)，请缩小范围";
    return numbered(read_text(target, path, READ_LIMIT));
  });
}

std::string wk_write_file(const std::string& workspace, const Json& args) {
  return guarded([&] {
    const std::string path = text_argument(args, "path");
    const std::string content = text_argument(args, "content");
    const fs::path target = safe_path(workspace, path);
    const bool existed = file_present(target);
    const std::string before = existed ? read_text(target, path) : std::string();
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    write_text(target, content, path);
    size_t lines = 1;
    for (char c : content) lines += c == '\n';
    if (content != before) _record_file_change(path, existed ? "modify" : "create", before, content, !existed);
    return "✅ 已写入 " + path + "（" + std::to_string(lines) + " 行，" + std::to_string(content.size()) + " 字节）";
  });
}

std::string wk_patch_file(const std::string& workspace, const Json& args) {
  return guarded([&] {
    const std::string path = text_argument(args, "path");
    const std::string old_str = text_argument(args, "old_str");
    const std::string new_str = text_argument(args, "new_str");
    const fs::path target = safe_path(workspace, path);
    if (!file_present(target)) return "[错误] 文件不存在: " + path;
    const std::string text = read_text(target, path);

    size_t count = 0;
    if (old_str.empty()) {
      count = utf8_length(text) + 1;
    } else {
      for (size_t at = text.find(old_str); at != std::string::npos; at = text.find(old_str, at + old_str.size()))
        ++count;
    }
    if (count == 0) return std::string("[错误] 未找到要替换的内容，请检查 old_str 是否与文件完全一致（包括缩进/换行）");
    if (count > 1)
      return "[错误] old_str 在文件中出现了 " + std::to_string(count) + " 次，请提供更具体的上下文以确保唯一";

    std::string updated = text;
    updated.replace(text.find(old_str), old_str.size(), new_str);
    write_text(target, updated, path);
    _record_file_change(path, "patch", text, updated, false);
    return "✅ 已修改 " + path;
  });
}

}  // namespace tavrin
