#include "support/fake_chat_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace tavrin::test {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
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

std::string RecordedRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

std::string sse_data(const Json& chunk) { return "data: " + json_compact(chunk) + "\n\n"; }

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
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable cv;              // stopping / released
  mutable std::condition_variable req_cv;  // a request arrived
  bool stopping = false;
  bool released = false;
  std::deque<FakeResponse> queue;
  std::vector<RecordedRequest> reqs;
  std::set<int> open_fds;
  std::vector<std::thread> conn_threads;

  void accept_loop();
  void serve(int fd);
  bool read_request(int fd, RecordedRequest& req);
  void write_response(int fd, FakeResponse& resp);
  // Waits up to `d`; false when the service is stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }
  bool is_stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }
};

FakeChatService::FakeChatService() : impl_(std::make_unique<Impl>()) {
  auto& im = *impl_;
  if (::pipe2(im.wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe2() failed");
  im.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (im.listen_fd < 0) throw std::runtime_error("socket() failed");
  int one = 1;
  ::setsockopt(im.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(im.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(im.listen_fd, 64) != 0 ||
      ::getsockname(im.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  im.acceptor = std::thread([&im] { im.accept_loop(); });
}

FakeChatService::~FakeChatService() {
  auto& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    im.stopping = true;
  }
  im.cv.notify_all();
  char b = 1;
  [[maybe_unused]] auto n = ::write(im.wake[1], &b, 1);
  if (im.acceptor.joinable()) im.acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(im.mu);
    for (int fd : im.open_fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(im.conn_threads);
  }
  for (auto& t : threads) t.join();
  ::close(im.listen_fd);
  ::close(im.wake[0]);
  ::close(im.wake[1]);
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

std::vector<RecordedRequest> FakeChatService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->reqs;
}

bool FakeChatService::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->req_cv.wait_for(lock, timeout, [&] { return impl_->reqs.size() >= n; });
}

size_t FakeChatService::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open_fds.size();
}

void FakeChatService::Impl::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    std::lock_guard lock(mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    open_fds.insert(fd);
    conn_threads.emplace_back([this, fd] { serve(fd); });
  }
}

bool FakeChatService::Impl::read_request(int fd, RecordedRequest& req) {
  std::string buf;
  size_t header_end = std::string::npos;
  size_t content_length = 0;
  bool have_headers = false;
  for (;;) {
    if (!have_headers) {
      header_end = buf.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        have_headers = true;
        std::string head = buf.substr(0, header_end);
        size_t line_end = head.find("\r\n");
        std::string request_line = head.substr(0, line_end);
        size_t sp1 = request_line.find(' ');
        size_t sp2 = request_line.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
        req.method = request_line.substr(0, sp1);
        req.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
          size_t e = head.find("\r\n", pos);
          if (e == std::string::npos) e = head.size();
          std::string line = head.substr(pos, e - pos);
          size_t colon = line.find(':');
          if (colon != std::string::npos) {
            req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
          }
          pos = e + 2;
        }
        auto cl = req.headers.find("content-length");
        if (cl != req.headers.end()) content_length = std::stoull(cl->second);
        if (lower(req.header("expect")) == "100-continue" && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
          return false;
        }
      } else if (buf.size() > (1u << 20)) {
        return false;
      }
    }
    if (have_headers && buf.size() - (header_end + 4) >= content_length) {
      req.body = buf.substr(header_end + 4, content_length);
      req.json = parse_json(req.body);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 100);
    if (is_stopping()) return false;
    if (rc <= 0) continue;
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

void FakeChatService::Impl::write_response(int fd, FakeResponse& resp) {
  using Framing = FakeResponse::Framing;
  using End = FakeResponse::End;
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason_phrase(resp.status) + "\r\n";
  bool has_type = false;
  for (const auto& [k, v] : resp.headers) {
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
    head += "Content-Length: " + std::to_string(total) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (resp.head_delay.count() > 0 && !pause(resp.head_delay)) return;
  if (!send_all(fd, head)) return;

  for (size_t i = 0; i < resp.pieces.size(); ++i) {
    const auto& piece = resp.pieces[i];
    if (piece.delay_before.count() > 0 && !pause(piece.delay_before)) return;
    if (!piece.bytes.empty()) {
      std::string wire;
      if (resp.framing == Framing::Chunked) {
        char size[32];
        std::snprintf(size, sizeof(size), "%zx\r\n", piece.bytes.size());
        wire = size + piece.bytes + "\r\n";
      } else {
        wire = piece.bytes;
      }
      if (!send_all(fd, wire)) return;
    }
    if (resp.on_piece_written) resp.on_piece_written(i);
  }

  if (resp.end == End::Silence) {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        if (released) break;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char tmp[512];
        ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
        if (n == 0 || (n < 0 && errno != EINTR)) return;  // the client hung up
      }
    }
  }
  if (resp.end == End::Cut) return;
  if (resp.framing == Framing::Chunked) send_all(fd, "0\r\n\r\n");
}

void FakeChatService::Impl::serve(int fd) {
  RecordedRequest req;
  if (read_request(fd, req)) {
    {
      std::lock_guard lock(mu);
      reqs.push_back(req);
    }
    req_cv.notify_all();
    std::optional<FakeResponse> resp;
    {
      std::lock_guard lock(mu);
      if (!queue.empty()) {
        resp = std::move(queue.front());
        queue.pop_front();
      }
    }
    if (!resp) resp = FakeResponse::error(500, "fake chat service: no scripted response");
    write_response(fd, *resp);
  }
  ::shutdown(fd, SHUT_WR);
  std::lock_guard lock(mu);
  open_fds.erase(fd);
  ::close(fd);
}

}  // namespace tavrin::test
