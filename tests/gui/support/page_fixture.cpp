#include "gui/support/page_fixture.h"

#include "bridge/api.h"
#include "bridge/dispatch.h"
#include "page/page.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/state.h"
#include "support/sessions_seed.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

namespace tavrin::test {

namespace {

bool g_have_display = false;

// Keeps the loop waking up while a test pumps it, so waits can time out.
guint g_tick_source = 0;

void pump_once() { g_main_context_iteration(nullptr, TRUE); }

}  // namespace

void send_key(GtkWidget* toplevel, unsigned keyval) {
  GdkDisplay* display = gtk_widget_get_display(toplevel);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  guint16 keycode = 0;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) && n > 0)
    keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
    ev->key.send_event = TRUE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.keyval = keyval;
    ev->key.hardware_keycode = keycode;
    gdk_event_set_device(ev, keyboard);
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
}

// ---- FakeBridge ------------------------------------------------------------

void FakeBridge::answer(const std::string& method, Json result) {
  answer_with(method, [result = std::move(result)](const Json&) { return result; });
}

void FakeBridge::fail(const std::string& method, const std::string& message) {
  answer_with(method, [message](const Json&) -> Json { throw std::runtime_error(message); });
}

void FakeBridge::answer_with(const std::string& method, std::function<Json(const Json&)> fn) {
  std::lock_guard lock(mutex_);
  scripts_[method] = Script{std::move(fn)};
}

void FakeBridge::forward_to(std::function<Json(const std::string&, const Json&)> handler) {
  std::lock_guard lock(mutex_);
  forward_ = std::move(handler);
}

void FakeBridge::hold(const std::string& method) {
  std::lock_guard lock(mutex_);
  holding_[method] = true;
}

void FakeBridge::unhold(const std::string& method) {
  std::lock_guard lock(mutex_);
  holding_[method] = false;
}

std::vector<int> FakeBridge::held() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void FakeBridge::release(int seq) {
  std::lock_guard lock(mutex_);
  let_go_.push_back(seq);
  released_.notify_all();
}

void FakeBridge::release_all() {
  std::lock_guard lock(mutex_);
  for (int seq : waiting_) let_go_.push_back(seq);
  released_.notify_all();
}

std::vector<FakeBridge::Call> FakeBridge::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<FakeBridge::Call> FakeBridge::calls_of(const std::string& method) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.method == method) out.push_back(c);
  return out;
}

Json FakeBridge::handle(const std::string& method, const Json& params) {
  std::function<Json(const Json&)> fn;
  std::function<Json(const std::string&, const Json&)> forward;
  {
    std::unique_lock lock(mutex_);
    int seq = static_cast<int>(calls_.size());
    calls_.push_back(Call{seq, method, params});
    if (holding_[method]) {
      waiting_.push_back(seq);
      released_.wait(lock, [&] {
        return std::find(let_go_.begin(), let_go_.end(), seq) != let_go_.end();
      });
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), seq));
      let_go_.erase(std::find(let_go_.begin(), let_go_.end(), seq));
    }
    auto it = scripts_.find(method);
    if (it != scripts_.end()) fn = it->second.fn;
    else forward = forward_;
  }
  if (fn) return fn(params);
  return forward ? forward(method, params) : Json();
}

// ---- PageTest --------------------------------------------------------------

void PageTest::SetUp() {
  ASSERT_TRUE(g_have_display) << "no display: run GUI tests under xvfb-run -a";
  bridge_ = std::make_shared<FakeBridge>();
  WindowOptions options;
  options.quit_on_close = false;
  options.position = std::make_pair(0, 0);
  std::shared_ptr<FakeBridge> bridge = bridge_;
  window_ = std::make_unique<WebViewWindow>(
      options, [bridge](const std::string& m, const Json& p) { return bridge->handle(m, p); });
  window_->show();
  if (!g_tick_source)
    g_tick_source = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
}

void PageTest::TearDown() {
  if (bridge_) bridge_->release_all();
  window_.reset();
  pump_for(20ms);
}

void PageTest::load_page() { load_page(tavrin::HTML); }

