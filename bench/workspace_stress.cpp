// Stress runs of the built-in file tools and undo, by hand (not a test):
//
//   workspace_stress race [writes]
//     A subfolder of the working folder is swapped for a link to a folder
//     outside, over and over, while the write tool writes into it and undo
//     restores files in it. Counts what landed outside (should be 0).
//
//   workspace_stress memory lines|oneline|binary
//     Three changes to a 50 MB file (write, patch, write), then the page's
//     change listings. Prints the largest answer the page would receive and
//     the peak memory of the process. Run each kind in a process of its own:
//     the peak is the process's high-water mark.
#include "bridge/api.h"
#include "bridge/dispatch.h"
#include "base/json.h"
#include "store/state.h"
#include "support/sandbox.h"
#include "workspace/change_tracker.h"
#include "workspace/tools.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

size_t count_entries(const fs::path& folder) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) n += e.is_symlink() || !e.is_directory();
  return n;
}

// Swaps `a` and `b` (a folder and a link) back and forth until stopped.
class Swapper {
 public:
  Swapper(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)) {}
  ~Swapper() { stop(); }
  void start() {
    running_ = true;
    thread_ = std::thread([this] {
      while (running_) {
        if (renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) swaps_++;
      }
    });
  }
  // Stops with `a` back as the real folder.
  void stop() {
    if (!running_) return;
    running_ = false;
    thread_.join();
    if (fs::is_symlink(a_)) renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
  }
  long swaps() const { return swaps_; }

 private:
  fs::path a_, b_;
  std::atomic<bool> running_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

// A fresh program state whose working folder is a new temp folder.
struct Sandbox {
  Sandbox() {
    reset_state(dir.path() / "data");
    fs::create_directories(ws);
    state().working_folder.set(ws.string());
    clear_changes();
  }
  test::TempDir dir;
  const fs::path ws = dir.path() / "ws";
  Api api;
};

// Every write and undo prints a line: standard output goes nowhere until
// the figures are printed.
class QuietStdout {
 public:
  QuietStdout() {
    fflush(stdout);
    saved_ = dup(1);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    close(null_fd);
  }
  ~QuietStdout() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
};

int race(long writes) {
  Sandbox box;
  const fs::path& ws = box.ws;
  const fs::path outside = box.dir.path() / "outside";
  fs::create_directories(ws / "sub");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, ws / "alt");
  QuietStdout quiet;

  Swapper swapper(ws / "sub", ws / "alt");
  long written = 0, refused = 0;
  swapper.start();
  for (long i = 0; i < writes; ++i) {
    Json args{{"path", "sub/w" + std::to_string(i) + ".txt"}, {"content", "x"}};
    std::string reply = run_builtin_tool("wk_write_file", args);
    (reply.rfind("✅", 0) == 0 ? written : refused)++;
  }
  swapper.stop();
  const size_t writes_outside = count_entries(outside);
  const long write_swaps = swapper.swaps();

  // Undo: files changed by the tool while the folder stood still, undone
  // while it moves. (Only these records: every undo answers the pending list.)
  clear_changes();
  const long undos = writes / 10;
  for (long i = 0; i < undos; ++i) {
    const std::string rel = "sub/u" + std::to_string(i) + ".txt";
    std::ofstream(ws / rel) << "old";
    run_builtin_tool("wk_write_file", Json{{"path", rel}, {"content", "new"}});
  }
  const FileChanges pending = *pending_changes();
  long undone = 0, undo_refused = 0;
  Swapper undo_swapper(ws / "sub", ws / "alt");
  undo_swapper.start();
  for (const FileChange& change : pending) {
    Json answer = dispatch_page_call(box.api, "undo_file_change", Json::array({change.id}));
    (json_bool(answer, "ok") ? undone : undo_refused)++;
  }
  undo_swapper.stop();
  const size_t total_outside = count_entries(outside);

  quiet.restore();
  std::printf("race: %ld writes while the folder was swapped %ld times: %ld written, %ld refused, %zu landed outside\n",
              writes, write_swaps, written, refused, writes_outside);
  std::printf("race: %ld undos while the folder was swapped %ld times: %ld undone, %ld refused, %zu landed outside\n",
              undone + undo_refused, undo_swapper.swaps(), undone, undo_refused, total_outside - writes_outside);
  return writes_outside == 0 && total_outside == 0 ? 0 : 1;
}

long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// 50 MB of the given kind; `variant` changes its first bytes.
std::string content(const std::string& kind, char variant) {
  constexpr size_t SIZE = 50u << 20;
  std::string text;
  text.reserve(SIZE + 64);
  if (kind == "lines") {
    for (size_t i = 0; text.size() < SIZE; ++i) text += "line " + std::to_string(i) + " of a long generated text file\n";
  } else if (kind == "oneline") {
    while (text.size() < SIZE) text += "{\"key\":\"value\",\"n\":[1,2,3],\"s\":\"x\"},";
  } else {
    std::mt19937 gen(7);
    text.resize(SIZE);
    for (char& c : text) c = static_cast<char>(gen());
  }
  text.replace(0, 8, std::string(8, variant));
  return text;
}

int memory(const std::string& kind) {
  Sandbox box;
  const fs::path& ws = box.ws;
  Api& api = box.api;
  QuietStdout quiet;

  {
    std::string a = content(kind, 'A');
    a.replace(a.size() / 2, 12, "@@MARKER@@@@");
    std::ofstream(ws / "big.dat", std::ios::binary) << a;
  }
  std::string replies;
  {
    std::string b = content(kind, 'B');
    b.replace(b.size() / 2, 12, "@@MARKER@@@@");
    replies += run_builtin_tool("wk_write_file", Json{{"path", "big.dat"}, {"content", std::move(b)}}) + "\n";
  }
  replies += run_builtin_tool("wk_patch_file", Json{{"path", "big.dat"}, {"old_str", "@@MARKER@@@@"}, {"new_str", "patched"}}) + "\n";
  {
    std::string c = content(kind, 'C');
    replies += run_builtin_tool("wk_write_file", Json{{"path", "big.dat"}, {"content", std::move(c)}}) + "\n";
  }

  // The page asks every 3 s while its panel is open; each answer goes
  // through the bridge as compact JSON.
  size_t largest = 0, records = 0;
  for (int i = 0; i < 5; ++i) {
    Json answer = dispatch_page_call(api, "get_pending_changes", Json::array());
    records = answer.size();
    largest = std::max(largest, json_compact(answer).size());
  }
  largest = std::max(largest, json_compact(dispatch_page_call(api, "get_all_changes", Json::array())).size());
  const long peak_before_undo = peak_rss_mb();
  Json undo = dispatch_page_call(api, "undo_all_changes", Json::array());
  largest = std::max(largest, json_compact(undo).size());

  quiet.restore();
  std::printf("memory %s: %s", kind.c_str(), replies.c_str());
  std::printf("memory %s: %zu pending records, largest answer %.2f MB, peak %ld MB before undo, %ld MB after undo all; %zu left pending\n",
              kind.c_str(), records, static_cast<double>(largest) / (1 << 20), peak_before_undo, peak_rss_mb(),
              undo["changes"].size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "race") return race(argc > 2 ? std::atol(argv[2]) : 20000);
  if (mode == "memory") return memory(argc > 2 ? argv[2] : "lines");
  std::fprintf(stderr, "usage: %s race [writes] | memory lines|oneline|binary\n", argv[0]);
  return 2;
}
