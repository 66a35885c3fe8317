/*
 * Builds the main window and runs its GUI loop on the main thread. app_main initialises GTK,
 * creates the Api and the window, then loads and shows the page. Calls from the page come back
 * through the handler given to the window, on a thread per call. quit_requested carries an early
 * signal from watch_quit_signals to app_main, which then skips the loop.
 */
#include "app/main_window.h"

#include "app/platform.h"
#include "app/webview_window.h"
#include "bridge/api.h"
#include "bridge/dispatch.h"
#include "app/window_geometry.h"
#include "page/page.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <atomic>
#include <csignal>

#include <cstdio>
#include <optional>
#include <stdexcept>

namespace tavrin {

namespace {

std::optional<WindowPosition> screen_centred_position() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  WindowPosition p = centred_window_position(area.width, area.height);
  // The offset is relative to the monitor, so the monitor's origin is added: offset 300 on a
  // monitor starting at x 1920 gives 2220.
  return WindowPosition{area.x + p.x, area.y + p.y};
}

std::atomic<bool> quit_requested{false};

}  // namespace

WebViewWindow* create_main_window(Api& api) {
  WindowOptions options;
  options.title = "Tavrin";
  options.width = MAIN_WINDOW_WIDTH;
  options.height = MAIN_WINDOW_HEIGHT;
  options.min_width = MAIN_WINDOW_MIN_WIDTH;
  options.min_height = MAIN_WINDOW_MIN_HEIGHT;
  if (auto p = screen_centred_position()) options.position = std::make_pair(p->x, p->y);

  Api* target = &api;
  auto* window = new WebViewWindow(
      options, [target](const std::string& method, const Json& params) {
        return answer_page_call(*target, method, params);
      });
  api.set_window(window);

  // Connected before app_main shows the window; later, the first map signal would already have
  // passed.
  if (!window->on_first_shown([window]() { set_window_icon(*window); }))
    std::printf("[Icon] 注册图标事件失败: %s\n", "无法连接窗口显示事件");
  return window;
}

void watch_quit_signals() {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        +[](gpointer) -> gboolean {
          quit_requested.store(true);
          // GLib dispatches this from the main context, not inside the signal handler, so GTK may
          // be called. With no loop running there is nothing to quit and the flag alone remains.
          if (gtk_main_level() > 0) gtk_main_quit();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
}

void app_main() {
  // The locale must be settled before GTK reads it.
  fix_locale();
  set_windows_app_id();
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("无法初始化图形界面（没有显示器？）");

  // Neither object is ever destroyed: detached workers may use them while the
  // process ends.
  Api* api = new Api(nullptr);
  WebViewWindow* window = create_main_window(*api);
  window->load_html(HTML);
  window->show();
  // An end asked for before the loop ran was seen in an earlier iteration.
  if (!quit_requested.load()) gtk_main();
}

}  // namespace tavrin
