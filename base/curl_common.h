#pragma once
// Pieces shared by the two HTTP clients (chat service and cloud).

#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <string>
#include <string_view>

namespace tavrin {

// curl_global_init is not thread-safe; whichever client starts first runs it.
inline void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// For header names and URL schemes, which compare without case.
inline std::string http_lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Without the spaces, tabs and line ends around header values and bodies.
inline std::string http_trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace tavrin
