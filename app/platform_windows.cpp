// Windows: the taskbar identity and the window icon through shell32/user32.
#include "app/platform.h"

#include "app/webview_window.h"
#include "app/platform_logic.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

namespace tavrin {

namespace {

std::wstring widen(const std::string& text) {
  // MultiByteToWideChar treats a zero length as an error, so empty text is answered here.
  if (text.empty()) return {};
  // The first call only counts UTF-16 units. With an explicit length no terminator is counted: the
  // two UTF-8 bytes of "é" give 1.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// These constants equal the Windows SDK's of the same names without the suffix. They go straight
// to user32 and shell32, so the values are fixed.
constexpr UINT WM_SETICON_MSG = 0x0080;
constexpr WPARAM ICON_BIG_ID = 1;
constexpr WPARAM ICON_SMALL_ID = 0;
constexpr int GCLP_HICON_SLOT = -14;
constexpr int GCLP_HICONSM_SLOT = -34;
constexpr UINT RDW_INVALIDATE_FLAG = 0x0001;
constexpr UINT RDW_UPDATENOW_FLAG = 0x0100;
constexpr UINT IMAGE_ICON_TYPE = 1;
constexpr UINT LR_LOADFROMFILE_FLAG = 0x0010;
constexpr LONG SHCNE_ASSOCCHANGED_EVENT = 0x08000000;

// Only the windows of this process are considered: another program's window
// whose title mentions Tavrin must not get our icon.
struct WindowSearch {
  HWND found = nullptr;
  // Must be set before the search starts, since enum_proc compares each titled window's owner with
  // it.
  DWORD process = 0;
};

// Returning TRUE continues the enumeration and FALSE ends it, so the first matching window wins.
// The search object lives on the caller's stack, which is enough because EnumWindows returns only
// after the last callback.
BOOL CALLBACK enum_proc(HWND hwnd, LPARAM lparam) {
  auto* search = reinterpret_cast<WindowSearch*>(lparam);
  int length = GetWindowTextLengthW(hwnd);
  if (length <= 0) return TRUE;
  DWORD owner = 0;
  GetWindowThreadProcessId(hwnd, &owner);
  if (owner != search->process) return TRUE;
  // GetWindowTextW counts the terminator in the room it is given but not in its answer: "Tavrin"
  // needs 7 units and reports 6. A failed call leaves an empty title, which does not match.
  std::wstring title(static_cast<size_t>(length) + 1, L'\0');
  int got = GetWindowTextW(hwnd, title.data(), length + 1);
  title.resize(got > 0 ? static_cast<size_t>(got) : 0);
  if (title.find(L"Tavrin") != std::wstring::npos) {
    search->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

void fix_locale() {}

std::filesystem::path program_folder() {
  // Room for the longest extended path Windows supports; the returned length excludes the
  // terminator.
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0) return {};
  buffer.resize(n);
  return std::filesystem::path(buffer).parent_path();
}

void set_windows_app_id() {
  std::string myappid = app_user_model_id();
  try {
    HMODULE shell32 = LoadLibraryW(L"shell32.dll");
    if (!shell32) throw std::runtime_error("shell32 不可用");
    using SetId = HRESULT(WINAPI*)(PCWSTR);
    // Looked up at run time, so a missing function becomes a printed message instead of a program
    // that fails to load.
    auto set_id = reinterpret_cast<SetId>(
        reinterpret_cast<void*>(GetProcAddress(shell32, "SetCurrentProcessExplicitAppUserModelID")));
    if (!set_id) throw std::runtime_error("SetCurrentProcessExplicitAppUserModelID 不可用");
    std::wstring wide = widen(myappid);
    set_id(wide.c_str());
    std::printf("[Icon] Windows AppUserModelID 已设置: %s\n", myappid.c_str());
  } catch (const std::exception& e) {
    std::printf("[Icon] 设置 AppUserModelID 失败（非致命）: %s\n", e.what());
  }
}

// The window argument is unused: the native handle is found by process and title instead, so the
// title must contain "Tavrin".
void set_window_icon(WebViewWindow&) {
  auto path = program_folder() / "app_icon.ico";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    std::printf("[Icon] Windows 图标文件 app_icon.ico 不存在，跳过\n");
    return;
  }
  try {
    WindowSearch search;
    search.process = GetCurrentProcessId();
    EnumWindows(enum_proc, reinterpret_cast<LPARAM>(&search));
    HWND hwnd = search.found;
    if (!hwnd) {
      std::printf("[Icon] 无法获取 Windows 窗口句柄，将显示 WebView 层的默认图标\n");
      return;
    }
    // Zero width and height, without a default-size flag, keep the size stored in the file. The
    // window and its class go on using the handle, so it must not be destroyed here.
    HANDLE icon = LoadImageW(nullptr, path.wstring().c_str(), IMAGE_ICON_TYPE, 0, 0,
                             LR_LOADFROMFILE_FLAG);
    if (!icon) {
      // Read before printing, since later calls may overwrite the thread's last error.
      DWORD code = GetLastError();
      std::printf("[Icon] LoadImageW 加载图标失败 (错误码: %lu)\n", static_cast<unsigned long>(code));
      return;
    }
    auto value = reinterpret_cast<LPARAM>(icon);
    // SendMessageW waits until the window's own thread has handled the message, so the GUI loop
    // must be running while this worker sends it.
    SendMessageW(hwnd, WM_SETICON_MSG, ICON_BIG_ID, value);
    SendMessageW(hwnd, WM_SETICON_MSG, ICON_SMALL_ID, value);
    // The class icons apply to every window of this class that has no icon of its own.
    SetClassLongPtrW(hwnd, GCLP_HICON_SLOT, static_cast<LONG_PTR>(value));
    SetClassLongPtrW(hwnd, GCLP_HICONSM_SLOT, static_cast<LONG_PTR>(value));
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE_FLAG | RDW_UPDATENOW_FLAG);
    UpdateWindow(hwnd);
    // Tells the shell that file associations changed, which makes it refresh the icons it shows.
    SHChangeNotify(SHCNE_ASSOCCHANGED_EVENT, 0, nullptr, nullptr);
    std::printf("[Icon] Windows 图标设置成功 ✓（双重方法 + 强制重绘）\n");
  } catch (const std::exception& e) {
    std::printf("[Icon] Windows 图标设置失败: %s\n", e.what());
  }
}

}  // namespace tavrin
