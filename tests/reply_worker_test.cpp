// The reply worker end to end: the real store, the fake chat service
// streaming SSE, a recording page.

#include "chat/push.h"
#include "chat/tools.h"
#include "support/chat_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tavrin {
namespace {

using test::FakeResponse;
using test::finish_chunk;
using test::sse_data;
using test::SSE_DONE;
using test::text_chunk;
using test::tool_call_chunk;
using test::ToolCallDelta;

// Builds one streamed piece of a tool call. The index ties the pieces of a call together, and
// nullopt leaves a field out, so a test can deliver id, name and arguments in separate chunks.
std::string tool_chunk(int index, std::optional<std::string> id, std::optional<std::string> name,
                       std::optional<std::string> args) {
  return sse_data(tool_call_chunk(ToolCallDelta{index, id, name, args}));
}

// The text argument of a one-argument push such as showError("...").
std::string push_arg(const std::string& script) {
  // Takes what lies between the first parenthesis and the last character, then decodes it as JSON.
  // For showError("ab") the size is 15 and open is 9, so four characters from position 10 are
  // read: "ab" with its quotes. Anything that is not a JSON string gives an empty result.
  size_t open = script.find('(');
  auto j = parse_json(script.substr(open + 1, script.size() - open - 2));
  return j && j->is_string() ? j->get<std::string>() : "";
}

class ReplyTest : public test::ChatTest {
 protected:
  // Builds the sync push from the session list as it is now, without messages. Call it after the
  // reply has ended, or the result may differ from what the worker pushed.
  std::string expected_sync() {
    return state().session_list.with_locked(
        [](SessionList& list) { return push::sync_sessions(state_payload(list, WithMessages::No)); });
  }

  // While the page runs the first push the request is already out; the page
  // still gets both first pushes before any text.
  void expect_request_sent_while_the_page_runs_start(const Json& expected_tools) {
    // Set inside the page hook and read by the test afterwards, hence atomic.
    std::atomic<bool> sent_meanwhile{false};
    // The hook keeps the page busy with startBotBlock() until the service has seen a request. If
    // the worker sent the request after that push returned, the wait would run out after ten
    // seconds and leave the flag false.
    win.set_on_eval([&](const std::string& script) {
      if (script == "startBotBlock()") sent_meanwhile = svc.wait_for_requests(1, std::chrono::seconds(10));
    });
    svc.push(FakeResponse::sse({sse_data(text_chunk("好")), sse_data(finish_chunk("stop")), SSE_DONE}));
    const size_t before = win.scripts().size();
    send_and_wait("hi");
    // The hook refers to locals of this function, so it is removed before they go out of scope.
    win.set_on_eval(nullptr);
    EXPECT_TRUE(sent_meanwhile);
    const auto scripts = win.scripts();
    // The three scripts after before are indexed below, so a shorter list has to stop the test
    // here.
    ASSERT_GE(scripts.size(), before + 3);
    EXPECT_EQ(scripts[before], "startBotBlock()");
    EXPECT_EQ(scripts[before + 1], "setStatus('正在思考…')");
    EXPECT_EQ(scripts[before + 2].rfind("appendToken(", 0), 0u) << scripts[before + 2];
    const auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // A request without a tools key gives null here, which is what the caller without tools passes
    // as expected.
    EXPECT_EQ(reqs[0].json->value("tools", Json()), expected_tools);
  }
};

TEST_F(ReplyTest, PlainReplyPushesAndStores) {
  const std::string sid = current_id();
  // The chunk with null content, the one with empty text and the one with no choices carry nothing
  // to show. They must pass without a push and without ending the reply.
  svc.push(FakeResponse::sse({sse_data(test::null_content_chunk()), sse_data(text_chunk("<think>")),
                              sse_data(text_chunk("嗯")), sse_data(text_chunk("")),
                              sse_data(Json{{"choices", Json::array()}}), sse_data(text_chunk("</think>")),
                              sse_data(text_chunk("好 ok")), sse_data(finish_chunk("stop")), SSE_DONE}));
  send_and_wait("你好");

  std::vector<std::string> want = {"startBotBlock()",
                                   "setStatus('正在思考…')",
                                   "appendToken(\"<think>\")",
                                   "appendToken(\"\\u55ef\")",
                                   "appendToken(\"</think>\")",
                                   "appendToken(\"\\u597d ok\")",
                                   "finishBot()",
                                   expected_sync()};
  EXPECT_EQ(win.scripts(), want);

  auto rows = stored(sid);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["role"], "assistant");
  // The think tags are stored as part of the text, just as they were streamed.
  EXPECT_EQ(rows[1]["content"], "<think>嗯</think>好 ok");
  // Holds the trace of tool calls in a reply that ran tools, and is empty here as none ran.
  EXPECT_EQ(rows[1]["display_content"], "");

  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : reqs[0].json->items()) keys.push_back(k);
  // The list compares the order of the keys too, and it rules out a tools or tool_choice key when
  // no tools are offered.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "stream"}));
  EXPECT_EQ((*reqs[0].json)["model"], "test-model");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
}

