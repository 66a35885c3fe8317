/*
 * Runs the session operations, which are create, delete, switch, rename and paged listing, and
 * compares three things afterwards: the answer to the page, the session list in memory and the
 * rows in the store. Seeding writes only to the store, so load_sessions has to follow before the
 * Api sees the sessions. Storage failures are staged with SQL triggers or a dropped table, to
 * check that memory does not run ahead of the store.
 */
#include "bridge/api.h"
#include "bridge/dispatch.h"
#include "store/db.h"
#include "store/model.h"
#include "support/sandbox.h"
#include "support/sessions_seed.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using namespace test;

class SessionOps : public StoreTest {
 protected:
  std::string current() { return memory_current_id(); }
  // Changes the current session in memory only, under the list's lock, without going through
  // switch_session and its answer.
  void set_current(const std::string& id) {
    state().session_list.with_locked([&](SessionList& list) { list.current_id = id; });
  }
  static std::vector<std::string> ids_of(const Json& summaries) {
    std::vector<std::string> ids;
    for (const Json& s : summaries) ids.push_back(s["id"]);
    return ids;
  }
  // Returns the keys in the object's own order, so comparing the result with a list also checks
  // the order in which an answer gives its fields.
  static std::vector<std::string> keys_of(const Json& obj) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : obj.items()) keys.push_back(k);
    return keys;
  }
  // The commit makes the trigger or the dropped table effective for the Api calls that follow.
  static void block(const std::string& sql) {
    DbOperation op;
    op.exec(sql);
    op.commit();
  }
  Api api;
};

TEST_F(SessionOps, CreatePutsAStoredEmptySessionFirstAndCurrent) {
  auto ids = seed_sessions(3);
  load_sessions();
  Json p = api.create_session().value();
  auto mem = memory_ids();
  // Stops the test on a wrong count, since the next lines read mem[0] and the range after it.
  ASSERT_EQ(mem.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(mem.begin() + 1, mem.end()), ids);
  EXPECT_EQ(current(), mem[0]);
  EXPECT_EQ(stored_ids().size(), 4u);
  // No total_count here: that field belongs to the answer of switch_session.
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"current_id", "current_title", "sessions", "total_sessions",
                                                  "session_offset", "session_limit", "messages"}));
  EXPECT_EQ(p["current_id"], mem[0]);
  EXPECT_EQ(p["current_title"], "新会话");
  EXPECT_EQ(p["messages"], Json::array());
  EXPECT_EQ(p["total_sessions"], 4);
  EXPECT_EQ(p["session_offset"], 0);
  EXPECT_EQ(p["session_limit"], 100);
}

TEST_F(SessionOps, DeleteChoosesTheNextCurrent) {
  struct Case {
    int current, deleted, expected_current;  // indexes before the delete
  } cases[] = {
      {3, 3, 4},  // the session that followed
      {9, 9, 8},  // deleted the last: the new last
      {0, 0, 1},
      {2, 5, 2},  // not current: unchanged
  };
  for (const auto& c : cases) {
    // Each case gets its own directory and database, because an earlier delete would shift the
    // indexes. The order matters: state and database first, then the rows, then loading them into
    // memory.
    TempDir dir;
    reset_state(dir.path());
    init_database();
    auto ids = seed_sessions(10);
    load_sessions();
    set_current(ids[c.current]);
    Json p = api.delete_session(ids[c.deleted]).value();
    auto expected = ids;
    expected.erase(expected.begin() + c.deleted);
    EXPECT_EQ(memory_ids(), expected) << c.deleted;
    EXPECT_EQ(stored_ids(), expected) << c.deleted;
    // ids is still the full list from before the delete, so expected_current needs no adjusting:
    // with 3 deleted, ids[4] is the session that moved into its place.
    EXPECT_EQ(current(), ids[c.expected_current]) << c.deleted;
    EXPECT_EQ(p["current_id"], ids[c.expected_current]);
    EXPECT_EQ(p["total_sessions"], 9);
    EXPECT_EQ(p["messages"], Json::array());
    EXPECT_FALSE(p.contains("total_count"));
  }
}

TEST_F(SessionOps, DeletingTheOnlySessionLeavesANewOne) {
  auto ids = seed_sessions(1);
  load_sessions();
  add_message_row(ids[0], user_message("hello"));
  Json p = api.delete_session(ids[0]).value();
  auto mem = memory_ids();
  ASSERT_EQ(mem.size(), 1u);
  // The list may not become empty, so a fresh session takes the place of the deleted one, in
  // memory and in the store alike.
  EXPECT_NE(mem[0], ids[0]);
  EXPECT_EQ(stored_ids(), mem);
  EXPECT_EQ(current(), mem[0]);
  EXPECT_EQ(p["current_title"], "新会话");
  EXPECT_EQ(p["messages"], Json::array());
  // The deleted session's message must go with it and not stay behind without an owner.
  EXPECT_EQ(count_message_rows(ids[0]), 0);
}

