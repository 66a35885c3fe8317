/*
 * Runs one HTTP exchange per call through libcurl's multi interface and turns its outcome into a
 * CloudResponse or a thrown CloudError. Both public request functions end in perform and differ
 * only in where body bytes go: a caller's sink or memory. The callbacks run inside
 * curl_multi_perform on the calling thread and leave their findings in a Transfer that perform
 * owns. After the loop those flags are checked before curl's own result, since a callback that
 * stops the transfer appears there only as a write error.
 */
#include "cloud/http.h"

#include "base/curl_common.h"
#include "base/text.h"
#include "store/state.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace tavrin {

namespace {

using Clock = std::chrono::steady_clock;

// Answers that are read whole are JSON maps; anything larger is not one.
constexpr size_t MAX_WHOLE_BODY = 64u << 20;

// Shared by perform and its callbacks for one transfer. The failure flags keep apart causes that
// curl would report with one and the same code.
struct Transfer {
  const std::function<bool(const char*, size_t)>* sink = nullptr;
  CloudResponse response;
  std::string reason;  // reason phrase of the final status line
  bool headers_done = false;
  bool status_failure = false;
  bool sink_aborted = false;
  bool too_large = false;
  // Set by the callbacks when traffic moves, cleared by the loop in perform, which then restarts
  // its idle clock.
  bool activity = false;
  curl_off_t last_dl = 0;
  curl_off_t last_ul = 0;
};

// Curl hands over one complete header line per call, the closing blank line included. Any return
// value other than n makes curl end the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->activity = true;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue, for one): start over.
    t->response.headers.clear();
    t->reason.clear();
    t->response.status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // For "HTTP/1.1 404 Not Found" rest is "404 Not Found": strtol stops at the space and gives
      // 404, and the text after it becomes the reason. Without a second space the reason stays
      // empty and perform falls back to standard_reason.
      std::string rest = http_trim(line.substr(sp + 1));
      t->response.status = std::strtol(rest.c_str(), nullptr, 10);
      size_t sp2 = rest.find(' ');
      if (sp2 != std::string::npos) t->reason = http_trim(rest.substr(sp2 + 1));
    }
    return n;
  }
  std::string text = http_trim(line);
  if (text.empty()) {
    // A blank line closes each header block, but a 1xx block is only interim, so headers_done
    // waits for a status of 200 or more.
    if (t->response.status >= 200) {
      t->headers_done = true;
      // The body of an error answer is never read.
      if (t->response.status > 299) {
        t->status_failure = true;
        // Zero differs from n, so curl stops here, before on_body can pass error text to a sink.
        return 0;
      }
    }
    return n;
  }
  // Splitting at the first colon keeps values that contain colons whole. A repeated header name
  // overwrites the earlier value, and a line without a colon is ignored.
  size_t colon = text.find(':');
  if (colon != std::string::npos)
    t->response.headers[http_lower(http_trim(text.substr(0, colon)))] = http_trim(text.substr(colon + 1));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->activity = true;
  if (t->sink) {
    // A sink that answers false stops the transfer through the short return; the flag lets perform
    // report "Aborted" instead of a network failure.
    if (!(*t->sink)(data, n)) {
      t->sink_aborted = true;
      return 0;
    }
    return n;
  }
  // Tested before appending, so the stored body never exceeds the limit; exactly 64 MiB still
  // passes. Streamed bodies have no such limit.
  if (t->response.body.size() + n > MAX_WHOLE_BODY) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // Curl also calls this while nothing moves, so only changed counters count as activity. During a
  // long upload no header or body arrives, and this is what keeps the idle time-out from firing.
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->activity = true;
    t->last_dl = dlnow;
    t->last_ul = ulnow;
  }
  return 0;
}

// Fallback for status lines without a reason phrase. Other codes give an empty string, which
// perform allows for when it builds the message.
const char* standard_reason(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// Adding a code here changes three things together: it counts as unreachable, gets the extra TLS
// lines on standard error, and takes the TLS wording of transfer_failure_text.
bool is_tls_failure(CURLcode code) {
  return code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION ||
         code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CIPHER ||
         code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_ISSUER_ERROR ||
         code == CURLE_SSL_PINNEDPUBKEYNOTMATCH || code == CURLE_SSL_INVALIDCERTSTATUS ||
         code == CURLE_SSL_ENGINE_INITFAILED || code == CURLE_SSL_CRL_BADFILE;
}

// Failures to reach the service: these are described on standard error.
bool is_unreachable(CURLcode code, bool connected) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
      return true;
    case CURLE_OPERATION_TIMEDOUT:
      // A time-out before the connection is up means the service was not reached; a later one
      // becomes a "TimeoutError" in perform.
      return !connected;
    default:
      return is_tls_failure(code);
  }
}

