#include "support/fake_cloud_service.h"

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
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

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

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<size_t> cut_after;  // send only this many body bytes
};

Reply json_reply(int status, const Json& body) {
  Reply r;
  r.status = status;
  r.body = json_compact(body);
  return r;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

std::map<std::string, std::string> parse_multipart(const std::string& content_type, const std::string& body) {
  std::map<std::string, std::string> parts;
  auto bpos = content_type.find("boundary=");
  if (bpos == std::string::npos) return parts;
  const std::string delim = "--" + content_type.substr(bpos + 9);
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") != 0) break;
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    std::string head = body.substr(pos, head_end - pos);
    size_t next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) break;
    std::string content = body.substr(head_end + 4, next - head_end - 4);
    auto npos = head.find("name=\"");
    if (npos != std::string::npos) {
      auto end = head.find('"', npos + 6);
      parts[head.substr(npos + 6, end - npos - 6)] = content;
    }
    pos = next + 2;
  }
  return parts;
}

struct FakeCloudService::Impl {
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread acceptor;

  mutable std::mutex mu;
  bool stopping = false;
  std::set<int> open_fds;
  std::vector<std::thread> conn_threads;
  std::vector<RecordedRequest> reqs;

  std::string backup;
  std::optional<int64_t> reported_size;
  bool size_absent = false;
  std::optional<size_t> cut_next;
  bool ignore_range = false;
  std::map<std::string, std::pair<int, int>> failing;  // path -> (times, status)
  std::map<int64_t, int> failing_chunks;
  std::optional<Json> chunks_received_override;
  // The open chunked upload; held chunks survive a new init of the same size.
  int upload_serial = 0;
  int64_t total_chunks = 0;
  int64_t file_size = -1;
  std::map<int64_t, std::string> chunks;

  void accept_loop();
  void serve(int fd);
  bool read_request(int fd, RecordedRequest& req);
  Reply handle(const RecordedRequest& req);
  bool is_stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }
};

Reply FakeCloudService::Impl::handle(const RecordedRequest& req) {
  std::lock_guard lock(mu);
  if (auto it = failing.find(req.path); it != failing.end() && it->second.first > 0) {
    --it->second.first;
    return json_reply(it->second.second, Json{{"ok", false}, {"error", "scripted failure"}});
  }
  const Json empty = Json::object();
  const Json& j = req.json ? *req.json : empty;
  auto unauthorized = [] { return json_reply(401, Json{{"ok", false}, {"error", "未授权"}}); };

  if (req.path == "/api/info" && req.method == "GET") {
    if (req.header("x-auth-token") != TOKEN) return unauthorized();
    Json a = Json::object();
    a["ok"] = true;
    a["username"] = "tester";
    a["has_data"] = !backup.empty();
    if (!size_absent) a["file_size"] = reported_size ? *reported_size : static_cast<int64_t>(backup.size());
    return json_reply(200, a);
  }
  if (req.path == "/api/download" && req.method == "GET") {
    if (req.header("x-auth-token") != TOKEN) return unauthorized();
    Reply r;
    r.content_type = "application/octet-stream";
    size_t start = 0;
    std::string range = req.header("range");
    if (!range.empty() && !ignore_range && range.rfind("bytes=", 0) == 0) {
      start = std::stoull(range.substr(6));
      if (start > backup.size()) start = backup.size();
      r.status = 206;
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                  std::to_string(backup.size() - 1) + "/" +
                                                  std::to_string(backup.size()));
    }
    r.body = backup.substr(start);
    r.cut_after = cut_next;
    cut_next.reset();
    return r;
  }
  if (req.path == "/api/upload" && req.method == "POST") {
    if (req.header("x-auth-token") != TOKEN) return unauthorized();
    auto parts = parse_multipart(req.header("content-type"), req.body);
    if (!parts.count("file")) return json_reply(400, Json{{"ok", false}, {"error", "no file"}});
    backup = parts["file"];
    return json_reply(200, Json{{"ok", true}, {"size", backup.size()}});
  }
  if (req.path == "/api/upload/chunk/init" && req.method == "POST") {
    if (json_str(j, "token") != TOKEN) return json_reply(200, Json{{"ok", false}, {"error", "未授权"}});
    int64_t total = json_int(j, "total_chunks"), size = json_int(j, "file_size");
    if (total != total_chunks || size != file_size) {
      chunks.clear();
      ++upload_serial;
      total_chunks = total;
      file_size = size;
    }
    Json held = Json::array();
    for (const auto& [i, _] : chunks) held.push_back(i);
    Json a = Json::object();
    a["ok"] = true;
    a["upload_id"] = "up-" + std::to_string(upload_serial);
    a["chunks_received"] = chunks_received_override ? *chunks_received_override : held;
    chunks_received_override.reset();
    return json_reply(200, a);
  }
  if (req.path == "/api/upload/chunk" && req.method == "POST") {
    auto parts = parse_multipart(req.header("content-type"), req.body);
    if (parts["token"] != TOKEN) return unauthorized();
    if (parts["upload_id"] != "up-" + std::to_string(upload_serial)) {
      return json_reply(400, Json{{"ok", false}, {"error", "unknown upload"}});
    }
    int64_t index = std::stoll(parts["chunk_index"]);
    if (auto it = failing_chunks.find(index); it != failing_chunks.end() && it->second > 0) {
      --it->second;
      return json_reply(500, Json{{"ok", false}, {"error", "chunk lost"}});
    }
    chunks[index] = parts["chunk"];
    return json_reply(200, Json{{"ok", true}});
  }
  if (req.path == "/api/upload/complete" && req.method == "POST") {
    if (json_str(j, "token") != TOKEN) return json_reply(200, Json{{"ok", false}, {"error", "未授权"}});
    std::string joined;
    for (int64_t i = 0; i < total_chunks; ++i) {
      auto it = chunks.find(i);
      if (it == chunks.end()) return json_reply(200, Json{{"ok", false}, {"error", "缺少分块 " + std::to_string(i)}});
      joined += it->second;
    }
    backup = std::move(joined);
    chunks.clear();
    total_chunks = 0;
    file_size = -1;
    return json_reply(200, Json{{"ok", true}});
  }
  return json_reply(404, Json{{"ok", false}, {"error", "not found"}});
}

