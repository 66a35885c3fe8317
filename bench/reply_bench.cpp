// CPU time of the whole program for one 2,000-piece reply streamed from the
// fake chat service through the real worker into a recording window.

#include "bridge/api.h"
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

}  // namespace

BENCHMARK_MAIN();
