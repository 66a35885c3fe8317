#pragma once
// Tests of the page in the real web view. The test's main thread runs GTK
// (this folder's main() calls gtk_init); each test gets a real WebViewWindow
// whose page calls go to a FakeBridge instead of the program's Api.
//
//   class MyTest : public tavrin::test::PageTest {};
//   TEST_F(MyTest, Something) {
//     bridge().answer("get_state", state_json);      // script answers first
//     load_page();                                   // the real page (tavrin::HTML)
//     ASSERT_TRUE(wait_until("document.querySelector('.msg') !== null"));
//     EXPECT_EQ(run_js("document.title"), "Tavrin");
//     push_from_worker("appendToken(\"hi\")");       // the production push path
//   }
//
// Unscripted methods answer null, or go to the handler given to forward_to
// (the program's own Api, for end-to-end tests). Every call is recorded
// (calls()). A held method's calls wait on their bridge thread until
// released, in any order.

#include "app/webview_window.h"
#include "base/json.h"
#include "gui/support/keys.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ostream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {
class Api;
}

namespace tavrin::test {

using namespace std::chrono_literals;

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rgb& c);
// "#1e80ff" -> {30, 128, 255}.
Rgb rgb(const std::string& hex);
// `top` with opacity `alpha` painted over `under`, as the renderer blends.
Rgb blend(Rgb top, double alpha, Rgb under);
// Every channel within `tolerance` of the other's.
bool near(Rgb a, Rgb b, int tolerance = 3);

// The page's design tokens in one theme, as its style sheet defines them.
struct ThemeTokens {
  const char* mode;  // what setTheme() takes
  Rgb bg, panel, card, line, blue, bot_bg, user_bg, sidebar_bg;
};
// Light, then dark.
extern const ThemeTokens THEMES[2];
// The window sizes the page is checked at: the smallest the window allows,
// the default, and a whole screen.
extern const std::pair<int, int> WINDOW_SIZES[3];

// A rectangle of the page in CSS pixels.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The visible page as pixels, one per CSS pixel (the test display has no
// scaling).
class Snapshot {
 public:
  Snapshot(int width, int height, std::vector<std::uint32_t> pixels);
  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const;
  // How many pixels of `area` are within `tolerance` of `colour`.
  int count_near(const Rect& area, Rgb colour, int tolerance = 12) const;
  // The smallest rectangle of `area` holding every pixel that differs from
  // `background` by more than `threshold` in some channel (text, lines);
  // nullopt when there is none.
  std::optional<Rect> ink_bounds(const Rect& area, Rgb background, int threshold = 64) const;
  void save_png(const std::string& path) const;

 private:
  int width_;
  int height_;
  std::vector<std::uint32_t> pixels_;  // 0x00RRGGBB, row by row
};

// Page-call handler whose answers a test scripts per method. Thread-safe.
class FakeBridge {
 public:
  struct Call {
    int seq;  // 0, 1, 2, ... in arrival order
    std::string method;
    Json params;
  };

  // Resolve calls of `method` with `result`.
  void answer(const std::string& method, Json result);
  // Reject calls of `method`; the page sees e.message == message.
  void fail(const std::string& method, const std::string& message);
  // Compute the answer per call (may throw to reject); runs on the bridge thread.
  void answer_with(const std::string& method, std::function<Json(const Json& params)> fn);
  // Unscripted methods go to `handler` instead of answering null.
  void forward_to(std::function<PageAnswer(const std::string& method, const Json& params)> handler);

  // Calls of `method` arriving from now on wait until released.
  void hold(const std::string& method);
  void unhold(const std::string& method);
  // Seq numbers of the calls waiting now, oldest first.
  std::vector<int> held() const;
  // Lets one waiting call (by seq) or all of them go on.
  void release(int seq);
  void release_all();

  std::vector<Call> calls() const;
  std::vector<Call> calls_of(const std::string& method) const;

  // The handler to give a WebViewWindow.
  PageAnswer handle(const std::string& method, const Json& params);

 private:
  struct Script {
    std::function<Json(const Json&)> fn;
  };
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, Script> scripts_;
  std::function<PageAnswer(const std::string&, const Json&)> forward_;
  std::map<std::string, bool> holding_;
  std::vector<int> waiting_;
  std::vector<int> let_go_;
  std::vector<Call> calls_;
};

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Shows `html` (default: the real page) and waits until it has loaded and
  // the bridge announced itself (tavrin.ready).
  void load_page();
  void load_page(const std::string& html);

  // Evaluates a JS expression in the page (awaiting it when it is a promise)
  // and answers its JSON value (undefined -> null). Pumps the GTK loop while
  // waiting; throws std::runtime_error on a script error or time-out.
  Json run_js(const std::string& expr, std::chrono::milliseconds timeout = 10s);
  // Polls a JS condition until it is truthy; pumps the loop in between.
  bool wait_until(const std::string& js_condition, std::chrono::milliseconds timeout = 5s);
  // Polls a C++ predicate while pumping the loop.
  bool pump_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 5s);
  void pump_for(std::chrono::milliseconds duration);

  // Runs the production push (Window::eval) on a worker thread and waits for
  // it; rethrows its failure here.
  void push_from_worker(const std::string& script);

  // The visible page as it is painted now.
  Snapshot snapshot();
  // Writes `shot` as `name`.png into the folder named by TAVRIN_SCREENSHOT_DIR,
  // for a person to look at; without that variable nothing is written.
  static void keep_picture(const Snapshot& shot, const std::string& name);
  // Resizes the window and waits until the page has been painted at the new
  // size.
  void resize(int width, int height);
  // Waits until what the page has changed so far has finished its
  // transitions and has been laid out and painted.
  void wait_for_paint();
  // setTheme(theme.mode) in the page, painted.
  void apply_theme(const ThemeTokens& theme);
  // The bounding box of the element that a JS expression gives (throws when
  // it gives none).
  Rect rect_of(const std::string& element_js);

  // The real program behind the page, for end-to-end tests:
  //   start_program(dir_.path());   // fresh state, store and settings in dir
  //   ... configure, seed the store ...
  //   connect_program(api);         // then load_page()
  // Scripts the fake's answers for a page that opens on one empty session
  // ("s1", "新会话") with the light theme.
  void answer_empty_session();

  // start_program runs start-up's first steps: state, database, saved settings.
  static void start_program(const std::filesystem::path& dir);
  // Loads the stored sessions as start-up does; from then on the program's
  // own Api answers the page's unscripted calls and pushes into this window.
  void connect_program(Api& api);

  FakeBridge& bridge() { return *bridge_; }
  WebViewWindow& window() { return *window_; }

 private:
  std::shared_ptr<FakeBridge> bridge_;
  std::unique_ptr<WebViewWindow> window_;
};

}  // namespace tavrin::test
