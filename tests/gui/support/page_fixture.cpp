/*
 * Puts a real web view window in front of scripted answers, reads the painted page back as pixels,
 * and holds the main() of the GUI tests. Calls from the page arrive in FakeBridge::handle, which
 * records them, may park them, and answers from a script, the forward handler or null. The GTK
 * loop advances while the test thread pumps it, so the fixture's waits run through pump_once. Page
 * helpers such as resize and apply_theme build on run_js. An end-to-end test calls start_program,
 * then connect_program, then load_page.
 */
#include "gui/support/page_fixture.h"

#include "bridge/api.h"
#include "bridge/dispatch.h"
#include "gui/support/script.h"
#include "page/page.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/state.h"
#include "support/sessions_seed.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

namespace tavrin::test {

namespace {

// Written once by main() before the tests run; SetUp fails a test while it is false.
bool g_have_display = false;

// Keeps the loop waking up while a test pumps it, so waits can time out.
guint g_tick_source = 0;

// Blocks until some source is ready; with the 5 ms tick running, an idle loop still comes back to
// let the caller look at its deadline.
void pump_once() { g_main_context_iteration(nullptr, TRUE); }

}  // namespace

// ---- pixels ----------------------------------------------------------------

const ThemeTokens THEMES[2] = {
    {"light", rgb("#ffffff"), rgb("#ffffff"), rgb("#ffffff"), rgb("#e5e5ea"), rgb("#1e80ff"), rgb("#f0f0f0"),
     rgb("#1e80ff"), rgb("#ffffff")},
    // Dialogs and cards take #2a2a2a in the dark theme.
    {"dark", rgb("#0f0f0f"), rgb("#1c1c1c"), rgb("#2a2a2a"), rgb("#38383a"), rgb("#3b82f6"), rgb("#2a2a2a"),
     rgb("#3b82f6"), rgb("#1c1c1c")},
};

const std::pair<int, int> WINDOW_SIZES[3] = {{640, 420}, {1200, 800}, {1920, 1080}};

// The buffer holds exactly '#', six hex digits and the terminator. Masking keeps a channel to two
// digits, so 256 prints as 00 instead of pushing the last digits out.
std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r & 0xff, c.g & 0xff, c.b & 0xff);
  return out << text;
}

// The '#' is optional, but the three-digit short form is not expanded: "#fff" reads as 0x000fff,
// which is {0, 15, 255}. Text that does not start with a hex number makes std::stoul throw.
Rgb rgb(const std::string& hex) {
  unsigned value = static_cast<unsigned>(std::stoul(hex.substr(hex[0] == '#' ? 1 : 0), nullptr, 16));
  return Rgb{static_cast<int>((value >> 16) & 0xff), static_cast<int>((value >> 8) & 0xff),
             static_cast<int>(value & 0xff)};
}

Rgb blend(Rgb top, double alpha, Rgb under) {
  auto mix = [alpha](int t, int u) { return static_cast<int>(std::lround(t * alpha + u * (1.0 - alpha))); };
  return Rgb{mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b)};
}

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// `pixels` must hold width * height entries; at() checks coordinates against the two sizes, not
// against the vector.
Snapshot::Snapshot(int width, int height, std::vector<std::uint32_t> pixels)
    : width_(width), height_(height), pixels_(std::move(pixels)) {}

Rgb Snapshot::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_)
    throw std::out_of_range("pixel " + std::to_string(x) + "," + std::to_string(y) + " is outside the page");
  // Rows are packed without padding, so in a 1200 pixel wide snapshot the pixel (5, 2) is entry 2
  // * 1200 + 5 = 2405.
  std::uint32_t p = pixels_[static_cast<size_t>(y) * width_ + x];
  return Rgb{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
}

int Snapshot::count_near(const Rect& area, Rgb colour, int tolerance) const {
  int count = 0;
  // The area is clipped to the page first, so at() cannot throw: x = -10 with width 30 scans
  // columns 0 to 19, and an area wholly outside counts 0.
  for (int y = std::max(0, area.y); y < std::min(height_, area.y + area.height); ++y)
    for (int x = std::max(0, area.x); x < std::min(width_, area.x + area.width); ++x)
      if (near(at(x, y), colour, tolerance)) ++count;
  return count;
}

