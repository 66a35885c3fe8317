// Windows: the shell's open action on the address, no command interpreter.
#if defined(_WIN32)

#include "cloud/version.h"

#include <windows.h>
#include <shellapi.h>

#include <stdexcept>
#include <string>

namespace tavrin {

void open_with_system_opener(const std::string& url) {
  int n = MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), wide.data(), n);
  HINSTANCE result = ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (reinterpret_cast<INT_PTR>(result) <= 32)
    throw std::runtime_error("ShellExecute 失败, 代码 " +
                             std::to_string(reinterpret_cast<INT_PTR>(result)));
}

// The shell takes the address itself: nothing is written to open it.
void remove_opened_temp_files() {}

}  // namespace tavrin

#endif
