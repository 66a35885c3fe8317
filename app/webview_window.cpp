#include "app/webview_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavrin {

namespace {

constexpr const char* HANDLER_NAME = "tavrin";

// Defines the page's bridge before any page script runs. Arguments travel as
// one JSON text; the answer comes back as a JSON text the page parses, so
// nothing the program answers is ever run as script.
constexpr const char* BRIDGE_SCRIPT = R"JS((function () {
  'use strict';
  if (window.tavrin) return;
  const channel = window.webkit.messageHandlers.tavrin;
  let nextId = 1;
  function call(method, args) {
    let message;
    try {
      message = JSON.stringify({ id: nextId++, method: method, params: args });
    } catch (e) {
      return Promise.reject(new Error('参数无法序列化: ' + e.message));
    }
    return channel.postMessage(message).then(function (text) {
      return text === undefined || text === '' ? null : JSON.parse(text);
    });
  }
  const api = new Proxy(Object.create(null), {
    get: function (target, name) {
      // Not a thenable, and no methods for symbols.
      if (typeof name !== 'string' || name === 'then') return undefined;
      return function () { return call(name, Array.prototype.slice.call(arguments)); };
    },
    set: function () { return false; },
    defineProperty: function () { return false; },
  });
  const bridge = { api: api, ready: false };
  Object.defineProperty(bridge, 'api', { value: api, writable: false, configurable: false });
  Object.defineProperty(window, 'tavrin', { value: bridge, writable: false, configurable: false });
  function announce() {
    // After the page's own scripts have run, so a listener added at their
    // top level hears it.
    setTimeout(function () {
      bridge.ready = true;
      window.dispatchEvent(new Event('tavrinready'));
    }, 0);
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', announce, { once: true });
  } else {
    announce();
  }
})();)JS";

// A unit of work for the GUI thread: a heap functor handed to g_idle_add_full.
// Page answers go at the priority of the web view's own messages (pushes go
// the same way, without a functor, in eval): at idle priority they would
// wait behind every redraw, and a burst of them would crawl.
void post_to_gui(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT_IDLE) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      priority,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        try {
          (*f)();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "[WebView] %s\n", e.what());
        } catch (...) {
        }
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One script handed from a worker to the page, and the worker's wait for
// the page to have run it. Shared by the two sides, so either may let go first.
struct ScriptRun {
  std::string text;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::string error;

  void finish(std::string err) {
    {
      std::lock_guard lock(mutex);
      error = std::move(err);
      done = true;
    }
    // Outside the lock: woken while it is still held, the worker would only
    // block on it again and be woken a second time.
    cv.notify_all();
  }

  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
  }
};

struct FolderWait {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> folder;
  std::string error;
};

}  // namespace

struct WebViewWindow::Core {
  WindowOptions options;
  PageCallHandler handler;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  GCancellable* cancellable = nullptr;
  std::string html;
  bool loading_own_page = false;
  std::vector<std::function<void()>> load_finished;
  std::function<void()> first_shown;
  bool shown_once = false;
  std::weak_ptr<Core> self;
};

namespace {

using Core = WebViewWindow::Core;

void return_answer(WebKitScriptMessageReply* reply, JSCContext* context, bool ok,
                   const std::string& text) {
  if (ok) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  }
}

// What a page call asks for: its method and arguments, or a failure text.
struct PageCall {
  std::string method;
  Json params = Json::array();
  std::string error;
};

PageCall read_page_call(const char* raw) {
  PageCall call;
  std::optional<Json> message = raw ? parse_json(raw) : std::nullopt;
  if (!message || !message->is_object() || !(*message)["method"].is_string()) {
    call.error = "无效的调用";
    return call;
  }
  call.method = (*message)["method"].get<std::string>();
  if (message->contains("params") && (*message)["params"].is_array()) call.params = std::move((*message)["params"]);
  // Internal methods are never offered to the page, whatever the handler knows.
  if (call.method.empty() || call.method[0] == '_') call.error = "未知方法: " + call.method;
  return call;
}

