// The real program driven as a person drives it: clicks and keys through the
// X server (XTest) into its window and its folder chooser, the scripted chat
// service on loopback behind it. Where to click comes from the same page
// laid out at the same size in the fixture's own web view.

#include "gui/support/page_fixture.h"
#include "store/db.h"
#include "store/state.h"
#include "support/fake_chat_service.h"
#include "support/running_program.h"
#include "support/sandbox.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <gtk/gtk.h>

#include <signal.h>

#include <cstdlib>
#include <optional>
#include <thread>

namespace tavrin::test {
namespace {

// tavrin::Window is the program's window interface; this is the X server's.
using XWindow = ::Window;

// A second connection to the test's display, acting as the user.
class Desktop {
 public:
  Desktop() : display_(XOpenDisplay(nullptr)) {
    // A window may go between looking it up and using it; Xlib's default
    // handler would end the test there.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~Desktop() {
    if (display_) XCloseDisplay(display_);
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  explicit operator bool() const { return display_ != nullptr; }

  struct Shown {
    XWindow id = 0;
    int x = 0, y = 0, width = 0, height = 0;  // on the screen
  };

  // The shown top-level windows of process `pid` (tooltips and menus left out).
  std::vector<Shown> windows_of(pid_t pid) {
    std::vector<Shown> found;
    XWindow root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(display_, children[i], &attributes)) continue;
      if (attributes.map_state != IsViewable || attributes.override_redirect) continue;
      if (owner(children[i]) != pid) continue;
      Shown w{children[i], 0, 0, attributes.width, attributes.height};
      XWindow ignored = 0;
      XTranslateCoordinates(display_, children[i], root, 0, 0, &w.x, &w.y, &ignored);
      found.push_back(w);
    }
    if (children) XFree(children);
    return found;
  }

  // What a window manager does for the window the user turns to.
  void focus(XWindow w) {
    XSetInputFocus(display_, w, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
  }

  void click(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
  }

  void press(KeySym key, std::optional<KeySym> modifier = std::nullopt) {
    if (modifier) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *modifier), True, CurrentTime);
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), True, CurrentTime);
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), False, CurrentTime);
    if (modifier) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *modifier), False, CurrentTime);
    XSync(display_, False);
  }

  void type(const std::string& ascii) {
    for (char c : ascii) press(XStringToKeysym(std::string(1, c).c_str()));
  }

 private:
  pid_t owner(XWindow w) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    pid_t pid = -1;
    Atom net_wm_pid = XInternAtom(display_, "_NET_WM_PID", False);
    if (XGetWindowProperty(display_, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data && items == 1 && format == 32)
      pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
  }

  Display* display_;
};

struct Point {
  int x = 0, y = 0;
};
Point centre(const Rect& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

class ProgramTest : public PageTest {
 protected:
  // Where the folder button and the input are in the page at the program's
  // window size; then the fixture's window goes out of the way.
  void measure_page() {
    answer_empty_session();
    load_page();
    resize(1200, 800);
    folder_button_ = centre(rect_of("document.getElementById('workspace-btn')"));
    input_ = centre(rect_of("document.getElementById('input')"));
    gtk_widget_hide(window().native_window());
    pump_for(50ms);
  }

  std::vector<std::string> program_env(const fs::path& home, const fs::path& xdg) {
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + xdg.string(),
                                    "PATH=" + std::string(std::getenv("PATH")),
                                    std::string("DISPLAY=") + std::getenv("DISPLAY"), "GSETTINGS_BACKEND=memory"};
    if (const char* auth = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + auth);
    return env;
  }

  Point folder_button_, input_;
};

// A command that ignores TERM, like what it started, and leaves both pids in
// `pids` once it runs.
std::string stubborn_command(const fs::path& pids) {
  const std::string file = pids.string();
  return "trap '' TERM; sleep 120 & echo $$ $! > '" + file + ".tmp' && mv '" + file + ".tmp' '" + file + "'; wait";
}