TEST_F(ReplyTest, TheRequestIsSentWhileThePageRunsTheFirstPush) {
  expect_request_sent_while_the_page_runs_start(Json());
}

TEST_F(ReplyTest, StopDuringSilenceStoresThePartialText) {
  const std::string sid = current_id();
  // Neither a finish chunk nor the end marker follows the text, so the reply is still open when
  // the stop comes.
  auto r = FakeResponse::sse({sse_data(text_chunk("部分"))});
  r.end = FakeResponse::End::Silence;
  svc.push(std::move(r));
  size_t before = win.scripts().size();
  // Calls the API directly, because the reply cannot end until the test has stopped it.
  api.send_message_with_files("说点什么", Json::array(), Json::array());
  // The stop must come after the text has reached the page, otherwise there might be no partial
  // text to store.
  ASSERT_TRUE(win.wait_for_script("appendToken(\"\\u90e8\\u5206\")"));
  api.stop_stream();
  ASSERT_TRUE(test::wait_for([&] { return reply_ended(before); }));
  // A stopped reply must be closed on the page exactly once.
  EXPECT_EQ(count_of("finishBot()"), 1u);
  auto rows = stored(sid);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["content"], "部分");
}

TEST_F(ReplyTest, StopPressedWhileTheSendIsStillComposingIsKept) {
  const std::string sid = current_id();
  svc.push(FakeResponse::sse({sse_data(text_chunk("不该出现")), SSE_DONE}));
  // A send installs a new stop event. Seeing the current one differ from this one is how the test
  // knows that the send has begun.
  auto before_event = current_stop_event();
  std::thread sender;
  state().session_list.with_locked([&](SessionList&) {  // holds the send inside its composition
    sender = std::thread([&] { api.send_message_with_files("hi", Json::array(), Json::array()); });
    // The send has replaced the event but cannot get past the session list lock, so the stop lands
    // on the new event during composition. If the send made or reset its event after composing,
    // this stop would be lost. A failed ASSERT leaves just the lambda, so the thread is still
    // joined below.
    ASSERT_TRUE(test::wait_for([&] { return current_stop_event() != before_event; }));
    api.stop_stream();
  });
  sender.join();
  ASSERT_TRUE(test::wait_for([&] { return reply_ended(0); }));
  // An answer is queued at the service, but none of its text may reach the page.
  for (const auto& s : win.scripts()) EXPECT_EQ(s.rfind("appendToken(", 0), std::string::npos) << s;
  auto rows = stored(sid);
  // Stopping before any text still stores an assistant row, with empty content.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["content"], "");
  EXPECT_EQ(rows[1]["display_content"], "");
}

TEST_F(ReplyTest, SessionDeletedWhileStreamingStoresNothing) {
  const std::string sid = current_id();
  svc.push(FakeResponse::sse({sse_data(text_chunk("a")), sse_data(text_chunk("b")), SSE_DONE}));
  // The hook deletes the session while the page handles the first token, so the session is gone
  // before the reply can be stored.
  win.set_on_eval([&](const std::string& script) {
    if (script != "appendToken(\"a\")") return;
    state().session_list.with_locked([&](SessionList& session_list) {
      auto& list = session_list.sessions;
      list.erase(std::remove_if(list.begin(), list.end(), [&](const SessionPtr& p) { return p->id == sid; }),
                 list.end());
      // Puts a fresh session in the list so that it is not left empty.
      list.push_back(make_session());
    });
  });
  send_and_wait("bye");
  win.set_on_eval(nullptr);
  auto s = win.scripts();
  ASSERT_GE(s.size(), 2u);
  // The page still gets its closing pushes although the session is gone.
  EXPECT_EQ(s[s.size() - 2], "finishBot()");
  EXPECT_EQ(s.back().rfind("syncSessions(", 0), 0u);
  // The one row left is the user's message; no assistant row was added for the deleted session.
  EXPECT_EQ(stored(sid).size(), 1u);
}