std::optional<Rect> Snapshot::ink_bounds(const Rect& area, Rgb background, int threshold) const {
  // Starts as an inside-out box, so the first differing pixel sets all four edges.
  int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;
  for (int y = std::max(0, area.y); y < std::min(height_, area.y + area.height); ++y)
    for (int x = std::max(0, area.x); x < std::min(width_, area.x + area.width); ++x)
      if (!near(at(x, y), background, threshold)) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  if (right < 0) return std::nullopt;
  // The edges are inclusive, hence the + 1: ink in columns 10 to 14 is 5 wide.
  return Rect{left, top, right - left + 1, bottom - top + 1};
}

void Snapshot::save_png(const std::string& path) const {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width_, height_);
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  // Cairo chooses the row length in bytes and may pad it, so the packed rows are copied one at a
  // time.
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height_; ++y)
    std::copy_n(pixels_.begin() + static_cast<std::ptrdiff_t>(y) * width_, width_,
                reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride));
  // Cairo has to be told that its pixels were changed directly, or it may go on using what it had
  // cached.
  cairo_surface_mark_dirty(surface);
  cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  // Checked after the surface is destroyed, so a failed write does not leak it.
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot write " + path);
}

// ---- FakeBridge ------------------------------------------------------------

void FakeBridge::answer(const std::string& method, Json result) {
  // The stored function keeps its own copy of the result and returns it afresh for every call.
  answer_with(method, [result = std::move(result)](const Json&) { return result; });
}

void FakeBridge::fail(const std::string& method, const std::string& message) {
  answer_with(method, [message](const Json&) -> Json { throw std::runtime_error(message); });
}

// answer() and fail() end here too. A new script replaces the method's earlier one; a call that is
// already running keeps the function it copied.
void FakeBridge::answer_with(const std::string& method, std::function<Json(const Json&)> fn) {
  std::lock_guard lock(mutex_);
  scripts_[method] = Script{std::move(fn)};
}

// Scripts go before this handler, so a test can still override single methods of the real Api. An
// empty function brings back the null answers.
void FakeBridge::forward_to(std::function<PageAnswer(const std::string&, const Json&)> handler) {
  std::lock_guard lock(mutex_);
  forward_ = std::move(handler);
}

void FakeBridge::hold(const std::string& method) {
  std::lock_guard lock(mutex_);
  holding_[method] = true;
}

// Affects later calls alone; those already waiting stay until they are released.
void FakeBridge::unhold(const std::string& method) {
  std::lock_guard lock(mutex_);
  holding_[method] = false;
}

std::vector<int> FakeBridge::held() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// The number is kept even if that call is not waiting yet; should it arrive later and be held, it
// goes straight on.
void FakeBridge::release(int seq) {
  std::lock_guard lock(mutex_);
  let_go_.push_back(seq);
  // Held calls share one condition variable, so all are woken and each looks for its own number;
  // waking just one could pick the wrong call.
  released_.notify_all();
}

// Frees the calls waiting at this moment without lifting the hold. A number that was already
// released may be listed twice, but seq numbers do not repeat, so the spare entry matches no later
// call.
void FakeBridge::release_all() {
  std::lock_guard lock(mutex_);
  for (int seq : waiting_) let_go_.push_back(seq);
  released_.notify_all();
}

// Returns a copy made under the lock, so the test can walk it while bridge threads add more calls.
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

PageAnswer FakeBridge::handle(const std::string& method, const Json& params) {
  std::function<Json(const Json&)> fn;
  std::function<PageAnswer(const std::string&, const Json&)> forward;
  {
    std::unique_lock lock(mutex_);
    // Nothing is ever removed from calls_, so seq is also the call's index there.
    int seq = static_cast<int>(calls_.size());
    calls_.push_back(Call{seq, method, params});
    if (holding_[method]) {
      waiting_.push_back(seq);
      // Waiting gives up the mutex, which lets other calls arrive and the test release them in any
      // order.
      released_.wait(lock, [&] {
        return std::find(let_go_.begin(), let_go_.end(), seq) != let_go_.end();
      });
      // Looked up again because other calls may have changed both lists during the wait.
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), seq));
      let_go_.erase(std::find(let_go_.begin(), let_go_.end(), seq));
    }
    // Chosen after the wait, so a script set while the call was held decides its answer.
    auto it = scripts_.find(method);
    if (it != scripts_.end()) fn = it->second.fn;
    else forward = forward_;
  }
  // Run without the mutex: a slow script does not hold up other calls, and it may use the fake
  // itself.
  if (fn) return fn(params);
  return forward ? forward(method, params) : PageAnswer(Json());
}