// Lines go out in one write so that lines of other threads never split them.
void describe_failure(const std::string& url, const std::string& kind, const std::string& message,
                      const std::string& reason, const std::string* tls_lines) {
  std::string out;
  out += "[_urlopen] 请求失败 URL=" + url + "\n";
  out += "[_urlopen] 错误类型: " + kind + "\n";
  out += "[_urlopen] 错误信息: " + message + "\n";
  out += "[_urlopen] 失败原因: " + reason + "\n";
  // The TLS lines are appended as they are, so they must bring their own prefixes and newlines.
  if (tls_lines) out += *tls_lines;
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// Used only for wording: an address that cannot be parsed gives an empty host, and the message
// then leaves it out. Schemes unknown to curl are accepted so that their host can still be read.
std::string host_of(const std::string& url) {
  std::string host;
  CURLU* parsed = curl_url();
  char* part = nullptr;
  if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
    host = part;
  }
  curl_free(part);
  curl_url_cleanup(parsed);
  return host;
}

// Frees curl's objects on every way out of perform, throws included. The easy handle leaves the
// multi handle before either is cleaned up, and the header list goes last because curl uses it
// without copying.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  ~Handles() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }
};

// Blocks the calling thread until the exchange ends. With a sink, the returned body stays empty.
CloudResponse perform(const CloudRequest& req,
                      const std::function<bool(const char*, size_t)>* sink) {
  ensure_curl_global();
  Handles h;
  h.easy = curl_easy_init();
  h.multi = curl_multi_init();
  if (!h.easy || !h.multi) throw CloudError("RuntimeError", "无法初始化网络请求");

  Transfer t;
  t.sink = sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = h.easy;
  // At least one second: zero would make curl use its own default connection time-out and would
  // trip the idle check almost at once.
  const long timeout_s = std::max<long>(1, static_cast<long>(req.timeout.count()));

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so a 3xx answer reaches on_header as a status above 299 and ends
  // as an "HTTPError".
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, timeout_s);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  // Curl calls on_progress only when this is switched off.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  // Read anew for each request. When set, neither the certificate chain nor its host name is
  // checked, and TLS 1.2 is the lowest version allowed.
  if (state().cloud_skip_ssl_verify.load()) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  }

  if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The explicit size lets a body contain NUL bytes. Curl keeps only the pointer, so req.body
    // must stay unchanged until perform returns.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  } else if (req.method != "GET") {
    // This replaces only the method word; req.body is sent for POST alone.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // No "Expect: 100-continue" round trip before a large body.
  h.headers = curl_slist_append(h.headers, "Expect:");
  for (const auto& [name, value] : req.headers)
    h.headers = curl_slist_append(h.headers, (name + ": " + value).c_str());
  // A partial answer, 206, lies within 200-299 and so counts as success.
  if (req.range) h.headers = curl_slist_append(h.headers, ("Range: " + *req.range).c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);

  curl_multi_add_handle(h.multi, e);

  // The time-out bounds each single wait once connected; the connection
  // attempt is bounded by CONNECTTIMEOUT.
  bool connected = false;
  bool idle_timeout = false;
  Clock::time_point last = Clock::now();
  CURLcode result = CURLE_OK;
  bool finished = false;
  // Each pass drives the transfer, collects a finished result, updates the idle clock and then
  // waits briefly for the sockets.
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) throw CloudError("RuntimeError", curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (!connected) {
      curl_off_t pre = 0;
      // This time becomes non-zero once connecting and any TLS handshake are done. The clock
      // restarts then, so that slow connecting is not charged to the first wait.
      if (curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) {
        connected = true;
        last = Clock::now();
      }
    }
    if (t.activity) {
      t.activity = false;
      last = Clock::now();
    }
    // With a time-out of 15, an answer that sends a piece every 14 seconds may run for as long as
    // it likes, while more than 15 silent seconds end it.
    if (connected && Clock::now() - last > std::chrono::seconds(timeout_s)) {
      idle_timeout = true;
      break;
    }
    // Returns early on socket activity; the 100 ms cap makes sure that a silent connection is
    // still checked against the time-out.
    curl_multi_poll(h.multi, nullptr, 0, 100, nullptr);
  }
  // A transfer can finish in the same pass that connects it and leave the loop before the check
  // above, yet the error wording below depends on this flag.
  if (!connected) {
    curl_off_t pre = 0;
    if (curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0)
      connected = true;
  }

  // Must come first: the loop was left with result still CURLE_OK, which would otherwise be taken
  // for an ended transfer.
  if (idle_timeout)
    throw CloudError("TimeoutError", transfer_failure_text(CURLE_OPERATION_TIMEDOUT, 0, true, {}), "timed out");

  if (t.status_failure) {
    long status = t.response.status;
    // A bare 404 gives the detail "HTTP Error 404: Not Found" and the page text "服务器返回 HTTP 404
    // Not Found".
    std::string reason = t.reason.empty() ? standard_reason(status) : t.reason;
    std::string message = "HTTP Error " + std::to_string(status) + ": " + reason;
    describe_failure(req.url, "HTTPError", message, reason, nullptr);
    std::string text = "服务器返回 HTTP " + std::to_string(status) + (reason.empty() ? "" : " " + reason);
    throw CloudError("HTTPError", text, message, status);
  }
  if (t.sink_aborted) throw CloudError("Aborted", "传输已中止");
  if (t.too_large) throw CloudError("ResponseTooLarge", "服务器的回答过大");

  if (result == CURLE_OK) {
    // Curl's success is not enough: on_header must have seen the end of a final header block. This
    // also covers a loop that ended without a completion message.
    if (!t.headers_done) throw CloudError("BadStatusLine", "服务器的回答不完整");
    return std::move(t.response);
  }

  // The buffer holds curl's specific description when there is one; the general text for the code
  // stands in otherwise.
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  const std::string text = transfer_failure_text(result, static_cast<int>(os_errno), connected, host_of(req.url));
  if (is_unreachable(result, connected)) {
    std::string message = "<urlopen error " + detail + ">";
    if (is_tls_failure(result)) {
      long verify = 0;
      curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verify);
      const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
      std::string tls;
      // The verification result is zero when the certificate was not the cause; curl's code is
      // shown then, such as 35 for a failed TLS handshake.
      tls += "[_urlopen] SSL 错误号: " + std::to_string(verify ? verify : static_cast<long>(result)) + "\n";
      tls += "[_urlopen] SSL 错误库: " + std::string(info && info->ssl_version ? info->ssl_version : "TLS") + "\n";
      tls += "[_urlopen] SSL 错误原因: " + detail + "\n";
      describe_failure(req.url, "URLError", message, detail, &tls);
    } else {
      describe_failure(req.url, "URLError", message, detail, nullptr);
    }
    throw CloudError("URLError", text, message);
  }
  // These failures are thrown without lines on standard error. A time-out that gets here happened
  // after connecting.
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
      throw CloudError("TimeoutError", text, "timed out");
    case CURLE_PARTIAL_FILE:
      throw CloudError("IncompleteRead", text, detail);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
      throw CloudError("RemoteDisconnected", text, detail);
    case CURLE_WEIRD_SERVER_REPLY:
      throw CloudError("BadStatusLine", text, detail);
    default:
      throw CloudError("ConnectionError", text, detail);
  }
}

}  // namespace

