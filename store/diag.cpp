/*
 * Joins the text and its line feed before a single write and flush, and reads an exception's
 * message by rethrowing it locally.
 */
#include "store/diag.h"

#include <cstdio>
#include <stdexcept>

namespace tavrin {

void print_line(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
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