// ---- PageTest --------------------------------------------------------------

void PageTest::SetUp() {
  ASSERT_TRUE(g_have_display) << "no display: run GUI tests under xvfb-run -a";
  bridge_ = std::make_shared<FakeBridge>();
  WindowOptions options;
  options.quit_on_close = false;
  options.position = std::make_pair(0, 0);
  // The handler shares ownership of the fake instead of capturing the fixture, so the fake lives
  // as long as the handler does.
  std::shared_ptr<FakeBridge> bridge = bridge_;
  window_ = std::make_unique<WebViewWindow>(
      options, [bridge](const std::string& m, const Json& p) { return bridge->handle(m, p); });
  window_->show();
  // One timer serves the whole process and keeps running between tests.
  if (!g_tick_source)
    g_tick_source = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
}

void PageTest::TearDown() {
  // Comes before the window is destroyed, so that parked calls can leave handle() and finish.
  if (bridge_) bridge_->release_all();
  window_.reset();
  pump_for(20ms);
}

void PageTest::load_page() { load_page(tavrin::HTML); }

void PageTest::load_page(const std::string& html) {
  bool loaded = false;
  // Set before the load starts, so its end cannot be missed.
  window_->on_load_finished([&loaded] { loaded = true; });
  window_->load_html(html);
  // A failed ASSERT returns from load_page but not from the test that called it.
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
    // Tested before the deadline, so a condition that already holds succeeds even with a zero
    // timeout.
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    pump_once();
  }
}

Json PageTest::run_js(const std::string& expr, std::chrono::milliseconds timeout) {
  return run_script(window_->web_view(), expr, timeout);
}

// A script error counts as "not yet", so a misspelt condition shows up as a time-out rather than
// as an error.
bool PageTest::wait_until(const std::string& js_condition, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    try {
      // The !! reduces any value to a boolean, so a condition may give a DOM element, which has no
      // useful JSON form.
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
      // An exception leaving the thread function would end the process, so it is carried over to
      // the test thread.
      failure = std::current_exception();
    }
    std::lock_guard lock(m);
    done = true;
  });
  // The loop is pumped while eval runs; joining at once would leave it standing still.
  pump_until(
      [&] {
        std::lock_guard lock(m);
        return done;
      },
      30s);
  // Joined even after the 30 s are up, because the worker uses this function's locals. Only then
  // is `failure` read.
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

Snapshot PageTest::snapshot() {
  struct Outcome {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  };
  // Shared with the callback, which may still come after this function has given up waiting.
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_get_snapshot(
      window_->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes over the heap-allocated pointer passed as user data, so it is freed when the
        // callback returns.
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
  // Painted onto an image of our own: the snapshot's surface type and pixel
  // format are the web view's choice.
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24,
                                                      cairo_image_surface_get_width(outcome->surface),
                                                      cairo_image_surface_get_height(outcome->surface));
  cairo_t* cr = cairo_create(image);
  cairo_set_source_surface(cr, outcome->surface, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(outcome->surface);
  // Cairo must finish pending drawing before the pixels are read directly.
  cairo_surface_flush(image);
  const int width = cairo_image_surface_get_width(image);
  const int height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  std::vector<std::uint32_t> pixels(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    // The top byte of an RGB24 pixel is undefined; clearing it keeps the 0x00RRGGBB form.
    for (int x = 0; x < width; ++x) pixels[static_cast<size_t>(y) * width + x] = row[x] & 0xffffff;
  }
  cairo_surface_destroy(image);
  return Snapshot(width, height, std::move(pixels));
}

void PageTest::keep_picture(const Snapshot& shot, const std::string& name) {
  const char* dir = std::getenv("TAVRIN_SCREENSHOT_DIR");
  // Unset and empty both mean that no picture is wanted.
  if (!dir || !*dir) return;
  std::filesystem::create_directories(dir);
  const std::string path = (std::filesystem::path(dir) / (name + ".png")).string();
  shot.save_png(path);
  std::printf("picture: %s\n", path.c_str());
}

void PageTest::resize(int width, int height) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(window_->web_view()));
  // This only asks for the size; the change arrives later through the loop, so the page itself is
  // polled for it.
  gtk_window_resize(GTK_WINDOW(toplevel), width, height);
  // For 1200 by 800 the condition reads "innerWidth === 1200 && innerHeight === 800".
  const std::string size = std::to_string(width) + " && innerHeight === " + std::to_string(height);
  if (!wait_until("innerWidth === " + size, 5s))
    throw std::runtime_error("the page did not reach " + std::to_string(width) + "x" + std::to_string(height));
  wait_for_paint();
}

