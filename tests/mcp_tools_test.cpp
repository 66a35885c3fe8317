/*
 * Follows MCP tools from a server's listing to a routed call: listings are converted to function
 * descriptions, cached per server, gathered under unique names and sent back to the server that
 * owns them. Most tests launch a scripted node server described by a JSON record, and they are
 * skipped when node is not on PATH. The others need no process, because they convert literals,
 * disable the servers or fill the cache by hand. Cache and timeouts belong to the shared
 * mcp_state(), so the fixture resets state before each test, and servers must be installed before
 * tools are collected or preloaded.
 */
#include "bridge/api.h"
#include "chat/tools.h"
#include "mcp/servers.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A small MCP server speaking JSON-RPC lines. argv[2]: the tools/list answer;
// env DELAY_MS delays every answer, CALL_MODE=error answers calls with a
// protocol error, START_LOG gets one line per start.
const char* SCRIPT = R"JS(
const fs = require('fs');
const readline = require('readline');
if (process.env.START_LOG) fs.appendFileSync(process.env.START_LOG, 'start\n');
const tools = JSON.parse(process.argv[2] || '[]');
const delay = Number(process.env.DELAY_MS || 0);
const send = (o) => process.stdout.write(JSON.stringify(o) + '\n');
readline.createInterface({input: process.stdin}).on('line', (line) => {
  let m;
  try { m = JSON.parse(line); } catch (e) { return; }
  if (m.id === undefined) return;
  setTimeout(() => {
    if (m.method === 'initialize') {
      send({jsonrpc: '2.0', id: m.id, result: {protocolVersion: m.params.protocolVersion,
            capabilities: {tools: {}}, serverInfo: {name: 'scripted', version: '1.0.0'}}});
    } else if (m.method === 'tools/list') {
      send({jsonrpc: '2.0', id: m.id, result: {tools}});
    } else if (m.method === 'tools/call') {
      if (process.env.CALL_MODE === 'error') {
        send({jsonrpc: '2.0', id: m.id, error: {code: -32602, message: 'no such tool'}});
      } else {
        send({jsonrpc: '2.0', id: m.id, result: {content: [
          {type: 'text', text: 'called ' + m.params.name},
          {type: 'text', text: JSON.stringify(m.params.arguments)}]}});
      }
    } else {
      send({jsonrpc: '2.0', id: m.id, result: {}});
    }
  }, delay);
});
)JS";

// Walks PATH in order and returns the first entry that holds a "node" file. The check is for
// existence, not for permission to execute.
std::string find_node() {
  const char* path = std::getenv("PATH");
  // getenv gives null when PATH is unset, and a stream must not be built from a null pointer. With
  // the empty text the loop below ends at once.
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path p = fs::path(dir) / "node";
    if (fs::exists(p)) return p.string();
  }
  // An empty path is the signal for "no node" that server() and NEED_NODE test for.
  return {};
}

// A tool as a server lists it, with the schema under "inputSchema". The single string property q
// makes the schema non-trivial, so it cannot be mistaken for the default one.
Json tool(const std::string& name) {
  return Json{{"name", name},
              {"description", name + " tool"},
              {"inputSchema", {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}}};
}

// The same tool after conversion, which is the form the cache holds and the model is offered.
Json description(const std::string& name) { return mcp_tool_to_function(tool(name)); }

// Puts a converted listing straight into the shared cache, replacing what the server had there, so
// a later lookup hits without starting a process.
void cache(const std::string& server, const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const auto& n : names) list.push_back(description(n));
  mcp_state().tools_cache.with_locked(
      [&](McpState::ToolsCache& cache) { cache[server] = std::make_shared<const Json>(list); });
}

// Tells whether an entry exists, whatever its size: an empty list that had been cached would count
// as true. That is what lets the failure tests tell "nothing cached" from "no tools".
bool cached(const std::string& server) {
  return mcp_state().tools_cache.with_locked(
      [&](const McpState::ToolsCache& cache) { return cache.count(server) != 0; });
}

// Keeps the offered order and any duplicates, so comparing the result checks both order and
// uniqueness.
std::vector<std::string> offered_names(const ToolSet& set) {
  std::vector<std::string> names;
  for (const Json& t : set.tools) names.push_back(t["function"]["name"]);
  return names;
}