TEST_F(SessionOps, SwitchAnswersThePageHoldingTheSessionAndTheWholeHistory) {
  auto ids = seed_sessions(260);
  load_sessions();
  std::vector<Json> history;
  // Even numbers are questions and odd ones replies, so the history runs from "q0" to "reply 249".
  for (int i = 0; i < 250; ++i)
    history.push_back(i % 2 ? message("assistant", "reply " + std::to_string(i)) : user_message("q" + std::to_string(i)));
  add_messages(ids[250], history);

  Json p = api.switch_session(ids[250]).value();
  EXPECT_EQ(current(), ids[250]);
  EXPECT_EQ(p["current_id"], ids[250]);
  // Offsets are whole pages of 100: index 250 lies on the page starting at 200, which holds the
  // last 60 of the 260 sessions.
  EXPECT_EQ(p["session_offset"], 200);
  EXPECT_EQ(p["session_limit"], 100);
  EXPECT_EQ(ids_of(p["sessions"]), std::vector<std::string>(ids.begin() + 200, ids.end()));
  EXPECT_EQ(p["total_count"], 250);
  ASSERT_EQ(p["messages"].size(), 250u);  // more than one message page
  EXPECT_EQ(p["messages"][0]["content"], "q0");
  EXPECT_EQ(p["messages"][249]["content"], "reply 249");
  EXPECT_EQ(keys_of(p).back(), "total_count");
  EXPECT_EQ(memory_ids(), ids);  // keeps its place

  for (int index : {0, 37, 99}) {
    Json q = api.switch_session(ids[index]).value();
    EXPECT_EQ(q["session_offset"], 0) << index;
    EXPECT_EQ(q["messages"], Json::array()) << index;
    EXPECT_EQ(q["total_count"], 0) << index;
  }
  // Index 100 is the first of the second page, just past index 99, which still answers offset 0.
  EXPECT_EQ(api.switch_session(ids[100]).value()["session_offset"], 100);
}

TEST_F(SessionOps, SessionsPageSlicesMemoryAndCountsTheStore) {
  auto ids = seed_sessions(260);
  load_sessions();
  // Added after the load, so this row exists only in the store: pages are cut from the 260
  // sessions in memory, but the total says 261.
  insert_session_row({"f00", "stored only", stamp(0), stamp(0)});
  // begin and end are the indexes expected in the page. The range is clamped to the list, so {250,
  // 100} gives ten sessions and {-5, 3} the first three, while offset and limit are answered as
  // they were sent.
  struct Case {
    int64_t offset, limit;
    int begin, end;
  } cases[] = {{0, 100, 0, 100}, {250, 100, 250, 260}, {100, 5, 100, 105},
               {260, 100, 0, 0}, {1000, 100, 0, 0},  {-5, 3, 0, 3}, {10, 0, 0, 0}};
  for (const auto& c : cases) {
    Json page = api.get_sessions_page(c.offset, c.limit);
    EXPECT_EQ(keys_of(page), (std::vector<std::string>{"sessions", "total_sessions", "offset", "limit"}));
    EXPECT_EQ(ids_of(page["sessions"]), std::vector<std::string>(ids.begin() + c.begin, ids.begin() + c.end))
        << c.offset << "," << c.limit;
    EXPECT_EQ(page["total_sessions"], 261);
    EXPECT_EQ(page["offset"], c.offset);
    EXPECT_EQ(page["limit"], c.limit);
  }
}

TEST_F(SessionOps, RenameTrimsThenCuts) {
  const std::string forty = "0123456789012345678901234567890123456789";
  // Trimming comes first: two spaces, 29 letters and " tail  " trim to 34 characters, and the cut
  // at 30 leaves the letters and one space. Cutting first would leave only 28 letters. The limit
  // counts characters, not bytes, so 33 Chinese characters become 30. A title with nothing left
  // gets the default name.
  struct Case {
    std::string title, expected;
  } cases[] = {
      {"  周报  ", "周报"},
      {"   ", "新会话"},
      {"\u3000\u00a0\t\n", "新会话"},
      {"\u3000计划\u3000", "计划"},
      {forty, forty.substr(0, 30)},
      {"  " + std::string(29, 'a') + " tail  ", std::string(29, 'a') + " "},  // a cut can end with a space
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"},
  };
  auto ids = seed_sessions(5);
  load_sessions();
  const std::string before = memory_session(3)->updated_at;
  for (const auto& c : cases) {
    Json p = api.rename_session(ids[3], c.title);
    EXPECT_FALSE(p.contains("messages"));
    EXPECT_EQ(p["sessions"][3]["title"], c.expected) << c.title;
    EXPECT_EQ(memory_ids(), ids);  // keeps its place
    auto rows = read_session_rows();
    // The store lists by last update, so the renamed session moves to the front there while memory
    // keeps its order.
    EXPECT_EQ(rows[0].id, ids[3]);  // now the most recently updated in the store
    EXPECT_EQ(rows[0].title, c.expected);
  }
  EXPECT_GT(memory_session(3)->updated_at, before);
  EXPECT_EQ(current(), ids[0]);
}

