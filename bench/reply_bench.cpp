// CPU time of the whole program for one 2,000-piece reply streamed from the
// fake chat service through the real worker into a recording window, and
// the time the end of a 1 MB reply takes to store it, whole and step by step.

#include "bench_content.h"
#include "bridge/api.h"
#include "chat/reply_worker.h"
#include "store/stored_message.h"
#include "store/db.h"
#include "store/model.h"
#include "store/state.h"
#include "support/fake_chat_service.h"
#include "support/recording_window.h"
#include "support/sandbox.h"

#include <benchmark/benchmark.h>

namespace {

using namespace tavrin;

void BM_Reply2000Pieces(benchmark::State& bench) {
  test::TempDir dir;
  reset_state(dir.path());
  init_database();
  {
    auto [sessions, id] = load_history();
    state().session_list.with_locked([&](SessionList& list) {
      list.sessions = std::move(sessions);
      list.current_id = id;
    });
  }
  test::FakeChatService svc;
  state().client.set(std::make_shared<const ChatClient>(ChatClient{svc.base_url(), "sk"}));
  auto* win = new test::RecordingWindow;  // never destroyed: the worker may still be returning
  auto* api = new Api(win);

  std::vector<std::string> events;
  const char* pieces[] = {"你", "好", " the", "，", "world", "\n"};
  for (int i = 0; i < 2000; ++i) events.push_back(test::sse_data(test::text_chunk(pieces[i % 6])));
  events.push_back(test::SSE_DONE);

  for (auto _ : bench) {
    win->clear();
    svc.push(test::FakeResponse::sse(events));
    api->send_message_with_files("hi", Json::array(), Json::array());
    bool done = test::wait_for([&] {
      auto s = win->scripts();
      return !s.empty() && s.back().rfind("syncSessions(", 0) == 0;
    }, std::chrono::seconds(60));
    if (!done || win->scripts().size() != 2004) bench.SkipWithError("reply did not finish");
  }
}
BENCHMARK(BM_Reply2000Pieces)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// A store in a temp folder whose current session holds a short exchange,
// loaded, and the text of the 1 MB reply of the page benches.
struct MegabyteReply {
  test::TempDir dir;
  std::string session_id;
  std::string text;

  MegabyteReply() {
    reset_state(dir.path());
    init_database();
    auto [sessions, id] = load_history();
    session_id = id;
    add_message_row(id, Json{{"role", "user"}, {"content", "写一份长文档"}, {"display_content", "写一份长文档"}});
    sessions.front()->messages = load_session_messages(id);
    state().session_list.with_locked([&](SessionList& list) {
      list.sessions = std::move(sessions);
      list.current_id = id;
    });
    for (const auto& piece : bench::megabyte_pieces()) text += piece;
  }

  // What a stored reply left in memory goes, so every round stores into the
  // same session.
  void forget_newest() {
    state().session_list.with_locked(
        [&](SessionList& list) { find_session(list, session_id)->messages.pop_back(); });
  }
};

void BM_StoreMegabyteReply(benchmark::State& bench) {
  MegabyteReply fixture;
  ReplyContext ctx;
  for (auto _ : bench) {
    bench.PauseTiming();
    ctx.full_text = fixture.text;  // the worker's own copy, moved into the store
    bench.ResumeTiming();
    Json payload = store_reply(fixture.session_id, ctx);
    benchmark::DoNotOptimize(payload);
    bench.PauseTiming();
    fixture.forget_newest();
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_StoreMegabyteReply)->UseRealTime()->Unit(benchmark::kMillisecond);

// The steps of storing it, one by one.
void BM_StoreStepEscapedText(benchmark::State& bench) {
  MegabyteReply fixture;
  const Json content(fixture.text);
  for (auto _ : bench) benchmark::DoNotOptimize(json_text(content));
}
BENCHMARK(BM_StoreStepEscapedText)->Unit(benchmark::kMillisecond);

void BM_StoreStepFromRecord(benchmark::State& bench) {
  MegabyteReply fixture;
  const Json record{{"role", "assistant"}, {"content", fixture.text}, {"display_content", ""},
                    {"timestamp", local_timestamp()}};
  for (auto _ : bench) benchmark::DoNotOptimize(StoredMessage::from_record(fixture.session_id, record));
}
BENCHMARK(BM_StoreStepFromRecord)->Unit(benchmark::kMillisecond);

void BM_StoreStepInsertRow(benchmark::State& bench) {
  MegabyteReply fixture;
  const Json record{{"role", "assistant"}, {"content", fixture.text}, {"display_content", ""},
                    {"timestamp", local_timestamp()}};
  for (auto _ : bench) add_message_row(fixture.session_id, record);
}
BENCHMARK(BM_StoreStepInsertRow)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StoreStepUpdateSession(benchmark::State& bench) {
  MegabyteReply fixture;
  for (auto _ : bench) update_session_row(fixture.session_id, "长文档", local_timestamp());
}
BENCHMARK(BM_StoreStepUpdateSession)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StoreStepStatePayload(benchmark::State& bench) {
  MegabyteReply fixture;
  ReplyContext ctx;
  ctx.full_text = fixture.text;
  store_reply(fixture.session_id, ctx);
  for (auto _ : bench) {
    Json payload = state().session_list.with_locked(
        [](SessionList& list) { return state_payload(list, WithMessages::No); });
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_StoreStepStatePayload)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