TEST_F(ProgramTest, QuittingEndsARunningCommandThatIgnoresTerm) {
  measure_page();
  Desktop desktop;
  ASSERT_TRUE(desktop);
  TempDir tmp;
  const fs::path home = tmp.path() / "home", xdg = tmp.path() / "xdg", pids = tmp.path() / "pids";
  fs::create_directories(home);
  fs::create_directories(xdg / "Tavrin");

  FakeChatService svc;
  Json call_args{{"command", stubborn_command(pids)}};
  svc.push(FakeResponse::sse({sse_data(tool_call_chunk({0, "call_1", "wk_run_command", json_compact(call_args)})),
                              sse_data(finish_chunk("tool_calls")), SSE_DONE}));
  reset_state(xdg / "Tavrin");
  init_database();
  {
    DbOperation op;
    op.exec("INSERT INTO api_configs (name, base_url, api_key, model, is_active, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, 1, ?, ?)",
            {"loopback", svc.base_url(), "sk-test", "m", "2025-01-01T00:00:00", "2025-01-01T00:00:00"});
    op.commit();
  }

  RunningProgram tavrin(TAVRIN_BINARY, program_env(home, xdg));
  // The page has asked for its welcome chips: the bridge is up.
  ASSERT_TRUE(tavrin.wait_for_output("[get_welcome_chips]", 30s)) << tavrin.output();
  std::vector<Desktop::Shown> shown;
  ASSERT_TRUE(wait_for([&] { return (shown = desktop.windows_of(tavrin.pid())).size() == 1; }, 10s));
  const Desktop::Shown main = shown[0];
  ASSERT_EQ(main.width, 1200);

  // The folder button opens the chooser; Alt+Home goes to the home folder and
  // Alt+O chooses it once it is shown (before that the button does nothing).
  desktop.focus(main.id);
  desktop.click(main.x + folder_button_.x, main.y + folder_button_.y);
  std::optional<Desktop::Shown> chooser;
  ASSERT_TRUE(wait_for([&] {
    for (const auto& w : desktop.windows_of(tavrin.pid()))
      if (w.id != main.id) chooser = w;
    return chooser.has_value();
  }, 10s));
  auto chooser_shown = [&] {
    for (const auto& w : desktop.windows_of(tavrin.pid()))
      if (w.id == chooser->id) return true;
    return false;
  };
  const std::string chosen = "[Zured] 工作目录设置为: " + home.string();
  for (int attempt = 0; attempt < 40 && chooser_shown() && !tavrin.wait_for_output(chosen, 0ms); ++attempt) {
    desktop.focus(chooser->id);
    desktop.press(XK_Home, XK_Alt_L);
    desktop.press(XK_o, XK_Alt_L);
    tavrin.wait_for_output(chosen, 500ms);
  }
  ASSERT_TRUE(tavrin.wait_for_output(chosen, 10s)) << tavrin.output();
  // Clicks reach the page again once the modal chooser is gone.
  ASSERT_TRUE(wait_for([&] { return !chooser_shown(); }, 10s));

  desktop.focus(main.id);
  desktop.click(main.x + input_.x, main.y + input_.y);
  desktop.type("run");
  desktop.press(XK_Return);
  ASSERT_TRUE(wait_for([&] { return fs::exists(pids); }, 30s)) << tavrin.output();
  const std::string text = read_file(pids);
  const pid_t shell = std::stoi(text.substr(0, text.find(' ')));
  const pid_t sleeper = std::stoi(text.substr(text.find(' ') + 1));
  ASSERT_TRUE(process_running(shell));
  ASSERT_TRUE(process_running(sleeper));

  ASSERT_EQ(kill(tavrin.pid(), SIGTERM), 0);
  RunResult r = tavrin.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(wait_for([&] { return !process_running(shell) && !process_running(sleeper); }, 2s));
  kill(shell, SIGKILL);
  kill(sleeper, SIGKILL);
}

}  // namespace
}  // namespace tavrin::test
