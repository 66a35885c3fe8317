// Measures the whole chain by hand (not a test): the real page in the real
// web view, the program's Api behind the bridge, the store in a temp folder
// and the scripted chat service on loopback. Run under a display:
//   xvfb-run -a ./e2e_latency
//
// - added latency per token: from the service writing a chunk to its socket
//   to Window::eval returning for that chunk's appendToken push (the page has
//   run it); also to the push being handed to eval (the program's own part
//   before the web view);
// - shown: from the service writing the last chunk of a reply to the page
//   having painted the whole reply (its finishBot's last render on screen):
//   a push that has run is not yet text on the screen;
// - a 1 MB reply (about 100 bytes a piece, 1 ms apart), step by step after
//   its last piece: pushes still queued then, last token push run, reply
//   stored (finishBot handed over), finishBot run, whole reply painted;
// - stop latency: stop_stream called while the service is silent to the
//   worker's finishBot push having run in the page;
// - CPU of a 2,000-piece reply: getrusage of this process minus the fake
//   service's thread CPU, and separately the web view's own processes.
#include "app/webview_window.h"
#include "bench_content.h"
#include "bridge/api.h"
#include "bridge/dispatch.h"
#include "page_probe.h"
#include "page/page.h"
#include "proc_tree.h"
#include "store/db.h"
#include "store/model.h"
#include "store/settings.h"
#include "store/state.h"
#include "support/fake_chat_service.h"
#include "support/sandbox.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tavrin;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr size_t PIECES = 2000;

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The Api's window: forwards every push to the real window and notes when
// each token push was handed over and when it had run.
class TimingWindow : public Window {
 public:
  explicit TimingWindow(WebViewWindow& inner) : inner_(inner) {}

  void eval(const std::string& script) override {
    const bool token = script.rfind("appendToken(", 0) == 0;
    const bool finish = script == "finishBot()";
    Clock::time_point entered = Clock::now();
    if (finish) {
      std::lock_guard lock(mutex_);
      finish_entered_ = entered;
    }
    inner_.eval(script);
    Clock::time_point ran = Clock::now();
    std::lock_guard lock(mutex_);
    if (script == "startBotBlock()") worker_cpu_start_ = thread_cpu_s();
    if (finish) worker_cpu_ = thread_cpu_s() - worker_cpu_start_;
    if (token) {
      token_entered_.push_back(entered);
      token_ran_.push_back(ran);
    }
    if (finish) finish_ran_ = ran;
    if (script.rfind("syncSessions(", 0) == 0) ++syncs_;
  }
  std::optional<std::string> choose_folder() override { return std::nullopt; }

  void reset() {
    std::lock_guard lock(mutex_);
    token_entered_.clear();
    token_ran_.clear();
    finish_ran_ = {};
    finish_entered_ = {};
    syncs_ = 0;
  }
  size_t syncs() {
    std::lock_guard lock(mutex_);
    return syncs_;
  }
  size_t tokens() {
    std::lock_guard lock(mutex_);
    return token_ran_.size();
  }
  std::vector<Clock::time_point> entered() {
    std::lock_guard lock(mutex_);
    return token_entered_;
  }
  std::vector<Clock::time_point> ran() {
    std::lock_guard lock(mutex_);
    return token_ran_;
  }
  // CPU of the reply worker's thread from its first push to finishBot.
  double worker_cpu() {
    std::lock_guard lock(mutex_);
    return worker_cpu_;
  }
  Clock::time_point finish_ran() {
    std::lock_guard lock(mutex_);
    return finish_ran_;
  }
  // When the worker, done storing, handed finishBot to the window.
  Clock::time_point finish_entered() {
    std::lock_guard lock(mutex_);
    return finish_entered_;
  }

 private:
  WebViewWindow& inner_;
  std::mutex mutex_;
  std::vector<Clock::time_point> token_entered_, token_ran_;
  Clock::time_point finish_ran_{}, finish_entered_{};
  size_t syncs_ = 0;
  double worker_cpu_start_ = 0, worker_cpu_ = 0;
};

TimingWindow* g_timing = nullptr;

void pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) {
      std::fprintf(stderr, "timed out (%zu token pushes so far)\n", g_timing ? g_timing->tokens() : 0);
      std::fflush(stderr);
      _exit(2);
    }
    g_main_context_iteration(nullptr, TRUE);
  }
}

