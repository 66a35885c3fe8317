// Measures the main window by hand (not a test): process start to page
// loaded, memory of the program and its WebKit processes once idle, and the
// bridge's round trip. Run under a display: xvfb-run -a ./webview_probe
#include "app/webview_window.h"
#include "page/page.h"
#include "proc_tree.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

double seconds_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22; ++i) {
    rest >> field;
    if (i == 22) start_ticks = std::stoull(field);
  }
  std::ifstream up("/proc/uptime");
  double uptime = 0;
  up >> uptime;
  return uptime - static_cast<double>(start_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Pss of a process; `anon_kb` gets its anonymous memory (heaps, JS), which,
// unlike Pss, does not depend on other processes mapping the same libraries.
long pss_kb(int pid, long* anon_kb = nullptr) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long pss = 0, priv = 0, value = 0;
  while (f >> key) {
    if (key == "Pss:" || key == "Anonymous:") {
      f >> value;
      if (key == "Pss:") pss = value;
      else priv += value;
    }
    f.ignore(1 << 20, '\n');
  }
  if (anon_kb) *anon_kb += priv;
  return pss;
}

// Resident pages of a group of processes, each physical page counted once.
// Unlike the sum of Pss, it does not move when other programs on the machine
// map the same libraries (a parallel test run lowers Pss by tens of MB).
// Needs root for the frame numbers; answers -1 without them.
long group_resident_kb(const std::vector<int>& pids) {
  std::unordered_set<uint64_t> frames;
  const long page = sysconf(_SC_PAGESIZE);
  for (int pid : pids) {
    int fd = open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY);
    if (fd < 0) return -1;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    uint64_t start = 0, end = 0;
    std::vector<uint64_t> entries;
    while (std::getline(smaps, line)) {
      unsigned long long a = 0, b = 0;
      // A range's header line; its attribute lines ("Rss:", "Anonymous:") never
      // read as two hex numbers joined by "-".
      if (std::sscanf(line.c_str(), "%llx-%llx", &a, &b) == 2) {
        start = a;
        end = b;
        continue;
      }
      long rss = 0;
      // Only ranges with resident pages: the JS heap reserves gigabytes.
      if (std::sscanf(line.c_str(), "Rss: %ld kB", &rss) != 1 || rss == 0) continue;
      entries.resize((end - start) / static_cast<uint64_t>(page));
      ssize_t want = static_cast<ssize_t>(entries.size() * sizeof(uint64_t));
      if (pread(fd, entries.data(), want, static_cast<off_t>(start / page * sizeof(uint64_t))) != want) continue;
      for (uint64_t e : entries) {
        const uint64_t pfn = e & ((uint64_t{1} << 55) - 1);
        if ((e >> 63) & 1) {
          if (pfn == 0) {
            close(fd);
            return -1;
          }
          frames.insert(pfn);
        }
      }
    }
    close(fd);
  }
  return static_cast<long>(frames.size() * static_cast<size_t>(page) / 1024);
}

std::string name_of(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

void pump_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("GSETTINGS_BACKEND", "memory", 0);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  WindowOptions options;
  options.quit_on_close = false;
  WebViewWindow window(options, [](const std::string& method, const Json&) -> Json {
    return Json{{"ok", true}, {"method", method}};
  });
  bool loaded = false;
  double load_seconds = 0;
  window.on_load_finished([&] {
    if (!loaded) load_seconds = seconds_since_process_start();
    loaded = true;
  });
  window.load_html(HTML);
  window.show();
  pump_until([&] { return loaded; });
  std::printf("process start to page loaded: %.0f ms\n", load_seconds * 1000);

  // Round trips: the page makes sequential calls and times each one.
  std::string body = R"JS(
    // The page clock is coarse (about 1 ms): time groups of 10 calls.
    for (let i = 0; i < 200; i++) await tavrin.api.ping(i);
    const groups = [];
    const start = performance.now();
    for (let g = 0; g < 100; g++) {
      const t0 = performance.now();
      for (let i = 0; i < 10; i++) await tavrin.api.ping(i);
      groups.push((performance.now() - t0) / 10);
    }
    const mean = (performance.now() - start) / 1000;
    groups.sort((a, b) => a - b);
    return JSON.stringify({median: groups[50], p99: groups[98], mean: mean});
  )JS";
  std::string result;
  bool done = false;
  struct Ctx {
    std::string* result;
    bool* done;
  } ctx{&result, &done};
  webkit_web_view_call_async_javascript_function(
      window.web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (v) {
          char* s = jsc_value_to_string(v);
          *c->result = s;
          g_free(s);
          g_object_unref(v);
        } else if (error) {
          *c->result = error->message;
          g_error_free(error);
        }
        *c->done = true;
      },
      &ctx);
  pump_until([&] { return done; });
  std::printf("bridge round trip of 1000 sequential calls (ms, per call; median/p99 of groups of 10): %s\n", result.c_str());

  // Idle memory: this process and every process it started.
  auto idle_until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  pump_until([&] { return std::chrono::steady_clock::now() >= idle_until; });
  int self = getpid();
  long priv = 0;
  long total = pss_kb(self, &priv);
  std::printf("PSS %-24s %6ld KB\n", name_of(self).c_str(), total);
  std::vector<int> group = tavrin::bench::descendant_pids();
  for (int pid : group) {
    long kb = pss_kb(pid, &priv);
    std::printf("PSS %-24s %6ld KB\n", name_of(pid).c_str(), kb);
    total += kb;
  }
  std::printf("PSS total: %.1f MB (anonymous: %.1f MB)\n", total / 1024.0, priv / 1024.0);
  group.push_back(self);
  if (long kb = group_resident_kb(group); kb >= 0)
    std::printf("resident pages of the process group, each once: %.1f MB\n", kb / 1024.0);
  std::fflush(stdout);
  _exit(0);
}
