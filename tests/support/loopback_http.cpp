/*
 * Serves one HTTP request per connection over plain sockets. The constructor binds the port and
 * starts accept_loop() on its thread, which gives each accepted socket a thread running serve();
 * that calls read_request() and then the handler. The mutex guards the stopping flag, the set of
 * open sockets and the list of connection threads. Shutdown has a fixed order: stop() first ends
 * the acceptor through a pipe it polls, then shuts the sockets down and joins their threads, so no
 * new connection can slip in behind it.
 */
#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavrin::test {

namespace {

std::string lower(std::string s) {
  // tolower() is undefined for negative values, which a plain char above 127 may have.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string RecordedRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

bool send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send() may take only part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a
    // vanished peer into an error return; otherwise SIGPIPE could end the whole test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

struct LoopbackHttpServer::Impl {
  Handler handler;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread acceptor;
  std::atomic<bool> parse_bodies{true};

  mutable std::mutex mu;
  bool stopping = false;
  std::set<int> open_fds;
  std::vector<std::thread> conn_threads;

  void accept_loop();
  void serve(int fd);
  bool read_request(int fd, RecordedRequest& req);
  bool is_stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  auto& im = *impl_;
  im.handler = std::move(handler);
  if (::pipe2(im.wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe2() failed");
  im.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (im.listen_fd < 0) throw std::runtime_error("socket() failed");
  int one = 1;
  ::setsockopt(im.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname() then reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(im.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(im.listen_fd, 64) != 0 ||
      ::getsockname(im.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the acceptor reads listen_fd and wake without a lock.
  im.acceptor = std::thread([&im] { im.accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop();
  ::close(impl_->listen_fd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

void LoopbackHttpServer::stop() {
  auto& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    // Makes a second call, such as the destructor's after an explicit stop(), return at once.
    if (im.stopping) return;
    im.stopping = true;
  }
  char b = 1;
  [[maybe_unused]] auto n = ::write(im.wake[1], &b, 1);
  if (im.acceptor.joinable()) im.acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(im.mu);
    // Only shut down here, not closed: serve() still owns the descriptor and closes it. The
    // shutdown wakes threads blocked in socket calls.
    for (int fd : im.open_fds) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, since serve() needs the lock to
    // finish and joining under it would deadlock.
    threads.swap(im.conn_threads);
  }
  for (auto& t : threads) t.join();
}

void LoopbackHttpServer::set_parse_bodies(bool parse) { impl_->parse_bodies.store(parse); }

size_t LoopbackHttpServer::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open_fds.size();
}

void LoopbackHttpServer::Impl::accept_loop() {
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
    // A client that stops reading makes a blocked send fail after five seconds, so it cannot hold
    // its handler forever.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    // Held over both the insert and the thread start, so stop() sees both or neither, and serve()
    // cannot erase the descriptor before it was inserted.
    std::lock_guard lock(mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    open_fds.insert(fd);
    conn_threads.emplace_back([this, fd] { serve(fd); });
  }
}

// Collects bytes in buf up to the blank line, then fills the body up to Content-Length, which
// counts as 0 when absent. Returns false, and the handler is not called, when the peer closes
// early, the request line lacks its two spaces, the head passes 1 MiB without ending, or the
// server is stopping.
bool LoopbackHttpServer::Impl::read_request(int fd, RecordedRequest& req) {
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
            // Of a repeated header the last value stays.
            req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
          }
          pos = e + 2;
        }
        auto cl = req.headers.find("content-length");
        if (cl != req.headers.end()) content_length = std::stoull(cl->second);
        // A client that sent this header may hold its body back until it gets the interim answer.
        if (lower(req.header("expect")) == "100-continue" && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
          return false;
        }
        // The rest goes straight into the body: requests of tens of
        // megabytes are neither regrown nor copied.
        req.body.reserve(std::min<size_t>(content_length, size_t{1} << 28));
        // One recv() can deliver the head together with the start of the body; those bytes are
        // moved over here.
        req.body.append(buf, header_end + 4);
        buf.clear();
      } else if (buf.size() > (1u << 20)) {
        return false;
      }
    }
    if (have_headers && req.body.size() >= content_length) {
      // Drops whatever came in beyond the announced length.
      req.body.resize(content_length);
      if (parse_bodies.load()) req.json = parse_json(req.body);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    // Wakes every 100 ms even without data, so that an idle connection notices stop().
    int rc = ::poll(&p, 1, 100);
    if (is_stopping()) return false;
    if (rc <= 0) continue;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    (have_headers ? req.body : buf).append(tmp, static_cast<size_t>(n));
  }
}

void LoopbackHttpServer::Impl::serve(int fd) {
  RecordedRequest req;
  if (read_request(fd, req)) handler(fd, req);
  ::shutdown(fd, SHUT_WR);
  std::lock_guard lock(mu);
  // Erased and closed under one lock: the kernel may reuse the number after close(), and stop()
  // must not shut down a stranger's descriptor.
  open_fds.erase(fd);
  ::close(fd);
}

}  // namespace tavrin::test
