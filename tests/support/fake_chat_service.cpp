/*
 * Builds scripted HTTP answers and OpenAI-shaped chunks, and serves them over loopback to the code
 * under test. Tests queue responses; for each request the server calls answer, which records it,
 * wakes waiters, takes the front response and passes it to write_response. One mutex guards the
 * queue, the recorded requests and the flags, and it is not held while sockets are written, so a
 * slow or silent response does not block push or requests. The stopping flag abandons a response
 * midway, while released lets a silent one finish its body.
 */
#include "support/fake_chat_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace tavrin::test {

namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so bytes above 0x7f must go through
  // unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Json chunk_with_delta(Json delta, Json finish_reason) {
  Json choice = Json::object();
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = std::move(finish_reason);
  Json chunk = Json::object();
  chunk["id"] = "chatcmpl-fake";
  chunk["object"] = "chat.completion.chunk";
  chunk["created"] = 1700000000;
  chunk["model"] = "fake-model";
  chunk["choices"] = Json::array({std::move(choice)});
  return chunk;
}

}  // namespace

// ---- responses and chunk helpers ----

FakeResponse FakeResponse::sse(std::vector<std::string> events, std::chrono::milliseconds gap) {
  FakeResponse r;
  r.headers.emplace_back("Content-Type", "text/event-stream; charset=utf-8");
  r.headers.emplace_back("Cache-Control", "no-cache");
  bool first = true;
  for (auto& e : events) {
    // The first event goes out at once and only later ones wait: three events with a 50 ms gap are
    // written at about 0, 50 and 100 ms.
    r.pieces.push_back({std::move(e), first ? 0ms : gap});
    first = false;
  }
  return r;
}

FakeResponse FakeResponse::json(int status, const Json& body) {
  return text(status, "application/json", json_compact(body));
}

FakeResponse FakeResponse::text(int status, const std::string& content_type, const std::string& body) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", content_type);
  r.pieces.push_back({body, 0ms});
  r.framing = Framing::Length;
  return r;
}

FakeResponse FakeResponse::error(int status, const std::string& message) {
  Json err = Json::object();
  err["message"] = message;
  err["type"] = "invalid_request_error";
  err["param"] = nullptr;
  err["code"] = nullptr;
  return json(status, Json{{"error", err}});
}

std::string sse_data(const Json& chunk) { return "data: " + json_compact(chunk) + "\n\n"; }

std::string raw_sse_data(const Json& chunk, const std::string& marker, const std::string& raw) {
  std::string event = sse_data(chunk);
  // The marker is searched with its quotes, so "@" matches only a whole JSON string, not an @
  // inside a longer one. Only the first match is replaced, so the marker must not equal an earlier
  // key or value in the chunk. The raw text goes in unescaped.
  const std::string literal = json_compact(Json(marker));
  const size_t at = event.find(literal);
  if (at == std::string::npos) throw std::logic_error("raw_sse_data: marker not in the chunk");
  return event.replace(at, literal.size(), "\"" + raw + "\"");
}

Json text_chunk(const std::string& text) {
  Json delta = Json::object();
  delta["content"] = text;
  return chunk_with_delta(std::move(delta), nullptr);
}

Json tool_call_chunk(const ToolCallDelta& d) { return tool_call_chunk(std::vector<ToolCallDelta>{d}); }

Json tool_call_chunk(const std::vector<ToolCallDelta>& deltas) {
  Json calls = Json::array();
  for (const auto& d : deltas) {
    Json call = Json::object();
    call["index"] = d.index;
    if (d.id) {
      call["id"] = *d.id;
      if (d.with_type) call["type"] = "function";
    }
    // A fragment with neither name nor arguments gets no "function" key at all, rather than an
    // empty object.
    if (d.name || d.arguments) {
      Json fn = Json::object();
      if (d.name) fn["name"] = *d.name;
      if (d.arguments) fn["arguments"] = *d.arguments;
      call["function"] = std::move(fn);
    }
    calls.push_back(std::move(call));
  }
  Json delta = Json::object();
  delta["tool_calls"] = std::move(calls);
  return chunk_with_delta(std::move(delta), nullptr);
}

Json finish_chunk(const std::string& reason) { return chunk_with_delta(Json::object(), reason); }

Json null_content_chunk() {
  Json delta = Json::object();
  delta["role"] = "assistant";
  delta["content"] = nullptr;
  return chunk_with_delta(std::move(delta), nullptr);
}

Json completion_object(const std::string& text) {
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = text;
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = "stop";
  Json obj = Json::object();
  obj["id"] = "chatcmpl-fake";
  obj["object"] = "chat.completion";
  obj["created"] = 1700000000;
  obj["model"] = "fake-model";
  obj["choices"] = Json::array({std::move(choice)});
  return obj;
}

int closed_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then writes the chosen one back into
  // addr, which stays readable after the close.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind() failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---- the server ----

