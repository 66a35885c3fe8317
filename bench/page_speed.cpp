// Benchmarks of long conversations and long replies in the real program: the
// real start-up with a real store in a temp folder, the real page in the real
// web view, the scripted chat service on loopback. Each goal is measured
// side by side, in one run, with the floor (floor_window: a bare window with
// the same settings) or with the 200-message case; every figure is the
// median of several runs, each run a fresh process. Not a test.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" ./page_speed [BENCH...] [--runs N]
//                     [--sizes 200,2000] [--stalls] [--rest]
//
// BENCH: start   process start -> newest messages painted -> a typed message
//                reaches the chat service, the longest page task meanwhile,
//                and memory once idle, at 200, 1,000, 2,000 and 5,000 messages
//                (--sizes: other ones; --stalls: each run's page stalls over
//                40 ms, when they ended and how long they were; --rest: memory
//                again after REST_S more seconds at rest, when WebKit's own
//                memory check has run, and the longest task meanwhile)
//        switch  click on a session -> its newest messages painted
//        typing  a key -> painted; appending a message; Enter -> request
//        burst   2,000 pieces at once: last piece -> whole text painted,
//                against 2,000 script runs back to back in the floor, and
//                where the time goes: the pushes and the final render, the
//                same scripts run by the GUI thread itself on our page (with
//                and without appendToken), and on a bare page in our window
//                by the GUI thread and by a worker through eval (the hand-off)
//        reply   a 1 MB reply: longest page task while it streams, last piece
//                -> whole text painted, memory after it against the same
//                conversation opened fresh
// With no BENCH, all of them.
#include "app/main_window.h"
#include "app/startup.h"
#include "app/webview_window.h"
#include "bench_content.h"
#include "memory_figures.h"
#include "bridge/api.h"
#include "chat/push.h"
#include "page/page.h"
#include "page_probe.h"
#include "proc_tree.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/state.h"
#include "support/fake_chat_service.h"
#include "support/sessions_seed.h"

#include "gui/support/keys.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace tavrin;
using namespace tavrin::bench;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string lit(const std::string& s) { return json_text(Json(s)); }

// ---- the conversations ------------------------------------------------------

struct SeededSession {
  std::string title;
  int messages = 0;
  std::string tag;  // the newest message says newest_marker(tag)
  std::string last_reply;  // when not empty, the newest reply instead of a generated one
};

SeededSession seeded(const std::string& title, int messages, const std::string& tag,
                     const std::string& last_reply = "") {
  return SeededSession{title, messages, tag, last_reply};
}

// A data folder as the program finds it under XDG_DATA_HOME; the first session
// is the most recently updated, so the program opens it.
void seed_data_home(const fs::path& data_home, const std::vector<SeededSession>& sessions) {
  reset_state(data_home / "Tavrin");
  fs::create_directories(data_home / "Tavrin");
  init_database();
  std::vector<std::string> titles;
  for (const auto& s : sessions) titles.push_back(s.title);
  const std::vector<std::string> ids = test::seed_sessions(titles);
  for (size_t k = 0; k < sessions.size(); ++k) {
    std::vector<Json> msgs;
    const int n = sessions[k].messages;
    for (int i = 0; i < n; ++i) {
      const bool last = i == n - 1;
      if (i % 2 == 0 && !last) {
        msgs.push_back(test::user_message(user_text(i)));
        continue;
      }
      std::string text = reply_text(i);
      if (last) text = sessions[k].last_reply.empty() ? text + "\n\n" + newest_marker(sessions[k].tag)
                                                      : sessions[k].last_reply;
      msgs.push_back(test::message("assistant", text, tool_trace(i)));
    }
    test::add_messages(ids[k], msgs);
  }
}

}  // namespace

