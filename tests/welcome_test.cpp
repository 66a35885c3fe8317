/*
 * Checks how suggestions for the welcome page are made: recent user messages become topics, the
 * topics become one prompt, and the model's answer is read back into a list. The tests write
 * sessions and messages to the store, load the list into memory and call the Api, whose client
 * points at a fake service with queued answers. Rows must be stored before load_sessions(), and an
 * answer queued before the call that uses it. Standard output is captured because a failed call
 * answers the same empty list as a quiet one and may differ only in what it prints.
 */
#include "bridge/api.h"
#include "store/db.h"
#include "store/model.h"
#include "support/fake_chat_service.h"
#include "support/sandbox.h"
#include "support/sessions_seed.h"

#include <gtest/gtest.h>

#include <future>

namespace tavrin {
namespace {

using namespace test;

// The fake service and the Api are members, so they exist before SetUp() asks for the service's
// address. The client and model are set after StoreTest::SetUp().
class Welcome : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    state().client.set(std::make_shared<const ChatClient>(ChatClient{svc.base_url(), "sk-test"}));
    state().model.set("model-x");
  }
  // Stores sessions with the given titles (index 0 newest) and one message each.
  std::vector<std::string> sessions_with(const std::vector<std::string>& titles, const std::vector<Json>& msgs) {
    // A null message leaves its session without one, and msgs may be shorter than titles but not
    // longer, since ids[i] is not checked. Loading comes last so that memory reflects the stored
    // rows.
    auto ids = seed_sessions(titles);
    for (size_t i = 0; i < msgs.size(); ++i)
      if (!msgs[i].is_null()) add_message_row(ids[i], msgs[i]);
    load_sessions();
    return ids;
  }
  // Keeps the printed lines out of the test output and hands them over only if asked.
  Json chips(std::string* printed = nullptr) {
    testing::internal::CaptureStdout();
    Json r = api.get_welcome_chips();
    std::string out = testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    return r;
  }
  FakeChatService svc;
  Api api;
};