TEST_F(ReplyTest, FailuresShowAnErrorAndKeepTheUserMessage) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    // An empty error_part is found in any string, so those cases rest on the separate check that
    // the error is not empty.
    std::string error_part;
  } cases[] = {
      {"wrong key", [&] { svc.push(FakeResponse::error(401, "Incorrect API key provided")); },
       "Incorrect API key provided"},
      {"html", [&] { svc.push(FakeResponse::text(200, "text/html", "<html><body>login</body></html>")); }, ""},
      {"cut before any text",
       [&] {
         // A chunk with null content arrives before the cut but does not count as text, so the
         // case still ends with no stored reply.
         auto r = FakeResponse::sse({sse_data(test::null_content_chunk())});
         r.end = FakeResponse::End::Cut;
         svc.push(std::move(r));
       },
       "连接在回复途中断开"},
      {"malformed first chunk",
       [&] { svc.push(FakeResponse::sse({"data: {\"choices\": [\n\n", SSE_DONE})); },
       "服务返回了无法解析的数据块"},
      {"unreachable",
       [&] {
         // This case must stay last: it replaces the client with one aimed at a closed port, and
         // the client is not restored for a case after it.
         state().client.set(std::make_shared<const ChatClient>(
             ChatClient{"http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/v1", "k"}));
       },
       ""},
  };
  for (const auto& c : cases) {
    const std::string sid = current_id();
    // The cases share one session, and each adds a user message, so the count is taken afresh
    // every time.
    size_t stored_before = stored(sid).size();
    c.arrange();
    size_t before = win.scripts().size();
    send_and_wait(c.what);
    auto s = win.scripts();
    ASSERT_GE(s.size(), before + 2) << c.what;
    // With no text and no tool run there is nothing to store, and the pushes end at finishBot()
    // with no sync after it. The error is the push before it.
    EXPECT_EQ(s.back(), "finishBot()") << c.what;
    const std::string error = push_arg(s[s.size() - 2]);
    for (unsigned char ch : s[s.size() - 2]) EXPECT_LT(ch, 0x80) << c.what;  // escaped
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.what << ": " << error;
    auto rows = stored(sid);
    ASSERT_EQ(rows.size(), stored_before + 1) << c.what;  // the user's message, no reply
    // For the user's own row, display_content holds the text as typed.
    EXPECT_EQ(rows.back()["display_content"], c.what);
  }
}

TEST_F(ReplyTest, ABrokenOffReplyIsStoredWithTheErrorUnderIt) {
  // Builds a reply of two text chunks followed by the given tail. No finish chunk is added, so the
  // way the stream ends is decided by the tail, the end and the framing.
  auto broken = [](std::vector<std::string> tail, FakeResponse::End end, FakeResponse::Framing framing) {
    std::vector<std::string> events = {sse_data(text_chunk("半")), sse_data(text_chunk("句"))};
    for (auto& e : tail) events.push_back(std::move(e));
    auto r = FakeResponse::sse(std::move(events));
    r.end = end;
    r.framing = framing;
    return r;
  };
  using End = FakeResponse::End;
  using Framing = FakeResponse::Framing;
  struct Case {
    const char* what;
    FakeResponse response;
    // The first three cases break off at different levels. A chunked or sized body that is cut is
    // incomplete as HTTP, while a body framed by closing the connection looks complete, so the
    // missing end of the reply is the one sign of the break.
    std::string error_part;
  } cases[] = {
      {"chunked body cut", broken({}, End::Cut, Framing::Chunked), "连接在回复途中断开"},
      {"sized body cut", broken({}, End::Cut, Framing::Length), "连接在回复途中断开"},
      {"closed with no end of reply", broken({}, End::Finish, Framing::Close), "连接在回复途中断开"},
      {"malformed chunk", broken({"data: {\"choices\": [{\"delta\": {\"content\": \"x\"\n\n", SSE_DONE}, End::Finish,
                                 Framing::Chunked),
       "服务返回了无法解析的数据块"},
      {"error mid-stream", broken({"data: {\"error\": {\"message\": \"overloaded\", \"code\": 529}}\n\n"}, End::Finish,
                                  Framing::Chunked),
       "服务返回错误: overloaded"},
  };
  for (auto& c : cases) {
    const std::string sid = current_id();
    svc.push(std::move(c.response));
    const size_t before = win.scripts().size();
    // The sync push comes after finishBot() and is part of the tail checked below, so waiting for
    // finishBot() alone would be too early.
    send_and_wait_for_sync(c.what);
    auto s = win.scripts();
    // Seven pushes: the two opening ones, two tokens, the error, finishBot() and the sync.
    ASSERT_GE(s.size(), before + 7) << c.what;
    const std::vector<std::string> tail(s.end() - 5, s.end());
    EXPECT_EQ(tail[0], "appendToken(\"\\u534a\")") << c.what;
    EXPECT_EQ(tail[1], "appendToken(\"\\u53e5\")") << c.what;
    ASSERT_EQ(tail[2].rfind("showError(", 0), 0u) << c.what;
    const std::string error = push_arg(tail[2]);
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(error.find_first_of("{}"), std::string::npos) << c.what << ": " << error;  // no raw chunk
    EXPECT_EQ(tail[3], "finishBot()") << c.what;
    EXPECT_EQ(tail[4], expected_sync()) << c.what;
    auto rows = stored(sid);
    ASSERT_EQ(rows.size(), 2u) << c.what;
    EXPECT_EQ(rows[1]["role"], "assistant") << c.what;
    // The text before the break is stored without the error message, which goes to the page alone.
    EXPECT_EQ(rows[1]["content"], "半句") << c.what;
    EXPECT_EQ(rows[1]["display_content"], "") << c.what;
    // Each case gets its own session, placed in front and made current. Otherwise the rows would
    // add up and the count of two would fail from the second case on.
    state().session_list.with_locked([](SessionList& list) {
      list.sessions.insert(list.sessions.begin(), make_session());
      list.current_id = list.sessions.front()->id;
    });
  }
}

