/*
 * Runs the completions client over HTTP against a fake service that plays back queued responses
 * and records the requests it receives. A typical test pushes its responses first, then opens a
 * stream, drains it and compares the chunks, the error text and sometimes the recorded request.
 * Failures before the stream begins are thrown by open_completion_stream, later ones by next(),
 * both as CompletionError. A raised stop event ends a stream without an error, while the idle
 * time-out ends it with one. The last test covers the plain, non-streaming call.
 */
#include "chat/completions.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_chat_service.h"
#include "support/sandbox.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using test::FakeChatService;
using test::FakeResponse;
using test::sse_data;
using test::SSE_DONE;
using test::ToolCallDelta;

// Expected in the authorization header of the requests, and searched for in error texts, where it
// must not show up.
constexpr const char* KEY = "sk-test-0123456789abcdef";

// Leaves out "stream" on purpose: the streaming test adds it to the expected body, and the plain
// completion test checks that it is gone.
Json request_body() {
  return Json{{"model", "test-model"},
              {"messages", Json::array({Json{{"role", "system"}, {"content", "你是一个智能助手"}},
                                        Json{{"role", "user"}, {"content", "你好"}}})}};
}

// Keeps the chunks that came before a failure, so a test can check how far a stream got as well as
// how it ended.
struct Outcome {
  std::vector<Json> chunks;
  std::string error;  // empty when the stream ended normally
};

// Reads until next() returns nullopt, the normal end, or throws CompletionError. Any other
// exception passes through and fails the test.
Outcome drain(CompletionStream& stream) {
  Outcome o;
  try {
    while (auto chunk = stream.next()) o.chunks.push_back(std::move(*chunk));
  } catch (const CompletionError& e) {
    o.error = e.what();
  }
  return o;
}

class CompletionsTest : public ::testing::Test {
 protected:
  ChatClient client() const { return ChatClient{svc.base_url(), KEY}; }
  // Opening happens outside the try block in drain(), so an error before the stream begins escapes
  // from here and does not land in Outcome::error.
  Outcome stream(std::shared_ptr<StopEvent> stop = nullptr, CompletionOptions options = {}) {
    auto s = open_completion_stream(client(), request_body(), std::move(stop), options);
    return drain(*s);
  }
  // gtest builds a new fixture for each test, so the recorded requests start out empty and can be
  // counted exactly.
  FakeChatService svc;
};

TEST_F(CompletionsTest, StreamsTextChunksAndSendsTheRequestAsGiven) {
  std::vector<Json> sent = {test::null_content_chunk(), test::text_chunk("你好，"),
                            test::text_chunk("世界 🌍"), test::finish_chunk("stop")};
  std::vector<std::string> events;
  for (const auto& c : sent) events.push_back(sse_data(c));
  events.push_back(SSE_DONE);
  svc.push(FakeResponse::sse(events, 5ms));

  auto o = stream();
  EXPECT_EQ(o.error, "");
  // The null-content and finish chunks reach the caller too; the [DONE] mark is not a chunk and
  // merely ends the stream.
  EXPECT_EQ(o.chunks, sent);

  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("authorization"), std::string("Bearer ") + KEY);
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  ASSERT_TRUE(reqs[0].json);
  Json expected = request_body();
  expected["stream"] = true;
  EXPECT_EQ(*reqs[0].json, expected);  // ordered: key order kept, stream last
}

TEST_F(CompletionsTest, BaseUrlWithTrailingSlashesAndSpaces) {
  // Spaces around the address and the slashes at its end have to go before the endpoint path is
  // added, or the recorded path would hold doubled slashes.
  for (std::string suffix : {"/", "//"}) {
    svc.push(FakeResponse::sse({SSE_DONE}));
    ChatClient c{"  " + svc.base_url() + suffix + " ", KEY};
    auto s = open_completion_stream(c, request_body(), nullptr);
    EXPECT_EQ(s->next(), std::nullopt);
  }
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r.path, "/v1/chat/completions");
}

