// The conversation store at full size: 1,000 sessions and 100,000 messages of
// about 600 bytes, one session holding 10,000 of them. Goal: each operation
// below stays under 10 ms.
//
// TAVRIN_BENCH_INDEX=1 adds an index on messages(session_id, id) to the
// bench database, to compare with the schema as it is.

#include "bridge/api.h"
#include "store/db.h"
#include "store/model.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

constexpr int SESSIONS = 1000;
constexpr int MESSAGES = 100000;
constexpr int BIG_SESSION_MESSAGES = 10000;

struct Corpus {
  fs::path dir;
  std::string big_id;
  std::string normal_id;
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Json message(int i) {
  std::string text = "消息 " + std::to_string(i) + " ";
  while (text.size() < 560) text += "The quick brown fox jumps over the lazy dog. ";
  Json m = Json::object();
  bool user = i % 2 == 0;
  m["role"] = user ? "user" : "assistant";
  m["content"] = text;
  m["display_content"] = user ? text : std::string();
  m["images"] = Json::array();
  m["files"] = Json::array();
  m["timestamp"] = "2026-05-01T12:00:00";
  return m;
}

Corpus& corpus() {
  static Corpus c;
  static std::once_flag once;
  std::call_once(once, [] {
    char tmpl[] = "/tmp/tavrin-bench-XXXXXX";
    c.dir = mkdtemp(tmpl);
    reset_state(c.dir);
    _init_db();
    if (const char* idx = std::getenv("TAVRIN_BENCH_INDEX"); idx && std::string(idx) == "1") {
      DbOperation op;
      op.exec("CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id, id)");
      op.commit();
    }
    std::vector<std::string> ids;
    for (int i = 0; i < SESSIONS; ++i) {
      char ts[32];
      std::snprintf(ts, sizeof ts, "2026-01-01T%02d:%02d:%02d", i / 3600, i / 60 % 60, i % 60);
      std::string id = "session" + std::to_string(i);
      _db_create_session({id, "会话 " + std::to_string(i), ts, ts});
      ids.push_back(id);
    }
    c.big_id = ids[SESSIONS - 1];     // the newest
    c.normal_id = ids[SESSIONS - 2];  // the second newest
    // Round robin, so a session's rows are spread over the whole table.
    std::vector<int> left(SESSIONS, (MESSAGES - BIG_SESSION_MESSAGES) / (SESSIONS - 1));
    left[SESSIONS - 1] = BIG_SESSION_MESSAGES;
    int extra = MESSAGES - BIG_SESSION_MESSAGES - left[0] * (SESSIONS - 1);
    for (int i = 0; i < extra; ++i) ++left[i];
    DbOperation op;
    int n = 0;
    for (bool any = true; any;) {
      any = false;
      for (int s = 0; s < SESSIONS; ++s) {
        if (left[s] == 0) continue;
        --left[s];
        any = true;
        Json m = message(n++);
        op.exec(
            "INSERT INTO messages (session_id, role, content, display_content, images, files, timestamp) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {ids[s], m["role"], json_text(m["content"]), m["display_content"], "[]", "[]", m["timestamp"]});
      }
    }
    op.commit();
    AppState& st = state();
    auto [list, current] = _load_history();
    st.sessions = std::move(list);
    st.current_session_id = current;
  });
  return c;
}

void set_current(const std::string& id) {
  AppState& st = state();
  std::lock_guard lock(st.sessions_lock);
  st.current_session_id = id;
}

void BM_GetState_NormalSession(benchmark::State& bs) {
  Corpus& c = corpus();
  set_current(c.normal_id);
  Api api;
  for (auto _ : bs) benchmark::DoNotOptimize(api.get_state());
  bs.counters["messages"] = static_cast<double>(_db_get_message_count(c.normal_id));
}
BENCHMARK(BM_GetState_NormalSession)->Unit(benchmark::kMillisecond);

void BM_GetState_BigSession(benchmark::State& bs) {
  Corpus& c = corpus();
  set_current(c.big_id);
  Api api;
  for (auto _ : bs) benchmark::DoNotOptimize(api.get_state());
  bs.counters["messages"] = static_cast<double>(_db_get_message_count(c.big_id));
}
BENCHMARK(BM_GetState_BigSession)->Unit(benchmark::kMillisecond);

void BM_GetSessionMessages_Newest200(benchmark::State& bs) {
  Corpus& c = corpus();
  Api api;
  for (auto _ : bs) benchmark::DoNotOptimize(api.get_session_messages(c.big_id, 0, MAX_LOAD_MESSAGES));
}
BENCHMARK(BM_GetSessionMessages_Newest200)->Unit(benchmark::kMillisecond);

void BM_AddMessage(benchmark::State& bs) {
  Corpus& c = corpus();
  Json m = message(1);
  for (auto _ : bs) _db_add_message(c.normal_id, m);
}
BENCHMARK(BM_AddMessage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