TEST_F(SessionOps, UnknownIdFailsAndChangesNothing) {
  auto ids = seed_sessions(3);
  load_sessions();
  // Makes a session other than the first current, so that a wrong fallback to the first one would
  // show.
  set_current(ids[1]);
  const std::function<void()> calls[] = {
      [&] { api.switch_session("nope"); },
      [&] { api.delete_session("nope"); },
      [&] { api.rename_session("nope", "x"); },
  };
  for (const auto& call : calls) {
    try {
      call();
      // ADD_FAILURE records the failure without ending the test, so the state is still checked
      // below.
      ADD_FAILURE() << "no failure";
    } catch (const PageError& e) {
      EXPECT_STREQ(e.what(), "会话不存在");
    }
    EXPECT_EQ(memory_ids(), ids);
    EXPECT_EQ(stored_ids(), ids);
    EXPECT_EQ(current(), ids[1]);
    EXPECT_EQ(memory_session(1)->title, "会话 1");
  }
}

TEST_F(SessionOps, StorageFailuresLeaveMemoryAsTheStoreHasIt) {
  auto ids = seed_sessions(3);
  load_sessions();
  set_current(ids[1]);

  // RAISE(ABORT) makes the UPDATE fail with an error. The title in memory may therefore change
  // only after the store has accepted it.
  block("CREATE TRIGGER no_rename BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'no rename'); END");
  EXPECT_THROW(api.rename_session(ids[1], "新标题"), DbError);
  EXPECT_EQ(memory_session(1)->title, "会话 1");

  // The rename trigger stays in place; this one stops the session row from being deleted, and the
  // list and the current id must both stay as they were.
  block("CREATE TRIGGER no_delete BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'no delete'); END");
  EXPECT_THROW(api.delete_session(ids[1]), DbError);
  EXPECT_EQ(memory_ids(), ids);
  EXPECT_EQ(current(), ids[1]);

  // Switching has to read the history, which now fails, so the current id may not move before that
  // read has succeeded.
  block("DROP TABLE messages");
  EXPECT_THROW(api.switch_session(ids[2]), DbError);
  EXPECT_EQ(current(), ids[1]);  // messages would otherwise go to a session the page does not show
}

TEST_F(SessionOps, FailedDeleteOfTheOnlySessionKeepsNoSpare) {
  auto ids = seed_sessions(1);
  load_sessions();
  // The WHEN clause protects only the seeded session. A replacement created along the way can
  // still be removed, and the stored ids show whether one was left behind.
  block("CREATE TRIGGER no_delete BEFORE DELETE ON sessions WHEN OLD.id = '" + ids[0] +
        "' BEGIN SELECT RAISE(ABORT, 'no delete'); END");
  EXPECT_THROW(api.delete_session(ids[0]), DbError);
  EXPECT_EQ(memory_ids(), ids);
  EXPECT_EQ(stored_ids(), ids);
  EXPECT_EQ(current(), ids[0]);
}

TEST_F(SessionOps, PageCallsCheckTheirArguments) {
  auto ids = seed_sessions(3);
  load_sessions();
  // Missing arguments get defaults here, offset 0 and limit 100, and a search without a keyword
  // answers like a blank one.
  Json page = dispatch_page_call(api, "get_sessions_page", Json::array());
  EXPECT_EQ(page["offset"], 0);
  EXPECT_EQ(page["limit"], 100);
  EXPECT_EQ(page["sessions"].size(), 3u);
  EXPECT_EQ(dispatch_page_call(api, "search_sessions", Json::array()), Json::array());
  EXPECT_EQ(dispatch_page_call(api, "rename_session", Json::array({ids[2], " 新名 "}))["sessions"][2]["title"], "新名");

  // Wrong types and a missing id are refused: a number as id or title, a string as offset, an
  // array as keyword. Nothing is converted, so even "0" does not pass for 0.
  const std::pair<const char*, Json> bad[] = {
      {"switch_session", Json::array({5})},
      {"delete_session", Json::array()},
      {"rename_session", Json::array({ids[0], 3})},
      {"get_sessions_page", Json::array({"0"})},
      {"search_sessions", Json::array({Json::array({"x"})})},
  };
  for (const auto& [method, args] : bad) EXPECT_THROW(dispatch_page_call(api, method, args), PageError) << method;
  EXPECT_EQ(memory_ids(), ids);
}

}  // namespace
}  // namespace tavrin