// Fragments come in an awkward order: index 1 before index 0, arguments before id and name, and
// two calls in one chunk. The stream must not merge or sort them; joining "{\"pa" and "th\":
// \"a.txt\"}" is left to the reader of the chunks.
TEST_F(CompletionsTest, ToolCallDeltasPassThroughUnchanged) {
  std::vector<Json> sent = {
      test::tool_call_chunk(ToolCallDelta{.index = 1, .arguments = "{\"pa"}),
      test::tool_call_chunk(ToolCallDelta{.index = 0}),
      test::tool_call_chunk(ToolCallDelta{.index = 1, .id = "call_b", .name = "wk_read_file"}),
      test::tool_call_chunk(
          {ToolCallDelta{.index = 0, .id = "call_a", .name = "wk_list_dir", .arguments = "{}"},
           ToolCallDelta{.index = 1, .arguments = "th\": \"a.txt\"}"}}),
      test::finish_chunk("tool_calls")};
  std::vector<std::string> events;
  for (const auto& c : sent) events.push_back(sse_data(c));
  events.push_back(SSE_DONE);
  svc.push(FakeResponse::sse(events));

  auto o = stream();
  EXPECT_EQ(o.error, "");
  ASSERT_EQ(o.chunks, sent);
  const auto& first = o.chunks[0]["choices"][0]["delta"]["tool_calls"][0];
  // An id that the service left out must stay missing, not turn into an empty or null member.
  EXPECT_FALSE(first.contains("id"));
  EXPECT_EQ(first["index"], 1);
}