void run_script(WebViewWindow& w, const std::string& js) {
  webkit_web_view_evaluate_javascript(w.web_view(), js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// Types into the input box and sends, as the page's own send button does,
// once the page has finished showing the previous reply (it ignores a send
// until then).
void send_from_page(WebViewWindow& w, const std::string& text) {
  run_script(w, "(function go() { if (isStreaming) { setTimeout(go, 5); return; }"
                " document.getElementById('input').value = " + json_text(Json(text)) +
                "; sendMessage(); })(); void 0");
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of every process this one started (the web view's).
double children_cpu_s() {
  double total = 0;
  for (int pid : tavrin::bench::descendant_pids()) {
    const std::string n = std::to_string(pid);
    std::ifstream stat("/proc/" + n + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stoull(field);
    total += static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return total;
}

std::vector<std::string> reply_events(const std::vector<std::string>& pieces) {
  std::vector<std::string> events;
  for (const auto& piece : pieces) events.push_back(test::sse_data(test::text_chunk(piece)));
  events.push_back(test::sse_data(test::finish_chunk("stop")));
  events.push_back(test::SSE_DONE);
  return events;
}

std::vector<std::string> short_pieces(size_t n) {
  const char* words[] = {"你好", "，", "world", " the", "。\n\n", "`x`", "数据", " and"};
  std::vector<std::string> pieces;
  for (size_t i = 0; i < n; ++i) pieces.push_back(words[i % 8]);
  return pieces;
}

// Marks "shown" once the render of every finishBot has been painted.
constexpr const char* ARM_SHOWN =
    "window.addEventListener('DOMContentLoaded', function () {"
    "  const orig = window.finishBot;"
    "  window.finishBot = async function () {"
    "    try { return await orig.apply(this, arguments); }"
    "    finally { requestAnimationFrame(function () { setTimeout(function () { __probe.mark('shown'); }, 0); }); }"
    "  };"
    "});";

struct PieceLog {
  std::mutex mutex;
  std::vector<Clock::time_point> written;
  int64_t last_written_us = 0;  // wall clock, as the page's marks
  double fake_cpu_first = 0, fake_cpu_last = 0;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("GSETTINGS_BACKEND", "memory", 0);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run -a\n");
    return 1;
  }
  // Wakes the loop so waits on other threads' progress are noticed.
  g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);

  auto* dir = new test::TempDir;  // removed by hand at the end (the process ends with _exit)
  reset_state(dir->path());
  init_database();
  load_settings();
  auto* svc = new test::FakeChatService;
  state().base_url.set(svc->base_url());
  state().model.set("bench-model");
  rebuild_chat_client();
  {
    auto [sessions, id] = load_history();
    state().session_list.with_locked([&](SessionList& list) {
      list.sessions = std::move(sessions);
      list.current_id = id;
    });
  }

  Api* api = new Api();
  WindowOptions options;
  options.quit_on_close = false;
  auto* window = new WebViewWindow(options, [api](const std::string& m, const Json& p) {
    return answer_page_call(*api, m, p);
  });
  auto* timing = new TimingWindow(*window);
  api->set_window(timing);
  g_timing = timing;
  auto* probe = new tavrin::bench::PageProbe(window->web_view(), ARM_SHOWN);
  bool loaded = false;
  window->on_load_finished([&] { loaded = true; });
  window->load_html(HTML);
  window->show();
  pump_until([&] { return loaded; });
  {
    auto until = Clock::now() + 1s;  // get_state and the first paint settle
    pump_until([&] { return Clock::now() >= until; });
  }

  auto stream_pieces = [&](const std::vector<std::string>& texts, std::chrono::milliseconds gap, PieceLog* log) {
    const size_t pieces = texts.size();
    timing->reset();
    auto r = test::FakeResponse::sse(reply_events(texts), gap);
    if (log) {
      log->written.assign(pieces, Clock::time_point{});
      r.on_piece_written = [log, pieces](size_t i) {
        Clock::time_point now = Clock::now();
        if (i < pieces) {
          std::lock_guard lock(log->mutex);
          log->written[i] = now;
          if (i == pieces - 1) log->last_written_us = tavrin::bench::wall_us();
        }
        if (i == 0) log->fake_cpu_first = thread_cpu_s();
        if (i == pieces + 1) log->fake_cpu_last = thread_cpu_s();
      };
    }
    const size_t shown_before = probe->count("shown");
    svc->push(std::move(r));
    send_from_page(*window, "bench");
    pump_until([&] { return timing->syncs() >= 1 && probe->count("shown") > shown_before; });
    return probe->marks("shown")[shown_before].t_us;
  };
  auto stream_reply = [&](size_t pieces, std::chrono::milliseconds gap, PieceLog* log) {
    return stream_pieces(short_pieces(pieces), gap, log);
  };
  auto shown_after_last = [](int64_t shown_us, const PieceLog& log) {
    return static_cast<double>(shown_us - log.last_written_us) / 1000.0;
  };

  // Warm-up: connection set-up, the converter, the page's first reply.
  stream_reply(200, 0ms, nullptr);

  // 1. Added latency per token: at a fast model's pace (20 ms apart), and
  // at 2 ms apart, faster than the page can show them.
  for (auto gap : {2ms, 20ms}) {
    PieceLog log;
    const int64_t shown = stream_reply(PIECES, gap, &log);
    auto entered = timing->entered();
    auto ran = timing->ran();
    if (ran.size() != PIECES) {
      std::fprintf(stderr, "expected %zu token pushes, saw %zu\n", PIECES, ran.size());
      _exit(2);
    }
    std::vector<double> to_eval, to_ran, in_eval;
    for (size_t i = 0; i < PIECES; ++i) {
      to_eval.push_back(ms(entered[i] - log.written[i]));
      to_ran.push_back(ms(ran[i] - log.written[i]));
      in_eval.push_back(ms(ran[i] - entered[i]));
    }
    std::printf("token latency, chunks %lld ms apart (ms over %zu chunks):\n", static_cast<long long>(gap.count()),
                PIECES);
    std::printf("  chunk written -> push run in the page:   median %8.3f  p99 %8.3f  max %8.3f\n",
                percentile(to_ran, 0.5), percentile(to_ran, 0.99), percentile(to_ran, 1.0));
    std::printf("  chunk written -> push handed to window:  median %8.3f  p99 %8.3f\n", percentile(to_eval, 0.5),
                percentile(to_eval, 0.99));
    std::printf("  Window::eval of one appendToken:         median %8.3f  p99 %8.3f\n", percentile(in_eval, 0.5),
                percentile(in_eval, 0.99));
    std::printf("  last chunk written -> whole reply shown: %8.1f\n", shown_after_last(shown, log));
  }

  // 2. CPU of one 2,000-piece reply as fast as the service can send it.
  for (int round = 0; round < 2; ++round) {
    PieceLog log;
    double web0 = children_cpu_s();
    double cpu0 = process_cpu_s();
    Clock::time_point t0 = Clock::now();
    const int64_t shown = stream_reply(PIECES, 0ms, &log);
    double cpu1 = process_cpu_s();
    double web1 = children_cpu_s();
    double fake = log.fake_cpu_last - log.fake_cpu_first;
    std::printf("CPU of a %zu-piece reply (burst), round %d: program %.3f s (process %.3f s minus fake service "
                "%.3f s; of it the reply worker thread %.3f s), web view processes %.3f s, wall %.3f s\n",
                PIECES, round + 1, cpu1 - cpu0 - fake, cpu1 - cpu0, fake, timing->worker_cpu(), web1 - web0,
                ms(Clock::now() - t0) / 1000);
    std::printf("  last chunk written -> whole reply shown: %.1f ms\n", shown_after_last(shown, log));
  }

  // 3. A 1 MB reply at about 100 bytes a piece, 1 ms apart: where the time
  // after its last piece goes.
  {
    const auto pieces = tavrin::bench::megabyte_pieces();
    PieceLog log;
    const int64_t shown = stream_pieces(pieces, 1ms, &log);
    const auto ran = timing->ran();
    const Clock::time_point last_written = log.written.back();
    const size_t queued = static_cast<size_t>(
        std::count_if(ran.begin(), ran.end(), [&](Clock::time_point t) { return t > last_written; }));
    std::printf("a 1 MB reply in %zu pieces 1 ms apart, after its last piece was written (ms):\n", pieces.size());
    std::printf("  pushes still queued then: %zu\n", queued);
    std::printf("  last token push run:       %8.1f\n", ms(ran.back() - last_written));
    std::printf("  reply stored (finishBot handed over): %8.1f\n", ms(timing->finish_entered() - last_written));
    std::printf("  finishBot run in the page: %8.1f\n", ms(timing->finish_ran() - last_written));
    std::printf("  whole reply shown:         %8.1f\n", shown_after_last(shown, log));
  }

  // 4. Stop while the service is silent.
  {
    std::vector<double> stops;
    std::mt19937 rng(7);
    for (int i = 0; i < 30; ++i) {
      timing->reset();
      auto r = test::FakeResponse::sse({test::sse_data(test::text_chunk("开始"))});
      r.end = test::FakeResponse::End::Silence;
      svc->push(std::move(r));
      send_from_page(*window, "stop me");
      pump_until([&] { return timing->tokens() >= 1; });
      // Land the stop anywhere in the client's poll interval.
      auto wait_until = Clock::now() + std::chrono::milliseconds(rng() % 150);
      pump_until([&] { return Clock::now() >= wait_until; });
      Clock::time_point t0 = Clock::now();
      std::thread([api] { api->stop_stream(); }).detach();
      pump_until([&] { return timing->syncs() >= 1; });
      stops.push_back(ms(timing->finish_ran() - t0));
    }
    std::printf("stop latency, stop_stream -> finishBot run in the page (ms, %zu stops): median %.1f  p99 %.1f  "
                "max %.1f\n",
                stops.size(), percentile(stops, 0.5), percentile(stops, 0.99), percentile(stops, 1.0));
  }

  std::fflush(stdout);
  std::error_code ec;
  std::filesystem::remove_all(dir->path(), ec);
  _exit(0);
}