FakeCloudService::FakeCloudService() : impl_(std::make_unique<Impl>()) {
  auto& im = *impl_;
  if (::pipe2(im.wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe2() failed");
  im.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (im.listen_fd < 0) throw std::runtime_error("socket() failed");
  int one = 1;
  ::setsockopt(im.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(im.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(im.listen_fd, 64) != 0 ||
      ::getsockname(im.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  im.acceptor = std::thread([&im] { im.accept_loop(); });
}

FakeCloudService::~FakeCloudService() {
  auto& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    im.stopping = true;
  }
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

std::string FakeCloudService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeCloudService::stored_backup() const {
  std::lock_guard lock(impl_->mu);
  return impl_->backup;
}
void FakeCloudService::set_stored_backup(std::string bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->backup = std::move(bytes);
}
void FakeCloudService::set_reported_size(std::optional<int64_t> size, bool absent) {
  std::lock_guard lock(impl_->mu);
  impl_->reported_size = size;
  impl_->size_absent = absent;
}
void FakeCloudService::cut_next_download_after(size_t bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->cut_next = bytes;
}
void FakeCloudService::set_ignore_range(bool ignore) {
  std::lock_guard lock(impl_->mu);
  impl_->ignore_range = ignore;
}
void FakeCloudService::fail_next(const std::string& path, int times, int status) {
  std::lock_guard lock(impl_->mu);
  impl_->failing[path] = {times, status};
}
void FakeCloudService::fail_chunk(int64_t index, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->failing_chunks[index] = times;
}
void FakeCloudService::set_chunks_received(Json list) {
  std::lock_guard lock(impl_->mu);
  impl_->chunks_received_override = std::move(list);
}
std::vector<RecordedRequest> FakeCloudService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->reqs;
}
std::vector<RecordedRequest> FakeCloudService::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeCloudService::Impl::accept_loop() {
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

bool FakeCloudService::Impl::read_request(int fd, RecordedRequest& req) {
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
          if (colon != std::string::npos) req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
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
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

void FakeCloudService::Impl::serve(int fd) {
  RecordedRequest req;
  if (read_request(fd, req)) {
    {
      std::lock_guard lock(mu);
      reqs.push_back(req);
    }
    Reply r = handle(req);
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
    head += "Content-Type: " + r.content_type + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    std::string body = r.cut_after ? r.body.substr(0, std::min(*r.cut_after, r.body.size())) : r.body;
    if (send_all(fd, head)) send_all(fd, body);
  }
  ::shutdown(fd, SHUT_WR);
  std::lock_guard lock(mu);
  open_fds.erase(fd);
  ::close(fd);
}

}  // namespace tavrin::test