TEST_F(CompletionsTest, HowAStreamEnds) {
  const std::string a = sse_data(test::text_chunk("甲"));
  const std::string b = sse_data(test::text_chunk("乙"));
  // Takes the response by value and returns the changed copy, so a case can be written as one
  // expression.
  auto with = [](FakeResponse r, auto change) {
    change(r);
    return r;
  };
  // The chunk count covers what is delivered before the end, so a case that fails still requires
  // the earlier data to have reached the caller.
  struct Case {
    const char* name;
    FakeResponse response;
    size_t chunks;
    std::string error_part;  // empty: ends normally
  };
  const std::string fin = sse_data(test::finish_chunk("stop"));
  std::vector<Case> cases;
  // A finish reason alone is enough for a normal end. With neither that nor [DONE], the next case
  // expects the reply to count as broken off.
  cases.push_back({"closed after the finish reason, without [DONE]", FakeResponse::sse({a, fin}), 2, ""});
  cases.push_back({"closed with neither [DONE] nor a finish reason", FakeResponse::sse({a, b}), 2,
                   "连接在回复途中断开"});
  // The parser still holds the last data line when the connection ends. It must be delivered,
  // giving 2 chunks and not 1, and its finish reason then makes the end normal.
  cases.push_back({"last event lacks its blank line",
                   with(FakeResponse::sse({a, "data: " + test::finish_chunk("stop").dump()}),
                        [](auto& r) { r.framing = FakeResponse::Framing::Close; }),
                   2, ""});
  // The pending text is delivered here as well, but without a finish reason the error follows it.
  cases.push_back({"last event lacks its blank line and the reply its end",
                   with(FakeResponse::sse({a, "data: " + test::text_chunk("乙").dump()}),
                        [](auto& r) { r.framing = FakeResponse::Framing::Close; }),
                   2, "连接在回复途中断开"});
  // Reading stops at [DONE]: the valid chunk after it is not counted, and the broken JSON after
  // that raises no error.
  cases.push_back(
      {"bytes after [DONE] are ignored", FakeResponse::sse({a, SSE_DONE, b, "data: {oops\n\n"}), 1, ""});
  cases.push_back({"chunked body cut short",
                   with(FakeResponse::sse({a, b}), [](auto& r) { r.end = FakeResponse::End::Cut; }), 2,
                   "连接在回复途中断开"});
  // The same cut with a declared body length, where the missing bytes give the break away instead
  // of a missing last chunk.
  cases.push_back({"sized body cut short",
                   with(FakeResponse::sse({a, b}),
                        [](auto& r) {
                          r.end = FakeResponse::End::Cut;
                          r.framing = FakeResponse::Framing::Length;
                        }),
                   2, "连接在回复途中断开"});
  // Once the finish reason has arrived the answer is complete, so a broken transport after it is
  // not reported.
  cases.push_back({"body cut short after the finish reason",
                   with(FakeResponse::sse({a, fin}), [](auto& r) { r.end = FakeResponse::End::Cut; }), 2, ""});
  // An error object ends the stream at once: b follows it in the body, yet the count stays at 1.
  cases.push_back(
      {"error object mid-stream",
       FakeResponse::sse({a, "data: {\"error\":{\"message\":\"Rate limit reached\",\"code\":429}}\n\n", b}),
       1, "服务返回错误: Rate limit reached"});
  // With no message to quote, the text stays generic; the check on braces below would catch the
  // raw object being shown.
  cases.push_back({"error object without words", FakeResponse::sse({a, "data: {\"error\":{\"code\":500}}\n\n"}), 1,
                   "服务返回错误"});
  // Here the event's type marks the error, and the message sits at the top level instead of inside
  // an "error" member.
  cases.push_back({"error event",
                   FakeResponse::sse({a, "event: error\ndata: {\"message\":\"overloaded\"}\n\n"}), 1,
                   "服务返回错误: overloaded"});
  cases.push_back({"malformed chunk", FakeResponse::sse({a, "data: {\"choices\": [tru\n\n", b}), 1,
                   "服务返回了无法解析的数据块"});
  cases.push_back({"chunk that is not an object", FakeResponse::sse({"data: 42\n\n"}), 0, "无法解析的数据块"});
  // The body decides, not the header alone: it opens with an SSE comment line, which yields no
  // chunk, and is still read as a stream.
  cases.push_back({"event stream under another content type",
                   with(FakeResponse::sse({": hi\n\n", a, SSE_DONE}),
                        [](auto& r) {
                          r.headers = {{"Content-Type", "text/plain"}};
                        }),
                   1, ""});
  // Empty data is not valid JSON, so these lines have to be dropped before parsing or they would
  // end the stream as malformed chunks.
  cases.push_back({"keep-alive data lines are skipped",
                   FakeResponse::sse({"data:\n\n", a, "data: \r\n\r\n", b, SSE_DONE}), 2, ""});
  // Nothing in the body shows that it is something other than a stream, so it counts as a broken
  // reply and not as a wrong content type.
  cases.push_back({"empty 200 body", FakeResponse::text(200, "text/plain", ""), 0, "连接在回复途中断开"});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.push(std::move(c.response));
    auto o = stream();
    EXPECT_EQ(o.chunks.size(), c.chunks);
    if (c.error_part.empty()) {
      EXPECT_EQ(o.error, "");
    } else {
      EXPECT_NE(o.error.find(c.error_part), std::string::npos) << o.error;
      // A short cause, never the chunk itself.
      EXPECT_EQ(o.error.find_first_of("{}"), std::string::npos) << o.error;
      // Counts characters rather than bytes, since the Chinese texts take three bytes per
      // character.
      EXPECT_LT(utf8_length(o.error), 120u) << o.error;
    }
  }
}

