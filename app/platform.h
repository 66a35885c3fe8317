#pragma once
// Adapting the process and the main window to the host system. One
// implementation file per system (platform_linux.cpp, platform_windows.cpp,
// platform_macos.cpp); each operation prints its diagnostics and never lets
// a failure out.

#include <filesystem>

namespace tavrin {

class WebViewWindow;

// Main thread, before gtk_init and before any window exists. macOS only:
// LANG and LC_ALL follow the user's preferred system language.
void fix_locale();

// Main thread, before any window exists. Windows only: the taskbar identity.
void set_windows_app_id();

// Runs once, on the thread started for the window's first shown event: the
// application and window icon from the file beside the program.
void set_window_icon(WebViewWindow& win);

// The folder that holds the program's executable (empty when unknown).
std::filesystem::path program_folder();

}  // namespace tavrin
