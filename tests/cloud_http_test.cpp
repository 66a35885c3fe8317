// Requests to the cloud service against a scripted service on 127.0.0.1 and,
// for the certificate rule, a real TLS server (openssl s_server) with a
// self-signed certificate.

#include "bridge/api.h"
#include "base/child_process.h"
#include "cloud/account.h"
#include "cloud/http.h"
#include "store/state.h"
#include "support/fake_chat_service.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cerrno>

#include <sstream>
#include <vector>

namespace tavrin::test {
namespace {

// Sends requests to a scripted service and checks what goes over the wire, how a failure is
// classed and what is written to standard error. Most tests go through run(), which turns a call
// into either a response or a CloudError plus the captured text. A failure thus has two sides: a
// kind and a plain cause for the page, and diagnostic lines that are split here and compared one
// by one. Streamed transfers bypass run() and hand their bytes to a callback. The certificate test
// starts an openssl server and is skipped where that does not work.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string base(const FakeChatService& svc) { return "http://127.0.0.1:" + std::to_string(svc.port()); }

// Runs the request with standard error captured; answers the error (if any)
// and what was written.
struct Outcome {
  std::optional<CloudError> error;
  std::optional<CloudResponse> response;
  std::string err_text;
};

// Exactly one of error and response is set on return, because a throwing cloud_request() never
// reaches the assignment. The exception is copied, so its kind, status and text outlive the
// handler.
Outcome run(const CloudRequest& req) {
  Outcome out;
  testing::internal::CaptureStderr();
  try {
    out.response = cloud_request(req);
  } catch (const CloudError& e) {
    out.error = e;
  }
  out.err_text = testing::internal::GetCapturedStderr();
  return out;
}

class CloudHttpTest : public StoreTest {};

// A status line, then a body that stops arriving with the connection open.
FakeResponse silent_answer() {
  // The status is a plain 200 and the body is an unfinished piece of JSON. With the connection
  // left open, the client's own timeout is what ends the wait.
  FakeResponse r = FakeResponse::text(200, "application/json", "{\"ok\"");
  r.end = FakeResponse::End::Silence;
  r.framing = FakeResponse::Framing::Close;
  return r;
}

// A chunked body whose connection closes before its last chunk.
FakeResponse cut_answer() {
  // The 200 has already arrived when the connection closes, so the failure has to come from the
  // missing end of the chunked body, not from the status.
  FakeResponse r = FakeResponse::text(200, "application/json", "{\"ok\"");
  r.framing = FakeResponse::Framing::Chunked;
  r.end = FakeResponse::End::Cut;
  return r;
}

TEST_F(CloudHttpTest, SuccessSendsHeadersAndBodyAndAnswersLowerCasedHeaders) {
  FakeChatService svc;
  FakeResponse resp = FakeResponse::json(200, Json{{"ok", true}});
  // Sent in mixed case and looked up below in lower case: the response map is keyed by lower-cased
  // names.
  resp.headers.push_back({"X-Custom-Thing", "v1"});
  svc.push(resp);
  CloudRequest req;
  req.method = "POST";
  req.url = base(svc) + "/api/login";
  req.headers["Content-Type"] = "application/json";
  req.headers["X-Auth-Token"] = "tok";
  req.body = R"({"a": 1})";
  // The range is a field of its own in the request and goes out as the Range header, next to the
  // entries of the headers map.
  req.range = "bytes=100-";
  Outcome out = run(req);
  // The streamed text is evaluated only when the assertion fails, so the empty error is not
  // dereferenced on success.
  ASSERT_FALSE(out.error) << out.error->what();
  EXPECT_EQ(out.response->status, 200);
  EXPECT_EQ(out.response->headers["x-custom-thing"], "v1");
  EXPECT_EQ(parse_json(out.response->body), Json({{"ok", true}}));
  // A request that succeeds writes no diagnostics.
  EXPECT_EQ(out.err_text, "");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/login");
  EXPECT_EQ(reqs[0].body, R"({"a": 1})");
  EXPECT_EQ(reqs[0].header("x-auth-token"), "tok");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("range"), "bytes=100-");
}

TEST_F(CloudHttpTest, ErrorStatusIsDescribedInFourLinesWithoutBody) {
  FakeChatService svc;
  // The body and the token below both begin with "secret", so one search of the captured text
  // covers both.
  svc.push(FakeResponse::text(401, "application/json", R"({"error": "secret-body-text"})"));
  CloudRequest req;
  req.url = base(svc) + "/api/info";
  req.headers["X-Auth-Token"] = "secret-token";
  Outcome out = run(req);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind, "HTTPError");
  EXPECT_EQ(out.error->status, 401);
  std::string msg = out.error->what();
  EXPECT_NE(msg.find("401"), std::string::npos) << msg;
  EXPECT_NE(msg.find("Unauthorized"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("secret-body-text"), std::string::npos);
  auto lines = lines_of(out.err_text);
  ASSERT_EQ(lines.size(), 4u) << out.err_text;
  // The order is fixed: address, kind, message, cause. For an HTTP status the cause is the reason
  // phrase alone, while the message also holds the number.
  EXPECT_EQ(lines[0], "[_urlopen] 请求失败 URL=" + req.url);
  EXPECT_EQ(lines[1], "[_urlopen] 错误类型: HTTPError");
  EXPECT_EQ(lines[2], "[_urlopen] 错误信息: HTTP Error 401: Unauthorized");
  EXPECT_EQ(lines[3], "[_urlopen] 失败原因: Unauthorized");
  EXPECT_EQ(out.err_text.find("secret"), std::string::npos);
}

TEST_F(CloudHttpTest, UnreachableServiceIsDescribedAsAnotherKind) {
  // A port nobody listens on and a scheme that is not supported. Neither yields an HTTP answer,
  // and both are reported as URLError.
  const std::vector<std::string> urls = {
      "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/api/version",
      "ftp://127.0.0.1/api/version",
  };
  for (const auto& url : urls) {
    CloudRequest req;
    req.url = url;
    Outcome out = run(req);
    ASSERT_TRUE(out.error) << url;
    EXPECT_EQ(out.error->kind, "URLError") << url;
    auto lines = lines_of(out.err_text);
    ASSERT_EQ(lines.size(), 4u) << out.err_text;
    EXPECT_EQ(lines[0], "[_urlopen] 请求失败 URL=" + url);
    EXPECT_EQ(lines[1], "[_urlopen] 错误类型: URLError");
    // Only the beginning is compared, as the rest of the wording depends on the cause.
    EXPECT_EQ(lines[2].rfind("[_urlopen] 错误信息: ", 0), 0u);
    // Longer than the bare prefix, so some cause was given.
    EXPECT_GT(lines[3].size(), std::string("[_urlopen] 失败原因: ").size());
  }
}

TEST_F(CloudHttpTest, WaitsAndBrokenAnswersFailWithoutDescription) {
  struct Case {
    const char* name;
    FakeResponse resp;
    const char* kind;
  };
  FakeResponse slow = FakeResponse::json(200, Json{{"ok", true}});
  // The status line comes after 2.5 seconds while the request below waits for 1 second, so the
  // client gives up first.
  slow.head_delay = std::chrono::milliseconds(2500);
  FakeResponse silent = silent_answer();
  FakeResponse cut = cut_answer();
  std::vector<Case> cases = {
      {"status line late", slow, "TimeoutError"},
      {"body stalls", silent, "TimeoutError"},
  };
  for (auto& c : cases) {
    FakeChatService svc;
    svc.push(c.resp);
    CloudRequest req;
    req.url = base(svc) + "/api/info";
    req.timeout = std::chrono::seconds(1);
    Outcome out = run(req);
    ASSERT_TRUE(out.error) << c.name;
    EXPECT_EQ(out.error->kind, c.kind) << c.name;
    // Unlike a refused connection, a wait that runs out leaves standard error empty.
    EXPECT_EQ(out.err_text, "") << c.name;
    svc.release();
  }
  FakeChatService svc;
  svc.push(cut);
  CloudRequest req;
  req.url = base(svc) + "/api/info";
  Outcome out = run(req);
  ASSERT_TRUE(out.error);
  // The exact kind is left open for a cut answer. Ruled out are the two kinds that come with
  // diagnostic lines.
  EXPECT_NE(out.error->kind, "URLError");
  EXPECT_NE(out.error->kind, "HTTPError");
  EXPECT_EQ(out.err_text, "");
}

// What the page shows after its prefix: a plain cause in its own language,
// never the HTTP library's or another runtime's wording.
TEST_F(CloudHttpTest, FailuresCarryAPlainCause) {
  FakeResponse silent = silent_answer();
  FakeResponse cut = cut_answer();
  struct Case {
    const char* name;
    std::optional<FakeResponse> resp;  // none: the address below as it is
    std::string url;
    std::string text;
  };
  std::vector<Case> cases = {
      {"refused", std::nullopt, "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/api/login",
       "连接被拒绝"},
      {"unsupported scheme", std::nullopt, "ftp://127.0.0.1/api/version", "不支持的地址协议"},
      {"no answer in time", silent, "", "等待服务器响应超时"},
      {"answer cut", cut, "", "服务器的回答不完整，连接提前断开"},
      {"status", FakeResponse::text(503, "text/plain", "down"), "", "服务器返回 HTTP 503 Service Unavailable"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChatService svc;
    if (c.resp) svc.push(*c.resp);
    CloudRequest req;
    // A case with a response talks to its own service; one without uses the address given in the
    // table, and the service stays idle.
    req.url = c.resp ? base(svc) + "/api/info" : c.url;
    req.timeout = std::chrono::seconds(1);
    Outcome out = run(req);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->what(), c.text);
    svc.release();
  }

  // Causes that loopback cannot produce.
  EXPECT_EQ(transfer_failure_text(CURLE_COULDNT_RESOLVE_HOST, 0, false, "cloud.example"), "找不到服务器 cloud.example");
  // The second argument is the system's errno, which tells an unreachable host from other failures
  // to connect.
  EXPECT_EQ(transfer_failure_text(CURLE_COULDNT_CONNECT, EHOSTUNREACH, false, "h"), "网络不可达");
  // Worded differently from the stalled answer in the table above, which reads 等待服务器响应超时.
  EXPECT_EQ(transfer_failure_text(CURLE_OPERATION_TIMEDOUT, 0, false, "h"), "连接超时");
  EXPECT_EQ(transfer_failure_text(CURLE_SSL_CONNECT_ERROR, 0, false, "h"), "安全连接（TLS）失败");
}

// The page calls put their prefix before the cause.
TEST_F(CloudHttpTest, PageCallsShowTheirPrefixThenTheCause) {
  // Both calls meet the same closed port, so their results differ in the prefix alone.
  state().cloud_server_url.set("http://127.0.0.1:" + std::to_string(closed_loopback_port()));
  Api api;
  testing::internal::CaptureStderr();
  const Json login = api.cloud_login("alice", "pw");
  const Json update = api.check_update();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(login, (Json{{"ok", false}, {"error", "登录失败: 连接被拒绝"}}));
  EXPECT_EQ(update, (Json{{"ok", false}, {"error", "检查更新失败: 连接被拒绝"}}));
  // The diagnostic lines keep the library's own description.
  EXPECT_NE(err.find("[_urlopen] 错误信息: <urlopen error "), std::string::npos) << err;
}

TEST_F(CloudHttpTest, LongTransferOutlivesTimeoutWhileDataKeepsArriving) {
  FakeChatService svc;
  FakeResponse resp;
  resp.headers = {{"Content-Type", "application/octet-stream"}};
  // Six pieces 400 ms apart take about 2.4 seconds, well over the timeout of 1 second, yet no
  // single gap reaches it. The timeout therefore limits silence, not the whole transfer.
  for (int i = 0; i < 6; ++i) resp.pieces.push_back({std::string(10, 'a' + i), std::chrono::milliseconds(400)});
  svc.push(resp);
  CloudRequest req;
  req.url = base(svc) + "/api/download";
  req.timeout = std::chrono::seconds(1);
  std::string got;
  // Returning true asks for more data; false ends the transfer, as the next test shows.
  CloudResponse r = cloud_request_streamed(req, [&](const char* d, size_t n) {
    got.append(d, n);
    return true;
  });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(got.size(), 60u);
  // Piece number 5 is made of 'a' + 5, so the last ten of the 60 bytes are "f": the pieces arrived
  // complete and in order.
  EXPECT_EQ(got.substr(50), std::string(10, 'f'));
}

TEST_F(CloudHttpTest, StreamedSinkCanAbort) {
  FakeChatService svc;
  // Larger than the 16 KB that libcurl passes on in one write by default, so there would be more
  // to deliver after the first call.
  svc.push(FakeResponse::text(200, "application/octet-stream", std::string(100000, 'x')));
  CloudRequest req;
  req.url = base(svc) + "/api/download";
  size_t calls = 0;
  EXPECT_THROW(cloud_request_streamed(req,
                                      [&](const char*, size_t) {
                                        ++calls;
                                        return false;
                                      }),
               CloudError);
  // The sink is not called again once it has answered false.
  EXPECT_EQ(calls, 1u);
}

TEST_F(CloudHttpTest, EndpointKeepsTrailingSlashOfServerUrl) {
  FakeChatService svc;
  svc.push(FakeResponse::json(200, Json{{"ok", true}}));
  // Set directly in the state, without the trimming that cloud_set_server() does. The slash
  // therefore stays, and the doubled one is sent as it is.
  state().cloud_server_url.set(base(svc) + "/");
  CloudRequest req;
  req.url = cloud_endpoint("/api/version");
  EXPECT_EQ(req.url, base(svc) + "//api/version");
  Outcome out = run(req);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(svc.requests().at(0).path, "//api/version");
}

// A real TLS server with a self-signed certificate.
class TlsServer {
 public:
  // Makes a key and certificate, starts the server and waits until it answers. A failure on the
  // way leaves ready_ false, and the test is skipped instead of failing.
  explicit TlsServer(const fs::path& dir) {
    auto cert = (dir / "cert.pem").string();
    auto key = (dir / "key.pem").string();
    CommandRequest gen;
    // -x509 makes the certificate sign itself, which is what verification has to object to. -nodes
    // leaves the key without a passphrase, so the server starts without asking for one.
    gen.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                "-days", "1", "-keyout", key, "-out", cert};
    gen.errors = ChildStream::Null;
    gen.timeout = std::chrono::seconds(30);
    auto r = run_command(gen);
    if (r.status != CommandResult::Status::Exited || r.exit_code != 0) return;
    port_ = closed_loopback_port();
    // -www makes s_server answer a request with a status page, which gives the unverified request
    // its 200. The process is owned by server_ and so is tied to this object.
    server_ = std::make_unique<RunningCommand>(
        std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                 "-cert", cert, "-key", key, "-www", "-quiet"},
        dir.string());
    // Ready once it accepts a connection.
    ready_ = wait_for([&] {
      // Empty input lets s_client finish right after the handshake. It does not stop at an
      // untrusted certificate by default, so exit code 0 means the server is up, not that it is
      // trusted.
      CommandRequest probe;
      probe.argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_)};
      probe.input = "";
      probe.errors = ChildStream::Null;
      probe.timeout = std::chrono::seconds(5);
      auto p = run_command(probe);
      return p.status == CommandResult::Status::Exited && p.exit_code == 0;
    });
  }
  bool ready() const { return ready_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<RunningCommand> server_;
};