TEST(McpConvert, Table) {
  // The schema a tool gets when its own cannot be used: an object without properties.
  const Json defaults = Json{{"type", "object"}, {"properties", Json::object()}};
  const Json object_schema = Json{{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}};
  struct Case {
    Json input_schema;  // null: key missing
    Json parameters;
  };
  const std::vector<Case> cases = {
      {nullptr, defaults},
      {object_schema, object_schema},
      {Json(object_schema.dump()), object_schema},
      {Json("[1, 2]"), defaults},
      {Json(""), defaults},
      {Json("not json {"), defaults},
      {Json(R"({"type": "object", "description": "\ud83d"})"), Json{{"type", "object"}, {"description", "\uFFFD"}}},
      {Json::object(), defaults},
      {Json("\"text\""), defaults},
      {Json(5), defaults},
      {Json::array({1}), defaults},
  };
  for (const Case& c : cases) {
    Json t = Json{{"name", "x"}};
    if (!c.input_schema.is_null()) t["inputSchema"] = c.input_schema;
    Json out = mcp_tool_to_function(t);
    EXPECT_EQ(out["function"]["parameters"], c.parameters) << c.input_schema.dump();
  }
  // The input keys are given out of order on purpose: comparing the dumped text fixes the output
  // order as name, description, parameters.
  Json full = mcp_tool_to_function(Json{{"inputSchema", object_schema}, {"description", "d"}, {"name", "n"}});
  EXPECT_EQ(full.dump(), Json({{"type", "function"},
                               {"function", {{"name", "n"}, {"description", "d"}, {"parameters", object_schema}}}})
                             .dump());
  // A null description and a missing name both become empty strings, while a null tool gives null
  // and no function at all.
  EXPECT_EQ(mcp_tool_to_function(Json{{"name", "n"}, {"description", nullptr}})["function"]["description"], "");
  EXPECT_EQ(mcp_tool_to_function(Json::object())["function"]["name"], "");
  EXPECT_TRUE(mcp_tool_to_function(nullptr).is_null());
}

class McpToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state(dir_.path());
    mcp_state().connect_timeout = std::chrono::milliseconds(3000);
    // Three seconds leaves node time to start. Tests that want a timeout lower the limit to 500
    // ms, well below the 3000 ms delay they give the server.
    mcp_state().call_timeout = std::chrono::milliseconds(3000);
    script_ = dir_.path() / "server.js";
    test::create_file_with_contents(script_, SCRIPT);
  }
  // A record that starts the scripted server; empty when node is missing.
  Json server(const std::string& name, const std::vector<std::string>& tools, Json env = Json::object()) {
    // Tests call NEED_NODE first, so this null record does not reach the code under test.
    if (node_.empty()) return nullptr;
    // The listing travels as the second argument. Node puts its own path in argv[0] and the script
    // in argv[1], so the script finds it in argv[2].
    Json list = Json::array();
    for (const auto& t : tools) list.push_back(tool(t));
    return Json{{"name", name},
                {"command", node_},
                {"args", {script_.string(), list.dump()}},
                {"env", env},
                {"enabled", true}};
  }
  // The script appends one line per start and creates the log with the first, so a missing file
  // means no start.
  int starts(const fs::path& log) {
    if (!fs::exists(log)) return 0;
    std::string text = test::read_file(log);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  TempDir dir_;
  fs::path script_;
  std::string node_ = find_node();
  Api api;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the helper and the test would run on.
#define NEED_NODE() \
  if (node_.empty()) GTEST_SKIP() << "node is not installed"

// Servers are taken in list order and the first to use a name keeps it. A takes "search" and
// "read", so B's "search" becomes "B__search". B's first "write" is free and its second becomes
// "B__write", so a clash within one server is handled the same way. "off" contributes nothing
// although it has a cache entry, and A shows that a record without "enabled" counts as enabled.
TEST_F(McpToolsTest, CollectionPrefixesLaterDuplicatesAndRoutesThem) {
  install_mcp_servers(Json::array({
      Json{{"name", "A"}, {"command", "a"}},
      Json{{"name", "off"}, {"command", "x"}, {"enabled", false}},
      Json{{"name", "B"}, {"command", "b"}, {"enabled", true}},
  }));
  cache("A", {"search", "read"});
  cache("off", {"hidden"});
  cache("B", {"search", "write", "write"});

  ToolSet set = collect_mcp_tools();
  EXPECT_EQ(offered_names(set),
            (std::vector<std::string>{"search", "read", "B__search", "write", "B__write"}));
  ASSERT_EQ(set.tool_server_map.size(), 5u);
  EXPECT_EQ(set.tool_server_map["search"]["name"], "A");
  EXPECT_EQ(set.tool_server_map["read"]["name"], "A");
  EXPECT_EQ(set.tool_server_map["B__search"]["name"], "B");
  EXPECT_EQ(set.tool_server_map["B__write"]["name"], "B");
  EXPECT_EQ(set.tool_server_map.count("hidden"), 0u);
  // The offered copy is renamed; the cached description is not.
  EXPECT_EQ(set.tools[2]["function"]["parameters"], description("search")["function"]["parameters"]);
  EXPECT_EQ(cached_server_tools(Json{{"name", "B"}})[0]["function"]["name"], "search");
}

// An "enabled" of null turns a server off, unlike a missing key, which leaves it on.
TEST_F(McpToolsTest, NoEnabledServerOffersNothing) {
  for (const Json& list : {Json::array(), Json::array({Json{{"name", "x"}, {"enabled", nullptr}}})}) {
    install_mcp_servers(list);
    ToolSet set = collect_mcp_tools();
    EXPECT_TRUE(set.tools.empty());
    EXPECT_TRUE(set.tool_server_map.empty());
  }
  // The list from the last round is still installed, so the preload finds a disabled server,
  // reports the skip and must not print its closing line.
  testing::internal::CaptureStdout();
  preload_mcp_tools();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[MCP] 没有启用的服务器，跳过预加载"), std::string::npos);
  EXPECT_EQ(out.find("预加载完成"), std::string::npos);
}

// The start log is the evidence here: it stays at one line after the second lookup, so the answer
// came from the cache and not from a new process.
TEST_F(McpToolsTest, CacheMissStartsTheServerOnceThenHits) {
  NEED_NODE();
  fs::path log = dir_.path() / "starts.log";
  Json s = server("srv", {"alpha", "beta"}, Json{{"START_LOG", log.string()}});

  testing::internal::CaptureStdout();
  Json first = cached_server_tools(s);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(first.size(), 2u) << out;
  EXPECT_EQ(first[0], description("alpha"));
  EXPECT_NE(out.find("[MCP] srv: 加载成功，2 个工具: ['alpha', 'beta']"), std::string::npos) << out;
  EXPECT_EQ(starts(log), 1);

  testing::internal::CaptureStdout();
  Json second = cached_server_tools(s);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(second, first);
  EXPECT_NE(out.find("[MCP] srv: 命中缓存 2 个工具"), std::string::npos) << out;
  EXPECT_EQ(starts(log), 1);
}

// A failed listing gives an empty array to the caller but leaves no cache entry. If the empty
// array were cached, a server that was slow once would show no tools on later lookups.
TEST_F(McpToolsTest, FailedListingsCacheNothing) {
  NEED_NODE();
  mcp_state().connect_timeout = std::chrono::milliseconds(500);
  // The delay holds back every answer, so even the reply to initialize comes long after the 500 ms
  // limit.
  Json slow = server("slow", {"a"}, Json{{"DELAY_MS", "3000"}});
  testing::internal::CaptureStdout();
  EXPECT_EQ(cached_server_tools(slow), Json::array());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[MCP] 连接超时 (slow)，本次跳过，下次重试"), std::string::npos) << out;
  EXPECT_FALSE(cached("slow"));

  // A program that cannot be started takes the general failure path, with its own log text. The
  // reason after the colon is left unchecked.
  Json missing = Json{{"name", "gone"}, {"command", (dir_.path() / "no-such-program").string()}};
  testing::internal::CaptureStdout();
  EXPECT_EQ(cached_server_tools(missing), Json::array());
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[MCP] 获取工具失败 (gone): "), std::string::npos) << out;
  EXPECT_FALSE(cached("gone"));
}

TEST_F(McpToolsTest, PreloadFillsTheCache) {
  NEED_NODE();
  // This record could be started like the others, so its absence from the cache comes from the
  // flag alone. The totals are two servers and 3 + 2 = 5 tools.
  Json off = server("off", {"z"});
  off["enabled"] = false;
  install_mcp_servers(Json::array({server("one", {"a", "b", "c"}), off, server("two", {"d", "e"})}));

  testing::internal::CaptureStdout();
  preload_mcp_tools();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[MCP] 开始预加载 2 个服务器..."), std::string::npos) << out;
  EXPECT_NE(out.find("[MCP] 预加载完成，共 5 个工具"), std::string::npos) << out;
  EXPECT_TRUE(cached("one"));
  EXPECT_TRUE(cached("two"));
  EXPECT_FALSE(cached("off"));

  // The page's names: cached ones also for a disabled server, none otherwise.
  EXPECT_EQ(api.get_mcp_tools_for_server("two"), Json({"d", "e"}));
  EXPECT_EQ(api.get_mcp_tools_for_server("off"), Json::array());
  EXPECT_EQ(api.get_mcp_tools_for_server("unknown"), Json::array());
  cache("off", {"z"});
  EXPECT_EQ(api.get_mcp_tools_for_server("off"), Json({"z"}));
}

TEST_F(McpToolsTest, StartedPreloadRunsOnce) {
  NEED_NODE();
  install_mcp_servers(Json::array({server("bg", {"a"})}));
  testing::internal::CaptureStdout();
  // The second call must do nothing, even if the first preload is still running.
  start_mcp_preload();
  start_mcp_preload();
  EXPECT_TRUE(test::wait_for([] { return cached("bg"); }));
  // Let the preload write its closing line before the capture ends.
  test::wait_for([] { return false; }, std::chrono::milliseconds(300));
  std::string out = testing::internal::GetCapturedStdout();
  size_t first = out.find("[MCP] 后台预加载线程已启动");
  ASSERT_NE(first, std::string::npos);
  // The search resumes one byte after the first hit, so it finds a second line if there is one.
  EXPECT_EQ(out.find("[MCP] 后台预加载线程已启动", first + 1), std::string::npos);
}

TEST_F(McpToolsTest, CallAnswersAndFailureTexts) {
  NEED_NODE();
  // The script answers with two text parts, the tool name and the arguments it received; they are
  // joined by a newline.
  EXPECT_EQ(call_mcp_tool(server("s", {"echo"}), "echo", Json{{"q", "hi"}}),
            "called echo\n{\"q\":\"hi\"}");

  mcp_state().call_timeout = std::chrono::milliseconds(500);
  testing::internal::CaptureStdout();
  // A timeout has its own answer text and must not also be logged as a failed call.
  EXPECT_EQ(call_mcp_tool(server("s", {"echo"}, Json{{"DELAY_MS", "3000"}}), "echo", Json::object()),
            "[工具调用超时: echo]");
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("工具调用失败"), std::string::npos);

  // The normal limit is restored, or a slow node start could turn the expected protocol error into
  // a timeout.
  mcp_state().call_timeout = std::chrono::milliseconds(3000);
  testing::internal::CaptureStdout();
  std::string answer = call_mcp_tool(server("s", {"echo"}, Json{{"CALL_MODE", "error"}}), "echo",
                                      Json::object());
  std::string out = testing::internal::GetCapturedStdout();
  // rfind with position 0 tests for a prefix. The answer must start with the failure text and
  // carry the server's own message further on.
  EXPECT_EQ(answer.rfind("[工具调用失败: ", 0), 0u) << answer;
  EXPECT_NE(answer.find("] no such tool"), std::string::npos) << answer;
  EXPECT_NE(out.find("[MCP] 工具调用失败 (echo): "), std::string::npos) << out;
}