TEST_F(CompletionsTest, ABrokenChunkGoesToStandardErrorCutShort) {
  // The bracketed start has 13 characters, so this chunk has 313 and is well past the 200 that the
  // log shows.
  const std::string long_chunk = "{\"choices\": [" + std::string(300, 'x');
  svc.push(FakeResponse::sse({"data: {\"choices\": [tru\n\n"}));
  svc.push(FakeResponse::sse({"data: " + long_chunk + "\n\n"}));
  testing::internal::CaptureStderr();
  auto short_one = stream();
  auto long_one = stream();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(short_one.error, "服务返回了无法解析的数据块");
  EXPECT_EQ(long_one.error, "服务返回了无法解析的数据块");
  // The caller gets a fixed text, while standard error gets the chunk itself, so a broken answer
  // can still be diagnosed.
  EXPECT_NE(err.find("[STREAM] 无法解析的数据块: {\"choices\": [tru\n"), std::string::npos) << err;
  EXPECT_NE(err.find(long_chunk.substr(0, 200) + "\n"), std::string::npos) << err;
  // The line above finds the first 200 characters followed by a line feed; the absence of 201 pins
  // the cut to exactly 200.
  EXPECT_EQ(err.find(long_chunk.substr(0, 201)), std::string::npos) << err;
}

TEST_F(CompletionsTest, LoneSurrogatesAndBadBytesDoNotEndTheStream) {
  const std::string high = "\xED\xA0\xBD";  // the three-byte form of \ud83d, for the reader of the deltas
  const std::string low = "\xED\xB1\x8D";   // of \udc4d
  svc.push(FakeResponse::sse({test::raw_sse_data(test::text_chunk("@"), "@", R"(赞\ud83d)"),
                              test::raw_sse_data(test::text_chunk("@"), "@", R"(\udc4d好)"),
                              test::raw_sse_data(test::text_chunk("@"), "@", "x\\ud83dy\xff!"),
                              test::raw_sse_data(test::tool_call_chunk(ToolCallDelta{.index = 0, .arguments = "@"}),
                                                 "@", R"({\"q\":\"\ud83d)"),
                              sse_data(test::finish_chunk("stop")), SSE_DONE}));
  auto o = stream();
  EXPECT_EQ(o.error, "");
  ASSERT_EQ(o.chunks.size(), 5u);
  auto content = [&](size_t i) { return o.chunks[i]["choices"][0]["delta"]["content"].get<std::string>(); };
  EXPECT_EQ(content(0), "赞" + high);
  EXPECT_EQ(content(1), low + "好");
  // A half in the middle of a text has no partner to wait for, so it is replaced, as is the
  // invalid byte 0xFF. Halves at the edge of a chunk are kept.
  EXPECT_EQ(content(2), "x\uFFFDy\uFFFD!");
  EXPECT_EQ(o.chunks[3]["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"], "{\"q\":\"" + high);
}

