// The chat client's own cost on loopback: latency added per chunk, CPU time
// per 2,000-chunk reply, and how quickly a stop ends a silent stream.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "chat/completions.h"
#include "support/fake_chat_service.h"

namespace {

using namespace tavrin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeChatService;
using test::FakeResponse;

constexpr size_t CHUNKS = 2000;

Json request_body() {
  return Json{{"model", "bench"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// gap_ms 0: the service writes as fast as it can (CPU per reply);
// gap_ms 1: one chunk per millisecond, like a fast model (latency per chunk).
void BM_StreamChunks(benchmark::State& state) {
  const auto gap = std::chrono::milliseconds(state.range(0));
  FakeChatService svc;
  ChatClient client{svc.base_url(), "sk-bench"};
  std::vector<double> latencies_us;
  double cpu_ms_total = 0;
  for (auto _ : state) {
    std::vector<std::string> events;
    for (size_t i = 0; i < CHUNKS; ++i)
      events.push_back(test::sse_data(test::text_chunk("token" + std::to_string(i))));
    events.push_back(test::SSE_DONE);
    auto resp = FakeResponse::sse(events, gap);
    auto written = std::make_shared<std::vector<std::atomic<int64_t>>>(events.size());
    resp.on_piece_written = [written](size_t i) {
      (*written)[i].store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    };
    svc.push(std::move(resp));

    double cpu0 = thread_cpu_ms();
    auto stream = open_completion_stream(client, request_body(), nullptr);
    size_t n = 0;
    while (auto chunk = stream->next()) {
      int64_t now = Clock::now().time_since_epoch().count();
      int64_t at = (*written)[n].load(std::memory_order_acquire);
      // 0: the hook had not run yet when the chunk arrived; a latency below
      // the write call's own duration is not measurable this way.
      if (at != 0) latencies_us.push_back(static_cast<double>(now - at) / 1e3);
      ++n;
    }
    cpu_ms_total += thread_cpu_ms() - cpu0;
    if (n != CHUNKS) state.SkipWithError("chunks lost");
  }
  // In a burst the chunks queue up in the socket: latency means nothing there.
  if (gap.count() > 0 && !latencies_us.empty()) {
    state.counters["median_us"] = percentile(latencies_us, 0.5);
    state.counters["p99_us"] = percentile(latencies_us, 0.99);
  }
  state.counters["client_cpu_ms_per_reply"] = cpu_ms_total / static_cast<double>(state.iterations());
  state.counters["chunks_per_s"] =
      benchmark::Counter(static_cast<double>(CHUNKS * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamChunks)->Arg(0)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamChunks)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

// Time from setting the stop flag to next() returning, while the service
// sends nothing.
void BM_StopWhileSilent(benchmark::State& state) {
  FakeChatService svc;
  ChatClient client{svc.base_url(), "sk-bench"};
  std::vector<double> ms;
  int round = 0;
  for (auto _ : state) {
    auto resp = FakeResponse::sse({test::sse_data(test::text_chunk("a"))});
    resp.end = FakeResponse::End::Silence;
    svc.push(std::move(resp));
    auto stop = std::make_shared<StopEvent>();
    auto stream = open_completion_stream(client, request_body(), stop);
    stream->next();
    std::atomic<int64_t> set_at{0};
    // Spread the stop over the client's poll period.
    auto delay = std::chrono::milliseconds(20 + (round++ * 7) % 60);
    std::thread setter([&] {
      std::this_thread::sleep_for(delay);
      set_at = Clock::now().time_since_epoch().count();
      stop->set();
    });
    stream->next();
    int64_t end = Clock::now().time_since_epoch().count();
    setter.join();
    double elapsed = static_cast<double>(end - set_at.load()) / 1e6;
    ms.push_back(elapsed);
    state.SetIterationTime(elapsed / 1e3);
  }
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
}
BENCHMARK(BM_StopWhileSilent)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
