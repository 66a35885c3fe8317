// The script bridge between the page and the program, in the real web view.

#include "app/platform.h"
#include "bridge/api.h"
#include "bridge/dispatch.h"
#include "gui/support/page_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace tavrin::test {
namespace {

// Runs a small page in a web view and checks what passes between it and the program: calls,
// answers, failures, pushed scripts, refused navigation and the folder dialog. BridgeTest scripts
// an answer first and then loads this page, whose inline script samples the bridge's state and
// makes one call from its ready handler. Tests read the page through run_js and compare it with
// the calls that bridge() recorded. The test body holds the GUI thread, so pushes and the blocking
// chooser run on a worker while the body pumps. RealPageTest covers the window's first showing,
// its icon and the program's own page.
const char* TEST_PAGE = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:">
<title>bridge</title></head>
<body><a id="link" href="http://127.0.0.1:1/">x</a><a id="blank" target="_blank" href="http://127.0.0.1:1/">y</a>
<script>
  window.marker = 42;
  window.bridgeAtStart = typeof tavrin === 'object' && typeof tavrin.api === 'object';
  window.readyAtStart = tavrin.ready;
  window.readyEvents = 0;
  window.firstCall = null;
  window.pushed = [];
  function record(x) { pushed.push(x); }
  addEventListener('tavrinready', function () {
    readyEvents++;
    tavrin.api.first_call().then(function (v) { firstCall = v; });
  });
</script></body></html>)HTML";

class BridgeTest : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    // The answer has to exist before load_page: the page calls first_call from its tavrinready
    // handler, which can happen while the page is still loading.
    bridge().answer("first_call", "ok");
    load_page(TEST_PAGE);
  }
};

TEST_F(BridgeTest, ReadyEventComesOnceBeforeAnyCall) {
  EXPECT_EQ(run_js("bridgeAtStart"), true);
  // readyAtStart was copied while the inline script ran, so it shows that tavrin.ready was still
  // false when tavrin.api already existed. The later check reads the live property.
  EXPECT_EQ(run_js("readyAtStart"), false);
  ASSERT_TRUE(wait_until("firstCall === 'ok'"));
  EXPECT_EQ(run_js("readyEvents"), 1);
  EXPECT_EQ(run_js("tavrin.ready"), true);
  auto calls = bridge().calls();
  // One recorded call in total means that nothing came in ahead of the ready handler. A call
  // without arguments must arrive with an empty array, not null.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "first_call");
  EXPECT_EQ(calls[0].params, Json::array());
}

TEST_F(BridgeTest, ArgumentsAndAnswersTravelAsData) {
  // Each text could break out of some place it might be pasted into: a script element, a quoted
  // string, a template literal. The NUL case states its length, 8, because a constructor given
  // just the pointer would stop after "nul".
  const std::vector<std::string> hostile = {
      "</script><script>window.pwned = 1</script>",
      "\xE2\x80\xA8 line\xE2\x80\xA9separators",
      "\"); window.pwned = 1; (\"",
      "'); window.pwned = 1; //",
      "back\\slash \\u0041 \\n",
      std::string("nul\0byte", 8),
      "会话 \xF0\x9F\x98\x80 emoji",
      "${window.pwned = 1}",
  };
  bridge().answer_with("echo", [](const Json& params) { return params; });
  for (const auto& text : hostile) {
    SCOPED_TRACE(text);
    // JSON text is also a valid JavaScript string literal, so the test's own script stays well
    // formed whatever the text holds.
    std::string literal = json_text(Json(text));
    Json got = run_js("tavrin.api.echo(" + literal + ", {nested: [" + literal + ", 1.5, null, true]})");
    Json expected = Json::array({text, Json{{"nested", Json::array({text, 1.5, nullptr, true})}}});
    EXPECT_EQ(got, expected);
    // The recorded arguments are compared apart from the echo, so damage on the way in cannot be
    // hidden by the opposite damage on the way out.
    EXPECT_EQ(bridge().calls_of("echo").back().params, expected);
  }
  // Answers the program makes up are parsed, never run.
  bridge().answer("evil", Json{{"a", "\"});window.pwned=1;({\""}, {"b", "</script><img src=x onerror=pwned=1>"}});
  EXPECT_EQ(run_js("tavrin.api.evil().then(v => v.b)"), "</script><img src=x onerror=pwned=1>");
  EXPECT_EQ(run_js("window.pwned === undefined"), true);
  // A method without result resolves with null.
  EXPECT_EQ(run_js("tavrin.api.unscripted().then(v => v === null)"), true);
}