TEST_F(CompletionsTest, FailuresBeforeTheStreamThrowClearTexts) {
  struct Case {
    const char* name;
    // A case that reaches no server holds nullopt, because a response left in the queue would be
    // served to the next case.
    std::optional<FakeResponse> response;  // none: nothing is pushed
    std::string base_url;                  // empty: the fake's
    std::vector<std::string> parts;
  };
  const std::string html = "<!DOCTYPE html><html><body><h1>Welcome to nginx!</h1></body></html>";
  std::vector<Case> cases;
  cases.push_back({"401 with OpenAI error",
                   FakeResponse::error(401, "Incorrect API key provided"),
                   "",
                   {"服务返回错误 (HTTP 401): Incorrect API key provided"}});
  cases.push_back({"500 with a plain body",
                   FakeResponse::text(500, "text/plain", "upstream exploded"),
                   "",
                   {"HTTP 500", "upstream exploded"}});
  cases.push_back({"429 with error as text",
                   FakeResponse::json(429, Json{{"error", "slow down"}}),
                   "",
                   {"HTTP 429", "slow down"}});
  cases.push_back({"redirect",
                   FakeResponse::text(302, "text/plain", ""),
                   "",
                   {"HTTP 302", "重定向到 https://elsewhere"}});
  // The target must be named in the error text, which shows that the client reports the redirect
  // and does not follow it.
  cases.back().response->headers.emplace_back("Location", "https://elsewhere/v1");
  cases.push_back({"HTML page with 200",
                   FakeResponse::text(200, "text/html", html),
                   "",
                   {"服务返回的不是事件流", "text/html", "Welcome to nginx!"}});
  // The body is a well-formed answer, just not a stream. The text names the content type and must
  // not quote the answer, which the search for "chatcmpl" below checks.
  cases.push_back({"a whole completion instead of a stream",
                   FakeResponse::json(200, test::completion_object("你好")),
                   "",
                   {"服务返回的不是事件流 (Content-Type: application/json)"}});
  // The status is a success, so the expected text carries the service's words without an HTTP
  // number.
  cases.push_back({"JSON error with 200",
                   FakeResponse::json(200, Json{{"error", {{"message", "model not found"}}}}),
                   "",
                   {"服务返回错误: model not found"}});
  cases.push_back({"nothing listens",
                   std::nullopt,
                   "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/v1",
                   {"无法连接到服务: "}});
  // Both bad addresses fail on their form: one has a scheme other than HTTP, the next has none.
  cases.push_back(
      {"not an http address", std::nullopt, "ftp://127.0.0.1/v1", {"服务地址无效", "ftp://127.0.0.1/v1"}});
  cases.push_back({"no scheme", std::nullopt, "127.0.0.1:8080/v1", {"服务地址无效"}});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.response) svc.push(std::move(*c.response));
    ChatClient cl{c.base_url.empty() ? svc.base_url() : c.base_url, KEY};
    // Stays empty if nothing is thrown, and then the search for the first part fails, so a missing
    // exception is caught without a separate check.
    std::string error;
    try {
      open_completion_stream(cl, request_body(), nullptr);
    } catch (const CompletionError& e) {
      error = e.what();
    }
    for (const auto& part : c.parts) EXPECT_NE(error.find(part), std::string::npos) << error;
    EXPECT_EQ(error.find(KEY), std::string::npos);
    EXPECT_EQ(error.find("chatcmpl"), std::string::npos) << error;
  }
}

TEST_F(CompletionsTest, ErrorAnswersWithoutWordsShowAShortCauseNeverJson) {
  // Has an error object but no "message", so nothing in it is fit to show to the user.
  const Json no_words = {{"error", {{"code", "quota-exceeded"}, {"param", nullptr}}}};
  // Longer than 200 characters, so its case also checks that the logged answer is cut there.
  const std::string long_body = json_compact(Json{{"status", "fail"}, {"trace", std::string(300, 'x')}});
  struct Case {
    const char* name;
    bool plain;  // a plain completion, else a stream
    FakeResponse response;
    std::string error;
    std::string logged;  // what standard error shows of the answer
  };
  // The same rule is checked for streams and plain completions: the status is named when it is an
  // error status, and the answer itself goes to standard error.
  std::vector<Case> cases = {
      {"error object without a message", false, FakeResponse::json(400, no_words), "服务返回错误 (HTTP 400)",
       json_compact(no_words)},
      {"no error member at all", false, FakeResponse::text(500, "application/json", long_body),
       "服务返回错误 (HTTP 500)", long_body.substr(0, 200) + "\n"},
      {"an error list with 200", false, FakeResponse::json(200, Json{{"error", {"quota-exceeded", 2}}}),
       "服务返回错误", "quota-exceeded"},
      {"plain, error object without a message", true, FakeResponse::json(200, no_words), "服务返回错误",
       json_compact(no_words)},
      {"plain, error status without a message", true, FakeResponse::json(503, no_words),
       "服务返回错误 (HTTP 503)", json_compact(no_words)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.push(std::move(c.response));
    // The capture spans just the call and is ended before the checks, so that failure messages are
    // not swallowed.
    testing::internal::CaptureStderr();
    std::string error;
    try {
      if (c.plain)
        create_completion(client(), request_body());
      else
        open_completion_stream(client(), request_body(), nullptr);
    } catch (const CompletionError& e) {
      error = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Compared for equality, not searched, so any scrap of JSON in the text fails the case.
    EXPECT_EQ(error, c.error);
    EXPECT_NE(err.find(c.logged), std::string::npos) << err;
  }
}

TEST_F(CompletionsTest, KeyEchoedByTheServiceIsRedacted) {
  svc.push(FakeResponse::error(401, std::string("Incorrect API key provided: ") + KEY + "."));
  try {
    open_completion_stream(client(), request_body(), nullptr);
    FAIL() << "no error";
  } catch (const CompletionError& e) {
    std::string text = e.what();
    EXPECT_EQ(text.find(KEY), std::string::npos);
    // The full stop after the stars shows that the key alone was replaced and the words around it
    // were kept.
    EXPECT_NE(text.find("Incorrect API key provided: ***."), std::string::npos) << text;
  }
  // A line break in the key would end the authorization header and begin another one, so such a
  // key has to lead to a CompletionError.
  ChatClient bad{svc.base_url(), "sk-abc\r\nX-Injected: 1"};
  EXPECT_THROW(open_completion_stream(bad, request_body(), nullptr), CompletionError);
}

TEST_F(CompletionsTest, StopEndsASilentStreamAndHangsUp) {
  auto r = FakeResponse::sse({sse_data(test::text_chunk("先"))});
  // The service sends one chunk and then leaves the connection open, so the second next() has
  // nothing to read until the stop arrives.
  r.end = FakeResponse::End::Silence;
  svc.push(std::move(r));
  auto stop = std::make_shared<StopEvent>();
  auto s = open_completion_stream(client(), request_body(), stop);
  auto first = s->next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["choices"][0]["delta"]["content"], "先");

  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop->set();
  });
  // Being stopped looks like a normal end to the caller: nullopt, no exception.
  EXPECT_EQ(s->next(), std::nullopt);
  stopper.join();
  // Asking again after the stop must return at once instead of waiting on the silent connection.
  EXPECT_EQ(s->next(), std::nullopt);
  // The stream object is still alive here, so it is the stop and not the destructor that closes
  // the connection. The service notices with a delay, hence the polling.
  EXPECT_TRUE(test::wait_for([&] { return svc.open_connections() == 0; }));
}

