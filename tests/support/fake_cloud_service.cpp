/*
 * Answers a small cloud backup API over loopback HTTP from state held in memory. A connection's
 * thread enters through answer(), which records the request, lets handle() pick a Reply under the
 * mutex, then writes head and body to the socket itself. The setters change that same state under
 * the same mutex, so a test can script a fault while the server is running. A chunked upload goes
 * init, chunk, complete: init fixes the sizes and the id, chunk fills a map by index, and complete
 * joins the map into the stored backup.
 */
#include "support/fake_cloud_service.h"

#include <algorithm>
#include <mutex>

namespace tavrin::test {

namespace {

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

}  // namespace

// Steps from delimiter to delimiter: with "boundary=XY" a part starts after "--XY" and the body
// ends with "--XY--". Everything behind "boundary=" is taken as it stands, so the boundary must be
// unquoted and come last. A malformed part ends the walk and the parts gathered before it are
// returned; of two parts with one name the later wins.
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
    // The line break before a delimiter belongs to the delimiter, so searching for both together
    // keeps it out of the content while line breaks inside binary data survive.
    size_t next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) break;
    std::string content = body.substr(head_end + 4, next - head_end - 4);
    auto npos = head.find("name=\"");
    if (npos != std::string::npos) {
      auto end = head.find('"', npos + 6);
      parts[head.substr(npos + 6, end - npos - 6)] = content;
    }
    // Skips that line break, leaving pos on the delimiter itself, which is where the loop expects
    // it.
    pos = next + 2;
  }
  return parts;
}

struct FakeCloudService::Impl {
  mutable std::mutex mu;
  std::vector<RecordedRequest> reqs;

  std::string backup;
  std::optional<int64_t> reported_size;
  bool size_absent = false;
  std::optional<size_t> cut_next;
  bool ignore_range = false;
  struct Failing {
    int times = 0;
    int status = 500;
    Json answer;
  };
  std::map<std::string, Failing> failing;  // by path
  // Chunk index to the number of failures still to be played.
  std::map<int64_t, int> failing_chunks;
  std::optional<Json> chunks_received_override;
  // The open chunked upload; held chunks survive a new init of the same size.
  int upload_serial = 0;
  int64_t total_chunks = 0;
  // With -1 here, an init naming a real size differs from the idle state and opens a new upload.
  int64_t file_size = -1;
  std::map<int64_t, std::string> chunks;
  // Last, so that it is built after and torn down before what it uses.
  LoopbackHttpServer server{[this](int fd, const RecordedRequest& req) { answer(fd, req); }};

  void answer(int fd, const RecordedRequest& req);
  Reply handle(const RecordedRequest& req);
};

Reply FakeCloudService::Impl::handle(const RecordedRequest& req) {
  std::lock_guard lock(mu);
  // Scripted failures come before routing and token checks, so they apply to any path. After
  // fail_next(path, 2, ...) two requests count 2 down to 0 and the third is handled normally.
  if (auto it = failing.find(req.path); it != failing.end() && it->second.times > 0) {
    --it->second.times;
    return json_reply(it->second.status, it->second.answer);
  }
  const Json empty = Json::object();
  // A request without parsed JSON is read as an empty object, so the lookups below need no null
  // check.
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
      // For "bytes=100-" the number parser gets "100-" and stops at the dash; an end position is
      // ignored. With 250 stored bytes the answer is "bytes 100-249/250" and a body of 150 bytes.
      start = std::stoull(range.substr(6));
      // substr() throws when the start lies beyond the end, hence the clamp.
      if (start > backup.size()) start = backup.size();
      r.status = 206;
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                  std::to_string(backup.size() - 1) + "/" +
                                                  std::to_string(backup.size()));
    }
    r.body = backup.substr(start);
    r.cut_after = cut_next;
    // The cut moves into this reply and is cleared, so a resumed download runs to its end.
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
    // The two JSON upload steps, init and complete, refuse a wrong token with status 200 and "ok"
    // false, not with 401, so a client has to look at the body.
    if (json_str(j, "token") != TOKEN) return json_reply(200, Json{{"ok", false}, {"error", "未授权"}});
    int64_t total = json_int(j, "total_chunks"), size = json_int(j, "file_size");
    // Repeating the same two numbers resumes: if chunks 0 and 2 of 3 arrived, the answer has the
    // same id and [0,2]. Any other pair drops the chunks and raises the serial, after which the
    // old id is refused.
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
    // The override changes only what is reported, once; the chunks really held stay as they are.
    a["chunks_received"] = chunks_received_override ? *chunks_received_override : held;
    chunks_received_override.reset();
    return json_reply(200, a);
  }
  if (req.path == "/api/upload/chunk" && req.method == "POST") {
    auto parts = parse_multipart(req.header("content-type"), req.body);
    // operator[] yields an empty string for a missing part, so a request without a token is
    // refused like one with a wrong token.
    if (parts["token"] != TOKEN) return unauthorized();
    if (parts["upload_id"] != "up-" + std::to_string(upload_serial)) {
      return json_reply(400, Json{{"ok", false}, {"error", "unknown upload"}});
    }
    int64_t index = std::stoll(parts["chunk_index"]);
    // A failed chunk is not stored, so complete reports it missing unless it is sent again.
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
    // Walks the expected indexes, not the map, so that a gap is noticed. Returning early leaves
    // the backup and the held chunks untouched, and the client can send the missing chunk and
    // complete again.
    for (int64_t i = 0; i < total_chunks; ++i) {
      auto it = chunks.find(i);
      if (it == chunks.end()) return json_reply(200, Json{{"ok", false}, {"error", "缺少分块 " + std::to_string(i)}});
      joined += it->second;
    }
    backup = std::move(joined);
    chunks.clear();
    // Back to the idle values, so that uploading a file of the same size again gets a new id.
    total_chunks = 0;
    file_size = -1;
    return json_reply(200, Json{{"ok", true}});
  }
  return json_reply(404, Json{{"ok", false}, {"error", "not found"}});
}

// The server binds while Impl is being built, so the port is known here.
FakeCloudService::FakeCloudService() : impl_(std::make_unique<Impl>()) { port_ = impl_->server.port(); }

// Defaulted here because unique_ptr needs the complete Impl to delete it.
FakeCloudService::~FakeCloudService() = default;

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
void FakeCloudService::fail_next(const std::string& path, int times, int status, Json answer) {
  std::lock_guard lock(impl_->mu);
  impl_->failing[path] = {times, status, std::move(answer)};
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

void FakeCloudService::Impl::answer(int fd, const RecordedRequest& req) {
  {
    // Recorded before handling, so refused and failed requests are listed too. The scope must end
    // before handle(), which locks the same non-recursive mutex.
    std::lock_guard lock(mu);
    reqs.push_back(req);
  }
  Reply r = handle(req);
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
  head += "Content-Type: " + r.content_type + "\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  // The head has already promised the full size: a body of 1000 bytes cut after 300 goes out under
  // Content-Length 1000, and the client sees the connection end early.
  std::string body = r.cut_after ? r.body.substr(0, std::min(*r.cut_after, r.body.size())) : r.body;
  if (send_all(fd, head)) send_all(fd, body);
}

}  // namespace tavrin::test