TEST_F(ReplyTest, CharactersCutBetweenChunksAreJoinedAndBrokenOnesReplaced) {
  const std::string sid = current_id();
  // Puts the wire text in place of the @ inside a finished chunk, so that half surrogate pairs and
  // invalid bytes reach the parser exactly as written here.
  auto raw = [](const std::string& wire) { return test::raw_sse_data(text_chunk("@"), "@", wire); };
  // A high half at the end of a chunk is held back until the next text arrives. The chunk with
  // null content must not disturb this. A high half with no matching low half becomes U+FFFD, and
  // so do a low half on its own and the stray byte 0xff.
  svc.push(FakeResponse::sse({raw(R"(赞\ud83d)"), raw(R"(\udc4d好)"), sse_data(test::null_content_chunk()),
                              raw(R"(\ud83d)"), raw(R"(\udc4d)"), raw("坏\\udc4d\xff"), raw(R"(\ud83d)"), raw("x"),
                              raw(R"(尾\ud83d)"), sse_data(finish_chunk("stop")), SSE_DONE}));
  send_and_wait("emoji");

  const std::string R = "\uFFFD";
  std::vector<std::string> want = {"startBotBlock()", "setStatus('正在思考…')"};
  // Eight text chunks give seven pushes. The two chunks holding just a high half push nothing, and
  // the half still held after the last text is pushed as U+FFFD when the reply ends.
  for (const std::string& piece : std::vector<std::string>{"赞", "👍好", "👍", "坏" + R + R, R + "x", "尾", R})
    want.push_back(push::append_token(piece, NonAscii::Escape));
  want.push_back("finishBot()");
  want.push_back(expected_sync());
  EXPECT_EQ(win.scripts(), want);
  auto rows = stored(sid);
  ASSERT_EQ(rows.size(), 2u);
  // The stored text is the pushed pieces joined. The third U+FFFD in the run is the lone half that
  // was waiting when x arrived.
  EXPECT_EQ(rows[1]["content"], "赞👍好👍坏" + R + R + R + "x尾" + R);
}

class FailingTools : public ToolProvider {
 public:
  // Makes listing the tools fail, so call() below is not reached.
  ToolSet collect() override { throw std::runtime_error("listing failed"); }
  std::string call(const std::string&, const Json&, const ToolRoute&) override { return ""; }
};

TEST_F(ReplyTest, ToolCollectionFailureStreamsPlainWithTheFolderHint) {
  const std::string sid = current_id();
  register_tool_provider(ToolSource::Mcp, std::make_shared<FailingTools>());
  // The path has a space and characters outside ASCII, both of which must appear unchanged in the
  // prompt.
  state().working_folder.set("/home/u/项目 a");
  svc.push(FakeResponse::sse({sse_data(text_chunk("好")), SSE_DONE}));
  send_and_wait("hi");
  register_tool_provider(ToolSource::Mcp, nullptr);

  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A failed listing does not fail the reply. The request goes out as if no tools were offered,
  // with neither of the two keys.
  EXPECT_FALSE(reqs[0].json->contains("tools"));
  EXPECT_FALSE(reqs[0].json->contains("tool_choice"));
  const Json& messages = (*reqs[0].json)["messages"];
  // The folder hint is appended to the system message even though no tools could be listed.
  EXPECT_EQ(messages[0]["content"],
            std::string(DEFAULT_SYSTEM_PROMPT) +
                "\n\n[工作目录: /home/u/项目 a]  你可以使用 wk_* 工具读写文件和执行命令。优先用 wk_list_dir "
                "了解项目结构，再读取相关文件，然后编写/修改代码，最后用 wk_run_command 运行验证。");
  EXPECT_EQ(stored(sid)[1]["content"], "好");
  state().session_list.with_locked([&](const SessionList& list) {
    EXPECT_EQ(find_session(list, sid)->messages[0].content_value(), DEFAULT_SYSTEM_PROMPT);  // the hint is the request's only
  });
}

