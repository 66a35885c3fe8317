// The whole chain: keys typed into the real page, the program's own Api
// behind the bridge, the real store in a temp folder, the scripted chat
// service on loopback streaming SSE, and the pushes back into the page.

#include "bridge/api.h"
#include "chat/tools.h"
#include "gui/support/page_fixture.h"
#include "store/db.h"
#include "store/model.h"
#include "store/settings.h"
#include "store/state.h"
#include "support/fake_chat_service.h"
#include "support/sandbox.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>

namespace tavrin::test {
namespace {

// Runs whole conversations: key events go into the page's input, a request reaches the fake
// service, and the reply comes back to the page and into the store. ChatE2ETest starts the program
// in a temporary folder, points its settings at the fake service, rebuilds the chat client and
// then loads the page. A test queues its responses before it types, waits in reply_over, and then
// compares the page, the requests and the stored rows. WeatherTool acts as the tool a model calls.
// lit quotes a string for use inside the scripts.
std::string lit(const std::string& s) { return json_text(Json(s)); }

// The one MCP-like tool the model may call in these tests.
class WeatherTool : public ToolProvider {
 public:
  ToolSet collect() override {
    ToolSet set;
    set.tools.push_back(Json{{"type", "function"},
                             {"function",
                              {{"name", "weather"},
                               {"description", "今天的天气"},
                               {"parameters", {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}}}}});
    // Ties the tool's name to a route. The route is handed back to call, which is why the recorded
    // text ends in "@wx".
    set.tool_server_map["weather"] = Json{{"name", "wx"}, {"command", "wx-server"}};
    return set;
  }
  std::string call(const std::string& name, const Json& args, const ToolRoute& route) override {
    // The test reads calls from its own thread under the same mutex, because the tool may be
    // called from a worker.
    std::lock_guard lock(mutex);
    calls.push_back(name + " " + json_compact(args) + " @" + json_str(route, "name"));
    return "晴，25°C";
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

class ChatE2ETest : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    start_program(dir_.path());
    AppState& st = state();
    st.base_url.set(svc.base_url());
    st.api_key.set("sk-e2e");
    st.model.set("e2e-model");
    // Comes after the three settings, so that the client is built from the fake service's address,
    // key and model.
    rebuild_chat_client();
    connect_program(api);
    session_id = st.session_list.with_locked([](const SessionList& list) { return list.current_id.value_or(""); });
    load_page();
    // The welcome screen shows that the page has drawn its first state. The wrapper below needs
    // the page's own syncSessions to exist, and still calls it.
    ASSERT_TRUE(wait_until("document.getElementById('welcome-screen') !== null"));
    // Counts the page's session-list updates: the worker's is the last push of a reply.
    run_js("(window.__syncs = 0, window.syncSessions = (orig => function (s) { window.__syncs++; "
           "return orig.apply(this, arguments); })(window.syncSessions), true)");
  }

  void TearDown() override {
    // Registration is not tied to the fixture, so a tool left in place could be offered to the
    // model in the next test.
    register_tool_provider(ToolSource::Mcp, nullptr);
    PageTest::TearDown();
  }

  // Takes ASCII only: each byte becomes one key, and a multibyte character would turn into several
  // wrong ones. Return is sent after the input holds the whole text, so a half-typed message
  // cannot go out.
  void type_and_enter(const std::string& ascii) {
    run_js("(document.getElementById('input').focus(), true)");
    // Two focuses are needed: the page's for the input element, and GTK's so that keys sent to the
    // window reach the web view.
    gtk_widget_grab_focus(GTK_WIDGET(window().web_view()));
    for (unsigned char c : ascii) send_key(window().native_window(), gdk_unicode_to_keyval(c));
    ASSERT_TRUE(wait_until("document.getElementById('input').value === " + lit(ascii)));
    send_key(window().native_window(), GDK_KEY_Return);
  }

  // The reply has been stored, shown and the worker's pushes are all done.
  bool reply_over() {
    // The counter starts at 0 in SetUp and is not reset, so this wait fits one message per test. A
    // second message would find the count already at 2.
    return wait_until("window.__syncs >= 2 && !isStreaming && "
                      "document.getElementById('stop-btn').style.display === 'none' && "
                      "document.getElementById('send-btn').style.display === '' && "
                      "!document.getElementById('new-session-btn').disabled",
                      20s);
  }

