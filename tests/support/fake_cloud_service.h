#pragma once
// A stateful cloud backup service on 127.0.0.1 for tests: a real HTTP/1.1
// server on an ephemeral port, on its own threads inside the test process.
// It keeps one stored backup and speaks the account-free part of the cloud
// API: /api/info, /api/upload, /api/upload/chunk/init, /api/upload/chunk,
// /api/upload/complete and /api/download (with "Range: bytes=N-").
//
//   FakeCloudService cloud;
//   state().cloud_server_url.set(cloud.base_url());
//   state().cloud_token.set(FakeCloudService::TOKEN);
//
// Requests carrying another token are answered 401. Faults are scripted with
// the knobs below; every answer closes its connection.

#include "support/fake_chat_service.h"  // RecordedRequest

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::test {

// The named parts of a multipart/form-data body: name -> content bytes.
std::map<std::string, std::string> parse_multipart(const std::string& content_type, const std::string& body);

class FakeCloudService {
 public:
  static constexpr const char* TOKEN = "tok-test-1";

  FakeCloudService();
  ~FakeCloudService();
  FakeCloudService(const FakeCloudService&) = delete;
  FakeCloudService& operator=(const FakeCloudService&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // The stored backup, exactly as uploaded (or as set here).
  std::string stored_backup() const;
  void set_stored_backup(std::string bytes);

  // What /api/info reports as file_size: the stored size when unset;
  // a value, or "absent" to leave the member out.
  void set_reported_size(std::optional<int64_t> size, bool absent = false);
  // The next download sends only the first `bytes` bytes of what it would
  // send, then closes the connection (its Content-Length promises all).
  void cut_next_download_after(size_t bytes);
  // Send the whole backup with 200 even when asked for a range.
  void set_ignore_range(bool ignore);
  // The next `times` requests to `path` are answered with `status` and the
  // JSON `answer`.
  void fail_next(const std::string& path, int times, int status = 500,
                 Json answer = Json{{"ok", false}, {"error", "scripted failure"}});
  // The next `times` uploads of chunk `index` are answered 500.
  void fail_chunk(int64_t index, int times);
  // chunks_received of the next init answer (any JSON values).
  void set_chunks_received(Json list);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace tavrin::test