// TLS codes are settled before the switch. Of the other arguments, os_errno matters only for a
// failed connection, connected only for a time-out and host only for a failed name lookup.
std::string transfer_failure_text(int curl_code, int os_errno, bool connected, const std::string& host) {
  const auto code = static_cast<CURLcode>(curl_code);
  if (is_tls_failure(code))
    return code == CURLE_PEER_FAILED_VERIFICATION ? "服务器证书验证失败" : "安全连接（TLS）失败";
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return host.empty() ? "找不到服务器" : "找不到服务器 " + host;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "找不到代理服务器";
    case CURLE_COULDNT_CONNECT:
      switch (os_errno) {
        case ECONNREFUSED: return "连接被拒绝";
        case ENETUNREACH:
        case EHOSTUNREACH: return "网络不可达";
        case ETIMEDOUT: return "连接超时";
        default: return "无法连接服务器";
      }
    case CURLE_OPERATION_TIMEDOUT:
      return connected ? "等待服务器响应超时" : "连接超时";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "不支持的地址协议";
    case CURLE_URL_MALFORMAT:
      return "服务器地址无效";
    case CURLE_SEND_ERROR:
      return "发送请求失败";
    case CURLE_PARTIAL_FILE:
      return "服务器的回答不完整，连接提前断开";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
      return "连接已被服务器关闭";
    case CURLE_WEIRD_SERVER_REPLY:
      return "服务器的回答不是有效的 HTTP";
    default:
      return std::string("网络错误（") + curl_easy_strerror(code) + "）";
  }
}

CloudResponse cloud_request(const CloudRequest& req) { return perform(req, nullptr); }

CloudResponse cloud_request_streamed(const CloudRequest& req,
                                     const std::function<bool(const char*, size_t)>& sink) {
  // Passing the sink's address is enough, as perform does not return before the last call to it.
  return perform(req, &sink);
}

bool parse_cloud_skip_ssl_verify(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string v = strip_unicode_space(*value);
  // Every other set value turns the skip on, "False" with a capital included.
  return !(v == "0" || v == "false" || v == "off" || v == "no");
}

std::string parse_cloud_server_url(const std::optional<std::string>& value) {
  // The address is not checked here; a malformed one shows up as a "URLError" on the first
  // request.
  return value ? *value : std::string(DEFAULT_CLOUD_SERVER_URL);
}

}  // namespace tavrin
