// Linux: no locale or taskbar work; the window icon comes from "app_icon.png"
// beside the program when there is one, else GTK's default stays.
#include "app/platform.h"

#include "app/webview_window.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <system_error>

namespace tavrin {

void fix_locale() {}

void set_windows_app_id() {}

std::filesystem::path program_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

void set_window_icon(WebViewWindow& win) {
  try {
    auto path = program_folder() / "app_icon.png";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      std::printf("[Icon] Linux 下由 WebView 层自行提供窗口图标\n");
      return;
    }
    GError* error = nullptr;
    GdkPixbuf* icon = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!icon) {
      std::printf("[Icon] Linux 图标加载失败: %s\n", error ? error->message : "?");
      if (error) g_error_free(error);
      return;
    }
    // The pixbuf is loaded here; GTK itself is touched only on the GUI thread.
    WebViewWindow* target = &win;
    win.run_on_gui([target, icon]() {
      gtk_window_set_icon(GTK_WINDOW(target->native_window()), icon);
      g_object_unref(icon);
    });
    std::printf("[Icon] Linux 窗口图标已设置: %s\n", path.c_str());
  } catch (const std::exception& e) {
    std::printf("[Icon] Linux 设置图标失败: %s\n", e.what());
  }
}

}  // namespace tavrin