// Tools offered by one MCP server "srv"; each answers name|args.
class ScriptedTools : public ToolProvider {
 public:
  // Builds the set from offered each time, and routes each name to the same server.
  ToolSet collect() override {
    ToolSet set;
    for (const auto& name : offered) {
      set.tools.push_back(Json{{"type", "function"},
                               {"function", {{"name", name}, {"description", "d"}, {"parameters", Json::object()}}}});
      set.tool_server_map[name] = Json{{"name", "srv"}, {"command", "x"}};
    }
    return set;
  }
  std::string call(const std::string& name, const Json& args, const ToolRoute&) override {
    {
      // The lock covers just the recording. If it were held during the wait in slow, recorded()
      // would block and a test could not see that the call had started.
      std::lock_guard lock(mutex);
      calls.push_back(name + "|" + json_compact(args));
    }
    if (name == "big") return std::string(10 * 1024 * 1024, 'x');
    // Blocks until the test releases it, so a stop can be pressed while a tool is certain to be
    // running.
    if (name == "slow")
      while (!*released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Repeats the name and arguments it was given, so a test can see how the worker changed them
    // on the way.
    return name + "|" + json_compact(args);
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::vector<std::string> offered = {"read", "srv__echo", "t", "big", "slow"};
  std::mutex mutex;
  std::vector<std::string> calls;
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
};

class ToolReplyTest : public ReplyTest {
 protected:
  void SetUp() override {
    ReplyTest::SetUp();
    register_tool_provider(ToolSource::Mcp, tools);
  }
  // The release comes first, so that a slow call still waiting after a stop can return instead of
  // looping forever.
  void TearDown() override {
    *tools->released = true;
    register_tool_provider(ToolSource::Mcp, nullptr);
  }
  std::shared_ptr<ScriptedTools> tools = std::make_shared<ScriptedTools>();
};

TEST_F(ToolReplyTest, TheFirstRoundIsSentWhileThePageRunsTheFirstPush) {
  // Compares the whole tools array, so the descriptions must reach the service unchanged and in
  // the order they were collected.
  expect_request_sent_while_the_page_runs_start(tools->collect().tools);
}

TEST_F(ToolReplyTest, RoundsWithLateAndMissingIds) {
  const std::string sid = current_id();
  // The call with index 1 arrives before the one with index 0. The latter gets its name first,
  // then its arguments in two pieces, with its id in the last one. The worker must assemble by
  // index, not by arrival or id.
  svc.push(FakeResponse::sse({sse_data(text_chunk("先看看")), tool_chunk(1, "c_b", "srv__echo", "{\"x\": 1}"),
                              tool_chunk(0, std::nullopt, "read", std::nullopt),
                              tool_chunk(0, std::nullopt, std::nullopt, "{\"path\":"),
                              tool_chunk(0, "c_a", std::nullopt, "\"a\"}"), sse_data(finish_chunk("tool_calls")),
                              SSE_DONE}));
  // This call gets no id at all, and its arguments are not JSON.
  svc.push(FakeResponse::sse({tool_chunk(0, std::nullopt, "read", "not json"),
                              sse_data(finish_chunk("tool_calls")), SSE_DONE}));
  svc.push(FakeResponse::sse({sse_data(text_chunk("完成")), sse_data(finish_chunk("stop")), SSE_DONE}));
  send_and_wait("读文件");

  // A call is announced as soon as its name arrives, with the arguments known by then. The read
  // call has no id yet and is announced as call_1_0, for round 1 and index 0. Its result uses the
  // same id, although c_a has arrived meanwhile, because the page finds the block by the first
  // one. Calls are announced in order of arrival but run in order of index.
  std::vector<std::string> want = {
      "startBotBlock()",
      "setStatus('正在思考…')",
      "appendToken(\"先看看\")",
      "appendToolCallStart(\"srv__echo\",\"{\\\"x\\\": 1}\",\"c_b\")",
      "appendToolCallStart(\"read\",\"\",\"call_1_0\")",
      push::set_status("调用工具 read (1/2)…"),
      "appendToolCallResult(\"call_1_0\",\"read|{\\\"path\\\":\\\"a\\\"}\",1,2)",
      push::set_status("调用工具 srv__echo (2/2)…"),
      "appendToolCallResult(\"c_b\",\"echo|{\\\"x\\\":1}\",2,2)",
      "appendToolCallStart(\"read\",\"not json\",\"call_2_0\")",
      push::set_status("调用工具 read (1/1)…"),
      "appendToolCallResult(\"call_2_0\",\"read|{}\",1,1)",
      "appendToken(\"完成\")",
      "finishBot()",
      expected_sync(),
  };
  EXPECT_EQ(win.scripts(), want);
  // The srv__ prefix is removed before the call reaches the provider. Arguments that cannot be
  // parsed are replaced by an empty object, and the tool still runs.
  EXPECT_EQ(tools->recorded(), (std::vector<std::string>{"read|{\"path\":\"a\"}", "echo|{\"x\":1}", "read|{}"}));

  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ((*reqs[0].json)["tools"].size(), 5u);
  EXPECT_EQ((*reqs[0].json)["tool_choice"], "auto");
  const Json& m2 = (*reqs[1].json)["messages"];
  // System prompt, user message, the assistant's calls and one result for each of the two calls.
  ASSERT_EQ(m2.size(), 5u);
  // The service gets back its own id c_a, not the made-up one shown on the page, and the calls
  // stand in index order. The arguments are repeated as received, with the space in {"x": 1}.
  EXPECT_EQ(json_compact(m2[2]),
            R"({"role":"assistant","content":"先看看","tool_calls":[)"
            R"({"id":"c_a","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},)"
            R"({"id":"c_b","type":"function","function":{"name":"srv__echo","arguments":"{\"x\": 1}"}}]})");
  EXPECT_EQ(json_compact(m2[3]), R"({"role":"tool","tool_call_id":"c_a","content":"read|{\"path\":\"a\"}"})");
  EXPECT_EQ(m2[4]["tool_call_id"], "c_b");
  const Json& m3 = (*reqs[2].json)["messages"];
  ASSERT_EQ(m3.size(), 7u);
  // The second round had calls but no text, so its content is null and not an empty string.
  EXPECT_TRUE(m3[5]["content"].is_null());
  // With no id from the service, the made-up one is used in the request as well, and the result
  // must carry the same id to match its call.
  EXPECT_EQ(m3[5]["tool_calls"][0]["id"], "call_2_0");
  EXPECT_EQ(m3[5]["tool_calls"][0]["function"]["arguments"], "not json");
  EXPECT_EQ(m3[6]["tool_call_id"], "call_2_0");

  auto rows = stored(sid);
  ASSERT_EQ(rows.size(), 2u);
  // The texts of all rounds are joined into one stored reply.
  EXPECT_EQ(rows[1]["content"], "先看看完成");
  // The calls are stored apart from the text, as a JSON array in the order they ran.
  auto trace = parse_json(rows[1]["display_content"].get<std::string>());
  ASSERT_TRUE(trace);
  ASSERT_EQ(trace->size(), 3u);
  EXPECT_EQ(json_compact((*trace)[1]), R"({"name":"srv__echo","args":"{\"x\": 1}","result":"echo|{\"x\":1}"})");
  // The trace keeps the arguments as the model wrote them, not the empty object the tool received.
  EXPECT_EQ((*trace)[2]["args"], "not json");
}