namespace {

// ---- the child: one run of the real program ---------------------------------

// Marks when the page has shown a session's newest message, and when the
// chat holds `count` messages.
std::string arm_shown(const std::string& name, const std::string& tag, const std::string& then = "") {
  return "__probe.when(" + lit(name) + ", function () { const c = document.getElementById('chat');"
         " return c && c.style.opacity !== '0' && c.lastElementChild && c.lastElementChild.textContent.includes(" +
         lit(newest_marker(tag)) + "); }" + (then.empty() ? "" : ", function () { " + then + " }") + ");";
}

// Marks when the number of messages in the chat has not changed for a
// second (the mark comes that second late).
std::string arm_settled(const std::string& name) {
  return "(function () { let last = -1, since = 0; __probe.when(" + lit(name) +
         ", function () { const c = document.getElementById('chat');"
         " const n = c ? c.getElementsByClassName('msg-block').length : 0; const t = performance.now();"
         " if (n !== last) { last = n; since = t; return false; } return n > 0 && t - since >= 1000; }); })();";
}
constexpr int64_t SETTLE_US = 1000000;

// Every finishBot marks "finish-called" when the page runs it and "finished"
// once its last render has been painted.
constexpr const char* ARM_FINISHED =
    "window.addEventListener('DOMContentLoaded', function () {"
    "  const orig = window.finishBot;"
    "  window.finishBot = async function () {"
    "    __probe.mark('finish-called');"
    "    try { return await orig.apply(this, arguments); }"
    "    finally { requestAnimationFrame(function () { setTimeout(function () { __probe.mark('finished'); }, 0); }); }"
    "  };"
    "});";

// When the chat service received a request and wrote the pieces of its answer.
struct ServiceClock {
  std::mutex mutex;
  std::vector<int64_t> written;  // per piece
  int64_t at(size_t i) {
    std::lock_guard lock(mutex);
    return i < written.size() ? written[i] : 0;
  }
};

test::FakeResponse streamed_reply(const std::vector<std::string>& pieces, std::chrono::milliseconds gap,
                                  ServiceClock* clock) {
  std::vector<std::string> events;
  for (const auto& p : pieces) events.push_back(test::sse_data(test::text_chunk(p)));
  events.push_back(test::sse_data(test::finish_chunk("stop")));
  events.push_back(test::SSE_DONE);
  auto r = test::FakeResponse::sse(events, gap);
  // The first piece goes out as soon as the request has been read.
  r.pieces.front().delay_before = 0ms;
  {
    std::lock_guard lock(clock->mutex);
    clock->written.assign(events.size(), 0);
  }
  r.on_piece_written = [clock](size_t i) {
    std::lock_guard lock(clock->mutex);
    if (i < clock->written.size()) clock->written[i] = wall_us();
  };
  return r;
}

class Program {
 public:
  Program(int64_t spawn_us, const std::string& arm) : spawn_us_(spawn_us) {
    initialize();
    state().base_url.set(svc_.base_url());
    state().model.set("bench-model");
    rebuild_chat_client();
    api_ = new Api(nullptr);
    window_ = create_main_window(*api_);
    probe_ = new PageProbe(window_->web_view(), std::string(ARM_FINISHED) + arm);
    window_->on_load_finished([this] {
      if (!loaded_us_) loaded_us_ = wall_us();
    });
    window_->load_html(HTML);
    window_->show();
    if (!PageProbe::pump_until([&] { return loaded_us_ != 0; }, 60s)) throw std::runtime_error("page did not load");
  }

  PageProbe& probe() { return *probe_; }
  WebViewWindow& window() { return *window_; }
  test::FakeChatService& service() { return svc_; }
  double since_spawn_ms(int64_t t) const { return static_cast<double>(t - spawn_us_) / 1000.0; }
  int64_t loaded_us() const { return loaded_us_; }

  // Real key presses into the page's message box.
  void type(const std::string& ascii) {
    gtk_widget_grab_focus(GTK_WIDGET(window_->web_view()));
    for (char c : ascii) test::send_key(window_->native_window(), gdk_unicode_to_keyval(static_cast<guint32>(c)));
  }
  void press_enter() { test::send_key(window_->native_window(), GDK_KEY_Return); }
  void focus_input() { probe_->eval("(document.getElementById('input').focus(), true)"); }

