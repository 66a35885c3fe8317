/*
 * Turns typed text, images and attached files into the content parts of one user message, stores
 * that message in the current session and starts the reply on a detached thread. Text files pass
 * through base64 decoding, charset detection and a length cut before they become a part; other
 * files are only described by name, size and type. Composing, storing, retitling and the snapshot
 * of the request all happen in one callback under the session list's lock. The worker starts only
 * after that callback has returned, so a failure inside it starts no reply.
 */
#include "chat/compose.h"

#include "base/base64.h"
#include "chat/reply_worker.h"
#include "store/db.h"
#include "store/model.h"
#include "store/state.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tavrin {

namespace {

// Entries are matched as suffixes of a lowercased name, so they must be lowercase themselves. The
// array size must equal the number of entries: a larger one would leave null pointers at the end,
// which is_text_file would pass on as text.
const std::array<const char*, 58> TEXT_EXTENSIONS = {
    ".txt",   ".py",       ".js",         ".ts",    ".jsx",         ".tsx",   ".json",   ".xml",
    ".html",  ".css",      ".scss",       ".sass",  ".less",        ".md",    ".markdown", ".csv",
    ".tsv",   ".yaml",     ".yml",        ".ini",   ".cfg",         ".conf",  ".sh",     ".bash",
    ".zsh",   ".bat",      ".cmd",        ".ps1",   ".c",           ".cpp",   ".h",      ".hpp",
    ".cc",    ".cxx",      ".java",       ".kt",    ".kts",         ".scala", ".go",     ".rs",
    ".rb",    ".php",      ".pl",         ".pm",    ".lua",         ".sql",   ".vue",    ".svelte",
    ".dockerfile", ".makefile", ".cmake", ".gradle", ".maven",      ".log",   ".env",    ".gitignore",
    ".dockerignore", ".editorconfig"};

bool ends_with(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string ascii_lower(std::string text) {
  // Bytes of multi-byte UTF-8 characters are 0x80 or above, so a Chinese file name comes through
  // unchanged.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The extension decides first, so "notes.TXT" counts as text whatever its type says; the type
// matters only when no extension matches.
bool is_text_file(const std::string& name, const std::string& type) {
  std::string lower = ascii_lower(name);
  for (const char* ext : TEXT_EXTENSIONS)
    if (ends_with(lower, ext)) return true;
  return type.rfind("text/", 0) == 0;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool valid_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // 0xC0 and 0xC1 are left out because they could only begin overlong two-byte forms; a stray
    // continuation byte falls through to the final else.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off at the end is invalid, and this check also keeps the loop below within
    // the string.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The lead byte alone does not rule out these cases: E0 80 80 decodes to 0, which is overlong,
    // and F4 90 80 80 to 0x110000, which is past the last code point.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

// Gives nullopt both when iconv does not know the charset and when the bytes do not fit it, so the
// caller can simply try the next one.
std::optional<std::string> iconv_to_utf8(const std::string& bytes, const char* from) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.resize(bytes.size() * 2 + 16);
  char* in_ptr = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  size_t used = 0;
  bool ok = true;
  while (in_left > 0) {
    // Recomputed on each pass, since a resize may have moved the buffer.
    char* out_ptr = out.data() + used;
    size_t out_left = out.size() - used;
    size_t r = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    // Taken before the error check: iconv may have written part of the output before it reports
    // E2BIG, and in_ptr has already moved past the input consumed, so the next pass resumes there.
    used = out.size() - out_left;
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      ok = false;  // EILSEQ or EINVAL (a sequence cut at the end)
      break;
    }
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(used);
  return out;
}

// Cannot fail, as each byte is its own code point: 0xE9 becomes C3 A9.
std::string latin1_to_utf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

Json text_part(std::string text) {
  Json part = Json::object();
  part["type"] = "text";
  part["text"] = std::move(text);
  return part;
}

std::string file_text_block(const std::string& file_name, const Json& data) {
  if (!data.is_string()) throw std::runtime_error("文件数据不是文本");
  const std::string& data_str = data.get_ref<const std::string&>();
  std::string text;
  if (data_str.rfind("data:", 0) == 0) {
    size_t comma = data_str.find(',');
    std::string_view payload(data_str);
    if (comma != std::string::npos) payload.remove_prefix(comma + 1);
    text = decode_file_bytes(base64_decode(payload));
  } else {
    text = data_str;
  }
  // Measured before the cut, so the note reports the full length and not the shortened one.
  size_t length = utf8_length(text);
  if (length > MAX_FILE_CHARS) {
    text = utf8_prefix(text, MAX_FILE_CHARS) + "\n\n... [文件内容已截断，共 " + std::to_string(length) +
           " 字符]";
  }
  return "📎 文件: " + file_name + "\n\n```\n" + text + "\n```";
}

// A missing or null size counts as 0 and a boolean as 1 or 0; other non-numbers throw.
double file_size_of(const Json& file) {
  auto it = file.find("size");
  if (it == file.end() || it->is_null()) return 0;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number()) return it->get<double>();
  throw std::runtime_error("文件大小无效: " + json_compact(*it));
}

// 1536 gives "1.5KB" and 1572864 gives "1.50MB". snprintf cuts an absurdly large number to fit the
// buffer.
std::string size_text(double size) {
  char buf[64];
  if (size < 1048576)
    std::snprintf(buf, sizeof buf, "%.1fKB", size / 1024);
  else
    std::snprintf(buf, sizeof buf, "%.2fMB", size / 1048576);
  return buf;
}

Json image_part(const Json& url) {
  Json inner = Json::object();
  inner["url"] = url;
  Json part = Json::object();
  part["type"] = "image_url";
  part["image_url"] = std::move(inner);
  return part;
}

}  // namespace

// The order matters: UTF-8 is the strictest test and many UTF-8 texts would also pass as GBK,
// while latin-1 accepts any bytes and so has to be last.
std::string decode_file_bytes(const std::string& bytes) {
  if (valid_utf8(bytes)) return bytes;
  for (const char* charset : {"GBK", "GB2312"}) {
    if (auto text = iconv_to_utf8(bytes, charset)) return std::move(*text);
  }
  return latin1_to_utf8(bytes);
}

Json compose_user_content(const std::string& text, const Json& images, const Json& files) {
  Json content = Json::array();
  if (images.is_array())
    for (const Json& url : images) content.push_back(image_part(url));

  if (files.is_array()) {
    for (const Json& file : files) {
      if (!file.is_object()) continue;
      auto data = file.find("data");
      // A record without usable data is skipped silently, with no part to tell of it.
      if (data == file.end() || !json_truthy(*data)) continue;
      std::string file_name = json_str(file, "name", "unknown");
      std::string file_type = json_str(file, "type");
      if (is_text_file(file_name, file_type)) {
        // A decoding failure becomes a part of its own, so one bad file does not lose the rest of
        // the message.
        try {
          content.push_back(text_part(file_text_block(file_name, *data)));
        } catch (const std::exception& e) {
          content.push_back(text_part("📎 文件: " + file_name + " (读取失败: " + e.what() + ")"));
        }
      } else {
        std::string note = "📎 文件: " + file_name + " (" + size_text(file_size_of(file)) +
                           ", 类型: " + (file_type.empty() ? std::string("未知") : file_type) + ")\n" +
                           "[此文件类型无法直接读取内容，请描述你的需求]";
        content.push_back(text_part(std::move(note)));
      }
    }
  }
  if (!text.empty()) content.push_back(text_part(text));
  return content;
}

Json send_message_with_files(Window* window, const std::string& text, const Json& images, const Json& files) {
  // The reply's stop flag exists before anything else, so a stop pressed
  // while this call composes, or before the worker starts, is kept.
  install_fresh_stop_event();

  std::string session_id;
  RequestMessages request_messages;
  Json payload = state().session_list.with_locked([&](SessionList& list) {
    SessionPtr session = current_session(list);
    session_id = session->id;
    // Must be read before the new message is appended, or it would always be true.
    bool has_user_message = std::any_of(session->messages.begin(), session->messages.end(),
                                        [](const StoredMessage& m) { return m.is_user(); });
    std::string timestamp = local_timestamp();

    Json full_user_message = Json::object();
    full_user_message["role"] = "user";
    // Composed before the session is touched, so a malformed record that throws here leaves the
    // message list and the title as they were.
    full_user_message["content"] = compose_user_content(text, images, files);
    full_user_message["display_content"] = text;
    full_user_message["images"] = images.is_null() ? Json::array() : images;
    full_user_message["files"] = files.is_null() ? Json::array() : files;
    full_user_message["timestamp"] = timestamp;

    session->messages.push_back(StoredMessage::from_record(session_id, full_user_message));
    add_message_row(session_id, full_user_message);

    if (!has_user_message || session->title == NEW_SESSION_TITLE) {
      bool has_files = files.is_array() && !files.empty();
      session->title = make_title(!text.empty() ? text : has_files ? "文件消息" : "图片消息");
    }
    session->updated_at = local_timestamp();
    move_session_to_front(list, session_id);
    update_session_row(session_id, session->title, session->updated_at);

    // Replaces the in-memory messages with the loaded history, so it has to come after
    // add_message_row for the new message to be among them.
    session->messages = load_whole_history(session_id).messages;

    // Built while the lock is held, so the worker gets its own request and need not read the
    // session's messages again.
    request_messages = RequestMessages::of_session(session->messages);
    return state_payload(list, WithMessages::No);
  });

  std::thread([window, session_id, request_messages = std::move(request_messages)]() mutable {
    try {
      // An exception leaving a thread's function would end the whole process, hence the catch-all
      // around this call.
      run_reply(window, session_id, std::move(request_messages));
    } catch (...) {
    }
  }).detach();
  return payload;
}

}  // namespace tavrin
