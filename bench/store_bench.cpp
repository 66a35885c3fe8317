// The conversation store at full size, timed up to the text the page
// receives. 1,000 sessions; the current session holds 200, 5,000, 10,000 or
// 50,000 messages of one of the two shapes of store_corpus.h (heavy: mixed
// rows of about 1.8 KB; light: rows of about 600 bytes), and 40,000 more
// heavy messages are spread over the other sessions. Arguments: the message
// count, then the shape (0 heavy, 1 light).
//
// Goals: get_state with its JSON text under 50 ms at 10,000 current messages
// and under 250 ms at 50,000; a page of 100 messages and one stored message
// in a few milliseconds whatever the history. BM_ReadRowsOnly is the floor:
// SQLite stepping through the same rows.

#include "bridge/api.h"
#include "bridge/dispatch.h"
#include "store/db.h"
#include "store/model.h"
#include "store_corpus.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>

namespace tavrin {
namespace bench {
extern std::atomic<size_t> allocations;
}  // namespace bench
namespace {

namespace fs = std::filesystem;

// C++ allocations per message of the timed calls.
void count_allocations(benchmark::State& bs, size_t before) {
  const double calls = static_cast<double>(bs.iterations()) * static_cast<double>(bs.range(0));
  bs.counters["allocs_per_row"] = static_cast<double>(bench::allocations.load() - before) / calls;
}
using bench::Shape;

constexpr int SESSIONS = 1000;
constexpr int OTHER_MESSAGES = 40000;  // spread over the other sessions
constexpr int SIZES[] = {200, 5000, 10000, 50000};
constexpr int ROUNDS = 50;             // each history is stored in this many slices

struct Corpus {
  fs::path dir;
  std::map<std::pair<int, Shape>, std::string> session_of;  // (messages, shape) -> id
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
      // 32 hex digits, as the program's own ids: too long to sit inside a
      // std::string, so copying one per row costs what it costs in use.
      char id[33];
      std::snprintf(id, sizeof id, "%032x", static_cast<unsigned>(i));
      insert_session_row({id, "会话 " + std::to_string(i), ts, ts});
      ids.push_back(id);
    }
    int next = SESSIONS;
    for (Shape shape : {Shape::Heavy, Shape::Light})
      for (int size : SIZES) c.session_of[{size, shape}] = ids[--next];
    const int others = next;
    // In slices, so each session's rows are spread over the whole table as
    // they would be after months of use.
    DbOperation op;
    int number = 0;
    for (int round = 0; round < ROUNDS; ++round) {
      for (const auto& [key, id] : c.session_of) {
        const int slice = key.first / ROUNDS;
        bench::store_corpus_messages(op, id, slice, round * slice, key.second);
      }
      for (int k = 0; k < 40; ++k) {
        bench::store_corpus_messages(op, ids[(k * 25 + round) % others], OTHER_MESSAGES / ROUNDS / 40, number);
        number += OTHER_MESSAGES / ROUNDS / 40;
      }
    }
    op.commit();
    state().session_list.with_locked([](SessionList& list) {
      auto [sessions, current] = load_history();
      list.sessions = std::move(sessions);
      list.current_id = current;
    });
  });
  return c;
}

const std::string& session_for(const benchmark::State& bs) {
  return corpus().session_of.at({static_cast<int>(bs.range(0)), static_cast<Shape>(bs.range(1))});
}

void set_current(const std::string& id) {
  state().session_list.with_locked([&](SessionList& list) { list.current_id = id; });
}

void sizes_and_shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"messages", "light"});
  for (int shape : {0, 1})
    for (int size : SIZES) b->Args({size, shape});
}