// The preview is the first non-empty text part, cut to 80 characters. A file's text therefore wins
// over the typed text, which is stored after it. With no such part, the first part is written out
// in Python's notation, with True and None. String content that holds a JSON object, list or
// string is read as that value; "42" and plain text stay as they are.
TEST_F(Welcome, RecentTopicPreviews) {
  const std::string image = "data:image/png;base64," + std::string(100, 'A');
  struct Case {
    Json message;
    std::string preview;
  } cases[] = {
      {user_message("只有文字"), "只有文字"},
      {user_message(std::string(100, 'x')), std::string(80, 'x')},
      {user_message("第一行\n第二行"), "第一行\n第二行"},
      {user_message("打字的内容", {"文件里的文字"}), "文件里的文字"},
      {user_message("", {}, {image}),
       utf8_prefix("{'type': 'image_url', 'image_url': {'url': '" + image + "'}}", 80)},
      {message("user", "not json"), "not json"},
      {message("user", "42"), "42"},
      {message("user", R"({"a": true, "b": [null, "it's"], "c": 1.5})"), R"({'a': True, 'b': [None, "it's"], 'c': 1.5})"},
      {message("user", R"(["x", {"type": "text", "text": "部分"}])"), "部分"},
      {message("user", R"("quoted")"), "quoted"},
      {message("user", Json::array({text_part(""), "y"})), "{'type': 'text', 'text': ''}"},
  };
  for (const auto& c : cases) {
    // seed_sessions() numbers its ids from 1 on every call, so each case needs a fresh folder and
    // database.
    TempDir dir;
    reset_state(dir.path());
    init_database();
    sessions_with({""}, {c.message});
    Json topics = api.get_recent_topics();
    ASSERT_EQ(topics.size(), 1u) << c.preview;
    // A session without a title is shown as 新会话.
    EXPECT_EQ(json_compact(topics[0]), json_compact(Json{{"title", "新会话"}, {"preview", c.preview}}));
  }
}

// The ten newest sessions are picked first and those without a usable user message dropped
// afterwards, so fewer than ten can come back.
TEST_F(Welcome, RecentTopicsTakeTheTenNewestSessionsWithAUserMessage) {
  std::vector<std::string> titles;
  for (int i = 0; i < 13; ++i) titles.push_back("t" + std::to_string(i));
  auto ids = seed_sessions(titles);
  for (int i = 0; i < 13; ++i) {
    if (i == 4) continue;  // nothing stored
    std::vector<Json> msgs = {user_message("older " + std::to_string(i)), user_message("last " + std::to_string(i))};
    if (i == 2) msgs.assign(1, message("assistant", "only a reply"));
    // Two user messages, 49 replies and the answer added below make 52. The later user message is
    // second from the start, hence the 51st from the end, and the topic is expected to be left
    // out.
    if (i == 6) msgs.resize(51, message("assistant", "reply"));  // its user message is the 51st newest
    msgs.push_back(message("assistant", "answer"));
    add_messages(ids[i], msgs);
  }
  load_sessions();
  // The times are changed in memory only, so the expected order shows that memory is used and not
  // the stored rows. Session 0 becomes the oldest and falls out of the ten.
  state().session_list.with_locked([](SessionList& session_list) {
    auto& list = session_list.sessions;
    // Memory order differs from time order; 7 and 8 tie and keep list order.
    std::swap(list[7], list[8]);
    list[7]->updated_at = list[8]->updated_at = "2000-02-01T00:00:00";
    list[0]->updated_at = "1999-01-01T00:00:00";
  });
  std::vector<std::string> got;
  for (const Json& t : api.get_recent_topics()) got.push_back(t["title"].get<std::string>() + ":" + t["preview"].get<std::string>());
  // The ten are 8, 7, 1, 2, 3, 4, 5, 6, 9, 10. Sessions 2, 4 and 6 drop out, seven remain, and 11
  // and 12 do not move up.
  EXPECT_EQ(got, (std::vector<std::string>{"t8:last 8", "t7:last 7", "t1:last 1", "t3:last 3", "t5:last 5",
                                           "t9:last 9", "t10:last 10"}));
}

// A session with only a reply and one with no message give no topic, so the service must not be
// asked at all.
TEST_F(Welcome, NoTopicsNoRequest) {
  sessions_with({"a", "b"}, {message("assistant", "reply"), Json()});
  std::string out;
  EXPECT_EQ(chips(&out), Json::array());
  EXPECT_EQ(out, "[get_welcome_chips] 无历史话题，返回空列表（前端用默认）\n");
  EXPECT_TRUE(svc.requests().empty());
}

// The line break inside a preview goes into the prompt unchanged. The body is compared whole, so
// any field beyond model and messages would fail the test.
TEST_F(Welcome, AsksOnceWithTheTopicsPrompt) {
  sessions_with({"旅行计划", ""}, {user_message("去哪里\n好玩"), user_message("hi")});
  svc.push(FakeResponse::json(200, completion_object(R"(["1","2","3","4","5","6"])")));
  EXPECT_EQ(chips(), Json::array({"1", "2", "3", "4", "5", "6"}));
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  const std::string prompt =
      "根据用户最近的聊天记录，生成9个他们可能感兴趣的问题或请求，作为对话起始建议。\n\n"
      "用户最近的会话：\n"
      "- 旅行计划：去哪里\n好玩\n"
      "- 新会话：hi\n\n"
      "要求：\n"
      "- 每条是一句自然的话，像用户直接发给AI一样（如\"帮我写一个...\"\"解释一下...\"\"推荐...\"）\n"
      "- 结合用户历史兴趣，但也可以适当延伸\n"
      "- 每条15字以内\n"
      "- 只返回一个JSON字符串数组，所有建议放在同一个数组里，不要分行，格式：[\"建议1\",\"建议2\",\"建议3\",\"建议4\","
      "\"建议5\",\"建议6\",\"建议7\",\"建议8\",\"建议9\"]";
  Json expected = Json::object();
  expected["model"] = "model-x";
  expected["messages"] = Json::array({Json{{"role", "user"}, {"content", prompt}}});
  ASSERT_TRUE(reqs[0].json);
  EXPECT_EQ(json_compact(*reqs[0].json), json_compact(expected));
}

// Fewer than six suggestions count as none, and more than nine are cut. An answer that is one
// array, even in a code fence, keeps its items as they are, numbers and spaces included. Arrays
// found among other text are pooled, their strings trimmed, and blanks and non-strings dropped: 4
// + 5 make nine in the two-array case.
TEST_F(Welcome, ReadsSuggestionsOutOfTheAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    Json expected;
  } cases[] = {
      {"twelve, untrimmed", R"([" a ","b","c","d","e","f","g","h","i","j","k","l"])",
       Json::array({" a ", "b", "c", "d", "e", "f", "g", "h", "i"})},
      {"five", R"(["a","b","c","d","e"])", Json::array()},
      {"two arrays", "[\" a \",\"b\",\"c\",\"d\"]\n[\"e\",\"f\",\"  \",\"g\",\"h\",\"i\"]",
       Json::array({"a", "b", "c", "d", "e", "f", "g", "h", "i"})},
      {"code fence", "```json\n[\" 1 \",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\",\"9\"]\n```",
       Json::array({" 1 ", "2", "3", "4", "5", "6", "7", "8", "9"})},
      {"remark that does not parse", "[注] 建议：[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\"]",
       Json::array({"a", "b", "c", "d", "e", "f"})},
      {"remark that parses", "[1] 建议：[\"a\",\"b\",2,\"c\",\"d\",\"e\",\"f\"]",
       Json::array({"a", "b", "c", "d", "e", "f"})},
      {"bracket inside a suggestion", "好的：[\"a\",\"b[c]\",\"d\",\"e\",\"f\",\"g\"]", Json::array()},
      {"six numbers", "  \n[1,2,3,4,5,6]\n", Json::array({1, 2, 3, 4, 5, 6})},
      {"an object", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6})", Json::array()},
      {"empty", "", Json::array()},
      {"empty brackets then six", "[][\"a\",\"b\",\"c\",\"d\",\"e\",\"f\"]", Json::array({"a", "b", "c", "d", "e", "f"})},
      {"long unclosed", "[" + std::string(200000, 'x'), Json::array()},
      {"a lone UTF-16 half written by the model", R"(["a\ud83d","b","c","d","e","f"])",
       Json::array({"a\uFFFD", "b", "c", "d", "e", "f"})},
  };
  sessions_with({"a"}, {user_message("hi")});
  for (const auto& c : cases) {
    svc.push(FakeResponse::json(200, completion_object(c.answer)));
    EXPECT_EQ(chips(), c.expected) << c.name;
  }
}

