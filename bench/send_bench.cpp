// Enter -> request at the chat service, without the page: from the send call
// (store the user message, re-read the history, build the request, start the
// worker) until the fake chat service on loopback has read the whole request.
// Conversations of 200, 5,000, 10,000 and 50,000 messages of the two shapes
// in store_corpus.h. Arguments: the message count, then the shape (0 heavy,
// 1 light).
//
// BM_PostOnly times the floor: the same request bytes posted by plain curl
// to the same service, until the service has read them (the service leaves
// them unparsed). Goal: the program's share (BM_SendToRequest minus
// BM_PostOnly) grows with the history no more than posting the bytes does.

#include "bridge/api.h"
#include "store/db.h"
#include "store/model.h"
#include "store/state.h"
#include "store_corpus.h"
#include "support/fake_chat_service.h"
#include "support/recording_window.h"
#include "support/sandbox.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

// Marks the moment the service has read a request (it writes its first
// piece right after).
class Arrival {
 public:
  test::FakeResponse response() {
    {
      std::lock_guard lock(mutex_);
      at_.reset();
    }
    test::FakeResponse r = test::FakeResponse::sse({test::sse_data(test::text_chunk("好的")), test::SSE_DONE});
    r.on_piece_written = [this](size_t i) {
      if (i != 0) return;
      std::lock_guard lock(mutex_);
      at_ = Clock::now();
      cv_.notify_all();
    };
    return r;
  }
  std::optional<Clock::time_point> wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return at_.has_value(); });
    return at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> at_;
};

using bench::Shape;
using Key = std::pair<int, Shape>;  // (messages, shape)

constexpr int SIZES[] = {200, 5000, 10000, 50000};

struct World {
  test::TempDir dir;
  test::FakeChatService svc;
  test::RecordingWindow* win = new test::RecordingWindow;  // never freed: workers may still push
  Api* api = nullptr;
  std::map<Key, std::string> session_of;
  std::map<Key, std::string> last_body;
  Arrival arrival;

  World() {
    reset_state(dir.path());
    init_database();
    svc.record_last_request_only();
    state().client.set(std::make_shared<const ChatClient>(ChatClient{svc.base_url(), "sk-bench"}));
    int first = 0;
    for (Shape shape : {Shape::Heavy, Shape::Light}) {
      for (int size : SIZES) {
        SessionPtr s = make_session("会话 " + std::to_string(size));
        DbOperation op;
        bench::store_corpus_messages(op, s->id, size, first, shape);
        op.commit();
        first += size;
        session_of[{size, shape}] = s->id;
      }
    }
    state().session_list.with_locked([](SessionList& list) {
      auto [sessions, current] = load_history();
      list.sessions = std::move(sessions);
      list.current_id = current;
    });
    api = new Api(win);
  }
};

World& world() {
  static World* w = new World;
  return *w;
}

int64_t max_message_id() {
  DbOperation op;
  return json_to_int(op.query("SELECT MAX(id) AS n FROM messages").at(0)["n"]);
}

Key key_of(const benchmark::State& bs) { return {static_cast<int>(bs.range(0)), static_cast<Shape>(bs.range(1))}; }

void BM_SendToRequest(benchmark::State& bs) {
  World& w = world();
  const Key key = key_of(bs);
  const std::string id = w.session_of.at(key);
  double call_seconds = 0;
  for (auto _ : bs) {
    state().session_list.with_locked([&](SessionList& list) { list.current_id = id; });
    const int64_t last_id = max_message_id();
    w.win->clear();
    w.svc.push(w.arrival.response());

    const auto start = Clock::now();
    w.api->send_message_with_files("请继续，并总结上面的讨论。", Json::array(), Json::array());
    const auto returned = Clock::now();
    std::optional<Clock::time_point> arrived = w.arrival.wait();
    if (!arrived || !w.win->wait_for_script("finishBot()")) {
      bs.SkipWithError("the request did not arrive");
      break;
    }
    bs.SetIterationTime(std::chrono::duration<double>(*arrived - start).count());
    call_seconds += std::chrono::duration<double>(returned - start).count();

    // Back to the same history for the next round.
    DbOperation op;
    op.exec("DELETE FROM messages WHERE id > ?", {last_id});
    op.commit();
  }
  auto reqs = w.svc.requests();
  if (!reqs.empty()) w.last_body[key] = reqs.back().body;
  bs.counters["call_ms"] = benchmark::Counter(call_seconds * 1000, benchmark::Counter::kAvgIterations);
  bs.counters["body_MB"] = static_cast<double>(w.last_body[key].size()) / 1e6;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_PostOnly(benchmark::State& bs) {
  World& w = world();
  auto it = w.last_body.find(key_of(bs));
  if (it == w.last_body.end()) {
    bs.SkipWithError("run BM_SendToRequest first: it records the request");
    return;
  }
  const std::string& body = it->second;
  const std::string url = w.svc.base_url() + "/chat/completions";
  for (auto _ : bs) {
    w.svc.push(w.arrival.response());
    const auto start = Clock::now();
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_perform(easy);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    std::optional<Clock::time_point> arrived = w.arrival.wait();
    if (!arrived) {
      bs.SkipWithError("the request did not arrive");
      break;
    }
    bs.SetIterationTime(std::chrono::duration<double>(*arrived - start).count());
  }
  bs.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
}

void register_benches() {
  for (int shape : {0, 1}) {
    for (int size : SIZES) {
      // Fewer rounds for the large histories: each posts tens of megabytes.
      const int rounds = size > 5000 ? 10 : 30;
      for (auto [name, fn] : {std::pair{"BM_SendToRequest", &BM_SendToRequest}, std::pair{"BM_PostOnly", &BM_PostOnly}}) {
        benchmark::RegisterBenchmark(name, fn)
            ->Args({size, shape})
            ->ArgNames({"messages", "light"})
            ->Iterations(rounds)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  // Each post follows the send that recorded its bytes.
  tavrin::register_benches();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
