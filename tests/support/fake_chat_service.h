#pragma once
// A scripted OpenAI-compatible chat service on 127.0.0.1 for tests: a real
// HTTP/1.1 server on an ephemeral port, running on its own threads inside the
// test process.
//
//   FakeChatService svc;
//   svc.push(FakeResponse::sse({sse_data(text_chunk("你好")), sse_data(finish_chunk("stop")), SSE_DONE}));
//   ChatClient client{svc.base_url(), "sk-test"};
//   ... run the code under test ...
//   auto reqs = svc.requests();   // what the client sent
//   EXPECT_EQ(reqs[0].json->at("model"), "m");
//
// Each accepted request takes the next scripted response from the queue, in
// order; when the queue is empty the request is answered with HTTP 500 and an
// OpenAI-shaped error whose message starts with "fake chat service:".
// Every response closes its connection ("Connection: close").

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "support/loopback_http.h"  // RecordedRequest

namespace tavrin::test {

using namespace std::chrono_literals;

struct FakeResponse {
  // How the body is delimited on the wire.
  enum class Framing {
    Chunked,  // Transfer-Encoding: chunked, one HTTP chunk per piece
    Length,   // Content-Length: the total of all pieces
    Close,    // neither; the body ends when the connection closes
  };
  // What happens after the last piece has been written.
  enum class End {
    Finish,   // the body ends properly and the connection closes
    Silence,  // nothing more is sent, the connection stays open until
              // release() or the service's destruction; then it finishes
    Cut,      // the connection closes without finishing the body
  };
  struct Piece {
    std::string bytes;
    std::chrono::milliseconds delay_before{0};  // pause before writing it
  };

  int status = 200;
  // Pause after the request was read, before the status line: a service
  // that is slow to answer at all.
  std::chrono::milliseconds head_delay{0};
  // Sent as given, after the status line. Content-Type defaults to
  // "text/event-stream" when none is given here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Piece> pieces;
  Framing framing = Framing::Chunked;
  End end = End::Finish;
  // Called on the service's thread right after piece i was written to the
  // socket (for measuring latency); optional.
  std::function<void(size_t)> on_piece_written;

  // A 200 event stream, one piece per given text (use sse_data/SSE_DONE),
  // each written `gap` after the previous one.
  static FakeResponse sse(std::vector<std::string> events, std::chrono::milliseconds gap = 0ms);
  // A complete JSON answer with Content-Length.
  static FakeResponse json(int status, const Json& body);
  // A plain answer with the given content type and body (Content-Length).
  static FakeResponse text(int status, const std::string& content_type, const std::string& body);
  // {"error": {"message": message, "type": "invalid_request_error", ...}}.
  static FakeResponse error(int status, const std::string& message);
};

// SSE helpers in the OpenAI chunk shape. sse_data gives "data: <json>\n\n".
std::string sse_data(const Json& chunk);
inline constexpr const char* SSE_DONE = "data: [DONE]\n\n";
// {"id":..., "object":"chat.completion.chunk", ..., "choices":[{"index":0,
// "delta":{"content": text}, "finish_reason": null}]}
Json text_chunk(const std::string& text);
// sse_data of `chunk` in which the text literal "<marker>" goes on the wire
// as "<raw>": for what our own writer never sends, such as a lone surrogate
// escape (\ud83d) or bytes that are not UTF-8.
//   raw_sse_data(text_chunk("@"), "@", "\\ud83d")
std::string raw_sse_data(const Json& chunk, const std::string& marker, const std::string& raw);
// A delta carrying one tool-call fragment; only `index` is always present.
struct ToolCallDelta {
  int index = 0;
  std::optional<std::string> id = std::nullopt;
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> arguments = std::nullopt;
  bool with_type = true;  // adds "type": "function" together with an id
};
Json tool_call_chunk(const ToolCallDelta& delta);
Json tool_call_chunk(const std::vector<ToolCallDelta>& deltas);
// A chunk with an empty delta and the given finish_reason.
Json finish_chunk(const std::string& reason);
// A chunk whose delta is {"role": "assistant", "content": null}.
Json null_content_chunk();
// A chat.completion object (non-streaming) whose one message says `text`.
Json completion_object(const std::string& text);

// A loopback port on which nothing listens (bound, then closed).
int closed_loopback_port();

class FakeChatService {
 public:
  FakeChatService();
  // Bounded: wakes every connection (silences included) and joins all threads.
  ~FakeChatService();
  FakeChatService(const FakeChatService&) = delete;
  FakeChatService& operator=(const FakeChatService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/v1"
  std::string base_url() const;

  // Appends scripted responses to the queue. Any thread.
  void push(FakeResponse response);
  // Ends every silence, current and later (a latch): a silent response then
  // finishes its body normally.
  void release();

  // For benches that time posting large requests: bodies are not parsed
  // (`json` stays nullopt), and each request replaces the one recorded
  // before instead of being copied next to it.
  void record_last_request_only();

  // Requests received so far, in arrival order (a copy).
  std::vector<RecordedRequest> requests() const;
  // Waits until at least n requests arrived; false on timeout.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = 10s) const;
  // Number of connections that are open right now (e.g. to see the client
  // hang up after a stop).
  size_t open_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace tavrin::test