TEST_F(Welcome, EveryFailureGivesAnEmptyList) {
  sessions_with({"a"}, {user_message("hi")});
  Json no_content = completion_object("x");
  no_content["choices"][0]["message"].erase("content");
  // arrange either queues an answer or replaces the client. The client is not put back, so the
  // cases that replace it stand last; one added after them would no longer reach svc.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool printed;
  } cases[] = {
      {"service error", [&] { svc.push(FakeResponse::error(500, "boom")); }, true},
      {"not JSON", [&] { svc.push(FakeResponse::text(200, "text/html", "<html>")); }, true},
      {"no choices", [&] { svc.push(FakeResponse::json(200, Json{{"choices", Json::array()}})); }, true},
      {"choices not a list", [&] { svc.push(FakeResponse::json(200, Json{{"choices", "x"}})); }, true},
      {"no content", [&] { svc.push(FakeResponse::json(200, no_content)); }, false},
      {"no client", [&] { state().client.set(nullptr); }, true},
      {"nobody listening",
       [&] {
         state().client.set(std::make_shared<const ChatClient>(
             ChatClient{"http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/v1", "k"}));
       },
       true},
  };
  for (const auto& c : cases) {
    c.arrange();
    std::string out;
    EXPECT_EQ(chips(&out), Json::array()) << c.name;
    // Compares "starts with the failure prefix" to the flag. Missing content is the one case that
    // must not print it.
    EXPECT_EQ(out.rfind("[get_welcome_chips] 调用失败: ", 0) == 0, c.printed) << c.name << ": " << out;
  }
}

// The second request must get through while the first still waits for its delayed answer. If a
// lock were held, create_session() would block until that answer came, and pending would then be
// ready instead of timed out.
TEST_F(Welcome, NoLockIsHeldWhileTheServiceThinks) {
  sessions_with({"a"}, {user_message("hi")});
  FakeResponse slow = FakeResponse::json(200, completion_object(R"(["1","2","3","4","5","6"])"));
  slow.head_delay = std::chrono::milliseconds(1500);
  svc.push(slow);
  // An explicit async launch gives the call its own thread; a deferred one would not start before
  // get().
  auto pending = std::async(std::launch::async, [&] { return api.get_welcome_chips(); });
  ASSERT_TRUE(svc.wait_for_requests(1));
  api.create_session();  // takes the session list's lock and db_lock
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(pending.get().size(), 6u);
}

}  // namespace
}  // namespace tavrin