void PageTest::wait_for_paint() {
  // Transitions that a change started (a sidebar narrowing with the window,
  // colours fading to a new theme) run to their end first; endless ones
  // (spinners) are not waited for. Then two frames: the first lays out,
  // the second is painted.
  run_js(R"JS((async () => {
    const ending = document.getAnimations().filter(a => {
      const timing = a.effect && a.effect.getComputedTiming();
      return timing && Number.isFinite(timing.endTime);
    });
    await Promise.allSettled(ending.map(a => a.finished));
    await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
    return true;
  })())JS");
}

void PageTest::apply_theme(const ThemeTokens& theme) {
  // The comma expression gives true, so whatever setTheme returns is neither awaited nor converted
  // to JSON.
  run_js(std::string("(setTheme('") + theme.mode + "'), true)");
  wait_for_paint();
}

// Relative to the visible page, like a snapshot's pixels, so an element scrolled off the top has a
// negative y. The four values are rounded separately: left 10.5 and width 20.4 become 11 and 20.
Rect PageTest::rect_of(const std::string& element_js) {
  Json r = run_js("(e => { if (!e) throw new Error('no element'); const b = e.getBoundingClientRect(); "
                  "return [b.left, b.top, b.width, b.height].map(Math.round); })(" + element_js + ")");
  return Rect{r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>()};
}

// ---- the real program ------------------------------------------------------

void PageTest::answer_empty_session() {
  // These three scripts also win over a handler given to forward_to. Call this before load_page,
  // as the page may ask while it opens.
  bridge().answer("get_state", Json{{"current_id", "s1"}, {"current_title", "新会话"},
                                    {"sessions", Json::array()}, {"total_sessions", 1},
                                    {"session_offset", 0}, {"session_limit", 100},
                                    {"messages", Json::array()}, {"total_count", 0}});
  bridge().answer("get_session_messages", Json{{"messages", Json::array()}, {"total_count", 0}});
  bridge().answer("get_config", Json{{"THEME_MODE", "light"}});
}

void PageTest::start_program(const std::filesystem::path& dir) {
  // Goes first because it alone is given the directory; the two calls after it take no path.
  reset_state(dir);
  init_database();
  load_settings();
}

void PageTest::connect_program(Api& api) {
  load_sessions();
  api.set_window(&window());
  // Kept as a bare pointer, so `api` has to outlive the calls the page makes. They run on the
  // bridge thread, not on the test's.
  Api* a = &api;
  bridge().forward_to([a](const std::string& m, const Json& p) { return answer_page_call(*a, m, p); });
}

}  // namespace tavrin::test

int main(int argc, char** argv) {
  // Set before GTK starts, so tests leave the user's stored settings alone; the final 0 keeps a
  // value that is already in the environment.
  setenv("GSETTINGS_BACKEND", "memory", 0);
  ::testing::InitGoogleTest(&argc, argv);
  // Test discovery lists the tests without a display.
  tavrin::test::g_have_display = gtk_init_check(&argc, &argv);
  return RUN_ALL_TESTS();
}