// What the page's first state call costs: the call through the page-call
// table and the compact JSON text the bridge answers with.
void BM_GetStateJson(benchmark::State& bs) {
  const std::string& id = session_for(bs);
  set_current(id);
  Api api;
  size_t bytes = 0;
  const size_t allocations_before = bench::allocations.load();
  for (auto _ : bs) {
    std::string text = answer_page_call(api, "get_state", Json::array()).text();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  count_allocations(bs, allocations_before);
  bs.counters["json_MB"] = static_cast<double>(bytes) / 1e6;
  bs.SetItemsProcessed(bs.iterations() * bs.range(0));
}
BENCHMARK(BM_GetStateJson)->Apply(sizes_and_shapes)->Unit(benchmark::kMillisecond);

// The same call as the page makes it: at start-up and after a restore the
// current session is unopened, holding only its system message, so no
// earlier history is freed inside the call as it is in BM_GetStateJson's
// back-to-back calls.
void BM_GetStateJsonUnopened(benchmark::State& bs) {
  const std::string& id = session_for(bs);
  set_current(id);
  Api api;
  size_t bytes = 0;
  auto close_current = [&] {
    state().session_list.with_locked([&](SessionList& list) {
      find_session(list, id)->messages = {system_message_copy()};
    });
  };
  close_current();
  for (auto _ : bs) {
    std::string text = answer_page_call(api, "get_state", Json::array()).text();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
    bs.PauseTiming();
    text = std::string();
    close_current();
    bs.ResumeTiming();
  }
  bs.counters["json_MB"] = static_cast<double>(bytes) / 1e6;
  bs.SetItemsProcessed(bs.iterations() * bs.range(0));
}
BENCHMARK(BM_GetStateJsonUnopened)->Apply(sizes_and_shapes)->Unit(benchmark::kMillisecond);

// The floor: SQLite stepping through the same rows and touching every
// column's bytes, nothing built.
void BM_ReadRowsOnly(benchmark::State& bs) {
  const std::string& id = session_for(bs);
  size_t bytes = 0;
  for (auto _ : bs) {
    bytes = 0;
    DbOperation op;
    op.for_each_row("SELECT * FROM messages WHERE session_id = ? ORDER BY id DESC LIMIT ? OFFSET ?",
                    {id, bs.range(0), 0}, [&](const DbOperation::Row& row) {
                      for (int col = 0; col < row.columns(); ++col)
                        if (auto text = row.text(col)) bytes += text->size();
                    });
    benchmark::DoNotOptimize(bytes);
  }
  bs.counters["row_bytes"] = static_cast<double>(bytes) / static_cast<double>(bs.range(0));
  bs.SetItemsProcessed(bs.iterations() * bs.range(0));
}
BENCHMARK(BM_ReadRowsOnly)->Apply(sizes_and_shapes)->Unit(benchmark::kMillisecond);

// Loading a history into the in-memory form alone; items/s gives the cost of a row.
void BM_LoadRows(benchmark::State& bs) {
  const std::string& id = session_for(bs);
  const size_t allocations_before = bench::allocations.load();
  for (auto _ : bs) benchmark::DoNotOptimize(load_session_messages(id, 0, bs.range(0)));
  count_allocations(bs, allocations_before);
  bs.SetItemsProcessed(bs.iterations() * bs.range(0));
}
BENCHMARK(BM_LoadRows)->Args({10000, 0})->Args({10000, 1})->ArgNames({"messages", "light"})
    ->Unit(benchmark::kMillisecond);

// Writing the answer alone, of a history already loaded.
void BM_StateText(benchmark::State& bs) {
  const std::string& id = session_for(bs);
  set_current(id);
  Api api;
  api.get_state();
  size_t bytes = 0;
  state().session_list.with_locked([&](SessionList& list) {
    for (auto _ : bs) {
      std::string text = state_payload_text(list, WithMessages::Yes, 0, 100, bs.range(0));
      bytes = text.size();
      benchmark::DoNotOptimize(text);
    }
  });
  bs.SetBytesProcessed(static_cast<int64_t>(bs.iterations() * bytes));
}
BENCHMARK(BM_StateText)->Args({10000, 0})->Args({10000, 1})->ArgNames({"messages", "light"})
    ->Unit(benchmark::kMillisecond);

void BM_GetSessionMessagesNewest100(benchmark::State& bs) {
  Api api;
  const std::string& id = session_for(bs);
  for (auto _ : bs)
    benchmark::DoNotOptimize(answer_page_call(api, "get_session_messages", Json::array({id, 0, 100})).text());
}
BENCHMARK(BM_GetSessionMessagesNewest100)->Args({50000, 0})->ArgNames({"messages", "light"})
    ->Unit(benchmark::kMillisecond);

void BM_AddMessage(benchmark::State& bs) {
  const std::string& id = corpus().session_of.at({10000, Shape::Heavy});
  Json m = bench::corpus_message(1);
  int64_t last_id = 0;
  {
    DbOperation op;
    last_id = json_to_int(op.query("SELECT MAX(id) AS n FROM messages").at(0)["n"]);
  }
  for (auto _ : bs) add_message_row(id, m);
  // Take the added rows away again so later runs see the same history.
  DbOperation op;
  op.exec("DELETE FROM messages WHERE id > ?", {last_id});
  op.commit();
}
BENCHMARK(BM_AddMessage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin

// Every C++ allocation of the program counted, for the allocations-per-row
// counters: a figure the machine's load cannot blur. SQLite's own
// allocations go through malloc and are not counted.
std::atomic<size_t> tavrin::bench::allocations{0};

// GCC pairs the replaced new and delete through inlining and takes free()
// for a mismatch; they are one pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  tavrin::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