struct FakeChatService::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;              // stopping / released
  mutable std::condition_variable req_cv;  // a request arrived
  bool stopping = false;
  bool released = false;
  bool last_only = false;
  std::deque<FakeResponse> queue;
  std::vector<RecordedRequest> reqs;
  // Last, so that it is built after and torn down before what it uses.
  LoopbackHttpServer server{[this](int fd, RecordedRequest& req) { answer(fd, req); }};

  void answer(int fd, RecordedRequest& req);
  void write_response(int fd, FakeResponse& resp);
  // Waits up to `d`; false when the service is stopping.
  bool pause(std::chrono::milliseconds d) {
    // wait_for returns the predicate's value, hence the negation. A wake-up from release() leaves
    // the predicate false, so the pause runs on for its remaining time.
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }
};

FakeChatService::FakeChatService() : impl_(std::make_unique<Impl>()) { port_ = impl_->server.port(); }

FakeChatService::~FakeChatService() {
  {
    // Setting the flag under the mutex keeps a thread in pause from testing it just before the
    // change and then missing the notification. The lock must be dropped before server.stop(),
    // because connection threads still need it to finish.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
}

std::string FakeChatService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void FakeChatService::push(FakeResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(response));
}

void FakeChatService::release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

void FakeChatService::record_last_request_only() {
  impl_->server.set_parse_bodies(false);
  std::lock_guard lock(impl_->mu);
  impl_->last_only = true;
}

std::vector<RecordedRequest> FakeChatService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->reqs;
}

// This counts the recorded list, not a running total. After record_last_request_only each new
// request resets the list to one entry, so waiting for two or more cannot succeed from then on.
bool FakeChatService::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->req_cv.wait_for(lock, timeout, [&] { return impl_->reqs.size() >= n; });
}

size_t FakeChatService::open_connections() const { return impl_->server.open_connections(); }

void FakeChatService::Impl::write_response(int fd, FakeResponse& resp) {
  using Framing = FakeResponse::Framing;
  using End = FakeResponse::End;
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason_phrase(resp.status) + "\r\n";
  bool has_type = false;
  for (const auto& [k, v] : resp.headers) {
    // Header names are case-insensitive, so a scripted "content-type" also suppresses the default.
    if (lower(k) == "content-type") has_type = true;
    head += k + ": " + v + "\r\n";
  }
  if (!has_type) head += "Content-Type: text/event-stream\r\n";
  if (resp.framing == Framing::Chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (resp.framing == Framing::Length) {
    size_t total = 0;
    for (const auto& p : resp.pieces) total += p.bytes.size();
    // A cut body must be recognisably short: promise one byte more.
    if (resp.end == End::Cut) total += 1;
    // Pieces of 4 and 6 bytes announce 10, or 11 for a cut body, which leaves the client waiting
    // for a byte that never comes.
    head += "Content-Length: " + std::to_string(total) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (resp.head_delay.count() > 0 && !pause(resp.head_delay)) return;
  if (!send_all(fd, head)) return;

  for (size_t i = 0; i < resp.pieces.size(); ++i) {
    const auto& piece = resp.pieces[i];
    if (piece.delay_before.count() > 0 && !pause(piece.delay_before)) return;
    // An empty piece must not be written as a chunk: size 0 marks the end of a chunked body. Its
    // delay and its callback still take effect.
    if (!piece.bytes.empty()) {
      std::string wire;
      if (resp.framing == Framing::Chunked) {
        char size[32];
        // Chunk sizes are hexadecimal: a 26-byte piece is preceded by "1a".
        std::snprintf(size, sizeof(size), "%zx\r\n", piece.bytes.size());
        wire = size + piece.bytes + "\r\n";
      } else {
        wire = piece.bytes;
      }
      if (!send_all(fd, wire)) return;
    }
    // Called without the mutex held, so the callback may itself use push or release.
    if (resp.on_piece_written) resp.on_piece_written(i);
  }

  if (resp.end == End::Silence) {
    for (;;) {
      {
        std::lock_guard lock(mu);
        // Stopping is tested before released, so a shutdown leaves the body unfinished even when
        // both are set.
        if (stopping) return;
        if (released) break;
      }
      // The loop polls the socket instead of waiting on cv because it must also notice the client
      // hanging up. The 20 ms timeout bounds how late either flag is seen.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char tmp[512];
        ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
        if (n == 0 || (n < 0 && errno != EINTR)) return;  // the client hung up
      }
    }
  }
  // Skipping the final zero chunk is what marks a chunked body as cut. With Close framing, Cut and
  // Finish look the same on the wire.
  if (resp.end == End::Cut) return;
  if (resp.framing == Framing::Chunked) send_all(fd, "0\r\n\r\n");
}

void FakeChatService::Impl::answer(int fd, RecordedRequest& req) {
  {
    std::lock_guard lock(mu);
    if (last_only) {
      reqs.clear();
      // The request can be moved because nothing below reads it, which spares copying a large
      // body.
      reqs.push_back(std::move(req));
    } else {
      reqs.push_back(req);
    }
  }
  // Waiters wake before a response has been taken from the queue, so the response meant for a
  // request has to be pushed before that request is sent.
  req_cv.notify_all();
  std::optional<FakeResponse> resp;
  {
    std::lock_guard lock(mu);
    if (!queue.empty()) {
      resp = std::move(queue.front());
      queue.pop_front();
    }
  }
  // An unscripted request gets an immediate error instead of leaving the client hanging until its
  // timeout.
  if (!resp) resp = FakeResponse::error(500, "fake chat service: no scripted response");
  write_response(fd, *resp);
}

}  // namespace tavrin::test
