/*
 * Prints diagnostic lines and draws short messages from exceptions and service answers. Both
 * printing functions assemble the complete line first, write it with a single fwrite and flush at
 * once.
 */
#include "base/diag.h"

#include <cstdio>
#include <stdexcept>

namespace tavrin {

void print_line(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::string service_error_words(const Json& answer) {
  if (!answer.is_object()) return {};
  std::string words;
  auto error = answer.find("error");
  if (error != answer.end() && error->is_string()) words = error->get<std::string>();
  if (error != answer.end() && error->is_object()) words = json_str(*error, "message");
  // Whatever error supplied wins; message and then detail are read only while words is still
  // empty.
  for (const char* key : {"message", "detail"}) {
    if (words.empty()) words = json_str(answer, key);
  }
  // Texts read with their UTF-16 halves kept at the edges are joined here.
  words = SurrogateJoiner::whole(words);
  const char* blank = " \t\r\n";
  const size_t start = words.find_first_not_of(blank);
  if (start == std::string::npos) return {};
  words = words.substr(start, words.find_last_not_of(blank) - start + 1);
  // Trimming comes first, so surrounding blanks do not use up the 200.
  return utf8_prefix(words, 200);
}

void print_raw_answer(const std::string& what, std::string_view answer) {
  std::string line = utf8_prefix(sanitize_utf8(answer), 200);
  for (char& c : line) {
    // A line break inside the answer would split the output into several lines.
    if (c == '\n' || c == '\r') c = ' ';
  }
  line = what + ": " + line + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string error_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "未知错误";
  }
}

}  // namespace tavrin
