#pragma once
// The plumbing the fake services share: a bare HTTP/1.1 server on an
// ephemeral 127.0.0.1 port. One thread accepts; each connection gets its own
// thread, which reads one request and hands it to the handler; the
// connection closes when the handler returns.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"

namespace tavrin::test {

// One request as a fake service received it.
struct RecordedRequest {
  std::string method;
  std::string path;                            // e.g. "/v1/chat/completions"
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::optional<Json> json;  // the body parsed, nullopt when it is not JSON
  std::string header(const std::string& lower_name) const;
};

class LoopbackHttpServer {
 public:
  // Runs on the connection's thread; writes the answer to `fd`. It may take
  // the request over.
  using Handler = std::function<void(int fd, RecordedRequest& req)>;

  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();  // stop()
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  // Whether request bodies are parsed into `json` (the default). Parsing a
  // body of megabytes takes longer than receiving it; a bench that times
  // posting turns it off. Any thread.
  void set_parse_bodies(bool parse);
  // Stops accepting, shuts every open connection down and joins all threads.
  // A handler still running must notice on its own (its writes fail).
  void stop();
  size_t open_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Writes all of `data`; false when the peer is gone.
bool send_all(int fd, const std::string& data);
// "OK", "Not Found", ...
const char* reason_phrase(int status);

}  // namespace tavrin::test