TEST_F(ToolReplyTest, StopDuringTheSecondOfThreeCalls) {
  const std::string sid = current_id();
  svc.push(FakeResponse::sse({sse_data(text_chunk("做事")), tool_chunk(0, "c1", "read", "{}"),
                              tool_chunk(1, "c2", "slow", "{}"), tool_chunk(2, "c3", "read", "{}"),
                              sse_data(finish_chunk("tool_calls")), SSE_DONE}));
  size_t before = win.scripts().size();
  api.send_message_with_files("三件事", Json::array(), Json::array());
  ASSERT_TRUE(win.wait_for_script(push::set_status("调用工具 slow (2/3)…")));
  // The status is pushed before the tool starts. Waiting for the second recorded call makes sure
  // that slow is running when the stop comes.
  ASSERT_TRUE(test::wait_for([&] { return tools->recorded().size() == 2; }));
  api.stop_stream();
  // The slow tool is not released until TearDown, so the reply can end here only if the worker
  // does not wait for the running call.
  ASSERT_TRUE(test::wait_for([&] { return reply_ended(before); }));

  auto s = win.scripts();
  size_t results = 0;
  for (const auto& x : s) results += x.rfind("appendToolCallResult(", 0) == 0;
  // The first call had finished. The second gives no result after the stop, and the third is never
  // announced as running.
  EXPECT_EQ(results, 1u);
  EXPECT_EQ(std::count(s.begin(), s.end(), push::set_status("调用工具 read (3/3)…")), 0);
  // No further round is sent once the reply is stopped.
  EXPECT_EQ(svc.requests().size(), 1u);
  auto rows = stored(sid);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["content"], "做事");
  // A stopped reply keeps its text but not the trace, not even for the call that had finished.
  EXPECT_EQ(rows[1]["display_content"], "");
}