// An answer this large (a long conversation's whole history) leaves megabytes
// freed in the allocator behind it: the text, the JSON it was built from, and
// the arenas of the threads that built it and the calls that follow it (a
// conversion per reply shown). glibc keeps freed memory for reuse rather than
// giving it back, so once the calls have quietened down for a while after
// such an answer, it is handed back.
constexpr size_t LARGE_ANSWER_BYTES = 256 * 1024;
constexpr guint QUIET_BEFORE_TRIM_MS = 1000;

// GUI thread only.
bool trim_wanted = false;
guint trim_timer = 0;

void note_answer_sent(size_t bytes) {
#ifdef __GLIBC__
  if (bytes >= LARGE_ANSWER_BYTES) trim_wanted = true;
  if (!trim_wanted) return;
  if (trim_timer) g_source_remove(trim_timer);
  trim_timer = g_timeout_add(QUIET_BEFORE_TRIM_MS, [](gpointer) -> gboolean {
    trim_timer = 0;
    trim_wanted = false;
    // Off the GUI thread: trimming walks every arena.
    try {
      std::thread([] { malloc_trim(0); }).detach();
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
  }, nullptr);
#else
  (void)bytes;
#endif
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto core = static_cast<Core*>(data)->self.lock();
  JSCContext* context = jsc_value_get_context(value);
  if (!jsc_value_is_string(value)) {
    return_answer(reply, context, false, "无效的调用");
    return TRUE;
  }
  // The call's text is read on the call's own thread: a long reply or an
  // attached file is megabytes of JSON, and the GUI thread also hands the
  // reply worker's pushes to the page.
  std::shared_ptr<char> raw(jsc_value_to_string(value), g_free);

  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  std::weak_ptr<Core> weak = core;
  PageCallHandler handler = core->handler;
  try {
    std::thread([handler = std::move(handler), weak, raw = std::move(raw), reply, context]() {
      bool ok = false;
      std::string text;
      try {
        PageCall call = read_page_call(raw.get());
        if (!call.error.empty()) {
          text = call.error;
        } else {
          text = handler(call.method, call.params).text();
          ok = true;
        }
      } catch (const std::exception& e) {
        text = e.what();
      } catch (...) {
        text = "未知错误";
      }
      try {
        post_to_gui(
            [weak, reply, context, ok, text = std::move(text)]() mutable {
              // A page that is gone gets no answer; the reply is only released.
              if (!weak.expired()) return_answer(reply, context, ok, text);
              webkit_script_message_reply_unref(reply);
              g_object_unref(context);
              const size_t bytes = text.size();
              std::string().swap(text);
              note_answer_sent(bytes);
            },
            G_PRIORITY_DEFAULT);
      } catch (...) {
      }
    }).detach();
  } catch (const std::exception& e) {
    return_answer(reply, context, false, std::string("无法启动调用线程: ") + e.what());
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    std::string target = uri ? uri : "";
    if (core->loading_own_page && target == WebViewWindow::BASE_URI) {
      core->loading_own_page = false;
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Same-document jumps (href="#...") stay; everything else would leave the page.
    std::string here = std::string(WebViewWindow::BASE_URI) + "#";
    if (target.rfind(here, 0) == 0 && !core->loading_own_page) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;  // responses of the page's own load
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto core = static_cast<Core*>(data)->self.lock();
  if (!core) return;
  auto callbacks = core->load_finished;
  for (auto& fn : callbacks) fn();
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  std::fprintf(stderr, "[WebView] 页面进程已结束 (原因 %d)\n", static_cast<int>(reason));
}

// The tavrin: scheme exists only to give the page a real origin; it serves nothing.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_map(GtkWidget*, gpointer data) {
  auto core = static_cast<Core*>(data)->self.lock();
  if (!core || core->shown_once || !core->first_shown) return;
  core->shown_once = true;
  auto fn = core->first_shown;
  try {
    std::thread([fn]() {
      try {
        fn();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[Icon] %s\n", e.what());
      } catch (...) {
      }
    }).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Icon] %s\n", e.what());
  }
}

// Preconnects would open connections to hosts the page links to (even for a
// navigation that the policy then refuses).
void disable_speculative_connections(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    std::string id = webkit_feature_get_identifier(feature);
    if (id == "LinkPreconnect" || id == "LinkDNSPrefetch" || id == "LinkPreconnectEarlyHints" ||
        id == "LinkPrefetch")
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

// WebKit checks the web process's memory every 30 s and, over a threshold,
// releases what it can spare (caches, the page's script garbage, freed
// allocator pages). Its default threshold is a third of the machine's memory
// (at most 1 GB), so a page that built a long conversation kept what building
// it left behind. The check's interval stays WebKit's: each release empties caches
// the next layout has to fill again, and a short interval made switching to
// a long conversation slower. Only the conservative release comes this low:
// the strict one throws the page's compiled code away, and the process is
// never killed, whatever it grows to.
constexpr guint WEB_MEMORY_LIMIT_MB = 2048;
constexpr double WEB_RELEASE_ABOVE_MB = 20;
constexpr double WEB_STRICT_FRACTION = 0.5;

// Private mode: nothing the page stores outlives the context.
WebKitWebContext* web_context() {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, WEB_MEMORY_LIMIT_MB);
  webkit_memory_pressure_settings_set_conservative_threshold(memory, WEB_RELEASE_ABOVE_MB / WEB_MEMORY_LIMIT_MB);
  webkit_memory_pressure_settings_set_strict_threshold(memory, WEB_STRICT_FRACTION);
  webkit_memory_pressure_settings_set_kill_threshold(memory, 0);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", memory, nullptr));
  g_object_unref(data);
  webkit_memory_pressure_settings_free(memory);
  return context;
}

}  // namespace

