#pragma once
// An observer the benches put into a page before it loads, and the bench's
// side of it. It tells
//   - when a condition first holds in a frame that has been painted
//     (`__probe.when(name, cond)`),
//   - how long the page's longest task was: a timer beats every 10 ms, and a
//     late beat means something held the page's thread that long
//     (`__probe.longest`, `__probe.blocked`: the sum of stalls over 50 ms),
//   - when each character typed into a text box has been painted (mark "key",
//     with the box's new length).
// Times are wall-clock microseconds since the epoch on both sides, so the page's
// marks compare with the bench's own clock (and with a spawning parent's).

#include "gui/support/script.h"
#include "base/json.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::bench {

inline int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline constexpr const char* PROBE_SCRIPT = R"JS((function () {
  'use strict';
  if (window.__probe) return;
  const wallUs = function () { return Math.round((performance.timeOrigin + performance.now()) * 1000); };
  const post = function (m) {
    try { window.webkit.messageHandlers.probe.postMessage(JSON.stringify(m)); } catch (e) { /* no channel */ }
  };
  const BEAT_MS = 10;
  const P = { longest: 0, longestEnd: 0, blocked: 0, stalls: [] };
  let last = performance.now();
  setInterval(function () {
    const t = performance.now();
    const late = t - last - BEAT_MS;
    if (late > P.longest) { P.longest = late; P.longestEnd = wallUs(); }
    if (late > 40 && P.stalls.length < 200) P.stalls.push([wallUs(), Math.round(late)]);
    if (late > 50) P.blocked += late;
    last = t;
  }, BEAT_MS);
  P.resetTasks = function () { P.longest = 0; P.blocked = 0; last = performance.now(); };
  P.mark = function (name, extra) { post({ mark: name, t: wallUs(), extra: extra === undefined ? null : extra }); };
  // The mark comes after the frame that first showed the condition was painted.
  P.when = function (name, cond, then) {
    const tick = function () {
      let ok = false;
      try { ok = !!cond(); } catch (e) { ok = false; }
      if (!ok) { requestAnimationFrame(tick); return; }
      setTimeout(function () {
        if (then) { try { then(); } catch (e) { /* the mark still counts */ } }
        P.mark(name);
      }, 0);
    };
    requestAnimationFrame(tick);
  };
  document.addEventListener('input', function (e) {
    const len = e.target && typeof e.target.value === 'string' ? e.target.value.length : -1;
    requestAnimationFrame(function () { setTimeout(function () { P.mark('key', len); }, 0); });
  }, true);
  window.__probe = P;
})();)JS";

class PageProbe {
 public:
  struct Mark {
    int64_t t_us = 0;
    Json extra;
  };

  // Before the page loads: the observer goes into every page `view` shows,
  // followed by `arm` (script that sets up the bench's own `when`s from the
  // very start, before the page's scripts run).
  explicit PageProbe(WebKitWebView* view, const std::string& arm = "")
      : view_(view), state_(std::make_shared<State>()) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    const std::string source = std::string(PROBE_SCRIPT) + "\n" + arm;
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-received::probe", G_CALLBACK(&PageProbe::on_message), state_.get());
    webkit_user_content_manager_register_script_message_handler(content, "probe");
  }
  PageProbe(const PageProbe&) = delete;
  PageProbe& operator=(const PageProbe&) = delete;

  std::vector<Mark> marks(const std::string& name) const { return state_->marks[name]; }
  size_t count(const std::string& name) const { return state_->marks[name].size(); }
  void forget(const std::string& name) { state_->marks.erase(name); }

  // Pumps the GUI loop until `name` has been marked `n` times; the n-th mark.
  Mark wait_for(const std::string& name, size_t n = 1, std::chrono::seconds limit = std::chrono::seconds(120)) {
    if (!pump_until([&] { return count(name) >= n; }, limit))
      throw std::runtime_error("no mark '" + name + "' within the limit");
    return state_->marks[name][n - 1];
  }

  // Starts a script and does not wait for it.
  void run(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Evaluates an expression (awaited when it is a promise) and answers its JSON value.
  Json eval(const std::string& expr, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return test::run_script(view_, expr, limit);
  }

  static bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      g_main_context_iteration(nullptr, TRUE);
    }
    return true;
  }

  static void pump_for(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    pump_until([&] { return std::chrono::steady_clock::now() >= until; }, std::chrono::seconds(3600));
  }

 private:
  struct State {
    std::map<std::string, std::vector<Mark>> marks;
  };

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* state = static_cast<State*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::optional<Json> m = parse_json(text ? text : "");
    g_free(text);
    if (!m || !m->is_object() || !(*m)["mark"].is_string()) return;
    state->marks[(*m)["mark"].get<std::string>()].push_back(
        Mark{(*m)["t"].is_number() ? (*m)["t"].get<int64_t>() : 0, (*m)["extra"]});
  }

  WebKitWebView* view_;
  std::shared_ptr<State> state_;  // the signal holds a raw pointer: never freed before the view
};

// Runs `scripts` one after another in `view` on the GUI thread, each started
// from the callback of the one before: the least a push that waits for the
// page can cost, with no other thread involved. Answers the wall time in ms.
inline double chain_scripts(WebKitWebView* view, const std::vector<std::string>& scripts) {
  struct Chain {
    WebKitWebView* view;
    const std::vector<std::string>* scripts;
    size_t next = 0;
    bool done = false;
    static void run_next(Chain* c) {
      if (c->next == c->scripts->size()) {
        c->done = true;
        return;
      }
      const std::string& s = (*c->scripts)[c->next++];
      webkit_web_view_evaluate_javascript(
          c->view, s.c_str(), static_cast<gssize>(s.size()), nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (v) g_object_unref(v);
            if (error) {
              std::fprintf(stderr, "script failed: %s\n", error->message);
              std::exit(2);
            }
            run_next(static_cast<Chain*>(data));
          },
          c);
    }
  };
  Chain chain{view, &scripts};
  const int64_t t0 = wall_us();
  Chain::run_next(&chain);
  PageProbe::pump_until([&] { return chain.done; }, std::chrono::seconds(300));
  return static_cast<double>(wall_us() - t0) / 1000.0;
}

// A timer that keeps the loop waking, so waits on other threads' progress
// and time limits are noticed.
inline void keep_loop_awake() {
  g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
}

}  // namespace tavrin::bench