TEST_F(ToolReplyTest, FailureAfterTextKeepsTheTextAndShowsTheError) {
  auto cut = [](FakeResponse r) {
    r.end = FakeResponse::End::Cut;
    return r;
  };
  struct Case {
    const char* what;
    FakeResponse second_round;
    std::string want_text;
    // Once text has been shown, a failure in the second round ends the reply: the text from both
    // rounds is kept and the error is shown. In the first case the second round gave no text, so
    // just the text of the first is stored.
    std::string error_part;
  } cases[] = {
      {"error status", FakeResponse::error(500, "boom"), "前文", "服务返回错误 (HTTP 500): boom"},
      {"malformed chunk", FakeResponse::sse({sse_data(text_chunk("又")), "data: [1, 2\n\n", SSE_DONE}), "前文又",
       "服务返回了无法解析的数据块"},
      {"cut mid-round", cut(FakeResponse::sse({sse_data(text_chunk("又"))})), "前文又", "连接在回复途中断开"},
  };
  for (auto& c : cases) {
    const std::string sid = current_id();
    // The service counts requests over the whole test, so each case compares with its own starting
    // point.
    const size_t requests_before = svc.requests().size();
    svc.push(FakeResponse::sse({sse_data(text_chunk("前文")), tool_chunk(0, "c1", "read", "{}"),
                                sse_data(finish_chunk("tool_calls")), SSE_DONE}));
    svc.push(std::move(c.second_round));
    send_and_wait_for_sync(c.what);
    auto s = win.scripts();
    ASSERT_GE(s.size(), 3u);
    // The reply closes with the error, finishBot() and the sync, in that order.
    ASSERT_EQ(s[s.size() - 3].rfind("showError(", 0), 0u) << c.what;
    const std::string error = push_arg(s[s.size() - 3]);
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(s[s.size() - 2], "finishBot()") << c.what;
    EXPECT_EQ(s.back(), expected_sync()) << c.what;
    EXPECT_EQ(svc.requests().size(), requests_before + 2) << c.what;  // no retry
    auto rows = stored(sid);
    ASSERT_GE(rows.size(), 2u);
    // The cases share a session, so the latest reply is the last row.
    EXPECT_EQ(rows.back()["content"], c.want_text) << c.what;
    auto trace = parse_json(rows.back()["display_content"].get<std::string>());
    ASSERT_TRUE(trace) << c.what;
    // The call of the first round did run, so its trace is kept in spite of the failure after it.
    EXPECT_EQ(trace->size(), 1u) << c.what;
  }
}

TEST_F(ToolReplyTest, ToolsRanThenEveryRequestBrokeOffKeepsTheTrace) {
  const std::string sid = current_id();
  // No text in this round, so a failure of the next one still allows the retry without tools.
  svc.push(FakeResponse::sse({tool_chunk(0, "c1", "read", "{}"), sse_data(finish_chunk("tool_calls")), SSE_DONE}));
  for (int i = 0; i < 2; ++i) {  // the next round, then the retry without tools
    auto r = FakeResponse::sse({sse_data(test::null_content_chunk())});
    r.end = FakeResponse::End::Cut;
    svc.push(std::move(r));
  }
  send_and_wait_for_sync("工具之后断开");
  // The round with the call, the round that broke off and the retry, which broke off too.
  EXPECT_EQ(svc.requests().size(), 3u);
  EXPECT_FALSE(svc.requests()[2].json->contains("tools"));
  auto s = win.scripts();
  ASSERT_GE(s.size(), 3u);
  EXPECT_NE(push_arg(s[s.size() - 3]).find("连接在回复途中断开"), std::string::npos) << s[s.size() - 3];
  EXPECT_EQ(s[s.size() - 2], "finishBot()");
  EXPECT_EQ(s.back(), expected_sync());
  auto rows = stored(sid);
  ASSERT_EQ(rows.size(), 2u);
  // A tool has run, so a reply row is stored even with empty text. A failure with neither text nor
  // tools stores none.
  EXPECT_EQ(rows[1]["content"], "");
  auto trace = parse_json(rows[1]["display_content"].get<std::string>());
  ASSERT_TRUE(trace);
  EXPECT_EQ(*trace, Json::array({Json{{"name", "read"}, {"args", "{}"}, {"result", "read|{}"}}}));
}

