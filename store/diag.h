#pragma once
// Diagnostics: single lines on standard output, each starting with the
// bracketed tag of its area. There is no log file and no level.

#include <exception>
#include <string>

namespace tavrin {

// Writes one line (and a line feed) to standard output in one call, so lines
// from different threads never interleave. Safe from any thread.
void print_line(const std::string& line);

// The message of a caught exception ("未知错误" for one that is not a
// std::exception).
std::string error_text(std::exception_ptr error);

}  // namespace tavrin
