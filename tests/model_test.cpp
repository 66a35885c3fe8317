/*
 * Checks the session model from small text rules up to the answers the page receives. The first
 * tests build sessions in memory and look at titles, visible messages and summaries; the
 * ModelStoreTest ones also write rows to the store and go through load_history, state_payload and
 * Api. Two places hold sessions, the stored rows and the in-memory list, and messages move from
 * the first to the second when a session is opened or paged. Many expectations rest on that gap,
 * such as counts that stay at zero until a session is opened. The final test compares written
 * answers with a slower reference, byte for byte.
 */
#include "bridge/api.h"
#include "store/db.h"
#include "store/model.h"
#include "support/sandbox.h"
#include "support/sessions_seed.h"

#include <gtest/gtest.h>

#include <regex>

namespace tavrin {
namespace {

using test::StoreTest;
using test::memory_current_id;
using test::memory_session;

// Builds a record in the shape from_record takes. What display means depends on the role: for a
// user it is the text shown on the page, for an assistant the tool trace as JSON text.
Json msg(const std::string& role, Json content, Json display, const std::string& ts = "2026-01-01T00:00:00") {
  Json m = Json::object();
  m["role"] = role;
  m["content"] = std::move(content);
  m["display_content"] = std::move(display);
  m["images"] = Json::array();
  m["files"] = Json::array();
  m["timestamp"] = ts;
  return m;
}

// The system message goes first, as in a real session, so the tests also show that counts and
// visible messages leave it out. The id is set before the loop because each message is built with
// it. Callers reset the state first.
Session session_with(const std::vector<Json>& messages) {
  Session s;
  s.id = "abc";
  s.messages.push_back(system_message_copy());
  for (const Json& m : messages) s.messages.push_back(StoredMessage::from_record(s.id, m));
  return s;
}

// Whitespace runs, Unicode spaces included, become one space, the ends are trimmed, and the rest
// is cut to 18 characters. Characters are counted, not bytes: twenty emoji of four bytes each are
// cut to eighteen. Text with nothing but blanks gets the default title. Trimming comes before the
// cut, so a space that lands on the last place stays.
TEST(MakeTitle, CollapsesTrimsAndCuts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  hello \t\n  world  ", "hello world"},
      {"", "新会话"},
      {" \t\r\n\v\f", "新会话"},
      {"\u00a0\u3000\u2003\u2028\u2029\u1680\u205f\u0085", "新会话"},
      {"a\u3000\u3000b\u00a0c\u2009d", "a b c d"},
      {"123456789012345678901234567890", "123456789012345678"},
      {"一二三四五六七八九十一二三四五六七八九十", "一二三四五六七八九十一二三四五六七八"},
      {"12345678901234567   tail", "12345678901234567 "},  // the 18th is a collapsed space
      {"😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_title(c.in), c.out) << c.in;
}

TEST(Now, LocalIsoToWholeSeconds) {
  // regex_match has to cover the whole string, so a fraction of a second or a zone suffix would
  // fail.
  EXPECT_TRUE(std::regex_match(local_timestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << local_timestamp();
}

// A prompt counts as blank when it holds nothing but whitespace, Unicode spaces included. The
// substitution happens in the copy and the stored prompt stays as it was. A prompt with real text
// keeps its outer spaces, so " hi " is not trimmed.
TEST(CopySystemMessage, BlankPromptBecomesOneSpace) {
  for (std::string prompt : {"", "  \n\t", "\u3000\u00a0"}) {
    AppState& st = reset_state("/nonexistent");
    st.system_message.set(Json{{"role", "system"}, {"content", prompt}});
    Json copy = copy_system_message();
    EXPECT_EQ(json_compact(copy), R"({"role":"system","content":" "})");
    EXPECT_EQ(st.system_message.get()["content"], prompt);
  }
  reset_state("/nonexistent").system_message.set(Json{{"role", "system"}, {"content", " hi "}});
  EXPECT_EQ(copy_system_message()["content"], " hi ");
}

TEST(VisibleMessages, FormsOfEachRole) {
  reset_state("/nonexistent");
  // The content is a list of parts while the page shows "typed": a user's visible text comes from
  // display_content.
  Json user = msg("user", Json::array({{{"type", "text"}, {"text", "parts"}}}), "typed");
  user["images"] = Json::array({"data:image/png;base64,AA"});
  user["files"] = Json::array({{{"name", "a.txt"}}});
  Json user_no_display = msg("user", "x", nullptr);
  Json tool = msg("tool", "tool output", "");
  // Eight messages go in and seven come out, because the tool message is dropped. From there on
  // the indexes shift by one: v[5] is the user without display text and v[6] the bare assistant
  // record.
  Session s = session_with({
      user,
      msg("assistant", "reply", R"([{"name": "wk_list_dir", "args": "{}", "result": "ok"}])"),
      msg("assistant", "bad trace", "[{not json"),
      msg("assistant", "no trace", ""),
      msg("assistant", "null trace", nullptr),
      tool,
      user_no_display,
      Json{{"role", "assistant"}},
  });
  Json v = visible_messages(s);
  ASSERT_EQ(v.size(), 7u);
  EXPECT_EQ(json_compact(v[0]),
            R"({"role":"user","content":"typed","images":["data:image/png;base64,AA"],)"
            R"("files":[{"name":"a.txt"}],"tool_calls":[],"timestamp":"2026-01-01T00:00:00"})");
  EXPECT_EQ(json_compact(v[1]),
            R"({"role":"assistant","content":"reply","images":[],"files":[],)"
            R"("tool_calls":[{"name":"wk_list_dir","args":"{}","result":"ok"}],)"
            R"("timestamp":"2026-01-01T00:00:00"})");
  // A trace that does not parse and an empty one both give an empty string, but a null trace stays
  // null. The record with no display_content key at all, v[6], ends up with the empty string.
  EXPECT_EQ(v[2]["tool_calls"], "");
  EXPECT_EQ(v[3]["tool_calls"], "");
  EXPECT_TRUE(v[4]["tool_calls"].is_null());
  EXPECT_EQ(v[5]["content"], "");  // a stored null never reaches the page as content
  EXPECT_EQ(json_compact(v[6]),
            R"({"role":"assistant","content":"","images":[],"files":[],"tool_calls":"","timestamp":""})");
}

// The system message is not counted, and the preview comes from the last visible message, so a
// trailing system message leaves "hi" in place. A message with empty text previews as the image
// placeholder. Line breaks turn into spaces, the ends are trimmed and the cut is at 40 characters:
// 5 Chinese characters and 34 letters make 39, which leaves room for one space.
TEST(SessionSummary, PreviewAndCount) {
  reset_state("/nonexistent");
  std::string forty_five(45, 'x');
  struct Case {
    std::vector<Json> messages;
    int count;
    std::string preview;
  } cases[] = {
      {{}, 0, ""},
      {{msg("user", "", "")}, 1, "[图片消息]"},
      {{msg("user", "", "q"), msg("assistant", "", "")}, 2, "[图片消息]"},
      {{msg("user", "", "  line one\nline two\r\n  ")}, 1, "line one line two"},
      {{msg("assistant", forty_five, "")}, 1, std::string(40, 'x')},
      {{msg("assistant", "三十九个字" + std::string(34, 'a') + "  尾巴", "")},
       1, "三十九个字" + std::string(34, 'a') + " "},
      {{msg("user", "", "hi"), msg("system", "s", "")}, 1, "hi"},
  };
  for (const auto& c : cases) {
    Session s = session_with(c.messages);
    // An empty title is shown as the default one, which the loop expects for each case.
    s.title = "";
    s.updated_at = "2026-02-03T04:05:06";
    Json sum = session_summary(s);
    EXPECT_EQ(sum["message_count"], c.count);
    EXPECT_EQ(sum["preview"], c.preview);
    // Joining the keys in iteration order checks their order as well as their presence.
    std::string keys;
    for (auto it = sum.begin(); it != sum.end(); ++it) keys += it.key() + ",";
    EXPECT_EQ(keys, "id,title,updated_at,message_count,preview,");
    EXPECT_EQ(sum["title"], "新会话");
    EXPECT_EQ(sum["updated_at"], "2026-02-03T04:05:06");
  }
}

// A long reply's preview comes from its beginning; what it shows is still
// the whole text's, trimmed at both ends.
TEST(SessionSummary, LongReplyPreviewIsTheWholeTextsPreview) {
  reset_state("/nonexistent");
  std::string control_and_emoji;
  // A control character and an emoji are two characters in five bytes, so the 40 characters of the
  // preview are 20 pairs, or 100 bytes.
  for (int i = 0; i < 200; ++i) control_and_emoji += "\x01😀";
  std::string escapes_first;
  // 1600 blanks, of which tabs and line breaks take two characters each in JSON text, so the first
  // visible character lies far into the stored form.
  for (int i = 0; i < 400; ++i) escapes_first += "\t\n\r ";
  // Two cases differ by one letter at the far end. With a "b" after 3000 spaces the spaces are
  // inside the text and ten of them fill the preview up to 40; without it they are trailing and
  // get trimmed. Reading just the start is therefore not enough when it ends in blanks. A reply
  // made of spaces gives an empty preview, not the image placeholder.
  const struct {
    std::string reply;
    std::string preview;
  } cases[] = {
      {std::string(600, ' ') + "\n正文" + std::string(600, 'x'), "正文" + std::string(38, 'x')},
      {std::string(5000, ' ') + "短" + std::string(5000, '\n'), "短"},
      {std::string(30, 'a') + std::string(3000, ' ') + "b", std::string(30, 'a') + std::string(10, ' ')},
      {std::string(30, 'a') + std::string(3000, ' '), std::string(30, 'a')},
      {control_and_emoji, control_and_emoji.substr(0, 20 * 5)},
      {escapes_first + "开始\"引号\"与\\" + std::string(2000, 'y'),
       "开始\"引号\"与\\" + std::string(32, 'y')},
      {std::string(3000, ' '), ""},
  };
  for (const auto& c : cases) {
    Session s = session_with({msg("user", "", "q"), msg("assistant", c.reply, "")});
    EXPECT_EQ(session_summary(s)["preview"], c.preview) << c.reply.substr(0, 80);
  }
}

// Stores `n` sessions, newest first in the list, as load_history would read them.
class ModelStoreTest : public StoreTest {
 protected:
  // Each session is stored by make_session and then put at the front, so the highest number comes
  // first and becomes current. Titles are s0, s1 and so on, while the ids are random. n must be at
  // least 1, since front() needs an element.
  void add_sessions(int n) {
    state().session_list.with_locked([&](SessionList& list) {
      for (int i = 0; i < n; ++i) {
        SessionPtr s = make_session("s" + std::to_string(i));
        list.sessions.insert(list.sessions.begin(), s);
      }
      list.current_id = list.sessions.front()->id;
    });
  }
  // The id is not checked against the list, which lets tests point at a session that does not
  // exist.
  static void set_current(const std::string& id) {
    state().session_list.with_locked([&](SessionList& list) { list.current_id = id; });
  }
  // The list stays locked while the payload is built. It is passed as mutable because
  // state_payload may correct the current id.
  static Json payload(WithMessages include_messages = WithMessages::Yes, int64_t offset = 0, int64_t limit = 100) {
    return state().session_list.with_locked(
        [&](SessionList& list) { return state_payload(list, include_messages, offset, limit); });
  }
  // Writes rows to the store and leaves the session in memory alone. Even numbers are user
  // messages and odd ones assistant messages. User text is repeated as display text because that
  // is what the page shows; the assistant's empty display means no trace.
  void add_messages(const std::string& id, int n) {
    for (int i = 0; i < n; ++i)
      add_message_row(id, msg(i % 2 ? "assistant" : "user", "m" + std::to_string(i),
                              i % 2 ? "" : "m" + std::to_string(i)));
  }
};

TEST_F(ModelStoreTest, NewSessionIsStoredWithARandomV4Id) {
  SessionPtr a = make_session();
  SessionPtr b = make_session("named");
  // The id is a version 4 UUID without dashes: 12 digits, the version digit 4, 3 digits, a variant
  // digit from 8 to b, and 15 more, 32 in total.
  EXPECT_TRUE(std::regex_match(a->id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << a->id;
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->title, "新会话");
  EXPECT_EQ(a->created_at, a->updated_at);
  ASSERT_EQ(a->messages.size(), 1u);
  EXPECT_EQ(a->messages[0].role, "system");
  auto rows = read_session_rows();
  ASSERT_EQ(rows.size(), 2u);
  // Both sessions may carry the same second as timestamp, so either row order is accepted.
  EXPECT_TRUE(rows[0].id == b->id || rows[1].id == b->id);
}

TEST_F(ModelStoreTest, LoadHistoryOfAnEmptyStoreMakesOneSession) {
  auto [list, id] = load_history();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(id, list[0]->id);
  EXPECT_EQ(list[0]->title, "新会话");
  EXPECT_EQ(list[0]->messages.size(), 1u);
  EXPECT_EQ(count_session_rows(), 1);

  // The session made by the first load was stored, so a second load finds it and adds no other.
  auto [again, again_id] = load_history();
  EXPECT_EQ(again_id, id);
  EXPECT_EQ(count_session_rows(), 1);
}

TEST_F(ModelStoreTest, LoadHistoryOrdersByUpdatedAtWithoutMessages) {
  insert_session_row({"old", "t1", "2026-01-01T00:00:00", "2026-01-01T00:00:00"});
  insert_session_row({"new", "t2", "2026-01-01T00:00:00", "2026-03-01T00:00:00"});
  add_message_row("new", msg("user", "x", "x"));
  auto [list, id] = load_history();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(id, "new");
  EXPECT_EQ(list[1]->id, "old");
  // The stored message is not loaded with the list; the one entry is the system message. Messages
  // are read when a session is opened.
  EXPECT_EQ(list[0]->messages.size(), 1u);
}

TEST_F(ModelStoreTest, MoveSessionToFront) {
  add_sessions(4);  // list: s3 s2 s1 s0
  auto order = [] {
    return state().session_list.with_locked([](const SessionList& list) {
      std::string o;
      for (auto& s : list.sessions) o += s->title;
      return o;
    });
  };
  // The ids are noted before anything moves, because memory_session goes by position. ids[0] is s3
  // and ids[3] is s0.
  std::string ids[4];
  for (int i = 0; i < 4; ++i) ids[i] = memory_session(i)->id;
  struct Case {
    std::string id, after;
  } cases[] = {{ids[0], "s3s2s1s0"}, {"unknown", "s3s2s1s0"}, {ids[2], "s1s3s2s0"}, {ids[3], "s0s1s3s2"}};
  // The cases run on one list, so each starts from the order the previous one left: s1 moves ahead
  // of s3, and then s0 ahead of both. An unknown id and the session already in front change
  // nothing.
  for (const auto& c : cases) {
    state().session_list.with_locked([&](SessionList& list) { move_session_to_front(list, c.id); });
    EXPECT_EQ(order(), c.after);
  }
}

TEST_F(ModelStoreTest, StatePayloadSlices) {
  add_sessions(5);  // list: s4 s3 s2 s1 s0
  // An offset at or past the end gives an empty slice, and a limit reaching past the end is cut
  // short. A limit of zero or below means no paging: the whole list comes back and the offset is
  // ignored, as with {7, 0}.
  struct Case {
    int64_t offset, limit;
    std::string titles;
  } cases[] = {{0, 100, "s4s3s2s1s0"}, {1, 2, "s3s2"},   {3, 10, "s1s0"},
               {5, 10, ""},            {99, 1, ""},      {0, 0, "s4s3s2s1s0"},
               {7, 0, "s4s3s2s1s0"},   {2, -1, "s4s3s2s1s0"}};
  for (const auto& c : cases) {
    Json p = payload(WithMessages::No, c.offset, c.limit);
    std::string titles;
    for (auto& s : p["sessions"]) titles += s["title"].get<std::string>();
    EXPECT_EQ(titles, c.titles) << c.offset << "," << c.limit;
    EXPECT_EQ(p["total_sessions"], 5);
    // Offset and limit are returned as they were asked for, even when they lie outside the list.
    EXPECT_EQ(p["session_offset"], c.offset);
    EXPECT_EQ(p["session_limit"], c.limit);
    EXPECT_FALSE(p.contains("messages"));
  }
  Json p = payload();
  std::string keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "current_id,current_title,sessions,total_sessions,session_offset,session_limit,messages,");
  EXPECT_EQ(p["current_title"], "s4");
}

// When the current id is not in the list, the first session takes its place. The correction is
// written back to the list and not merely reported.
TEST_F(ModelStoreTest, StatePayloadFallsBackToTheFirstSession) {
  add_sessions(3);
  set_current("gone");
  Json p = payload(WithMessages::No);
  EXPECT_EQ(p["current_id"], memory_session(0)->id);
  EXPECT_EQ(memory_current_id(), memory_session(0)->id);
  // The list in memory may differ from the stored count.
  insert_session_row({"stored-only", "t", "2026-01-01T00:00:00", "2026-01-01T00:00:00"});
  // Three sessions are in memory and four in the store, so the total is taken from the stored
  // rows.
  EXPECT_EQ(payload(WithMessages::No)["total_sessions"], 4);
}

TEST_F(ModelStoreTest, GetStateOpensTheCurrentSessionWhole) {
  add_sessions(3);
  SessionPtr current = memory_session(1);
  set_current(current->id);
  // 250 messages are more than one page of 100, so a limit applied by mistake would show up in the
  // counts below.
  add_messages(current->id, 250);
  add_messages(memory_session(0)->id, 3);

  Api api;
  Json p = api.get_state().value();
  EXPECT_EQ(p["current_id"], current->id);
  EXPECT_EQ(p["total_count"], 250);
  ASSERT_EQ(p["messages"].size(), 250u);
  EXPECT_EQ(p["messages"][0]["content"], "m0");
  EXPECT_EQ(p["messages"][249]["content"], "m249");
  // 250 stored messages and the system message in front.
  ASSERT_EQ(current->messages.size(), 251u);
  EXPECT_EQ(current->messages[0].role, "system");
  EXPECT_EQ(*current->messages[1].session_id, current->id);
  // One copy of the id for the whole history.
  EXPECT_EQ(current->messages[1].session_id, current->messages[250].session_id);
  // The count comes from the messages held in memory. The first session has three rows in the
  // store but was not opened, so it still says 0.
  EXPECT_EQ(p["sessions"][1]["message_count"], 250);
  EXPECT_EQ(p["sessions"][0]["message_count"], 0);  // not opened
  EXPECT_EQ(std::prev(p.end()).key(), "total_count");

  // Opening a session without rows gives an empty array, not null, and leaves the system message
  // as its one entry.
  set_current(memory_session(2)->id);  // no stored messages
  Json empty = api.get_state().value();
  EXPECT_EQ(empty["messages"], Json::array());
  EXPECT_EQ(empty["total_count"], 0);
  EXPECT_EQ(memory_session(2)->messages.size(), 1u);

  set_current("gone");  // falls back to the first session and opens it
  Json fallback = api.get_state().value();
  EXPECT_EQ(fallback["current_id"], memory_session(0)->id);
  EXPECT_EQ(fallback["total_count"], 3);
  EXPECT_EQ(memory_session(0)->messages.size(), 4u);
}

TEST_F(ModelStoreTest, GetSessionMessagesPages) {
  add_sessions(2);
  SessionPtr other = memory_session(1);
  const std::string current_id = memory_current_id();
  add_messages(other->id, 250);
  Api api;
  // Pages are counted back from the newest message, while the messages within a page run from old
  // to new. With 250 stored, offset 100 and limit 100 skip m150 to m249 and give m50 to m149;
  // offset 200 reaches the beginning and returns the remaining 50. From 250 on the page is empty.
  struct Case {
    int64_t offset, limit;
    int count;
    std::string first, last;
  } cases[] = {{0, 100, 100, "m150", "m249"}, {100, 100, 100, "m50", "m149"},
               {200, 100, 50, "m0", "m49"},   {250, 100, 0, "", ""},
               {999, 100, 0, "", ""},         {0, 200, 200, "m50", "m249"}};
  for (const auto& c : cases) {
    Json page = api.get_session_messages(other->id, c.offset, c.limit).value();
    ASSERT_EQ(page["messages"].size(), static_cast<size_t>(c.count));
    if (c.count) {
      EXPECT_EQ(page["messages"].front()["content"], c.first);
      EXPECT_EQ(page["messages"].back()["content"], c.last);
    }
    EXPECT_EQ(page["total_count"], 250);
    // A page replaces what the session held before, so its size is the page plus the system
    // message and does not grow from case to case.
    EXPECT_EQ(other->messages.size(), static_cast<size_t>(c.count) + 1);
    std::string keys;
    for (auto it = page.begin(); it != page.end(); ++it) keys += it.key() + ",";
    EXPECT_EQ(keys, "session_id,messages,total_count,offset,limit,");
    EXPECT_EQ(page["offset"], c.offset);
    EXPECT_EQ(page["limit"], c.limit);
  }
  // Paging through another session does not make it the current one.
  EXPECT_EQ(memory_current_id(), current_id);

  try {
    api.get_session_messages("no-such-session");
    FAIL() << "an unknown session must be refused";
  } catch (const PageError& e) {
    EXPECT_STREQ(e.what(), "会话不存在");
  }
}


// The visible message as the page saw it when every row was decoded into a
// value first: the reference the written answers must match byte for byte.
Json decoded_visible_message(const Json& record) {
  // A missing key and a null both become an empty string. Other values pass unchanged, so a list
  // of parts stays a list and the number 42 stays a number.
  auto text_or_empty = [&](const char* key) {
    auto it = record.find(key);
    return it == record.end() || it->is_null() ? Json("") : *it;
  };
  auto list_or_empty = [&](const char* key) {
    auto it = record.find(key);
    return it == record.end() || it->is_null() ? Json::array() : *it;
  };
  // Keys are added in the order the page receives them, because the result is later compared as
  // text.
  Json::object_t v;
  if (record["role"] == "user") {
    v.emplace_back("role", "user");
    v.emplace_back("content", text_or_empty("display_content"));
    v.emplace_back("images", list_or_empty("images"));
    v.emplace_back("files", list_or_empty("files"));
    v.emplace_back("tool_calls", Json::array());
  } else {
    v.emplace_back("role", "assistant");
    v.emplace_back("content", text_or_empty("content"));
    v.emplace_back("images", Json::array());
    v.emplace_back("files", Json::array());
    // The key has to be present, since operator[] on a const value cannot add it. Null stays null,
    // and text that does not parse becomes an empty string. A trace may be any JSON value, not
    // just a list.
    const Json& trace = record["display_content"];
    Json tool_calls = "";
    if (trace.is_null()) tool_calls = nullptr;
    else if (trace.is_string() && !trace.get<std::string>().empty())
      tool_calls = parse_json(trace.get<std::string>()).value_or(Json(""));
    v.emplace_back("tool_calls", std::move(tool_calls));
  }
  v.emplace_back("timestamp", text_or_empty("timestamp"));
  return Json(std::move(v));
}

TEST_F(ModelStoreTest, WrittenAnswersCarryWhatDecodedRowsGive) {
  add_sessions(2);
  const std::string id = memory_session(1)->id;
  // Rows as this version, older versions and other writers left them.
  struct Row {
    const char* role;
    Json content, display, images, files;
  } rows[] = {
      {"user", R"("hello")", "hello", "[]", "[]"},
      // Written with blanks and escapes, as an older version wrote them.
      {"user", R"([{"type": "text", "text": "\u770b\u56fe"}, {"type": "image_url", "image_url": {"url": "data:,"}}])",
       "看图 😀", R"([ "data:image/png;base64,AAA=" ])", R"([{"name": "a.txt", "size": 5, "ratio": 0.5}])"},
      // An older version's row: no display text, no lists.
      {"user", R"("old")", nullptr, nullptr, nullptr},
      {"user", R"("empty lists")", "typed", "", "null"},
      {"assistant", R"("回复 \u00e9 and \u2028 line")", R"([{"name": "wk_list_dir", "args": "{}", "result": "ok"}])",
       nullptr, nullptr},
      {"assistant", R"("no trace")", "", "[]", "[]"},
      {"assistant", R"("null trace")", nullptr, "[]", "[]"},
      {"assistant", R"("bad trace")", "[{not json", "[]", "[]"},
      {"assistant", R"([{"type": "text", "text": "parts"}])", "", "[]", "[]"},
      {"assistant", 42, "", "[]", "[]"},
      // Broken rows: shown raw and reported.
      {"assistant", "{not json", "", "[]", "[]"},
      {"user", R"("fine")", "typed", "[broken", "[]"},
      // Lone surrogates: escaped in a JSON column, raw bytes in a plain one.
      {"assistant", R"("\ud83d alone")", "", "[]", "[]"},
      {"user", R"("x")", "raw \xed\xa0\xbd half", "[]", "[]"},
      {"system", R"("never shown")", "", "[]", "[]"},
      {"tool", R"("never shown")", "", "[]", "[]"},
      // Runs of escaped and of raw Chinese text broken by characters that
      // need a careful look; traces not compact, with escapes and raw U+2028.
      {"assistant", R"("\u4e2d\u6587\u2028\u4e2d\ud83d\ude00\u6587\u00e9 end\u4e2d")",
       "[ {\"name\": \"wk_read_file\", \"result\": \"\\u4e2d\\u6587 raw \xe2\x80\xa8 sep\"} ]", nullptr, nullptr},
      {"user", R"("x")", "中文\xe2\x80\xa8中\xff文 and é\xe4\xb8", "[]", "[]"},
      {"assistant", R"("trace of many keys")",
       R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":"\u4e2d"})",
       "[]", "[]"},
      // Empty lists written with blanks.
      {"user", R"("blank lists")", "typed", "[ ]", " [] "},
  };
  // The rows are inserted with SQL of their own, so the odd values reach the table as written
  // above.
  for (const Row& r : rows) {
    DbOperation op;
    op.exec("INSERT INTO messages (session_id, role, content, display_content, images, files, timestamp) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {id, r.role, r.content, r.display, r.images, r.files, "2026-01-01T00:00:00"});
    op.commit();
  }

  // Reading the rows prints a report for the broken ones. The text is captured because the answers
  // below must produce the same reports.
  testing::internal::CaptureStdout();
  Json want = Json::array();
  for (const Json& record : read_message_rows(id, 0, 100))
    if (record["role"] == "user" || record["role"] == "assistant") want.push_back(decoded_visible_message(record));
  const std::string reported = testing::internal::GetCapturedStdout();
  // The system and tool rows are left out. They come after the broken rows, so the broken content
  // row, the eleventh inserted, is want[10].
  ASSERT_EQ(want.size(), std::size(rows) - 2);
  EXPECT_NE(reported.find("[数据库] 消息 11 内容无法解析\n"), std::string::npos) << reported;
  EXPECT_NE(reported.find("[数据库] 消息 12 内容无法解析\n"), std::string::npos) << reported;
  EXPECT_EQ(want[10]["content"], "{not json");
  // The page reads the text the bridge writes, where a byte that is not
  // UTF-8 is already U+FFFD.
  const std::string want_text = json_compact(want);
  // The expected value is parsed back from the text, so invalid bytes have already been replaced
  // on both sides of the comparison.
  const Json want_value = parse_json(want_text).value_or(Json());
  ASSERT_EQ(want_value.size(), want.size());

  // The messages member of each answer, as written.
  auto messages_text = [](const std::string& answer) {
    // The key with its quotes and colon is 11 characters long, so the value starts at start + 11.
    // Its length is taken from the parsed value written compactly; an answer with other spacing or
    // escapes would be cut at a different place and fail the comparison.
    const size_t start = answer.find(R"("messages":)");
    EXPECT_NE(start, std::string::npos) << answer;
    const Json parsed = parse_json(answer).value_or(Json());
    return std::make_pair(answer.substr(start + 11, json_compact(parsed["messages"]).size()), parsed["messages"]);
  };
  Api api;
  testing::internal::CaptureStdout();
  // The order matters: the session is not current at first, and switching to it is what makes
  // get_state return its messages.
  const std::string switched = api.switch_session(id).text();
  const std::string whole = api.get_state().text();
  const std::string page = api.get_session_messages(id, 0, 100).text();
  const std::string answers_reported = testing::internal::GetCapturedStdout();
  // Each of the three calls reads the rows once, so the reports appear exactly three times, in the
  // same order.
  EXPECT_EQ(answers_reported, reported + reported + reported);
  for (const std::string* answer : {&switched, &whole, &page}) {
    const auto [text, value] = messages_text(*answer);
    EXPECT_EQ(text, want_text);
    EXPECT_TRUE(value == want_value) << json_compact(value);
  }
}

}  // namespace
}  // namespace tavrin
