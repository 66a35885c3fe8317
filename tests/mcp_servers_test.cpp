/*
 * Checks how MCP server records move between the page's form, the list in memory and the
 * mcp_servers table. On the page a record's env is text with one NAME=value per line; in memory it
 * is a map, and in the table both args and env are JSON text. Saving goes through Api and also
 * clears the tool cache, while loading rebuilds the memory list from the table. The tests read the
 * table directly to tell the two copies apart, and use reset_state to drop the memory while the
 * table stays. Failures are printed, so several tests capture stdout around the call.
 */
#include "bridge/api.h"
#include "mcp/servers.h"
#include "store/db.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using test::StoreTest;

class McpServersTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
  }
  // Reads the table itself, past the Api and the list in memory, so a test can see what was really
  // stored. Ordering by id makes the indexes follow insertion order.
  std::vector<Json> rows() {
    DbOperation op;
    return op.query("SELECT * FROM mcp_servers ORDER BY id");
  }
  Api api;
};

TEST(McpEnvText, ParsesLinesAtTheFirstEquals) {
  struct Case {
    std::string text;
    Json expected;
  };
  // Only the first "=" splits a line, and both sides are trimmed: "  B  =  x=y  " gives B with
  // "x=y". A line without "=" is dropped, but "=tail" is kept under an empty name. A repeated name
  // takes its last value, and the "\r" of a Windows line end is trimmed away.
  const std::vector<Case> cases = {
      {"A=1\n\n  B  =  x=y  \nno equals here\n=tail", Json{{"A", "1"}, {"B", "x=y"}, {"", "tail"}}},
      {"", Json::object()},
      {"K=1\nK=2", Json{{"K", "2"}}},
      {"PATH=/usr/bin\r\nEMPTY=\r\n", Json{{"PATH", "/usr/bin"}, {"EMPTY", ""}}},
      {"名字=值", Json{{"名字", "值"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_env_text(c.text), c.expected) << c.text;
}

TEST(McpEnvText, PageFormRoundTrips) {
  Json env = Json{{"TOKEN", "abc=def"}, {"HOME", "/tmp"}};
  // TOKEN comes before HOME, so the text keeps the map's insertion order and is not sorted by
  // name.
  EXPECT_EQ(env_to_text(env), "TOKEN=abc=def\nHOME=/tmp");
  EXPECT_EQ(parse_env_text(env_to_text(env)), env);
  EXPECT_EQ(env_to_text(Json::object()), "");
}

TEST(McpNormalise, EnabledArgsAndEnv) {
  struct Case {
    Json in;
    bool enabled;
  };
  // A missing "enabled" means on. When present it counts by truthiness, not by meaning: null, 0
  // and "" are off, while the string "false" is on because it isn't empty.
  const std::vector<Case> cases = {
      {Json{{"name", "a"}}, true},
      {Json{{"name", "a"}, {"enabled", "false"}}, true},
      {Json{{"name", "a"}, {"enabled", nullptr}}, false},
      {Json{{"name", "a"}, {"enabled", 0}}, false},
      {Json{{"name", "a"}, {"enabled", ""}}, false},
      {Json{{"name", "a"}, {"enabled", false}}, false},
      {Json{{"name", "a"}, {"enabled", 1}}, true},
  };
  for (const Case& c : cases) {
    Json r = normalize_mcp_server(c.in);
    EXPECT_EQ(r["enabled"], c.enabled) << c.in.dump();
    EXPECT_EQ(r["args"], Json::array());
    EXPECT_EQ(r["env"], Json::object());
  }
  Json kept = normalize_mcp_server(Json{{"args", {"-y"}}, {"env", {{"K", "V"}}}});
  EXPECT_EQ(kept["args"], Json({"-y"}));
  EXPECT_EQ(kept["env"], Json({{"K", "V"}}));
  EXPECT_EQ(normalize_mcp_server(Json{{"args", nullptr}, {"env", nullptr}})["env"], Json::object());
  EXPECT_THROW(normalize_mcp_server(Json("text")), std::exception);
}

TEST_F(McpServersTest, EmptyTableGivesEmptyList) {
  load_mcp_servers();
  EXPECT_EQ(api.get_mcp_servers(), Json::array());
}

TEST_F(McpServersTest, SaveAndLoadRoundTrip) {
  Json page = Json::array();
  page.push_back(Json{{"name", "fs"},
                      {"enabled", true},
                      {"command", "npx"},
                      {"args", {"-y", "文件"}},
                      {"env", "TOKEN = a=b \nHOME=/tmp"},
                      {"extra", 7}});
  page.push_back(Json{{"name", "off"}, {"enabled", false}, {"command", "node"}});

  testing::internal::CaptureStdout();
  EXPECT_TRUE(api.save_mcp_servers(page));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[MCP] 已保存 2 个服务器配置，缓存已清空"),
            std::string::npos);

  auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["args"], "[\"-y\", \"\\u6587\\u4ef6\"]");
  EXPECT_EQ(stored[0]["env"], "{\"TOKEN\": \"a=b\", \"HOME\": \"/tmp\"}");
  EXPECT_EQ(stored[0]["enabled"], 1);
  EXPECT_EQ(stored[1]["args"], "[]");
  EXPECT_EQ(stored[1]["env"], "{}");
  EXPECT_EQ(stored[1]["enabled"], 0);

  // Until the next start the extra key is kept in memory.
  Json before = api.get_mcp_servers();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0]["extra"], 7);
  EXPECT_EQ(before[0]["env"], "TOKEN=a=b\nHOME=/tmp");

  // This clears only the memory, so what is read next must come from the table. The "extra" key
  // has no column there and is gone after the load.
  reset_state(data_dir());  // the next start
  load_mcp_servers();
  McpServerList loaded = current_mcp_servers();
  ASSERT_EQ(loaded->size(), 2u);
  // The reference points into the list that loaded holds, so loaded must stay alive while it is
  // used.
  const Json& fs = (*loaded)[0];
  EXPECT_EQ(fs, Json({{"name", "fs"},
                      {"command", "npx"},
                      {"args", {"-y", "文件"}},
                      {"env", {{"TOKEN", "a=b"}, {"HOME", "/tmp"}}},
                      {"enabled", true}}));
  EXPECT_EQ((*loaded)[1]["enabled"], false);
  Json after = api.get_mcp_servers();
  EXPECT_FALSE(after[0].contains("extra"));
  EXPECT_EQ(after[0]["env"], "TOKEN=a=b\nHOME=/tmp");
  // The records in memory keep their map.
  EXPECT_TRUE((*current_mcp_servers())[0]["env"].is_object());
}

