// The tools offered with each reply and where a built-in call goes, with the
// real built-in tools in a real folder and a scripted MCP provider.

#include "bridge/api.h"
#include "chat/tools.h"
#include "store/state.h"
#include "support/sandbox.h"
#include "workspace/change_tracker.h"
#include "workspace/offered_tools.h"
#include "workspace/tools.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The order matters: names_of() results are compared with this list as a whole, and its index is
// used to look up the same tool in builtin_tools().
const std::vector<std::string> BUILTIN = {"wk_read_file", "wk_write_file", "wk_list_dir", "wk_run_command",
                                          "wk_patch_file"};

// Builds a function tool description with an empty object schema. The tests tell tools apart by
// name alone, so the description is the same fixed word.
Json tool_desc(const std::string& name) {
  return Json{{"type", "function"},
              {"function", {{"name", name}, {"description", "mcp"}, {"parameters", {{"type", "object"}}}}}};
}

// An MCP side that offers a fixed list; a call answers who got it.
class ScriptedMcp : public ToolProvider {
 public:
  explicit ScriptedMcp(ToolSet set) : set_(std::move(set)) {}
  ToolSet collect() override { return set_; }
  std::string call(const std::string& name, const Json&, const ToolRoute& route) override {
    // The server name comes from the route passed in, so the answer shows both that the call
    // reached this provider and which server it was sent to: "mcp:srv:echo".
    return "mcp:" + json_str(route, "name") + ":" + name;
  }

 private:
  ToolSet set_;
};

std::vector<std::string> names_of(const Json& tools) {
  std::vector<std::string> names;
  for (const Json& t : tools) names.push_back(t["function"]["name"]);
  return names;
}

// Registered providers and recorded changes outlive a single test, so the fixture sets them up
// before and clears them after. The working folder is left unset, and a test that needs one sets
// it itself.
class OfferedTools : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    register_builtin_tools();
    ToolSet mcp;
    // wk_list_dir is also a built-in name. This clash lets the tests check who wins when both
    // sides offer the same tool.
    mcp.tools = Json::array({tool_desc("echo"), tool_desc("wk_list_dir")});
    mcp.tool_server_map = {{"echo", server_}, {"wk_list_dir", server_}};
    register_tool_provider(ToolSource::Mcp, std::make_shared<ScriptedMcp>(mcp));
    // fs::canonical needs an existing path, so it is applied to the sandbox directory and not to
    // ws, which is created on the next line.
    ws_ = fs::canonical(dir_.path()) / "ws";
    fs::create_directories(ws_);
    clear_changes();
  }
  void TearDown() override {
    register_tool_provider(ToolSource::Builtin, nullptr);
    register_tool_provider(ToolSource::Mcp, nullptr);
    clear_changes();
  }

  const Json server_ = Json{{"name", "srv"}, {"command", "x"}};
  fs::path ws_;
};

TEST_F(OfferedTools, WithoutAFolderOnlyMcpToolsAreOffered) {
  ToolSet set = collect_offered_tools();
  EXPECT_EQ(names_of(set.tools), (std::vector<std::string>{"echo", "wk_list_dir"}));
  EXPECT_EQ(set.tool_server_map.size(), 2u);
  EXPECT_EQ(set.tool_server_map.at("wk_list_dir"), server_);  // no built-in entry
  EXPECT_EQ(set.tool_server_map.count("wk_read_file"), 0u);
}

TEST_F(OfferedTools, WithAFolderTheFiveComeFirstAndRouteToNoServer) {
  state().working_folder.set(ws_.string());
  ToolSet set = collect_offered_tools();
  // The clashing name stays in the list twice, once from each side, with the built-in tools in
  // front.
  std::vector<std::string> expected = BUILTIN;
  expected.push_back("echo");
  expected.push_back("wk_list_dir");
  EXPECT_EQ(names_of(set.tools), expected);
  for (size_t i = 0; i < BUILTIN.size(); ++i) EXPECT_EQ(set.tools[i], builtin_tools()[i]) << i;
  // Seven tools give six entries, because the map is keyed by name and wk_list_dir has one slot.
  EXPECT_EQ(set.tool_server_map.size(), 6u);
  // A null route marks a built-in tool. This includes wk_list_dir, so the built-in entry wins over
  // the server's.
  for (const std::string& name : BUILTIN) EXPECT_TRUE(set.tool_server_map.at(name).is_null()) << name;
  EXPECT_EQ(set.tool_server_map.at("echo"), server_);

  // No MCP side: the five alone.
  register_tool_provider(ToolSource::Mcp, nullptr);
  set = collect_offered_tools();
  EXPECT_EQ(names_of(set.tools), BUILTIN);
  EXPECT_EQ(set.tool_server_map.size(), 5u);
}

TEST_F(OfferedTools, BuiltinNamesReachTheDispatcherWithOrWithoutAFolder) {
  EXPECT_EQ(registered_builtin_tool_names(), std::set<std::string>(BUILTIN.begin(), BUILTIN.end()));
  // No folder: the dispatcher's own answer, even for a name an MCP server offers too.
  EXPECT_EQ(route_tool_call("wk_list_dir", Json::object(), server_, "wk_list_dir"),
            "[错误] 未设置工作目录，请先在工具栏选择项目文件夹");
  // A name that is not built in goes to the MCP provider, even with no folder set.
  EXPECT_EQ(route_tool_call("echo", Json::object(), server_, "echo"), "mcp:srv:echo");

  state().working_folder.set(ws_.string());
  test::create_file_with_contents(ws_ / "a.txt", "hello from the folder");
  // The path is relative and is resolved against the working folder.
  EXPECT_NE(route_tool_call("wk_read_file", Json{{"path", "a.txt"}}, nullptr, "wk_read_file")
                .find("hello from the folder"),
            std::string::npos);
  // Arguments that are an array instead of an object come back as error text, not as an exception
  // thrown at the caller. Comparing rfind(prefix, 0) with 0 tests that the text starts with the
  // prefix.
  EXPECT_EQ(route_tool_call("wk_read_file", Json::array({1}), nullptr, "wk_read_file").rfind("[工具执行异常: ", 0),
            0u);

  // A write through the route is recorded, and the page can undo it.
  std::string reply = route_tool_call("wk_write_file", Json{{"path", "a.txt"}, {"content", "changed"}}, nullptr,
                                      "wk_write_file");
  EXPECT_EQ(test::read_file(ws_ / "a.txt"), "changed") << reply;
  Api api;
  Json pending = api.get_pending_changes();
  // ASSERT stops the test here if nothing was recorded, since the lines below index the first
  // entry.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["action"], "modify");
  EXPECT_EQ(api.undo_file_change(pending[0]["id"])["ok"], true);
  EXPECT_EQ(test::read_file(ws_ / "a.txt"), "hello from the folder");
}

}  // namespace
}  // namespace tavrin