 private:
  int64_t spawn_us_;
  int64_t loaded_us_ = 0;
  test::FakeChatService svc_;
  Api* api_ = nullptr;
  WebViewWindow* window_ = nullptr;
  PageProbe* probe_ = nullptr;
};

double ms_between(int64_t a, int64_t b) { return static_cast<double>(b - a) / 1000.0; }

// start N TAG [rest]: the program opens its current session of N messages.
Json child_start(int64_t spawn_us, const std::string& tag, bool rest) {
  Program p(spawn_us, arm_shown("painted", tag, "document.getElementById('input').focus();") +
                          arm_settled("settled"));
  const auto painted = p.probe().wait_for("painted");
  // The service lives in this process: a parsed copy of the request (the
  // whole history) would be counted as the program's memory.
  p.service().record_last_request_only();
  ServiceClock clock;
  p.service().push(streamed_reply({"好的"}, 0ms, &clock));
  p.type("hi");
  p.press_enter();
  if (!PageProbe::pump_until([&] { return clock.at(0) != 0; }, 120s))
    throw std::runtime_error("the typed message was never sent");
  const auto settled = p.probe().wait_for("settled");
  p.probe().wait_for("finished");
  Json r{{"loaded_ms", p.since_spawn_ms(p.loaded_us())},
         {"painted_ms", p.since_spawn_ms(painted.t_us)},
         {"interactive_ms", p.since_spawn_ms(clock.at(0))},
         {"settled_ms", p.since_spawn_ms(settled.t_us - SETTLE_US)},
         {"longest_task_ms", p.probe().eval("__probe.longest")}};
  // Each stall over 40 ms until now: when it ended (ms from process start) and how long it was.
  Json stalls = Json::array();
  for (const auto& s : p.probe().eval("__probe.stalls"))
    stalls.push_back(Json::array({std::round(p.since_spawn_ms(s[0].get<int64_t>())), s[1]}));
  r["stalls"] = stalls;
  PageProbe::pump_for(6s);
  r.update(memory_json());
  if (rest) r.update(memory_at_rest(p.probe()));
  return r;
}

// switch N: from a session of 10 messages to one of N and back, three times.
Json child_switch(int64_t spawn_us) {
  Program p(spawn_us, arm_shown("painted", "A") + arm_settled("settled"));
  p.probe().wait_for("settled");
  PageProbe::pump_for(1s);
  // The store's share: when the program's answer to switch_session reached the page.
  // (The bridge object cannot be changed: the page's own way to it is wrapped.)
  p.probe().run("(function () { const call = window._callApi; window._callApi = function (method) {"
                " const answer = call.apply(this, arguments); if (method === 'switch_session')"
                " answer.then(function () { __probe.mark('answered'); }, function () {}); return answer; }; })();");
  Json shown = Json::array(), answered = Json::array(), settled = Json::array(), longest = Json::array();
  auto click = [&](const std::string& title, const std::string& tag, size_t round) {
    p.probe().run("__probe.resetTasks(); __probe.mark('click');"
                  "Array.from(document.querySelectorAll('.session-row')).find(r => r.textContent.includes(" +
                  lit(title) + ")).click();" + arm_shown("switched", tag, arm_settled("switch-settled")));
    const auto clicked = p.probe().wait_for("click", round);
    const auto answer = p.probe().wait_for("answered", round);
    const auto switched = p.probe().wait_for("switched", round);
    const auto done = p.probe().wait_for("switch-settled", round);
    return std::tuple{ms_between(clicked.t_us, switched.t_us), ms_between(clicked.t_us, answer.t_us),
                      ms_between(clicked.t_us, done.t_us - SETTLE_US), p.probe().eval("__probe.longest").get<double>()};
  };
  size_t round = 0;
  for (int k = 0; k < 3; ++k) {
    auto [to_shown, to_answer, to_settled, task] = click("大会话", "B", ++round);
    shown.push_back(to_shown);
    answered.push_back(to_answer);
    settled.push_back(to_settled);
    longest.push_back(task);
    PageProbe::pump_for(500ms);
    click("小会话", "A", ++round);
    PageProbe::pump_for(500ms);
  }
  return Json{{"shown_ms", shown}, {"answered_ms", answered}, {"settled_ms", settled}, {"longest_task_ms", longest}};
}

// typing N: keys, appending and sending in a conversation of N messages.
Json child_typing(int64_t spawn_us, const std::string& tag) {
  Program p(spawn_us, arm_shown("painted", tag) + arm_settled("settled"));
  // The service's own parse of a request of megabytes is no part of Enter -> request.
  p.service().record_last_request_only();
  p.probe().wait_for("settled");
  PageProbe::pump_for(1s);
  p.focus_input();

  // Each key on its own, once the previous one has shown.
  Json keys = Json::array();
  const std::string word = "abcdefghijklmnopqrst";
  for (size_t i = 0; i < word.size(); ++i) {
    const int64_t t0 = wall_us();
    p.type(word.substr(i, 1));
    const auto shown = p.probe().wait_for("key", i + 1);
    keys.push_back(ms_between(t0, shown.t_us));
    PageProbe::pump_for(30ms);
  }
  p.probe().eval("(document.getElementById('input').value = '', true)");
  p.probe().forget("key");

  const Json append = p.probe().eval(
      "(async () => { const out = []; for (let i = 0; i < 10; i++) { const t0 = performance.now();"
      " appendUserMessage('追加 ' + i, [], [], new Date().toISOString()); out.push(performance.now() - t0);"
      " await new Promise(r => requestAnimationFrame(() => setTimeout(r, 20))); } return out; })()");

  Json enter = Json::array();
  for (size_t k = 0; k < 5; ++k) {
    ServiceClock clock;
    p.service().push(streamed_reply({"收到"}, 0ms, &clock));
    p.focus_input();
    p.type("hello");
    p.probe().wait_for("key", 5 * (k + 1));
    PageProbe::pump_for(50ms);
    const int64_t t0 = wall_us();
    p.press_enter();
    if (!PageProbe::pump_until([&] { return clock.at(0) != 0; }, 60s)) throw std::runtime_error("Enter sent nothing");
    enter.push_back(ms_between(t0, clock.at(0)));
    p.probe().wait_for("finished", k + 1);
    PageProbe::pump_for(200ms);
  }
  return Json{{"key_ms", keys}, {"append_ms", append}, {"enter_ms", enter}};
}

// Sends `pieces` as one reply (all at once) from the page's own send path and
// answers: last piece written -> whole reply painted, and the page's longest
// task and stalls while it streamed.
Json stream_and_wait(Program& p, const std::vector<std::string>& pieces, std::chrono::milliseconds gap,
                     size_t round) {
  ServiceClock clock;
  p.service().push(streamed_reply(pieces, gap, &clock));
  p.probe().run("__probe.resetTasks(); document.getElementById('input').value = 'go'; sendMessage();");
  const auto finished = p.probe().wait_for("finished", round, 600s);
  const auto finish_called = p.probe().wait_for("finish-called", round);
  const int64_t first = clock.at(0), last = clock.at(pieces.size() - 1);
  return Json{{"after_last_ms", ms_between(last, finished.t_us)},
              {"pushes_ms", ms_between(last, finish_called.t_us)},
              {"final_ms", ms_between(finish_called.t_us, finished.t_us)},
              {"stream_ms", ms_between(first, last)},
              {"longest_task_ms", p.probe().eval("__probe.longest")},
              {"blocked_ms", p.probe().eval("__probe.blocked")}};
}

// The scripts the reply worker pushes for `pieces`, as the window runs them.
std::vector<std::string> append_scripts(const std::vector<std::string>& pieces) {
  std::vector<std::string> scripts;
  for (const auto& p : pieces) scripts.push_back(push::append_token(p, NonAscii::Escape) + "\n;void 0");
  return scripts;
}

// burst: five replies of 2,000 pieces sent at once; then the same pushes run
// by the GUI thread itself, each from the callback of the one before, into a
// reply block opened and finished by hand: the page's share without the
// worker's hand-off.
Json child_burst(int64_t spawn_us) {
  Program p(spawn_us, arm_shown("painted", "S") + arm_settled("settled"));
  p.probe().wait_for("settled");
  PageProbe::pump_for(1s);
  const auto pieces = burst_pieces();
  stream_and_wait(p, pieces, 0ms, 1);  // warm-up
  Json after = Json::array(), pushes = Json::array(), final_render = Json::array();
  size_t round = 1;
  for (; round < 6; ++round) {
    PageProbe::pump_for(300ms);
    const Json r = stream_and_wait(p, pieces, 0ms, round + 1);
    after.push_back(r["after_last_ms"]);
    pushes.push_back(r["pushes_ms"]);
    final_render.push_back(r["final_ms"]);
  }
  const auto scripts = append_scripts(pieces);
  Json chained = Json::array(), chained_shown = Json::array();
  for (int k = 0; k < 3; ++k) {
    PageProbe::pump_for(300ms);
    p.probe().eval("(startBotBlock(), true)");
    const int64_t t0 = wall_us();
    chained.push_back(chain_scripts(p.window().web_view(), scripts));
    p.probe().run("finishBot()");
    chained_shown.push_back(ms_between(t0, p.probe().wait_for("finished", ++round).t_us));
  }
  // The same, with scripts that call nothing: what any script run costs in
  // this page and process.
  std::vector<std::string> idle_scripts;
  for (const auto& pc : pieces) idle_scripts.push_back("void " + json_text(Json(pc)) + "\n;void 0");
  Json idle = Json::array();
  for (int k = 0; k < 3; ++k) {
    PageProbe::pump_for(300ms);
    idle.push_back(chain_scripts(p.window().web_view(), idle_scripts));
  }
  return Json{{"after_last_ms", after},
              {"pushes_ms", pushes},
              {"final_ms", final_render},
              {"page_chained_ms", chained},
              {"page_chained_shown_ms", chained_shown},
              {"page_idle_chained_ms", idle}};
}

// The bare window's page: appendToken only appends to a string.
constexpr const char* BARE_PAGE =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><textarea id=\"input\"></textarea>"
    "<script>let text = ''; function appendToken(t) { text += t; }</script></body></html>";

// handoff: the program's window on the bare page; the same 2,000 pushes run
// by the GUI thread chained from each callback, and sent by a worker thread
// through the window's eval, in turns: the hand-off's share.
Json child_handoff() {
  WebViewWindow window(WindowOptions{}, [](const std::string&, const Json&) { return PageAnswer(Json()); });
  bool loaded = false;
  window.on_load_finished([&] { loaded = true; });
  window.load_html(BARE_PAGE);
  window.show();
  if (!PageProbe::pump_until([&] { return loaded; }, 60s)) throw std::runtime_error("page did not load");
  PageProbe::pump_for(500ms);
  const auto pieces = burst_pieces();
  const auto scripts = append_scripts(pieces);
  auto worker_ms = [&] {
    std::atomic<bool> done{false};
    const int64_t t0 = wall_us();
    std::thread worker([&] {
      for (const auto& p : pieces) window.eval(push::append_token(p, NonAscii::Escape));
      done = true;
    });
    PageProbe::pump_until([&] { return done.load(); }, 300s);
    worker.join();
    return ms_between(t0, wall_us());
  };
  worker_ms();  // warm-up
  chain_scripts(window.web_view(), scripts);
  Json chained = Json::array(), worker = Json::array();
  for (int k = 0; k < 3; ++k) {
    chained.push_back(chain_scripts(window.web_view(), scripts));
    worker.push_back(worker_ms());
  }
  return Json{{"bare_chained_ms", chained}, {"bare_worker_ms", worker}};
}

// reply: one 1 MB reply, about 100 bytes a piece, 1 ms apart.
Json child_reply(int64_t spawn_us) {
  Program p(spawn_us, arm_shown("painted", "S") + arm_settled("settled"));
  p.probe().wait_for("settled");
  PageProbe::pump_for(1s);
  Json r = stream_and_wait(p, megabyte_pieces(), 1ms, 1);
  PageProbe::pump_for(6s);
  r.update(memory_json());
  return r;
}

int child_main(int argc, char** argv) {
  setenv("GSETTINGS_BACKEND", "memory", 0);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run -a\n");
    return 1;
  }
  keep_loop_awake();
  const std::string kind = argv[2];
  const int64_t spawn_us = std::atoll(argv[3]);
  Json result;
  try {
    if (kind == "start") result = child_start(spawn_us, argv[4], argc > 5 && std::string(argv[5]) == "rest");
    else if (kind == "switch") result = child_switch(spawn_us);
    else if (kind == "typing") result = child_typing(spawn_us, argv[4]);
    else if (kind == "burst") result = child_burst(spawn_us);
    else if (kind == "handoff") result = child_handoff();
    else if (kind == "reply") result = child_reply(spawn_us);
    else throw std::runtime_error("unknown child " + kind);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child %s failed: %s\n", kind.c_str(), e.what());
    std::fflush(stderr);
    _exit(2);
  }
  std::printf("RESULT %s\n", json_compact(result).c_str());
  std::fflush(stdout);
  _exit(0);
}