TEST_F(McpServersTest, SavingNothingEmptiesTheTable) {
  // A row is stored first; otherwise the empty table at the end would prove nothing about a null
  // page.
  ASSERT_TRUE(api.save_mcp_servers(Json::array({Json{{"name", "a"}, {"command", "x"}}})));
  ASSERT_EQ(rows().size(), 1u);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(api.save_mcp_servers(nullptr));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[MCP] 已保存 0 个服务器配置"),
            std::string::npos);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(api.get_mcp_servers(), Json::array());
}

TEST_F(McpServersTest, DuplicateNamesKeepTheTableAndTheMemoryList) {
  ASSERT_TRUE(api.save_mcp_servers(Json::array({Json{{"name", "old"}, {"command", "x"}}})));
  Json dup = Json::array({Json{{"name", "same"}}, Json{{"name", "same"}}});
  testing::internal::CaptureStdout();
  EXPECT_FALSE(api.save_mcp_servers(dup));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[MCP] 配置保存到数据库失败: "), std::string::npos);
  EXPECT_EQ(out.find("已保存"), std::string::npos);
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["name"], "old");
  // The failed save leaves the table as it was, but the new list is already in memory. Until the
  // next load the two differ: one old row in the table, two records named "same" in memory.
  EXPECT_EQ(current_mcp_servers()->size(), 2u);
}