void PageTest::load_page(const std::string& html) {
  bool loaded = false;
  window_->on_load_finished([&loaded] { loaded = true; });
  window_->load_html(html);
  ASSERT_TRUE(pump_until([&] { return loaded; }, 15s)) << "page did not load";
  ASSERT_TRUE(wait_until("window.tavrin && tavrin.ready === true", 10s)) << "bridge not ready";
}

void PageTest::pump_for(std::chrono::milliseconds duration) {
  auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) pump_once();
}

bool PageTest::pump_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    pump_once();
  }
}

Json PageTest::run_js(const std::string& expr, std::chrono::milliseconds timeout) {
  struct Outcome {
    bool done = false;
    std::string value;
    std::string error;
  };
  auto outcome = std::make_shared<Outcome>();
  std::string body = "const v = await (" + expr +
                     "\n);\nconst s = JSON.stringify(v);\nreturn s === undefined ? 'null' : s;";
  webkit_web_view_call_async_javascript_function(
      window_->web_view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> o(static_cast<std::shared_ptr<Outcome>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (error) {
          (*o)->error = error->message;
          g_error_free(error);
        } else if (value) {
          char* text = jsc_value_to_string(value);
          (*o)->value = text ? text : "null";
          g_free(text);
        }
        if (value) g_object_unref(value);
        (*o)->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!pump_until([&] { return outcome->done; }, timeout))
    throw std::runtime_error("run_js timed out: " + expr);
  if (!outcome->error.empty()) throw std::runtime_error("run_js: " + outcome->error + " in: " + expr);
  auto parsed = parse_json(outcome->value);
  if (!parsed) throw std::runtime_error("run_js: not JSON: " + outcome->value);
  return *parsed;
}

bool PageTest::wait_until(const std::string& js_condition, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    try {
      if (json_truthy(run_js("!!(" + js_condition + ")", timeout))) return true;
    } catch (const std::exception&) {
      // Not ready yet (e.g. a name the page defines later).
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    pump_for(10ms);
  }
}

void PageTest::push_from_worker(const std::string& script) {
  std::exception_ptr failure;
  bool done = false;
  std::mutex m;
  WebViewWindow* w = window_.get();
  std::thread worker([&] {
    try {
      w->eval(script);
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(m);
    done = true;
  });
  pump_until(
      [&] {
        std::lock_guard lock(m);
        return done;
      },
      30s);
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

void PageTest::screenshot(const std::string& path) {
  struct Outcome {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  };
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_get_snapshot(
      window_->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> o(static_cast<std::shared_ptr<Outcome>*>(data));
        GError* error = nullptr;
        (*o)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) {
          (*o)->error = error->message;
          g_error_free(error);
        }
        (*o)->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!pump_until([&] { return outcome->done; }, 10s)) throw std::runtime_error("snapshot timed out");
  if (!outcome->surface) throw std::runtime_error("snapshot failed: " + outcome->error);
  cairo_status_t status = cairo_surface_write_to_png(outcome->surface, path.c_str());
  cairo_surface_destroy(outcome->surface);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot write " + path);
}

// ---- the real program ------------------------------------------------------

void PageTest::answer_empty_session() {
  bridge().answer("get_state", Json{{"current_id", "s1"}, {"current_title", "新会话"},
                                    {"sessions", Json::array()}, {"total_sessions", 1},
                                    {"session_offset", 0}, {"session_limit", 100},
                                    {"messages", Json::array()}, {"total_count", 0}});
  bridge().answer("get_session_messages", Json{{"messages", Json::array()}, {"total_count", 0}});
  bridge().answer("get_config", Json{{"THEME_MODE", "light"}});
}

void PageTest::start_program(const std::filesystem::path& dir) {
  reset_state(dir);
  _init_db();
  _load_config();
}

void PageTest::connect_program(Api& api) {
  load_sessions();
  api.set_window(&window());
  Api* a = &api;
  bridge().forward_to([a](const std::string& m, const Json& p) { return dispatch_page_call(*a, m, p); });
}

}  // namespace tavrin::test

int main(int argc, char** argv) {
  setenv("GSETTINGS_BACKEND", "memory", 0);
  ::testing::InitGoogleTest(&argc, argv);
  // Test discovery lists the tests without a display.
  tavrin::test::g_have_display = gtk_init_check(&argc, &argv);
  return RUN_ALL_TESTS();
}
