#pragma once
// Every request to the cloud service goes through cloud_request: one TLS
// rule, the caller's time-out per network wait, failures described on
// standard error (never a header or a body) and then thrown. Safe from any
// thread; keeps nothing between calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavrin {

struct CloudRequest {
  std::string method = "GET";
  std::string url;  // full address: cloud_server_url + path
  std::map<std::string, std::string> headers;
  std::string body;  // POST body bytes
  std::optional<std::string> range;  // e.g. "bytes=100-" for a resumed download
  std::chrono::seconds timeout{15};  // bounds the connection and every single wait
};

struct CloudResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// A failure to reach the service or an error status. what() is the plain
// cause that the page shows after its own prefix ("连接被拒绝", "请求超时",
// "服务器返回 HTTP 401 Unauthorized"); `detail` is the HTTP library's own
// description for the diagnostic lines. `kind` names the kind ("HTTPError"
// for a status, "URLError" for unreachable, others for time-outs and broken
// answers), `status` is set for a status failure.
struct CloudError : std::runtime_error {
  CloudError(std::string kind, const std::string& message, std::string detail = {}, long status = 0)
      : std::runtime_error(message), kind(std::move(kind)), detail(std::move(detail)), status(status) {}
  std::string kind;
  std::string detail;
  long status;
};

// The plain cause, in the page's language, of a transfer that ended with the
// HTTP library's result `curl_code` (a CURLcode); `os_errno` is the system
// error of a failed connection, `connected` whether the connection was up,
// `host` the host of the address. Pure.
std::string transfer_failure_text(int curl_code, int os_errno, bool connected, const std::string& host);

// Sends the request and answers the whole body (success status 200-299).
CloudResponse cloud_request(const CloudRequest& req);

// Streams the body of a success answer to `sink` piece by piece (the restore
// download); `sink` answers false to abort. Answers the status and headers.
CloudResponse cloud_request_streamed(const CloudRequest& req,
                                     const std::function<bool(const char*, size_t)>& sink);

// The cloud endpoint settings from the environment, read at start-up.
// CLOUD_SKIP_SSL_VERIFY: unset gives false; a set value, trimmed, gives false
// only when it is exactly "0", "false", "off" or "no" (case matters).
bool parse_cloud_skip_ssl_verify(const std::optional<std::string>& value);
// CLOUD_SERVER_URL: a set value is taken unchanged; else the built-in endpoint.
std::string parse_cloud_server_url(const std::optional<std::string>& value);

}  // namespace tavrin