TEST_F(McpServersTest, SaveEmptiesTheToolCache) {
  mcp_state().tools_cache.with_locked(
      [](McpState::ToolsCache& cache) { cache["a"] = std::make_shared<const Json>(Json::array()); });
  ASSERT_TRUE(api.save_mcp_servers(Json::array()));
  EXPECT_TRUE(mcp_state().tools_cache.with_locked([](const McpState::ToolsCache& cache) { return cache.empty(); }));
}

TEST_F(McpServersTest, AFreshStateHoldsNoServersAndNoCachedTools) {
  install_mcp_servers(Json::array({Json{{"name", "left"}, {"command", "x"}}}));
  mcp_state().tools_cache.with_locked([](McpState::ToolsCache& cache) {
    cache["left"] = std::make_shared<const Json>(Json::array({Json{{"name", "t"}}}));
  });
  // One millisecond differs from the default, so the check after the reset shows that the timeout
  // was really set back. MCP_CALL_TIMEOUT counts seconds, hence the conversion below.
  mcp_state().call_timeout = std::chrono::milliseconds(1);
  reset_state(data_dir());
  EXPECT_TRUE(current_mcp_servers()->empty());
  EXPECT_EQ(mcp_state().call_timeout.load(), std::chrono::milliseconds(std::chrono::seconds(MCP_CALL_TIMEOUT)));
  EXPECT_TRUE(mcp_state().tools_cache.with_locked([](const McpState::ToolsCache& cache) { return cache.empty(); }));
}

TEST_F(McpServersTest, ElementThatIsNotAMapChangesNothing) {
  ASSERT_TRUE(api.save_mcp_servers(Json::array({Json{{"name", "keep"}}})));
  testing::internal::CaptureStdout();
  // The first element is valid and the second is not a map. Neither the memory nor the table takes
  // the first one, so the records are checked before anything is replaced, unlike with duplicate
  // names.
  EXPECT_FALSE(api.save_mcp_servers(Json::array({Json{{"name", "x"}}, Json(3)})));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[MCP] 保存失败: "), std::string::npos);
  ASSERT_EQ(current_mcp_servers()->size(), 1u);
  EXPECT_EQ((*current_mcp_servers())[0]["name"], "keep");
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(McpServersTest, FailedLoadPrintsAndLeavesAnEmptyList) {
  {
    DbOperation op;
    op.exec("INSERT INTO mcp_servers (name, command, args, env, enabled) VALUES (?, ?, ?, ?, ?)",
            {"good", "x", "[]", "{}", 1});
    // The row is inserted directly because a save would write valid JSON. One row whose args don't
    // parse makes the entire load fail, and the good row before it isn't kept either.
    op.exec("INSERT INTO mcp_servers (name, command, args, env, enabled) VALUES (?, ?, ?, ?, ?)",
            {"bad", "x", "[not json", "{}", 1});
    op.commit();
  }
  // With a record already in memory, the empty list afterwards shows that a failed load clears the
  // old servers instead of leaving them in use.
  install_mcp_servers(Json::array({Json{{"name", "stale"}}}));
  testing::internal::CaptureStdout();
  load_mcp_servers();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[MCP] 从数据库加载配置失败: "),
            std::string::npos);
  EXPECT_TRUE(current_mcp_servers()->empty());
  EXPECT_EQ(rows().size(), 2u);  // the table is not touched

  {
    DbOperation op;
    // Now the query itself fails, not the parsing of a row. Both kinds of failure must end in the
    // same message and an empty list, without an exception reaching the caller.
    op.exec("DROP TABLE mcp_servers");
    op.commit();
  }
  testing::internal::CaptureStdout();
  load_mcp_servers();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[MCP] 从数据库加载配置失败: "),
            std::string::npos);
  EXPECT_TRUE(current_mcp_servers()->empty());
}

}  // namespace
}  // namespace tavrin