TEST_F(ToolReplyTest, CharactersCutInTextAndArgumentsAreJoined) {
  const std::string sid = current_id();
  auto raw_text = [](const std::string& wire) { return test::raw_sse_data(text_chunk("@"), "@", wire); };
  // Does the same for the arguments of the call with index 0. The wire text sits inside a JSON
  // string, so the quotes of the arguments are written as \".
  auto raw_args = [](std::optional<std::string> id, std::optional<std::string> name, const std::string& wire) {
    return test::raw_sse_data(tool_call_chunk(ToolCallDelta{0, id, name, "@"}), "@", wire);
  };
  svc.push(FakeResponse::sse({raw_text(R"(看\ud83d)"), raw_text(R"(\udc4d)"),
                              raw_args("c1", "t", R"({\"q\":\"\ud83d)"),
                              raw_args(std::nullopt, std::nullopt, R"(\udc4d\", \"r\": \"\\ud83d\"})"),
                              sse_data(finish_chunk("tool_calls")), SSE_DONE}));
  // The held half never gets its partner, so the end of the reply turns it into U+FFFD.
  svc.push(FakeResponse::sse({raw_text(R"(完\ud83d)"), sse_data(finish_chunk("stop")), SSE_DONE}));
  send_and_wait("拆开的字");

  // The model's own \ud83d escape inside the arguments reads as U+FFFD too.
  EXPECT_EQ(tools->recorded(), (std::vector<std::string>{"t|{\"q\":\"👍\",\"r\":\"\uFFFD\"}"}));
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The text sent back has the joined emoji but keeps the model's escape as written; the
  // replacement is made just for the tool.
  EXPECT_EQ((*reqs[1].json)["messages"][2]["tool_calls"][0]["function"]["arguments"],
            "{\"q\":\"👍\", \"r\": \"\\ud83d\"}");
  auto rows = stored(sid);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["content"], "看👍完\uFFFD");
  auto s = win.scripts();
  // Each piece must be pushed once, so a held half is neither dropped nor repeated. With tools
  // offered, the pushes keep characters outside ASCII as they are.
  for (const std::string piece : {"👍", "完", "\uFFFD"})
    EXPECT_EQ(std::count(s.begin(), s.end(), push::append_token(piece, NonAscii::Keep)), 1) << piece;
}

TEST_F(ToolReplyTest, FailureBeforeTextRetriesOnceWithoutTools) {
  const std::string sid = current_id();
  // The failure comes before any text, so the page has nothing to take back and the reply can
  // start again without tools.
  svc.push(FakeResponse::error(400, "tools are not supported"));
  svc.push(FakeResponse::sse({sse_data(text_chunk("纯文本")), SSE_DONE}));
  send_and_wait("试试");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].json->contains("tools"));
  EXPECT_FALSE(reqs[1].json->contains("tools"));
  EXPECT_FALSE(reqs[1].json->contains("tool_choice"));
  EXPECT_EQ(stored(sid)[1]["content"], "纯文本");
  // The retry ends like a normal reply, with the sync as the last push.
  EXPECT_EQ(win.scripts().back(), expected_sync());
}

TEST_F(ToolReplyTest, TwoHundredRoundsAtMost) {
  const std::string sid = current_id();
  // One answer more than allowed: a 201st request would get it.
  for (int i = 0; i < 201; ++i) {
    // Each answer asks for one more call and none ends the reply, so the limit alone can stop the
    // loop.
    svc.push(FakeResponse::sse({tool_chunk(0, "r" + std::to_string(i), "t", "{}"),
                                sse_data(finish_chunk("tool_calls")), SSE_DONE}));
  }
  send_and_wait("一直调用");
  EXPECT_EQ(svc.requests().size(), 200u);
  // Reaching the limit still closes the reply in the normal way.
  EXPECT_EQ(win.scripts().back(), expected_sync());
  auto trace = parse_json(stored(sid)[1]["display_content"].get<std::string>());
  ASSERT_TRUE(trace);
  // One call per round gives 200 entries, so the call of the last allowed round is run and
  // recorded too.
  EXPECT_EQ(trace->size(), 200u);
}

TEST_F(ToolReplyTest, TenMegabyteToolResult) {
  const std::string sid = current_id();
  svc.push(FakeResponse::sse({tool_chunk(0, "c1", "big", "{}"), sse_data(finish_chunk("tool_calls")), SSE_DONE}));
  svc.push(FakeResponse::sse({sse_data(text_chunk("收到")), SSE_DONE}));
  send_and_wait("大结果");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Json& last = (*reqs[1].json)["messages"].back();
  // The model gets the whole result, 10,485,760 bytes. get_ref reads the size without copying the
  // string.
  EXPECT_EQ(last["content"].get_ref<const std::string&>().size(), 10u * 1024 * 1024);
  auto trace = parse_json(stored(sid)[1]["display_content"].get<std::string>());
  ASSERT_TRUE(trace);
  // The stored trace keeps just the first 500 characters, so a huge result does not end up in the
  // session.
  EXPECT_EQ((*trace)[0]["result"], std::string(500, 'x'));
  // The page, unlike the trace, gets the result uncut: one push must be longer than the result
  // itself, as it also holds the function name and the other arguments.
  bool pushed_whole = false;
  for (const auto& x : win.scripts())
    pushed_whole |= x.rfind("appendToolCallResult(", 0) == 0 && x.size() > 10u * 1024 * 1024;
  EXPECT_TRUE(pushed_whole);
}

}  // namespace
}  // namespace tavrin