TEST_F(CompletionsTest, StopWhileWaitingForTheAnswer) {
  auto r = FakeResponse::sse({sse_data(test::text_chunk("x"))});
  r.head_delay = 60s;
  svc.push(std::move(r));
  auto stop = std::make_shared<StopEvent>();
  std::thread stopper([&] {
    // Waiting for the request makes sure that the stop arrives while the client waits for the
    // response head, which is held back for 60 s.
    svc.wait_for_requests(1);
    stop->set();
  });
  // A stop during opening does not throw: it yields a stream that is already at its end.
  auto s = open_completion_stream(client(), request_body(), stop);
  stopper.join();
  EXPECT_EQ(s->next(), std::nullopt);
}

TEST_F(CompletionsTest, IdleTimeoutCountsSilenceNotTotalTime) {
  CompletionOptions options;
  options.idle_timeout = 300ms;

  // Slow but steady: 6 chunks 100 ms apart outlast the idle time-out in total.
  std::vector<std::string> events;
  for (int i = 0; i < 6; ++i) events.push_back(sse_data(test::text_chunk(std::to_string(i))));
  events.push_back(SSE_DONE);
  // Six pauses of 100 ms add up to about twice the limit of 300 ms, but no single one comes near
  // it.
  svc.push(FakeResponse::sse(events, 100ms));
  auto steady = stream(nullptr, options);
  EXPECT_EQ(steady.error, "");
  EXPECT_EQ(steady.chunks.size(), 6u);

  auto r = FakeResponse::sse({sse_data(test::text_chunk("a"))});
  r.end = FakeResponse::End::Silence;
  svc.push(std::move(r));
  auto silent = stream(nullptr, options);
  EXPECT_EQ(silent.chunks.size(), 1u);
  // The limit is given in seconds in the text: 300 ms becomes 0.3.
  EXPECT_NE(silent.error.find("服务在 0.3 秒内没有响应"), std::string::npos) << silent.error;

  // An error status whose body never ends still reports the status.
  auto failing = FakeResponse::text(503, "text/plain", "busy");
  // The error body is left unfinished, so reading it runs into the idle time-out. The status and
  // the part already read must win over a time-out message.
  failing.framing = FakeResponse::Framing::Chunked;
  failing.end = FakeResponse::End::Silence;
  svc.push(std::move(failing));
  try {
    open_completion_stream(client(), request_body(), nullptr, options);
    ADD_FAILURE() << "no error";
  } catch (const CompletionError& e) {
    EXPECT_NE(std::string(e.what()).find("服务返回错误 (HTTP 503): busy"), std::string::npos) << e.what();
  }
}

