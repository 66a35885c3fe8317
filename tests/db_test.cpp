/*
 * Checks the store against a real SQLite file: each test writes through the row functions or
 * through raw SQL in a DbOperation, then reads back and compares. Raw SQL shows the columns as
 * stored and plants tables or values that the row functions would not write themselves. Raw writes
 * need commit() before the row functions run, because an operation destroyed without it leaves
 * nothing behind. Tests expect to start with the tables created and empty, since they assert
 * absolute counts and ids. Stdout is captured around some calls because the printed notices, and
 * their absence, are part of what is checked.
 */
#include "store/db.h"
#include "store/model.h"
#include "store/state.h"
#include "support/sandbox.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

namespace tavrin::test {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Leaves out timestamp and display_content, so the store has to fill in both.
Json text_message(const std::string& role, const std::string& text) {
  return Json{{"role", role}, {"content", text}};
}

// Keeps the order of the messages, so page order can be compared directly. It works only for plain
// text content: get<std::string>() throws when content is a list or a number.
std::vector<std::string> contents(const std::vector<Json>& messages) {
  std::vector<std::string> out;
  for (const Json& m : messages) out.push_back(m["content"].get<std::string>());
  return out;
}

// The stored columns of the newest message, as SQLite holds them.
Json raw_last_message() {
  DbOperation op;
  // Newest means the highest id in the whole table, with no session filter. Call it straight after
  // the insert under test, before another session gets a row.
  auto rows = op.query("SELECT * FROM messages ORDER BY id DESC LIMIT 1");
  // On an empty table at() throws, which fails the test instead of handing back an empty row.
  return rows.at(0);
}

// Rowid order in sqlite_master follows creation here, so callers compare the order of the names
// too. The LIKE filter drops SQLite's internal tables, such as the sqlite_sequence table that
// AUTOINCREMENT brings.
std::vector<std::string> user_tables() {
  DbOperation op;
  std::vector<std::string> names;
  for (const Json& row :
       op.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid"))
    names.push_back(row["name"]);
  return names;
}

// Gives the CREATE text that SQLite keeps for a table, or an empty string when no such table
// exists. Comparing this text before and after a call shows whether the table was rebuilt.
std::string schema_sql(const std::string& table) {
  DbOperation op;
  auto rows = op.query("SELECT sql FROM sqlite_master WHERE name = ?", {table});
  return rows.empty() ? "" : rows[0]["sql"].get<std::string>();
}

using DbTest = StoreTest;

TEST_F(DbTest, FirstStartCreatesPrivateFileWithFiveTablesAndSecondStartIsSilent) {
  struct stat st {};
  ASSERT_EQ(::stat(state().db_file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for group
  // or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<std::string> expected{"sessions", "messages", "app_config", "api_configs", "mcp_servers"};
  EXPECT_EQ(user_tables(), expected);

  // Taken before the second start: an equal text afterwards shows that an existing table is not
  // altered.
  const std::string before = schema_sql("messages");
  testing::internal::CaptureStdout();
  init_database();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(user_tables(), expected);
  EXPECT_EQ(schema_sql("messages"), before);
}

// The offset skips rows from the newest end, yet the page itself runs oldest first. With m1 to m5
// stored, offset 2 and limit 2 skip m5 and m4, pick m3 and m2, and return them as m2, m3.
TEST_F(DbTest, MessagePagesCountBackFromTheNewest) {
  for (int i = 1; i <= 5; ++i) add_message_row("s", text_message("user", "m" + std::to_string(i)));
  // This is the newest row in the table, so a page or count that ignored the session would show it
  // at once.
  add_message_row("other", text_message("user", "elsewhere"));

  struct Case {
    int64_t offset, limit;
    std::vector<std::string> expected;
  } cases[] = {
      {0, 2, {"m4", "m5"}},
      {2, 2, {"m2", "m3"}},
      {4, 2, {"m1"}},
      {5, 2, {}},
      {0, 0, {}},                       // limit 0 is no rows, unlike the session list
      {1, -1, {"m1", "m2", "m3", "m4"}},  // negative limit: no bound
      {-3, 2, {"m4", "m5"}},            // negative offset counts as 0
      {0, 200, {"m1", "m2", "m3", "m4", "m5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " limit " + std::to_string(c.limit));
    EXPECT_EQ(contents(read_message_rows("s", c.offset, c.limit)), c.expected);
  }
  // An unknown session is an empty result, not an error.
  EXPECT_TRUE(read_message_rows("unknown").empty());
  EXPECT_EQ(count_message_rows("s"), 5);
  EXPECT_EQ(count_message_rows("unknown"), 0);
}

// The latest update comes first. Without a positive limit the whole list is returned and the
// offset is ignored, while a limited page starts after the skipped rows: offset 1 and limit 2 pass
// over s1 and give s3, s2.
TEST_F(DbTest, SessionPagesAreOrderedByUpdateTime) {
  // Deliberately out of order, so that insertion order (s0, s1, s2, s3) differs from the expected
  // s1, s3, s2, s0.
  const char* times[] = {"2026-01-01T10:00:00", "2026-01-04T10:00:00", "2026-01-02T10:00:00",
                         "2026-01-03T10:00:00"};
  for (int i = 0; i < 4; ++i) insert_session_row({"s" + std::to_string(i), "t", times[i], times[i]});

  struct Case {
    int64_t offset, limit;
    std::vector<std::string> expected;
  } cases[] = {
      {0, 0, {"s1", "s3", "s2", "s0"}},
      {3, 0, {"s1", "s3", "s2", "s0"}},   // offset has no effect without a limit
      {2, -1, {"s1", "s3", "s2", "s0"}},
      {1, 2, {"s3", "s2"}},
      {4, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " limit " + std::to_string(c.limit));
    std::vector<std::string> ids;
    for (const SessionRow& row : read_session_rows(c.offset, c.limit)) ids.push_back(row.id);
    EXPECT_EQ(ids, c.expected);
  }
  EXPECT_EQ(count_session_rows(), 4);
}

TEST_F(DbTest, MessagesAreStoredAsAsciiJsonAndComeBackEqual) {
  const Json parts = Json::array({Json{{"type", "text"}, {"text", "你好 \"q\" \\ 😀"}},
                                  Json{{"type", "image_url"}, {"image_url", Json{{"url", "data:image/png;base64,AA"}}}}});
  struct Case {
    Json message;
    // Exact column text, including the space after each comma and colon. Lists missing from the
    // message are stored as "[]", not as NULL.
    std::string content_column, images_column, files_column;
    // Held as Json because the column can be NULL. Unlike content, display text is stored as it
    // is, without quotes or escapes, so 你好 stays 你好.
    Json display_column;
  } cases[] = {
      {Json{{"role", "assistant"}, {"content", "abc"}, {"display_content", ""}, {"timestamp", "2026-01-01T00:00:00"}},
       "\"abc\"", "[]", "[]", ""},
      {Json{{"role", "user"}, {"content", "中文"}, {"display_content", nullptr}, {"timestamp", "t"}},
       "\"\\u4e2d\\u6587\"", "[]", "[]", nullptr},
      {Json{{"role", "user"},
            {"content", parts},
            {"display_content", "你好"},
            {"images", Json::array({"data:image/png;base64,AA"})},
            {"files", Json::array({Json{{"name", "a.txt"}, {"type", "text/plain"}, {"size", 3}}})},
            {"timestamp", "t"}},
       "[{\"type\": \"text\", \"text\": \"\\u4f60\\u597d \\\"q\\\" \\\\ \\ud83d\\ude00\"}, "
       "{\"type\": \"image_url\", \"image_url\": {\"url\": \"data:image/png;base64,AA\"}}]",
       "[\"data:image/png;base64,AA\"]", "[{\"name\": \"a.txt\", \"type\": \"text/plain\", \"size\": 3}]",
       "你好"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_column);
    add_message_row("s", c.message);
    Json raw = raw_last_message();
    EXPECT_EQ(raw["content"], c.content_column);
    EXPECT_EQ(raw["images"], c.images_column);
    EXPECT_EQ(raw["files"], c.files_column);
    EXPECT_EQ(raw["display_content"], c.display_column);

    // All cases share one session, so offset 0 with limit 1 picks the row just added.
    Json back = read_message_rows("s", 0, 1).at(0);
    std::vector<std::string> keys;
    for (auto& [k, v] : back.items()) keys.push_back(k);
    // The order of the fields is checked as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "role", "content", "display_content", "images",
                                              "files", "timestamp"}));
    EXPECT_EQ(back["id"], raw["id"]);
    EXPECT_EQ(back["session_id"], "s");
    EXPECT_EQ(back["content"], c.message["content"]);
    EXPECT_EQ(back["display_content"], c.message["display_content"]);
    // value() supplies an empty list where the message had none, which is what the read must
    // return.
    EXPECT_EQ(back["images"], c.message.value("images", Json::array()));
    EXPECT_EQ(back["files"], c.message.value("files", Json::array()));
  }
}

TEST_F(DbTest, MissingDisplayTimestampAndNullOrEmptyListsGetTheirDefaults) {
  // The two clock readings bracket the store's own. Fixed-width timestamps sort as text in time
  // order, and the comparisons allow equality because all three may fall in the same second.
  const std::string before = local_timestamp();
  add_message_row("s", Json{{"role", "assistant"}, {"content", "x"}});
  const std::string after = local_timestamp();
  Json raw = raw_last_message();
  // A missing display_content becomes an empty string, while an explicit null stays null.
  EXPECT_EQ(raw["display_content"], "");
  const std::string ts = raw["timestamp"];
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << ts;
  EXPECT_LE(before, ts);
  EXPECT_GE(after, ts);

  {
    DbOperation op;
    // Written in raw SQL to get a NULL and an empty string into the list columns. display_content
    // is not named, so it is NULL and must read back as null, while both lists read back as empty.
    op.exec("INSERT INTO messages (session_id, role, content, images, files, timestamp) VALUES (?, ?, ?, ?, ?, ?)",
            {"s", "user", "\"y\"", nullptr, "", "t"});
    op.commit();
  }
  Json back = read_message_rows("s", 0, 1).at(0);
  EXPECT_EQ(back["images"], Json::array());
  EXPECT_EQ(back["files"], Json::array());
  EXPECT_EQ(back["display_content"], nullptr);
}

TEST_F(DbTest, BadMessageRecordsFailWithoutStoringAnything) {
  // Role and content are required, and role may not be null. A missing timestamp is filled in, but
  // a null one is refused. Display text may not be a list, and the record itself must be an
  // object.
  const Json bad[] = {
      Json{{"content", "no role"}},
      Json{{"role", "user"}},
      Json{{"role", nullptr}, {"content", "x"}},
      Json{{"role", "user"}, {"content", "x"}, {"timestamp", nullptr}},
      Json{{"role", "user"}, {"content", "x"}, {"display_content", Json::array({1})}},
      Json::array(),
  };
  for (const Json& m : bad) {
    SCOPED_TRACE(json_text(m));
    EXPECT_THROW(add_message_row("s", m), DbError);
  }
  // Counted after all the attempts, so a row left behind by one of them would show here.
  EXPECT_EQ(count_message_rows("s"), 0);
}

TEST_F(DbTest, UpdateDeleteAndDuplicateCreate) {
  insert_session_row({"a", "first", "2026-01-01T00:00:00", "2026-01-01T00:00:00"});
  insert_session_row({"b", "second", "2026-01-01T00:00:00", "2026-01-01T00:00:00"});

  // An empty title leaves the old one in place, so "first" survives while the time changes.
  update_session_row("a", std::string(""), std::string("2026-02-02T00:00:00"));
  // With both values absent nothing changes. The next call shows that a title alone leaves
  // updated_at as it was.
  update_session_row("b", std::nullopt, std::nullopt);
  update_session_row("b", std::string("renamed"), std::nullopt);
  // Updating an id that has no row is silently accepted.
  EXPECT_NO_THROW(update_session_row("missing", std::string("x"), std::string("y")));
  auto rows = read_session_rows();
  ASSERT_EQ(rows.size(), 2u);
  // "a" now has the later update time, so it leads the list.
  EXPECT_EQ(rows[0].id, "a");
  EXPECT_EQ(rows[0].title, "first");
  EXPECT_EQ(rows[0].updated_at, "2026-02-02T00:00:00");
  EXPECT_EQ(rows[0].created_at, "2026-01-01T00:00:00");
  EXPECT_EQ(rows[1].title, "renamed");
  EXPECT_EQ(rows[1].updated_at, "2026-01-01T00:00:00");

  // A try block instead of EXPECT_THROW, because SQLite's own message has to reach the caller
  // inside the DbError.
  try {
    insert_session_row({"a", "dup", "x", "x"});
    ADD_FAILURE() << "duplicate id stored";
  } catch (const DbError& e) {
    EXPECT_TRUE(has(e.what(), "UNIQUE constraint failed")) << e.what();
  }
  EXPECT_EQ(read_session_rows()[0].title, "first");

  // No foreign-key enforcement: a message may name a session without a row,
  // and deleting a session still takes all of its messages.
  add_message_row("a", text_message("user", "1"));
  add_message_row("a", text_message("assistant", "2"));
  add_message_row("b", text_message("user", "kept"));
  add_message_row("ghost", text_message("user", "orphan"));
  delete_session_row("a");
  // "ghost" never had a session row, yet its message must go as well.
  delete_session_row("ghost");
  EXPECT_EQ(count_message_rows("a"), 0);
  EXPECT_TRUE(read_message_rows("a").empty());
  EXPECT_EQ(count_message_rows("ghost"), 0);
  EXPECT_EQ(contents(read_message_rows("b")), std::vector<std::string>{"kept"});
  // Only "b" is left, since messages never create session rows.
  ASSERT_EQ(count_session_rows(), 1);
  EXPECT_NO_THROW(delete_session_row("missing"));
}

// Each case swaps in an older layout and starts the store again. The extra columns must go, while
// ids, order and enabled flags stay: the row with id 3 keeps its 0.
TEST_F(DbTest, OldMcpTableIsMigratedOnceKeepingRowsAndIds) {
  struct Case {
    const char* name;
    const char* old_table;
    std::vector<std::string> inserts;
    // NULLs turn into defaults: a missing name is built from the id ("server-4"), command becomes
    // empty, args "[]", env "{}" and enabled 1. Names must end up unique, so the second "dup"
    // becomes "dup-2".
    std::vector<Json> expected;  // id, name, command, args, env, enabled
    // True when the start must also print the notice about rows with empty values.
    bool repaired;
  } cases[] = {
      {"type column",
       "CREATE TABLE mcp_servers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, type TEXT, "
       "command TEXT NOT NULL DEFAULT '', args TEXT NOT NULL DEFAULT '[]', env TEXT NOT NULL DEFAULT '{}', "
       "url TEXT, enabled INTEGER NOT NULL DEFAULT 1)",
       {"INSERT INTO mcp_servers VALUES (3, 'fs', 'stdio', 'npx', '[\"-y\"]', '{\"A\": \"1\"}', NULL, 0)",
        "INSERT INTO mcp_servers VALUES (7, 'web', 'sse', '', '[]', '{}', 'http://x', 1)"},
       {Json::array({3, "fs", "npx", "[\"-y\"]", "{\"A\": \"1\"}", 0}), Json::array({7, "web", "", "[]", "{}", 1})},
       false},
      {"url only",
       "CREATE TABLE mcp_servers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, "
       "command TEXT NOT NULL DEFAULT '', args TEXT NOT NULL DEFAULT '[]', env TEXT NOT NULL DEFAULT '{}', "
       "enabled INTEGER NOT NULL DEFAULT 1, url TEXT)",
       {"INSERT INTO mcp_servers VALUES (2, 'a', 'node', '[]', '{}', 1, 'u')"},
       {Json::array({2, "a", "node", "[]", "{}", 1})},
       false},
      {"rows holding NULLs",
       "CREATE TABLE mcp_servers (id INTEGER PRIMARY KEY, name TEXT, type TEXT, command TEXT, args TEXT, "
       "env TEXT, enabled INTEGER)",
       {"INSERT INTO mcp_servers VALUES (4, NULL, 'stdio', NULL, NULL, NULL, NULL)",
        "INSERT INTO mcp_servers VALUES (5, 'dup', 'stdio', 'x', '[]', '{}', 1)",
        "INSERT INTO mcp_servers VALUES (6, 'dup', 'stdio', 'y', '[]', '{}', 1)"},
       {Json::array({4, "server-4", "", "[]", "{}", 1}), Json::array({5, "dup", "x", "[]", "{}", 1}),
        Json::array({6, "dup-2", "y", "[]", "{}", 1})},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      DbOperation op;
      // The drop, the old table and its rows are committed together, and the block closes the
      // operation before init_database opens the file.
      op.exec("DROP TABLE mcp_servers");
      op.exec(c.old_table);
      for (const auto& sql : c.inserts) op.exec(sql);
      op.commit();
    }
    testing::internal::CaptureStdout();
    init_database();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(has(out, "[数据库] 已迁移 mcp_servers 表，移除 type/url 列\n")) << out;
    // The first and last positions are equal only when the text occurs once.
    EXPECT_EQ(out.find("已迁移"), out.rfind("已迁移")) << "printed more than once";
    // Compares two booleans, so a needless repair notice fails as surely as a missing one.
    EXPECT_EQ(out.find("含空值") != std::string::npos, c.repaired) << out;

    // Neither the stored schema text nor, as checked further down, the table list may still
    // mention the temporary name.
    EXPECT_EQ(schema_sql("mcp_servers").find("mcp_servers_new"), std::string::npos);
    DbOperation op;
    std::vector<std::string> columns;
    // table_info gives one row per column, in table order.
    for (const Json& col : op.query("PRAGMA table_info(mcp_servers)")) columns.push_back(col["name"]);
    EXPECT_EQ(columns, (std::vector<std::string>{"id", "name", "command", "args", "env", "enabled"}));
    std::vector<Json> rows;
    for (const Json& row : op.query("SELECT * FROM mcp_servers ORDER BY id")) {
      // Flattens the row to its values in column order, the form in which the expected rows are
      // written.
      Json values = Json::array();
      for (auto& [k, v] : row.items()) values.push_back(v);
      rows.push_back(values);
    }
    EXPECT_EQ(rows, c.expected);
    EXPECT_TRUE(op.query("SELECT name FROM sqlite_master WHERE name = 'mcp_servers_new'").empty());
  }
  testing::internal::CaptureStdout();
  // The last case has left a migrated table, so another start finds nothing to do and prints
  // nothing.
  init_database();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(DbTest, OtherTablesWithDifferentColumnsAreLeftAlone) {
  // Differs from the store's own layout by an extra column and missing ones. The text is compared
  // exactly, so even a rebuild that kept the columns could show.
  const std::string odd = "CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT, extra INTEGER)";
  {
    DbOperation op;
    op.exec("DROP TABLE sessions");
    op.exec(odd);
    op.commit();
  }
  init_database();
  EXPECT_EQ(schema_sql("sessions"), odd);
}

TEST_F(DbTest, FileReplacedBetweenOperationsIsReadWithoutRestart) {
  insert_session_row({"old", "t", "2026-01-01T00:00:00", "2026-01-01T00:00:00"});
  const fs::path copy = data_dir() / "copy.db";
  // The copy holds only "old", because "new" is added after it is taken.
  fs::copy_file(state().db_file, copy);
  insert_session_row({"new", "t", "2026-01-02T00:00:00", "2026-01-02T00:00:00"});
  // Reads the current file before the swap, so a connection kept open from here would go on
  // answering 2.
  ASSERT_EQ(count_session_rows(), 2);

  // The rename puts another file under the same path. A handle to the replaced file would still
  // see both rows, so a count of 1 shows that the path was opened again.
  fs::rename(copy, state().db_file);
  EXPECT_EQ(count_session_rows(), 1);
  EXPECT_EQ(read_session_rows().at(0).id, "old");
}

TEST_F(DbTest, UndecodableRowIsReturnedRawAndTheRestOfTheSessionStillReads) {
  add_message_row("s", text_message("user", "before"));
  int64_t bad_id;
  {
    DbOperation op;
    // Placed between two good rows, with content and images both broken, to show that neither
    // neighbour is lost.
    op.exec("INSERT INTO messages (session_id, role, content, images, files, timestamp) VALUES (?, ?, ?, ?, ?, ?)",
            {"s", "user", "{not json", "[broken", "[]", "t"});
    // Read on the connection that made the insert, before the operation ends, because the notice
    // must name this id.
    bad_id = op.last_insert_rowid();
    op.commit();
  }
  add_message_row("s", text_message("assistant", "after"));

  testing::internal::CaptureStdout();
  auto messages = read_message_rows("s");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["content"], "before");
  EXPECT_EQ(messages[1]["content"], "{not json");
  // Broken content comes back as its raw text, but a broken list falls back to an empty one.
  EXPECT_EQ(messages[1]["images"], Json::array());
  EXPECT_EQ(messages[2]["content"], "after");
  // Two columns are broken, yet the row is reported once.
  EXPECT_EQ(out, "[数据库] 消息 " + std::to_string(bad_id) + " 内容无法解析\n");
}

// Rows go in as raw values and are read by three routes, which must agree on every field except
// the id that only read_message_rows returns.
TEST_F(DbTest, EveryStoredFormOfAColumnReadsBackTheSameWithAndWithoutIds) {
  // Values as other writers may have left them: SQLite keeps whatever type
  // it was given, and older files hold text the store would not write now.
  struct Case {
    // The values as bound, before the column type acts on them. 42 is stored as the text 42, which
    // parses as JSON and so reads back as a number. display has no wanted value because it must
    // return unchanged.
    Json content, display, images, files;
    // For the lone surrogate the expectation is worked out with parse_json itself: if the parser
    // accepts the text, the decoded value is wanted, otherwise the raw text and a notice.
    Json want_content, want_images, want_files;
    bool reported;
  } cases[] = {
      {"\"plain\"", "", "[]", "[]", "plain", Json::array(), Json::array(), false},
      {R"([{"type": "text", "text": "\u4e2d"}])", "d", R"(["data:image/png;base64,AAA="])", nullptr,
       Json::array({Json{{"type", "text"}, {"text", "中"}}}), Json::array({"data:image/png;base64,AAA="}),
       Json::array(), false},
      {"\"raw \u00e9 and \u4e2d\"", nullptr, "", "[{\"size\": 5}]", "raw é and 中", Json::array(),
       Json::array({Json{{"size", 5u}}}), false},
      {"\"中 kept as UTF-8\"", "", "[1.5]", 7, "中 kept as UTF-8", Json::array({1.5}), 7u, false},
      {"\"\\ud83d alone\"", "", "[]", "[]", parse_json("\"\\ud83d alone\"").value_or(Json("\"\\ud83d alone\"")),
       Json::array(), Json::array(), !parse_json("\"\\ud83d alone\"").has_value()},
      // Numbers become text in these columns (their declared type), and read back as numbers.
      {42, "", "[]", "[]", 42u, Json::array(), Json::array(), false},
      {2.5, "", "[]", "[]", 2.5, Json::array(), Json::array(), false},
      {"[1,", "", "{bad", "[]", "[1,", Json::array(), Json::array(), true},
  };
  for (const auto& c : cases) {
    // One operation per row, in the order of the cases, so case i gets id i + 1.
    DbOperation op;
    op.exec("INSERT INTO messages (session_id, role, content, display_content, images, files, timestamp) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {"s", "user", c.content, c.display, c.images, c.files, "t"});
    op.commit();
  }

  // The store encodes this text as a valid JSON string, so it causes no notice. It is here to show
  // up if a read reached beyond its own session.
  add_message_row("another session", Json{{"role", "user"}, {"content", "[1,"}});

  // One capture spans all three reads, so the notices of each follow one another in the output.
  testing::internal::CaptureStdout();
  const std::vector<Json> with_ids = read_message_rows("s", 0, 100);
  const std::vector<StoredMessage> records = read_stored_messages("s", 0, 100);
  std::vector<StoredMessage> whole;
  // Appends to the vector it is given and returns the number of messages.
  const int64_t whole_count = append_whole_history(whole, "s");
  const std::string out = testing::internal::GetCapturedStdout();

  const size_t n = std::size(cases);
  ASSERT_EQ(with_ids.size(), n);
  ASSERT_EQ(records.size(), n);
  // The whole history reads the same messages in the same order, and only the session's own.
  ASSERT_EQ(whole.size(), n);
  EXPECT_EQ(whole_count, static_cast<int64_t>(n));
  std::string want_out;
  for (size_t i = 0; i < n; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    // Filled in the order the store returns the fields, because the comparison is made on the JSON
    // text.
    Json want = Json::object();
    // Copied from the result so that the text can match; the id is checked on its own below.
    want["id"] = with_ids[i]["id"];
    want["session_id"] = "s";
    want["role"] = "user";
    want["content"] = c.want_content;
    want["display_content"] = c.display;
    want["images"] = c.want_images;
    want["files"] = c.want_files;
    want["timestamp"] = "t";
    EXPECT_EQ(json_text(with_ids[i]), json_text(want));
    // Stored records carry no id, so the same expectation serves them once it is removed.
    want.erase("id");
    EXPECT_EQ(json_text(records[i].record()), json_text(want));
    // The record keeps content as compact JSON text, not as a decoded value.
    EXPECT_EQ(records[i].content, json_compact(c.want_content));
    EXPECT_EQ(json_text(whole[i].record()), json_text(want));
    EXPECT_EQ(whole[i].content, records[i].content);
    EXPECT_EQ(with_ids[i]["id"], static_cast<int64_t>(i + 1));
    if (c.reported) want_out += "[数据库] 消息 " + std::to_string(i + 1) + " 内容无法解析\n";
  }
  // Each read reports its undecodable rows once, oldest first.
  EXPECT_EQ(out, want_out + want_out + want_out);
}

TEST_F(DbTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      // Each writer opens its own operations on the same file, so they compete for the write lock.
      // A DbError here would leave the thread function and end the whole test program.
      for (int i = 0; i < 25; ++i) add_message_row("s", text_message("user", std::to_string(t * 100 + i)));
    });
  for (auto& th : threads) th.join();
  // 8 threads with 25 messages each; joining first makes sure all the writes are done.
  EXPECT_EQ(count_message_rows("s"), 200);
}

TEST_F(DbTest, FailedStepRollsBackTheWholeOperation) {
  {
    DbOperation op;
    op.exec("INSERT INTO app_config (key, value) VALUES (?, ?)", {"A", "1"});
    // The first insert succeeded and this one breaks on the NULL value. The commit that follows
    // must not save "A" by itself.
    EXPECT_THROW(op.exec("INSERT INTO app_config (key, value) VALUES (?, ?)", {"B", nullptr}), DbError);
    op.commit();
  }
  {
    DbOperation op;
    op.exec("INSERT INTO app_config (key, value) VALUES (?, ?)", {"C", "1"});
    // destroyed without commit
  }
  EXPECT_TRUE(read_app_config().empty());
  // An object has no SQLite type to be bound as, so it is refused.
  EXPECT_THROW(DbOperation().exec("SELECT ?", {Json::object()}), DbError);
  // A second statement in the text is an error and is not quietly skipped.
  EXPECT_THROW(DbOperation().exec("SELECT 1; DELETE FROM sessions"), DbError);
}

TEST_F(DbTest, UnopenableFileGivesDbErrorNotACrash) {
  // The file has to go first, since a folder cannot be created under a name in use.
  fs::remove(state().db_file);
  fs::create_directory(state().db_file);  // a folder where the file should be
  EXPECT_THROW(init_database(), DbError);
  // Reads must report SQLite's own reason, so the text is checked and not just the type.
  try {
    count_session_rows();
    ADD_FAILURE() << "read a folder";
  } catch (const DbError& e) {
    EXPECT_TRUE(has(e.what(), "unable to open database file")) << e.what();
  }
  EXPECT_THROW(add_message_row("s", text_message("user", "x")), DbError);
}

TEST_F(DbTest, FileLockedByAnotherProcessWaitsThenFailsKeepingRows) {
  add_message_row("s", text_message("user", "kept"));
  // A separate connection plays the other process; SQLite's locks hold between connections within
  // one process too.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(state().db_file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  // A short hold is waited out.
  std::thread release([other] {
    // Has to stay well below the time the store waits for a lock, or the write below would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  add_message_row("s", text_message("user", "after wait"));
  // Joined before the connection is used again here, so that the next BEGIN cannot run ahead of
  // the COMMIT.
  release.join();
  EXPECT_EQ(count_message_rows("s"), 2);

  // A long one fails with SQLite's own text.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  try {
    // Nobody releases the lock this time, so the call blocks until the store's wait runs out.
    add_message_row("s", text_message("user", "lost?"));
    ADD_FAILURE() << "wrote through an exclusive lock";
  } catch (const DbError& e) {
    EXPECT_TRUE(has(e.what(), "database is locked")) << e.what();
  }
  // Releases the lock before the final read, which would otherwise wait on it as well.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(contents(read_message_rows("s")), (std::vector<std::string>{"kept", "after wait"}));
}

}  // namespace
}  // namespace tavrin::test