WebViewWindow::WebViewWindow(const WindowOptions& options, PageCallHandler handler)
    : core_(std::make_shared<Core>()), gui_thread_(std::this_thread::get_id()) {
  Core& c = *core_;
  c.self = core_;
  c.options = options;
  c.handler = std::move(handler);
  c.cancellable = g_cancellable_new();

  c.context = web_context();
  // One inline page and no network: no page or resource caches worth their memory.
  webkit_web_context_set_cache_model(c.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(c.context, "tavrin", on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(c.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tavrin");
  g_signal_connect(c.context, "download-started", G_CALLBACK(on_download_started), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::tavrin",
                   G_CALLBACK(on_script_message), &c);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER_NAME,
                                                                         nullptr);

  c.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", c.context,
                                        "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(c.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  disable_speculative_connections(settings);
  // A chat page gains little from GPU compositing; it costs over 100 MB.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(c.view, "decide-policy", G_CALLBACK(on_decide_policy), &c);
  g_signal_connect(c.view, "create", G_CALLBACK(on_create), &c);
  g_signal_connect(c.view, "load-changed", G_CALLBACK(on_load_changed), &c);
  g_signal_connect(c.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &c);

  c.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(c.window);
  gtk_window_set_title(GTK_WINDOW(c.window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(c.window), options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(c.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (options.position) {
    gtk_window_move(GTK_WINDOW(c.window), options.position->first, options.position->second);
  } else {
    gtk_window_set_position(GTK_WINDOW(c.window), GTK_WIN_POS_CENTER);
  }
  gtk_container_add(GTK_CONTAINER(c.window), GTK_WIDGET(c.view));
  if (options.quit_on_close) g_signal_connect(c.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
}

WebViewWindow::~WebViewWindow() {
  Core& c = *core_;
  g_cancellable_cancel(c.cancellable);
  g_signal_handlers_disconnect_by_data(c.view, &c);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(c.view), &c);
  g_signal_handlers_disconnect_by_data(c.window, &c);
  if (c.options.quit_on_close)
    g_signal_handlers_disconnect_by_func(c.window, reinterpret_cast<gpointer>(gtk_main_quit), nullptr);
  gtk_widget_destroy(c.window);
  g_object_unref(c.window);
  g_object_unref(c.context);
  g_object_unref(c.cancellable);
}

void WebViewWindow::load_html(const std::string& html) {
  Core& c = *core_;
  c.html = html;
  c.loading_own_page = true;
  webkit_web_view_load_html(c.view, c.html.c_str(), BASE_URI);
}

void WebViewWindow::show() { gtk_widget_show_all(core_->window); }

bool WebViewWindow::on_first_shown(std::function<void()> fn) {
  Core& c = *core_;
  c.first_shown = std::move(fn);
  gulong id = g_signal_connect(c.window, "map", G_CALLBACK(on_map), &c);
  return id != 0;
}

void WebViewWindow::on_load_finished(std::function<void()> fn) {
  core_->load_finished.push_back(std::move(fn));
}

void WebViewWindow::run_on_gui(std::function<void()> fn) {
  std::weak_ptr<Core> weak = core_;
  post_to_gui([weak, fn = std::move(fn)]() {
    if (weak.lock()) fn();
  });
}

namespace {

void on_script_run(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<ScriptRun>> run(static_cast<std::shared_ptr<ScriptRun>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  std::string message;
  if (error) {
    message = error->message && *error->message ? error->message : "脚本错误";
    g_error_free(error);
  }
  (*run)->finish(std::move(message));
}

// What the GUI thread receives for one script: the window, if it still
// exists, and the run.
struct ScriptHandOff {
  std::weak_ptr<Core> core;
  std::shared_ptr<ScriptRun> run;
};

gboolean start_script_run(gpointer data) {
  auto* hand_off = static_cast<ScriptHandOff*>(data);
  auto core = hand_off->core.lock();
  if (!core) {
    hand_off->run->finish("窗口已关闭");
    return G_SOURCE_REMOVE;
  }
  const std::string& text = hand_off->run->text;
  webkit_web_view_evaluate_javascript(core->view, text.data(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                      core->cancellable, on_script_run,
                                      new std::shared_ptr<ScriptRun>(hand_off->run));
  return G_SOURCE_REMOVE;
}

}  // namespace

void WebViewWindow::eval(const std::string& script) {
  if (on_gui_thread())
    throw std::logic_error("eval on the GUI thread would wait for itself");
  auto run = std::make_shared<ScriptRun>();
  // A script ending in a comment must not swallow the suffix; the suffix
  // keeps a DOM node, function or Promise result from counting as failure.
  run->text.reserve(script.size() + 8);
  run->text.append(script).append("\n;void 0");
  // At the priority of the web view's own messages, as page answers go.
  g_idle_add_full(G_PRIORITY_DEFAULT, start_script_run, new ScriptHandOff{core_, run},
                  [](gpointer data) { delete static_cast<ScriptHandOff*>(data); });
  run->wait();
  if (!run->error.empty()) throw std::runtime_error(run->error);
}

std::optional<std::string> WebViewWindow::choose_folder() {
  if (on_gui_thread())
    throw std::logic_error("choose_folder on the GUI thread would wait for itself");
  auto wait = std::make_shared<FolderWait>();
  std::weak_ptr<Core> weak = core_;
  post_to_gui([weak, wait]() {
    auto core = weak.lock();
    if (!core) {
      std::lock_guard lock(wait->mutex);
      wait->error = "窗口已关闭";
      wait->done = true;
      wait->cv.notify_all();
      return;
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, GTK_WINDOW(core->window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* held = new std::shared_ptr<FolderWait>(wait);
    g_object_set_data_full(G_OBJECT(dialog), "tavrin-wait", held,
                           [](gpointer p) { delete static_cast<std::shared_ptr<FolderWait>*>(p); });
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                       auto* w = static_cast<std::shared_ptr<FolderWait>*>(
                           g_object_get_data(G_OBJECT(d), "tavrin-wait"));
                       std::optional<std::string> folder;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                         if (path) folder = path;
                         g_free(path);
                       }
                       {
                         std::lock_guard lock((*w)->mutex);
                         (*w)->folder = std::move(folder);
                         (*w)->done = true;
                         (*w)->cv.notify_all();
                       }
                       g_object_unref(d);
                     }),
                     nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  std::unique_lock lock(wait->mutex);
  wait->cv.wait(lock, [&] { return wait->done; });
  if (!wait->error.empty()) throw std::runtime_error(wait->error);
  return wait->folder;
}

GtkWidget* WebViewWindow::native_window() const { return core_->window; }
WebKitWebView* WebViewWindow::web_view() const { return core_->view; }

}  // namespace tavrin
