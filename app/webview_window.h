#pragma once
// The main window: a GTK window with one WebKit web view showing the page,
// the script bridge between the page and the program, and script pushes.
// The only file that talks to WebKit.
//
// Page side of the bridge (injected before any page script runs):
//   tavrin.api.<method>(...args)  -> Promise; resolves with the parsed JSON
//                                    answer, rejects with an Error whose
//                                    message is the failure text
//   tavrin.ready                  -> true once the bridge can be called
//   window event 'tavrinready'    -> raised once, when tavrin.ready turns true
// Each page call runs the call handler on a detached thread of its own.

#include "base/json.h"
#include "base/window.h"
#include "bridge/page_answer.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tavrin {

// Answers one page call; runs on the call's own thread. A thrown exception
// rejects the page's promise with its text.
using PageCallHandler = std::function<PageAnswer(const std::string& method, const Json& params)>;

struct WindowOptions {
  std::string title = "Tavrin";
  int width = 1200;
  int height = 800;
  int min_width = 640;
  int min_height = 420;
  // Unset: the window system places the window.
  std::optional<std::pair<int, int>> position;
  // End the GUI loop when the user closes the window.
  bool quit_on_close = true;
};

class WebViewWindow : public Window {
 public:
  // GUI thread, after gtk_init. Creates the window (not yet shown) with its
  // own private-mode web context.
  WebViewWindow(const WindowOptions& options, PageCallHandler handler);
  // GUI thread. Page calls still running answer into nothing.
  ~WebViewWindow() override;
  WebViewWindow(const WebViewWindow&) = delete;
  WebViewWindow& operator=(const WebViewWindow&) = delete;

  // GUI thread. Shows `html` as the page (base URI tavrin://app/).
  void load_html(const std::string& html);
  // GUI thread.
  void show();
  // GUI thread. `fn` runs once, on a thread of its own, after the window has
  // first appeared. False when the handler could not be registered.
  bool on_first_shown(std::function<void()> fn);
  // GUI thread. Called each time the page has finished loading.
  void on_load_finished(std::function<void()> fn);

  // Any thread but the GUI thread; see Window.
  void eval(const std::string& script) override;
  std::optional<std::string> choose_folder() override;

  // Any thread: runs `fn` on the GUI thread soon; dropped if the window is
  // gone by then.
  void run_on_gui(std::function<void()> fn);
  bool on_gui_thread() const { return std::this_thread::get_id() == gui_thread_; }

  // GUI thread.
  GtkWidget* native_window() const;
  WebKitWebView* web_view() const;

  static constexpr const char* BASE_URI = "tavrin://app/";

  struct Core;  // GTK/WebKit state, shared with callbacks that may outlive the window

 private:
  std::shared_ptr<Core> core_;
  std::thread::id gui_thread_;
};

}  // namespace tavrin