TEST_F(BridgeTest, FailureRejectsWithItsExactText) {
  bridge().fail("delete_session", "会话不存在");
  // Both outcomes are turned into a value, so a promise that wrongly resolves shows up as the
  // string 'resolved' instead of as a script error.
  Json got = run_js(
      "tavrin.api.delete_session('nope').then(() => 'resolved', e => [e instanceof Error, e.message])");
  EXPECT_EQ(got, Json::array({true, "会话不存在"}));
}

TEST_F(BridgeTest, InternalNamesCannotBeCalled) {
  Json got = run_js("tavrin.api._stream('x', []).then(() => 'resolved', e => e.message)");
  EXPECT_EQ(got, "未知方法: _stream");
  // The message alone does not tell where the call stopped. That no such call was recorded shows
  // it was refused before the scripted handler.
  for (const auto& c : bridge().calls()) EXPECT_NE(c.method, "_stream");

  // With the program's own handler, set_window is not a page method either.
  Api api(nullptr);
  WindowOptions options;
  options.quit_on_close = false;
  // This window passes its calls to answer_page_call with a real Api instead of the scripted
  // bridge. The fixture's run_js serves the fixture's window, hence the direct WebKit call below.
  WebViewWindow real(options, [&api](const std::string& m, const Json& p) {
    return answer_page_call(api, m, p);
  });
  bool loaded = false;
  real.on_load_finished([&] { loaded = true; });
  real.load_html("<!DOCTYPE html><body></body>");
  ASSERT_TRUE(pump_until([&] { return loaded; }, 15s));
  // Handed by address to a C callback, which cannot capture. It must outlive that callback, so the
  // test pumps until done is set before it reads text.
  struct Outcome {
    bool done = false;
    std::string text;
  } outcome;
  std::string body =
      "return await tavrin.api.set_window(null).then(() => 'resolved', e => e.message);";
  webkit_web_view_call_async_javascript_function(
      real.web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                           result, nullptr);
        // A null value means the script failed. The text then stays empty and done is still set,
        // so the comparison fails at once instead of the wait running out.
        if (v) {
          char* s = jsc_value_to_string(v);
          o->text = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        o->done = true;
      },
      &outcome);
  ASSERT_TRUE(pump_until([&] { return outcome.done; }, 10s));
  EXPECT_EQ(outcome.text, "未知方法: set_window");
  EXPECT_EQ(api.window(), nullptr);
}

TEST_F(BridgeTest, CallsRunAtTheSameTimeAndSettleInAnyOrder) {
  bridge().hold("slow");
  bridge().answer_with("slow", [](const Json& p) { return p.at(0); });
  bridge().answer("fast", "done");
  // The trailing 0 gives run_js a plain value. Ending on one of the promises would make it wait
  // for calls that are released further down.
  run_js("(window.order = [], tavrin.api.slow(1).then(v => order.push(v)),"
         " tavrin.api.slow(2).then(v => order.push(v)), 0)");
  ASSERT_TRUE(pump_until([&] { return bridge().held().size() == 2; }));
  // Two calls wait on their threads; a third is served at once.
  EXPECT_EQ(run_js("tavrin.api.fast()"), "done");
  ASSERT_EQ(bridge().held().size(), 2u);
  // Calls are served on separate threads, so the order of recording need not be the page's order.
  // The call is therefore found by its argument, with -1 when there is none.
  auto seq_of = [&](int arg) {
    for (const auto& c : bridge().calls_of("slow"))
      if (c.params == Json::array({arg})) return c.seq;
    return -1;
  };
  // The second call is released first, and its result must land before the other one is let go.
  // That makes [2, 1] the one valid order.
  bridge().release(seq_of(2));
  ASSERT_TRUE(wait_until("order.length === 1"));
  bridge().release(seq_of(1));
  ASSERT_TRUE(wait_until("order.length === 2"));
  EXPECT_EQ(run_js("order"), Json::array({2, 1}));
}