// ---- the driver ---------------------------------------------------------------

fs::path own_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Runs one child to its end; answers its RESULT, null when it failed.
Json run_child(const fs::path& exe, std::vector<std::string> args, const fs::path& data_home) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("XDG_DATA_HOME=", 0) != 0) env.push_back(*e);
  env.push_back("XDG_DATA_HOME=" + data_home.string());
  std::vector<char*> envp, argp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), exe.string());
  // The spawn time goes in as the child's third argument.
  args.insert(args.begin() + (args.size() > 2 && args[1] == "--child" ? 3 : 2), std::to_string(wall_us()));
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + exe.string());
  }
  std::string text;
  char buf[4096];
  for (ssize_t got; (got = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(got));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const size_t at = text.rfind("RESULT ");
  if (at == std::string::npos || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return Json();
  auto parsed = parse_json(text.substr(at + 7, text.find('\n', at) - at - 7));
  return parsed ? *parsed : Json();
}

struct TempHome {
  fs::path path;
  TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "page_speed.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A fresh copy of a seeded data folder for one run.
void copy_home(const fs::path& from, const fs::path& to) {
  fs::create_directories(to / "Tavrin");
  fs::copy_file(from / "Tavrin" / "chat_sessions.db", to / "Tavrin" / "chat_sessions.db",
                fs::copy_options::overwrite_existing);
}

// Samples of one measure over all runs.
struct Samples {
  std::vector<double> v;
  void add(const Json& j) {
    if (j.is_number()) v.push_back(j.get<double>());
    else if (j.is_array())
      for (const auto& x : j) add(x);
  }
  double median() const {
    if (v.empty()) return 0;
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
  double max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

// measure -> samples, per case.
using Table = std::map<std::string, std::map<std::string, Samples>>;

void collect(Table& t, const std::string& c, const Json& result) {
  if (!result.is_object()) {
    std::fprintf(stderr, "  %s: a run failed\n", c.c_str());
    return;
  }
  for (auto it = result.begin(); it != result.end(); ++it) t[c][it.key()].add(it.value());
}

std::string cell(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, x >= 100 ? "%.0f" : "%.1f", x);
  return buf;
}

std::string ratio(double a, double b) {
  if (b <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", a / b);
  return buf;
}

void print_row(const std::vector<std::string>& cells, const std::vector<int>& widths) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    std::string c = cells[i];
    const int w = widths[std::min(i, widths.size() - 1)];
    // Pad by display columns: count code points, not bytes.
    int cols = 0;
    for (unsigned char ch : c) cols += (ch & 0xC0) != 0x80;
    line += i == 0 ? c + std::string(std::max(0, w - cols), ' ') : std::string(std::max(0, w - cols), ' ') + c;
  }
  std::printf("%s\n", line.c_str());
}

struct Driver {
  int runs = 5;
  std::vector<int> start_sizes = {200, 1000, 2000, 5000};
  bool stalls = false;  // print each run's stalls over 40 ms
  bool rest = false;    // start: memory again after REST_S s at rest
  fs::path folder = own_folder();
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path floor_exe = folder / "floor_window";

  Json child(const std::vector<std::string>& args, const fs::path& seeded) {
    TempHome home;
    copy_home(seeded, home.path);
    return run_child(self, args, home.path);
  }
  Json floor(std::vector<std::string> args) {
    TempHome home;
    return run_child(floor_exe, std::move(args), home.path);
  }

  void start() {
    const std::vector<int>& sizes = start_sizes;
    std::vector<std::unique_ptr<TempHome>> homes;
    for (int n : sizes) {
      homes.push_back(std::make_unique<TempHome>());
      seed_data_home(homes.back()->path, {seeded("会话", n, std::to_string(n))});
    }
    Table t;
    for (int r = 0; r < runs; ++r) {
      collect(t, "floor", floor(rest ? std::vector<std::string>{"start", "rest"} : std::vector<std::string>{"start"}));
      for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string n = std::to_string(sizes[i]);
        std::vector<std::string> args = {"--child", "start", n};
        if (rest) args.push_back("rest");
        const Json result = child(args, homes[i]->path);
        if (stalls && result.is_object())
          std::printf("  %s run %d: stalls (end ms, length ms) %s\n", n.c_str(), r + 1,
                      json_compact(result["stalls"]).c_str());
        collect(t, n, result);
      }
    }
    std::printf("\nstart: process start -> page loaded -> newest messages painted -> a typed message (keys "
                "\"hi\", Enter, sent once painted) reaches the chat service; the whole history in the chat; the "
                "longest page task until then; memory 6 s later (medians of %d runs)\n",
                runs);
    std::vector<std::string> cases = {"floor"};
    for (int n : sizes) cases.push_back(std::to_string(n));
    const std::vector<int> w = {8, 10, 10, 14, 16, 10, 14, 9, 11, 13, 12, 9, 11, 9};
    print_row({"case", "loaded", "painted", "interactive", "inter/" + cases[1], "settled", "longest task", "PSS MB",
               "PSS/floor", "resident MB", "program MB", "web MB", "program anon", "web anon"},
              w);
    const double floor_pss = t["floor"]["pss_mb"].median();
    const double base = t[std::to_string(sizes.front())]["interactive_ms"].median();
    for (const std::string& c : cases) {
      auto& m = t[c];
      print_row({c, cell(m["loaded_ms"].median()), cell(m["painted_ms"].median()), cell(m["interactive_ms"].median()),
                 c == "floor" ? "-" : ratio(m["interactive_ms"].median(), base),
                 c == "floor" ? "-" : cell(m["settled_ms"].median()), cell(m["longest_task_ms"].median()),
                 cell(m["pss_mb"].median()), ratio(m["pss_mb"].median(), floor_pss), cell(m["resident_mb"].median()),
                 cell(m["program_mb"].median()), cell(m["web_mb"].median()), cell(m["program_anon_mb"].median()),
                 cell(m["web_anon_mb"].median())},
                w);
    }
    std::printf("(times in ms from process start; longest task: the worst late beat of a 10 ms page timer; "
                "program and web MB: Pss of each; anon: their anonymous memory (heaps), which other processes "
                "on the machine do not move; "
                "max over runs of it at %s: %s ms)\n", cases.back().c_str(),
                cell(t[cases.back()]["longest_task_ms"].max()).c_str());
    if (!rest) return;
    std::printf("\nstart, at rest: memory %d s after the above, and the longest page task meanwhile (medians)\n",
                REST_S);
    const std::vector<int> wr = {8, 9, 10, 12, 13, 13, 13};
    print_row({"case", "PSS MB", "PSS/floor", "resident MB", "program anon", "web anon", "longest task"}, wr);
    const double floor_rest_pss = t["floor"]["rest_pss_mb"].median();
    for (const std::string& c : cases) {
      auto& m = t[c];
      print_row({c, cell(m["rest_pss_mb"].median()), ratio(m["rest_pss_mb"].median(), floor_rest_pss),
                 cell(m["rest_resident_mb"].median()), cell(m["rest_program_anon_mb"].median()),
                 cell(m["rest_web_anon_mb"].median()), cell(m["rest_longest_task_ms"].median())},
                wr);
    }
  }

  void switching() {
    const std::vector<int> sizes = {200, 5000};
    std::vector<std::unique_ptr<TempHome>> homes;
    for (int n : sizes) {
      homes.push_back(std::make_unique<TempHome>());
      seed_data_home(homes.back()->path, {seeded("小会话", 10, "A"), seeded("大会话", n, "B")});
    }
    Table t;
    for (int r = 0; r < runs; ++r)
      for (size_t i = 0; i < sizes.size(); ++i)
        collect(t, std::to_string(sizes[i]), child({"--child", "switch"}, homes[i]->path));
    std::printf("\nswitch: click on a session in the sidebar -> the program's answer in the page -> its newest "
                "messages painted; -> its whole history in the chat; the longest page task meanwhile (ms, medians "
                "of %d runs x 3 switches)\n",
                runs);
    const std::vector<int> w = {8, 10, 10, 12, 14, 12, 14, 14};
    print_row({"case", "answered", "shown", "page share", "shown/200", "settled", "longest task", "worst task"}, w);
    const double base = t["200"]["shown_ms"].median();
    for (const std::string c : {"200", "5000"}) {
      auto& m = t[c];
      print_row({c, cell(m["answered_ms"].median()), cell(m["shown_ms"].median()),
                 cell(m["shown_ms"].median() - m["answered_ms"].median()), ratio(m["shown_ms"].median(), base),
                 cell(m["settled_ms"].median()), cell(m["longest_task_ms"].median()),
                 cell(m["longest_task_ms"].max())},
                w);
    }
  }

  void typing() {
    const std::vector<int> sizes = {200, 5000};
    std::vector<std::unique_ptr<TempHome>> homes;
    for (int n : sizes) {
      homes.push_back(std::make_unique<TempHome>());
      seed_data_home(homes.back()->path, {seeded("会话", n, std::to_string(n))});
    }
    Table t;
    for (int r = 0; r < runs; ++r)
      for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string n = std::to_string(sizes[i]);
        collect(t, n, child({"--child", "typing", n}, homes[i]->path));
      }
    std::printf("\ntyping: a real key press -> the character painted; appendUserMessage with its layout (page "
                "side); Enter -> the request at the chat service (ms, medians over %d runs)\n",
                runs);
    const std::vector<int> w = {8, 10, 10, 12, 12, 10, 12};
    print_row({"case", "key", "key max", "key/200", "append", "Enter", "Enter/200"}, w);
    auto& b = t["200"];
    for (const std::string c : {"200", "5000"}) {
      auto& m = t[c];
      print_row({c, cell(m["key_ms"].median()), cell(m["key_ms"].max()),
                 ratio(m["key_ms"].median(), b["key_ms"].median()), cell(m["append_ms"].median()),
                 cell(m["enter_ms"].median()), ratio(m["enter_ms"].median(), b["enter_ms"].median())},
                w);
    }
  }

  void burst() {
    TempHome home;
    seed_data_home(home.path, {seeded("会话", 2, "S")});
    Table t;
    for (int r = 0; r < runs; ++r) {
      const Json f = floor({"scripts"});
      if (f.is_object()) collect(t, "floor", Json{{"scripts_ms", f["scripts_ms"]}});
      collect(t, "program", child({"--child", "burst"}, home.path));
      collect(t, "handoff", child({"--child", "handoff"}, home.path));
    }
    const double floor_ms = t["floor"]["scripts_ms"].median();
    auto& prog = t["program"];
    auto& hand = t["handoff"];
    const double after = prog["after_last_ms"].median();
    std::printf("\nburst: 2,000 pieces at once; the floor is 2,000 scripts of the same shape run back to back in "
                "the bare window (medians of %d runs)\n",
                runs);
    std::printf("  floor: 2,000 script runs          %8s ms (%.3f ms each)\n", cell(floor_ms).c_str(),
                floor_ms / 2000);
    std::printf("  program: last piece -> all shown  %8s ms = %s the floor (max %s ms)\n", cell(after).c_str(),
                ratio(after, floor_ms).c_str(), cell(prog["after_last_ms"].max()).c_str());
    auto line = [&](const char* what, double ms) {
      std::printf("    %-54s %8s ms = %s the floor\n", what, cell(ms).c_str(), ratio(ms, floor_ms).c_str());
    };
    std::printf("  where it goes:\n");
    line("program: last piece -> finishBot run", prog["pushes_ms"].median());
    line("program: finishBot run -> all shown", prog["final_ms"].median());
    line("our page, GUI thread chained: 2,000 runs", prog["page_chained_ms"].median());
    line("our page, GUI thread chained: -> all shown", prog["page_chained_shown_ms"].median());
    line("our page, GUI thread chained, scripts that do nothing", prog["page_idle_chained_ms"].median());
    line("bare page in our window, GUI thread chained", hand["bare_chained_ms"].median());
    line("bare page in our window, worker's eval", hand["bare_worker_ms"].median());
  }

  void reply() {
    Table t;
    const auto pieces = megabyte_pieces();
    std::string whole;
    for (const auto& p : pieces) whole += p;
    for (int r = 0; r < runs; ++r) {
      TempHome home;
      seed_data_home(home.path, {seeded("会话", 2, "S")});
      collect(t, "stream", run_child(self, {"--child", "reply"}, home.path));
      // The same conversation opened fresh: the data folder the stream left.
      TempHome fresh;
      seed_data_home(fresh.path, {seeded("会话", 4, "S", whole + "\n\n" + newest_marker("S"))});
      collect(t, "fresh", run_child(self, {"--child", "start", "S"}, fresh.path));
    }
    auto& s = t["stream"];
    auto& f = t["fresh"];
    std::printf("\nreply: a 1 MB reply in %zu pieces 1 ms apart (medians of %d runs)\n", pieces.size(), runs);
    std::printf("  while it streams: longest page task %s ms (worst %s), stalls over 50 ms %s ms of %s ms\n",
                cell(s["longest_task_ms"].median()).c_str(), cell(s["longest_task_ms"].max()).c_str(),
                cell(s["blocked_ms"].median()).c_str(), cell(s["stream_ms"].median()).c_str());
    std::printf("  last piece -> whole text painted: %s ms\n", cell(s["after_last_ms"].median()).c_str());
    std::printf("  PSS after it %s MB, the same conversation opened fresh %s MB: %s (resident %s / %s MB)\n",
                cell(s["pss_mb"].median()).c_str(), cell(f["pss_mb"].median()).c_str(),
                ratio(s["pss_mb"].median(), f["pss_mb"].median()).c_str(), cell(s["resident_mb"].median()).c_str(),
                cell(f["resident_mb"].median()).c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--child") return child_main(argc, argv);
  Driver d;
  std::vector<std::string> benches;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) d.runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--sizes" && i + 1 < argc) {
      // start's conversation sizes, e.g. 200,2000; the first is the one the others compare with
      d.start_sizes.clear();
      for (const char* at = argv[++i]; *at;) {
        char* end = nullptr;
        const long n = std::strtol(at, &end, 10);
        if (end == at) break;
        if (n > 0) d.start_sizes.push_back(static_cast<int>(n));
        at = *end == ',' ? end + 1 : end;
      }
      if (d.start_sizes.empty()) d.start_sizes = {200, 1000, 2000, 5000};
    } else if (a == "--stalls") d.stalls = true;
    else if (a == "--rest") d.rest = true;
    else benches.push_back(a);
  }
  if (benches.empty()) benches = {"start", "switch", "typing", "burst", "reply"};
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "no display: run under xvfb-run -a -s \"-screen 0 1920x1080x24\"\n");
    return 1;
  }
  for (const auto& b : benches) {
    if (b == "start") d.start();
    else if (b == "switch") d.switching();
    else if (b == "typing") d.typing();
    else if (b == "burst") d.burst();
    else if (b == "reply") d.reply();
    else std::fprintf(stderr, "unknown bench %s\n", b.c_str());
    std::fflush(stdout);
  }
  return 0;
}
