#pragma once
// Composing a user message from what the page sends: typed text, image data
// URLs and file records.

#include "base/json.h"

#include <string>
#include <string_view>

namespace tavrin {

// Text of an attached file above which it is cut.
inline constexpr size_t MAX_FILE_CHARS = 50000;

// The content parts of a user message: one per image, one per usable file
// record, then the typed text when not empty. A file that cannot be read
// gives a "读取失败" part; a malformed record outside the file's text (such
// as a `size` that is no number) throws.
Json compose_user_content(const std::string& text, const Json& images, const Json& files);

class Window;

// Stores the user's message in the current session and starts the reply
// worker, which pushes into `window` (nothing is pushed without one). Answers
// the state payload without messages. Throws "会话不存在" or a storage failure.
// Any thread but the GUI thread.
Json send_message_with_files(Window* window, const std::string& text, const Json& images, const Json& files);

// Bytes as UTF-8 text, by the first of utf-8, gbk, gb2312 and latin-1 that
// decodes them without error.
std::string decode_file_bytes(const std::string& bytes);

}  // namespace tavrin