TEST_F(BridgeTest, PushesOfOneThreadArriveInOrder) {
  constexpr int N = 500;
  std::atomic<bool> done{false};
  std::string failure;
  // window().eval throws on the GUI thread, so the pushes need a thread of their own. An exception
  // that left the thread function would end the program, so its text is carried out and read after
  // the join.
  std::thread worker([&] {
    try {
      for (int i = 0; i < N; ++i) window().eval("record(" + std::to_string(i) + ")");
    } catch (const std::exception& e) {
      failure = e.what();
    }
    done = true;
  });
  // Pumping comes before the join because the worker's pushes need the GUI thread, which a bare
  // join would block.
  bool finished = pump_until([&] { return done.load(); }, 60s);
  worker.join();
  ASSERT_TRUE(finished);
  ASSERT_EQ(failure, "");
  Json expected = Json::array();
  for (int i = 0; i < N; ++i) expected.push_back(i);
  EXPECT_EQ(run_js("pushed"), expected);
}

TEST_F(BridgeTest, PushValueIsIgnoredButScriptErrorsThrow) {
  // Results with no JSON form: a node, a promise, a function, a symbol. The record line ends in a
  // comment that would swallow whatever was appended on the same line.
  for (const char* fine : {"document.body", "Promise.resolve(1)", "(function () {})",
                           "document.createElement('div')", "record('commented') // trailing note",
                           "Symbol('x')"}) {
    SCOPED_TRACE(fine);
    EXPECT_NO_THROW(push_from_worker(fine));
  }
  EXPECT_EQ(run_js("pushed"), Json::array({"commented"}));
  // Three kinds of failure: a script that does not parse, an unknown name at run time and an
  // explicit throw.
  for (const char* bad : {"record(", "undefinedFunction()", "throw new Error('boom')"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(push_from_worker(bad), std::runtime_error);
  }
  // The page keeps working after a failed push.
  push_from_worker("record('after')");
  EXPECT_EQ(run_js("pushed"), Json::array({"commented", "after"}));
  // On the GUI thread a push would wait for itself.
  EXPECT_THROW(window().eval("record('gui')"), std::logic_error);
}

// The window's context is made by hand (to carry its memory settings): it
// must still be private, keeping nothing of the page's between runs.
TEST_F(BridgeTest, ThePageRunsInPrivateMode) {
  WebKitWebContext* context = webkit_web_view_get_context(window().web_view());
  EXPECT_TRUE(webkit_web_context_is_ephemeral(context));
  EXPECT_TRUE(webkit_website_data_manager_is_ephemeral(webkit_web_context_get_website_data_manager(context)));
}

TEST_F(BridgeTest, LocalStorageWorks) {
  // localStorage throws in a document with an opaque origin, so reading the value back shows that
  // the page has a real one.
  EXPECT_EQ(run_js("(localStorage.setItem('sidebar_collapsed', '1'), localStorage.getItem('sidebar_collapsed'))"),
            "1");
  EXPECT_EQ(run_js("window.isSecureContext"), true);
}

// A loopback listener that counts connection attempts.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address asks for port 0, so the kernel picks a free port. getsockname then reads
    // back which one it was.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Without this, accept in accepted() would block on an empty queue and hang the test.
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // Drains the waiting connections and returns the total since construction, not the number since
  // the last call.
  int accepted() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return count_;
      close(c);
      ++count_;
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int count_ = 0;
};

TEST_F(BridgeTest, PageCannotNavigateAwayOrOpenWindows) {
  Listener listener;
  std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  // The links first point at port 1. Aiming them at the listener makes a followed link countable.
  run_js("(document.getElementById('link').href = '" + url + "', document.getElementById('blank').href = '" +
         url + "', 0)");
  const std::vector<std::string> attempts = {
      "location.href = 'https://example.invalid/'",
      "location.href = '" + url + "'",
      "location.reload()",
      "document.getElementById('link').click()",
      "document.getElementById('blank').click()",
      "window.open('" + url + "')",
  };
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt);
    run_js("(" + attempt + ", 0)");
    // Navigation starts after the script returns, so a check made at once could pass before
    // anything had happened.
    pump_for(300ms);
    EXPECT_EQ(run_js("window.marker"), 42);
    EXPECT_EQ(run_js("location.href"), "tavrin://app/");
    EXPECT_EQ(listener.accepted(), 0);
  }
  EXPECT_EQ(run_js("window.open('" + url + "')"), nullptr);
  pump_for(300ms);
  EXPECT_EQ(listener.accepted(), 0);
  EXPECT_EQ(run_js("tavrin.api.first_call()"), "ok");
}