TEST_F(McpToolsTest, PrefixedNameReachesTheServerUnprefixed) {
  NEED_NODE();
  register_mcp_tools();
  install_mcp_servers(Json::array({server("A", {"search"}), server("B", {"search"})}));
  ToolSet set = collect_mcp_tools();
  ASSERT_EQ(offered_names(set), (std::vector<std::string>{"search", "B__search"}));

  // The offered name picks the route, and the last argument is the name the server knows. The
  // script echoes the name it was sent, so "called search" shows that the prefix stayed behind.
  EXPECT_EQ(route_tool_call("B__search", Json{{"q", 1}}, set.tool_server_map["B__search"], "search"),
            "called search\n{\"q\":1}");
  EXPECT_EQ(route_tool_call("search", Json::object(), set.tool_server_map["search"], "search"),
            "called search\n{}");
  // Without a server record the caller gets a readable text in place of an exception.
  EXPECT_EQ(route_tool_call("nowhere", Json::object(), nullptr, "nowhere"), "[未找到工具服务器: nowhere]");
}

TEST_F(McpToolsTest, RealEverythingServerIsCollectedAndCalled) {
  NEED_NODE();
  const fs::path index = fs::path(TAVRIN_TESTS_DIR) /
                         "mcp-servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!fs::exists(index)) GTEST_SKIP() << "npm ci in tests/mcp-servers first";
  mcp_state().connect_timeout = std::chrono::seconds(8);
  mcp_state().call_timeout = std::chrono::seconds(30);
  register_mcp_tools();
  Json everything = Json{{"name", "everything"}, {"command", node_}, {"args", {index.string(), "stdio"}}};
  // A scripted server listed first takes "echo"; the real one's echo gets the prefix.
  install_mcp_servers(Json::array({server("first", {"echo"}), everything}));

  ToolSet set = collect_mcp_tools();
  std::vector<std::string> names = offered_names(set);
  // One tool comes from the scripted server, so more than two means the real one listed at least
  // two. The exact number is left open because it belongs to the package.
  ASSERT_GT(names.size(), 2u);
  EXPECT_EQ(names[0], "echo");
  ASSERT_EQ(set.tool_server_map.count("everything__echo"), 1u);
  for (const Json& t : set.tools) EXPECT_TRUE(t["function"]["parameters"].is_object());

  std::string answer = route_tool_call("everything__echo", Json{{"message", "你好"}},
                                       set.tool_server_map["everything__echo"], "echo");
  // The Chinese text has to survive the trip through both pipes and the JSON on either side.
  EXPECT_NE(answer.find("你好"), std::string::npos) << answer;
}

}  // namespace
}  // namespace tavrin
