// The conversation store at full size, timed up to the text the page
// receives. 1,000 sessions and 100,000 messages of the mixed shape in
// store_corpus.h; the current session holds 10,000 or 50,000 of them.
//
// Goals: get_state with its JSON text under 50 ms at 10,000 current messages
// and under 250 ms at 50,000; a page of 100 messages and one stored message
// in a few milliseconds whatever the history.

#include "bridge/api.h"
#include "bridge/dispatch.h"
#include "store/db.h"
#include "store/model.h"
#include "store_corpus.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

constexpr int SESSIONS = 1000;
constexpr int OTHER_MESSAGES = 40000;  // spread over the other sessions

struct Corpus {
  fs::path dir;
  std::map<int, std::string> session_of_size;  // 10,000 and 50,000 messages
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Corpus& corpus() {
  static Corpus c;
  static std::once_flag once;
  std::call_once(once, [] {
    char tmpl[] = "/tmp/tavrin-bench-XXXXXX";
    c.dir = mkdtemp(tmpl);
    reset_state(c.dir);
    init_database();
    std::vector<std::string> ids;
    for (int i = 0; i < SESSIONS; ++i) {
      char ts[32];
      std::snprintf(ts, sizeof ts, "2026-01-01T%02d:%02d:%02d", i / 3600, i / 60 % 60, i % 60);
      std::string id = "session" + std::to_string(i);
      insert_session_row({id, "会话 " + std::to_string(i), ts, ts});
      ids.push_back(id);
    }
    c.session_of_size[10000] = ids[SESSIONS - 1];
    c.session_of_size[50000] = ids[SESSIONS - 2];
    // In slices, so each session's rows are spread over the whole table as
    // they would be after months of use.
    DbOperation op;
    int number = 0;
    for (int round = 0; round < 50; ++round) {
      bench::store_corpus_messages(op, c.session_of_size[10000], 200, round * 200);
      bench::store_corpus_messages(op, c.session_of_size[50000], 1000, round * 1000);
      for (int k = 0; k < 40; ++k) {
        bench::store_corpus_messages(op, ids[(k * 25 + round) % (SESSIONS - 2)], OTHER_MESSAGES / 50 / 40, number);
        number += OTHER_MESSAGES / 50 / 40;
      }
    }
    op.commit();
    AppState& st = state();
    std::lock_guard lock(st.sessions_lock);
    auto [list, current] = load_history();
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

// What the page's first state call costs: the call through the page-call
// table and the compact JSON text the bridge answers with.
void BM_GetStateJson(benchmark::State& bs) {
  Corpus& c = corpus();
  const std::string& id = c.session_of_size.at(static_cast<int>(bs.range(0)));
  set_current(id);
  Api api;
  size_t bytes = 0;
  for (auto _ : bs) {
    std::string text = json_compact(dispatch_page_call(api, "get_state", Json::array()));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  bs.counters["messages"] = static_cast<double>(count_message_rows(id));
  bs.counters["json_MB"] = static_cast<double>(bytes) / 1e6;
  bs.SetItemsProcessed(bs.iterations() * count_message_rows(id));
}
BENCHMARK(BM_GetStateJson)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Reading and decoding stored rows alone; items/s gives the cost of a row.
void BM_DecodeRows(benchmark::State& bs) {
  Corpus& c = corpus();
  const std::string& id = c.session_of_size.at(10000);
  for (auto _ : bs) benchmark::DoNotOptimize(load_session_messages(id, 0, 10000));
  bs.SetItemsProcessed(bs.iterations() * 10000);
}
BENCHMARK(BM_DecodeRows)->Unit(benchmark::kMillisecond);

// The floor under decoding: SQLite stepping through the same rows and
// touching every column's bytes, nothing built.
void BM_ReadRowsOnly(benchmark::State& bs) {
  Corpus& c = corpus();
  const std::string& id = c.session_of_size.at(10000);
  for (auto _ : bs) {
    size_t bytes = 0;
    DbOperation op;
    op.for_each_row("SELECT * FROM messages WHERE session_id = ? ORDER BY id DESC LIMIT ? OFFSET ?",
                    {id, 10000, 0}, [&](const DbOperation::Row& row) {
                      for (int col = 0; col < row.columns(); ++col)
                        if (auto text = row.text(col)) bytes += text->size();
                    });
    benchmark::DoNotOptimize(bytes);
  }
  bs.SetItemsProcessed(bs.iterations() * 10000);
}
BENCHMARK(BM_ReadRowsOnly)->Unit(benchmark::kMillisecond);

// The JSON text alone, of a payload already built.
void BM_StateJsonText(benchmark::State& bs) {
  Corpus& c = corpus();
  set_current(c.session_of_size.at(10000));
  Api api;
  Json payload = api.get_state();
  size_t bytes = 0;
  for (auto _ : bs) {
    std::string text = json_compact(payload);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  bs.SetBytesProcessed(static_cast<int64_t>(bs.iterations() * bytes));
}
BENCHMARK(BM_StateJsonText)->Unit(benchmark::kMillisecond);

void BM_GetSessionMessagesNewest100(benchmark::State& bs) {
  Corpus& c = corpus();
  Api api;
  const std::string& id = c.session_of_size.at(50000);
  for (auto _ : bs) benchmark::DoNotOptimize(json_compact(api.get_session_messages(id, 0, 100)));
}
BENCHMARK(BM_GetSessionMessagesNewest100)->Unit(benchmark::kMillisecond);

void BM_AddMessage(benchmark::State& bs) {
  Corpus& c = corpus();
  Json m = bench::corpus_message(1);
  int64_t last_id = 0;
  {
    DbOperation op;
    last_id = json_to_int(op.query("SELECT MAX(id) AS n FROM messages").at(0)["n"]);
  }
  for (auto _ : bs) add_message_row(c.session_of_size.at(10000), m);
  // Take the added rows away again so later runs see the same history.
  DbOperation op;
  op.exec("DELETE FROM messages WHERE id > ?", {last_id});
  op.commit();
}
BENCHMARK(BM_AddMessage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