TEST_F(CloudHttpTest, CertificateRuleFollowsSkipSwitch) {
  // Declared before the server and so destroyed after it: the certificate files outlast the
  // process that uses them.
  TempDir tls_dir;
  TlsServer server(tls_dir.path());
  if (!server.ready()) GTEST_SKIP() << "openssl cannot serve TLS here";
  CloudRequest req;
  req.url = server.url();

  // The same address is requested twice with only this switch changed, which shows that the switch
  // takes effect for a new request without a restart.
  state().cloud_skip_ssl_verify.store(false);
  Outcome verified = run(req);
  ASSERT_TRUE(verified.error);
  EXPECT_EQ(verified.error->kind, "URLError");
  auto lines = lines_of(verified.err_text);
  // The usual four lines, then three about TLS: number, library and reason.
  ASSERT_EQ(lines.size(), 7u) << verified.err_text;
  EXPECT_EQ(lines[4].rfind("[_urlopen] SSL 错误号: ", 0), 0u);
  EXPECT_EQ(lines[5].rfind("[_urlopen] SSL 错误库: ", 0), 0u);
  EXPECT_EQ(lines[6].rfind("[_urlopen] SSL 错误原因: ", 0), 0u);
  EXPECT_NE(lines[6].find("certificate"), std::string::npos) << verified.err_text;
  // Both sides are C strings here; EXPECT_EQ would compare their addresses.
  EXPECT_STREQ(verified.error->what(), "服务器证书验证失败");

  state().cloud_skip_ssl_verify.store(true);
  Outcome skipped = run(req);
  ASSERT_FALSE(skipped.error) << skipped.error->what();
  EXPECT_EQ(skipped.response->status, 200);
  EXPECT_EQ(skipped.err_text, "");
}

}  // namespace
}  // namespace tavrin::test
