#pragma once
// Diagnostics: single lines on standard output, each starting with the
// bracketed tag of its area. There is no log file and no level.

#include "base/json.h"

#include <exception>
#include <string>
#include <string_view>

namespace tavrin {

// Writes one line (and a line feed) to standard output in one call, so lines
// from different threads never interleave. Safe from any thread.
void print_line(const std::string& line);

// The message of a caught exception ("未知错误" for one that is not a
// std::exception).
std::string error_text(std::exception_ptr error);

// The words a service puts into a JSON answer about what went wrong, cut to
// 200 characters: an `error` that is a text, the `message` text of an
// `error` map, or a top-level `message` or `detail` text. "" when it has
// none (a code, a list, a map without a message): the answer itself is then
// no cause to show a user.
std::string service_error_words(const Json& answer);

// An answer that shows no user what went wrong, for whoever looks into it:
// `what`, ": " and its first 200 characters on one line of standard error.
void print_raw_answer(const std::string& what, std::string_view answer);

}  // namespace tavrin