  // The expression sees the newest bot block as b. With no such block b is undefined, and reading
  // a member of it throws.
  Json last_bot(const std::string& expr) {
    return run_js("(b => " + expr + ")(Array.from(document.querySelectorAll('#chat .msg-block.bot')).pop())");
  }

  std::vector<Json> stored() { return read_message_rows(session_id, 0, 1000); }

  TempDir dir_;
  FakeChatService svc;
  // Never destroyed: a detached worker holds a reference to it.
  Api& api = *new Api();
  std::string session_id;
};

TEST_F(ChatE2ETest, TypedMessageGetsAStreamedMarkdownReplyThatIsStored) {
  // The cuts fall inside the fence line ("py" and "thon") and inside the quoted string, so the
  // page has to show unfinished Markdown on the way.
  const std::vector<std::string> pieces = {"好的，示例如下：\n\n", "```py", "thon\nprint(\"你", "好\")\n",
                                           "```\n\n", "这段代码会输出**问候**。"};
  std::string reply;
  std::vector<std::string> events;
  for (const auto& p : pieces) {
    reply += p;
    events.push_back(sse_data(text_chunk(p)));
  }
  events.push_back(sse_data(finish_chunk("stop")));
  events.push_back(SSE_DONE);
  svc.push(FakeResponse::sse(events, 30ms));

  type_and_enter("hello there");
  ASSERT_TRUE(wait_until("document.querySelector('#chat .msg-block.user .user-text') !== null"));
  EXPECT_EQ(run_js("document.querySelector('#chat .msg-block.user .user-text').textContent"), "hello there");
  EXPECT_EQ(run_js("document.getElementById('input').value"), "");
  ASSERT_TRUE(reply_over());

  // Shown as the program's converter renders it: a highlighted code block and bold text.
  EXPECT_EQ(last_bot("b.querySelector('pre code.language-python').textContent"), "print(\"你好\")\n");
  EXPECT_EQ(last_bot("b.querySelector('.markdown-body strong').textContent"), "问候");
  EXPECT_EQ(last_bot("b.querySelectorAll('.thinking-indicator, .tc-spinner').length"), 0);
  EXPECT_EQ(last_bot("b.querySelector('.markdown-body').innerText.includes('这段代码会输出问候。')"), true);
  EXPECT_FALSE(bridge().calls_of("render_markdown").empty());

  auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["role"], "user");
  EXPECT_EQ(rows[0]["display_content"], "hello there");
  EXPECT_EQ(rows[1]["role"], "assistant");
  EXPECT_EQ(rows[1]["content"], reply);
  // Without tool calls the assistant's row has no trace, so this is empty. In a tool round the
  // same column holds the trace as JSON text.
  EXPECT_EQ(rows[1]["display_content"], "");

  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-e2e");
  EXPECT_EQ((*reqs[0].json)["model"], "e2e-model");
  // A plain message still goes out as a list of typed parts, here a single text part.
  EXPECT_EQ((*reqs[0].json)["messages"].back(), 
            (Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", "hello there"}}})}}));
  // The title came from the message and reached the page through the state payload.
  EXPECT_EQ(run_js("document.getElementById('topbar-title').textContent"), "hello there");
}

TEST_F(ChatE2ETest, OneToolRoundCompletesItsCardAndStoresTheTrace) {
  auto tool = std::make_shared<WeatherTool>();
  register_tool_provider(ToolSource::Mcp, tool);
  // The first response ends in tool_calls, which makes the program run the tool and ask again; the
  // second is the answer. The arguments come in two deltas, and the second has no id or name, so
  // the index 0 is what joins them.
  svc.push(FakeResponse::sse(
      {sse_data(text_chunk("我查一下。")),
       sse_data(tool_call_chunk(ToolCallDelta{0, "call_w", "weather", "{\"city\":"})),
       sse_data(tool_call_chunk(ToolCallDelta{0, std::nullopt, std::nullopt, "\"北京\"}"})),
       sse_data(finish_chunk("tool_calls")), SSE_DONE},
      20ms));
  svc.push(FakeResponse::sse(
      {sse_data(text_chunk("北京今天")), sse_data(text_chunk("**晴**，25°C。")), sse_data(finish_chunk("stop")), SSE_DONE},
      20ms));

  type_and_enter("weather?");
  ASSERT_TRUE(reply_over());

  EXPECT_EQ(last_bot("b.querySelectorAll('.tool-call-block').length"), 1);
  EXPECT_EQ(last_bot("b.querySelector('.tool-name').textContent"), "weather");
  EXPECT_EQ(last_bot("b.querySelector('.tool-call-status').classList.contains('done')"), true);
  EXPECT_EQ(last_bot("b.querySelector('.tool-result').textContent"), "晴，25°C");
  EXPECT_EQ(last_bot("b.querySelectorAll('.tc-spinner, .thinking-indicator').length"), 0);
  EXPECT_EQ(last_bot("b.querySelector('.markdown-body strong').textContent"), "晴");
  EXPECT_EQ(last_bot("b.querySelector('.markdown-body').innerText.trim()"), "我查一下。北京今天晴，25°C。");

  {
    std::lock_guard lock(tool->mutex);
    EXPECT_EQ(tool->calls, (std::vector<std::string>{"weather {\"city\":\"北京\"} @wx"}));
  }
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The id call_w links this result to the model's call.
  EXPECT_EQ((*reqs[1].json)["messages"].back(),
            (Json{{"role", "tool"}, {"tool_call_id", "call_w"}, {"content", "晴，25°C"}}));

  auto rows = stored();
  // Two requests were made, yet both rounds end up in one assistant row, with their texts joined
  // and the tool call in the trace.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["content"], "我查一下。北京今天**晴**，25°C。");
  auto trace = parse_json(rows[1]["display_content"].get<std::string>());
  ASSERT_TRUE(trace);
  EXPECT_EQ(*trace, Json::array({Json{{"name", "weather"}, {"args", "{\"city\":\"北京\"}"}, {"result", "晴，25°C"}}}));
}

TEST_F(ChatE2ETest, ACutReplyWithASplitEmojiIsKeptWithTheErrorUnderIt) {
  // As services that cut text by UTF-16 units send it: the emoji's halves in two chunks.
  auto raw = [](const std::string& wire) { return raw_sse_data(text_chunk("@"), "@", wire); };
  // The two escapes are a surrogate pair, and neither half is a character alone. The first has to
  // be kept until the next chunk brings the second.
  auto r = FakeResponse::sse({raw(R"(好评\ud83d)"), raw(R"(\udc4d，)"), raw("接着说")}, 20ms);
  r.end = FakeResponse::End::Cut;
  svc.push(std::move(r));

  type_and_enter("cut me");
  ASSERT_TRUE(reply_over());

  EXPECT_EQ(last_bot("b.querySelector('.markdown-body').innerText.trim()"), "好评👍，接着说");
  EXPECT_EQ(last_bot("b.nextElementSibling && b.nextElementSibling.className"), "error-line");
  const std::string line = last_bot("b.nextElementSibling.textContent").get<std::string>();
  // rfind with position 0 tests for a prefix; whatever follows it is checked for braces, which
  // would mean that raw JSON was shown.
  EXPECT_EQ(line.rfind("⚠ 错误：连接在回复途中断开", 0), 0u) << line;
  EXPECT_EQ(line.find_first_of("{}"), std::string::npos) << line;
  EXPECT_EQ(run_js("document.querySelectorAll('#chat .error-line').length"), 1);

  auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["role"], "assistant");
  // The stored text is the partial reply alone. The error line is shown under it but is not part
  // of the message.
  EXPECT_EQ(rows[1]["content"], "好评👍，接着说");
}

TEST_F(ChatE2ETest, StopWhileTheServiceIsSilentKeepsThePartialReply) {
  auto r = FakeResponse::sse({sse_data(text_chunk("先说")), sse_data(text_chunk("一半"))});
  // The service sends two pieces and then nothing, without closing, so no event from its side can
  // end the reply.
  r.end = FakeResponse::End::Silence;
  svc.push(std::move(r));

  type_and_enter("long story");
  ASSERT_TRUE(wait_until("(b => b && b.innerText.includes('先说一半'))"
                         "(Array.from(document.querySelectorAll('#chat .msg-block.bot')).pop())"));
  // click() works on a hidden button too, so the button is first shown to be visible.
  ASSERT_EQ(run_js("document.getElementById('stop-btn').style.display"), "");
  run_js("(document.getElementById('stop-btn').click(), true)");
  ASSERT_TRUE(reply_over());

  EXPECT_EQ(last_bot("b.querySelector('.markdown-body').innerText.trim()"), "先说一半");
  auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["content"], "先说一半");
  // The program hung up on the silent service.
  EXPECT_TRUE(pump_until([&] { return svc.open_connections() == 0; }, 5s));
  EXPECT_EQ(bridge().calls_of("stop_stream").size(), 1u);
}

}  // namespace
}  // namespace tavrin::test