TEST_F(CompletionsTest, ReleasedSilenceFinishesNormally) {
  auto r = FakeResponse::sse({sse_data(test::text_chunk("a")), sse_data(test::finish_chunk("stop"))});
  r.end = FakeResponse::End::Silence;
  svc.push(std::move(r));
  auto s = open_completion_stream(client(), request_body(), nullptr);
  ASSERT_TRUE(s->next());
  ASSERT_TRUE(s->next());
  // Lets the silent response finish. The finish reason has been read by then, so the end is normal
  // even without [DONE].
  svc.release();
  EXPECT_EQ(s->next(), std::nullopt);
}

TEST_F(CompletionsTest, InvalidUtf8AndLargeBodiesAreSent) {
  svc.push(FakeResponse::sse({SSE_DONE}));
  Json body = request_body();
  std::string big(300000, 'x');
  // Both trailing bytes are invalid in UTF-8 and become one U+FFFD each, so the request is still
  // valid JSON. The length checks that a large body arrives whole.
  body["messages"].push_back(Json{{"role", "user"}, {"content", big + "\xff\xfe"}});
  auto s = open_completion_stream(client(), body, nullptr);
  EXPECT_EQ(s->next(), std::nullopt);
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_TRUE(reqs[0].json);
  EXPECT_EQ((*reqs[0].json)["messages"][2]["content"], big + "\uFFFD\uFFFD");
}

TEST_F(CompletionsTest, PlainCompletion) {
  svc.push(FakeResponse::json(200, test::completion_object("建议一\n建议二")));
  Json body = request_body();
  body["stream"] = true;  // a plain completion never streams
  Json answer = create_completion(client(), body);
  EXPECT_EQ(answer, test::completion_object("建议一\n建议二"));
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The equality shows that "stream" was removed from the request, not set to false.
  EXPECT_EQ(*reqs[0].json, request_body());
  EXPECT_EQ(reqs[0].header("authorization"), std::string("Bearer ") + KEY);

  struct Case {
    const char* name;
    FakeResponse response;
    std::string part;
  };
  std::vector<Case> cases = {
      {"error status", FakeResponse::error(400, "messages must not be empty"),
       "服务返回错误 (HTTP 400): messages must not be empty"},
      {"HTML", FakeResponse::text(200, "text/html", "<html>portal</html>"),
       "服务返回的不是 JSON (Content-Type: text/html): <html>portal</html>"},
      {"error object", FakeResponse::json(200, Json{{"error", {{"message", "quota"}}}}),
       "服务返回错误: quota"},
      {"cut", FakeResponse::text(200, "application/json", "{\"id\":"), "连接在回复途中断开"},
  };
  // Applies to the last entry of the list, so a new case has to go before "cut" or this line will
  // change the wrong response.
  cases.back().response.end = FakeResponse::End::Cut;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.push(std::move(c.response));
    try {
      create_completion(client(), request_body());
      ADD_FAILURE() << "no error";
    } catch (const CompletionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.part), std::string::npos) << e.what();
    }
  }
  // A refused connection must surface as the same exception type as an error answer.
  ChatClient gone{"http://127.0.0.1:" + std::to_string(test::closed_loopback_port()), KEY};
  EXPECT_THROW(create_completion(gone, request_body()), CompletionError);
}

}  // namespace
}  // namespace tavrin