TEST_F(BridgeTest, FolderChooserAnswersChoiceOrCancel) {
  namespace fs = std::filesystem;
  fs::path folder = fs::temp_directory_path() / ("tavrin-chooser-" + std::to_string(getpid()));
  fs::create_directories(folder);
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    std::optional<std::string> chosen;
    std::atomic<bool> done{false};
    // choose_folder does not return until the dialog is answered, and the test body answers it, so
    // it runs on a worker. A thrown error becomes a value, which then fails the check in either
    // round.
    std::thread worker([&] {
      try {
        chosen = window().choose_folder();
      } catch (const std::exception& e) {
        chosen = std::string("threw: ") + e.what();
      }
      done = true;
    });
    GtkWidget* dialog = nullptr;
    // The test gets no handle to the dialog, so it searches the visible toplevels. The list is
    // freed, but not the windows in it, which GTK owns.
    pump_until([&] {
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
          dialog = GTK_WIDGET(l->data);
      g_list_free(all);
      return dialog != nullptr;
    }, 10s);
    if (dialog) {
      if (accept) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.parent_path().c_str());
        gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), folder.c_str());
        // The chooser loads the parent folder before the choice takes; until
        // then it answers the folder it shows.
        EXPECT_TRUE(pump_until([&] {
          char* current = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
          const bool chosen = current && fs::path(current) == folder;
          g_free(current);
          return chosen;
        }, 10s));
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      } else {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      }
    }
    bool finished = pump_until([&] { return done.load(); }, 10s);
    if (!finished) {
      worker.detach();  // still waiting on a dialog that never came
      FAIL() << "chooser did not answer";
    }
    worker.join();
    // Asserted after the join: ASSERT returns from the test, and destroying a std::thread that is
    // still joinable ends the program.
    ASSERT_NE(dialog, nullptr);
    if (accept) {
      ASSERT_TRUE(chosen.has_value());
      EXPECT_EQ(fs::path(*chosen), folder);
    } else {
      EXPECT_FALSE(chosen.has_value());
    }
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tavrin::test

namespace tavrin::test {
namespace {

class RealPageTest : public PageTest {};

TEST_F(RealPageTest, FirstShownHandlerRunsOnceOffTheGuiThread) {
  WindowOptions options;
  options.quit_on_close = false;
  WebViewWindow fresh(options, [](const std::string&, const Json&) { return Json(); });
  std::atomic<int> runs{0};
  std::atomic<bool> off_gui{false};
  auto gui = std::this_thread::get_id();
  // The thread flag is stored before the counter is raised, so once the test sees runs at 1 the
  // flag is already valid.
  ASSERT_TRUE(fresh.on_first_shown([&] {
    off_gui = std::this_thread::get_id() != gui;
    ++runs;
  }));
  fresh.show();
  ASSERT_TRUE(pump_until([&] { return runs.load() == 1; }));
  // Hiding and showing again gives the handler a second chance to run, and the pause leaves time
  // for a wrong second run to be counted.
  gtk_widget_hide(fresh.native_window());
  fresh.show();
  pump_for(300ms);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(off_gui.load());
}

TEST_F(RealPageTest, WindowIconComesFromTheFileBesideTheProgram) {
  auto icon_path = program_folder() / "app_icon.png";
  // The test writes this file and later deletes it, and its first half needs the file to be
  // absent.
  ASSERT_FALSE(std::filesystem::exists(icon_path)) << "leftover " << icon_path;
  set_window_icon(window());
  pump_for(100ms);
  EXPECT_EQ(gtk_window_get_icon(GTK_WINDOW(window().native_window())), nullptr);

  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, icon_path.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
  set_window_icon(window());
  bool set = pump_until([&] { return gtk_window_get_icon(GTK_WINDOW(window().native_window())) != nullptr; });
  // Removed before the assertion, because a failure that left the file behind would stop the next
  // run at its first check.
  std::filesystem::remove(icon_path);
  ASSERT_TRUE(set);
  GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(window().native_window()));
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
}

TEST_F(RealPageTest, ProgramPageLoadsWithTheBridge) {
  load_page();
  EXPECT_EQ(run_js("location.href"), "tavrin://app/");
  EXPECT_EQ(run_js("typeof tavrin.api.get_state"), "function");
}

}  // namespace
}  // namespace tavrin::test
