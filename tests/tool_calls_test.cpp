// The pure parts of the chat engine: the tool-call accumulator, the push
// scripts, tool routing and the background runner.

#include "base/background.h"
#include "chat/push.h"
#include "chat/tool_calls.h"
#include "chat/tools.h"
#include "store/state.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace tavrin {
namespace {

// Builds one delta with only the parts given. A nullopt leaves its key out, while an empty string
// is still sent as a value, so "" and absence can both be tested. The type key comes only along
// with an id, and an empty function object is dropped.
Json tc(int index, std::optional<std::string> id, std::optional<std::string> name,
        std::optional<std::string> args) {
  Json d = Json::object();
  d["index"] = index;
  if (id) {
    d["id"] = *id;
    d["type"] = "function";
  }
  Json fn = Json::object();
  if (name) fn["name"] = *name;
  if (args) fn["arguments"] = *args;
  if (!fn.empty()) d["function"] = fn;
  return d;
}

// Tool-call deltas of one round as a service streams them: the second call's
// id arrives after its name, the third call never gets one, and the calls
// interleave.
std::vector<Json> recorded_round() {
  // Call 0's arguments come as {"pa and then th": "a.txt"}, the second piece behind a delta of
  // call 1 in the same chunk, so pieces can be joined by index but not by arrival. The last chunk
  // names index 2 again with nulls, which must neither wipe the name nor add to the arguments.
  return {
      Json::array({tc(0, "call_a", "wk_read_file", "")}),
      Json::array({tc(0, std::nullopt, std::nullopt, "{\"pa")}),
      Json::array({tc(1, std::nullopt, "wk_write_file", std::nullopt)}),
      Json::array({tc(1, std::nullopt, std::nullopt, "{\"path\": \"b\", \"content\": \"中文"),
                   tc(0, std::nullopt, std::nullopt, "th\": \"a.txt\"}")}),
      Json::array({tc(1, "call_b", std::nullopt, "\"}")}),
      Json::array({tc(2, std::nullopt, "wk_list_dir", "{}")}),
      Json::array({Json{{"index", 2}, {"id", nullptr}, {"function", {{"name", nullptr}, {"arguments", nullptr}}}}}),
  };
}

// The name and id as they stood when add() reported the call. Strings are kept instead of the
// entry, so an id that arrives later can't change what was recorded.
struct Announced {
  std::string name, id;
  bool operator==(const Announced&) const = default;
};

// Runs the chunks through a fresh accumulator and records a call whenever add() answers an entry
// instead of nullptr. The position restarts at 0 with each chunk, so it matches the index only by
// chance: call 2 arrives at position 0.
std::pair<ToolCallAccumulator, std::vector<Announced>> feed(const std::vector<Json>& chunks) {
  ToolCallAccumulator acc("call_1_");
  std::vector<Announced> announced;
  for (const Json& chunk : chunks) {
    size_t pos = 0;
    for (const Json& d : chunk)
      if (const ToolCallEntry* e = acc.add(d, pos++)) announced.push_back({e->name, e->shown_id});
  }
  // Inside braces a local isn't moved by itself, hence the std::move.
  return {std::move(acc), announced};
}

// Eight deltas must end as three entries and three announcements. call_id() gives the service's id
// once there is one, while page_id() stays what the page was first told.
TEST(ToolCallAccumulator, GathersARecordedRound) {
  auto [acc, announced] = feed(recorded_round());
  ASSERT_EQ(acc.size(), 3u);
  const auto& e = acc.entries();
  EXPECT_EQ(e.at(0).name, "wk_read_file");
  EXPECT_EQ(e.at(0).arguments, "{\"path\": \"a.txt\"}");
  EXPECT_EQ(acc.call_id(e.at(0)), "call_a");
  EXPECT_EQ(acc.page_id(e.at(0)), "call_a");
  EXPECT_EQ(e.at(1).arguments, "{\"path\": \"b\", \"content\": \"中文\"}");
  // Announced before its id came: the page keeps the provisional id.
  EXPECT_EQ(acc.call_id(e.at(1)), "call_b");
  EXPECT_EQ(acc.page_id(e.at(1)), "call_1_1");
  // With no id from the service, the prefix and the index make one: "call_1_" and 2 give call_1_2,
  // for both sides.
  EXPECT_EQ(acc.call_id(e.at(2)), "call_1_2");
  EXPECT_EQ(acc.page_id(e.at(2)), "call_1_2");
  std::vector<Announced> want = {
      {"wk_read_file", "call_a"}, {"wk_write_file", "call_1_1"}, {"wk_list_dir", "call_1_2"}};
  EXPECT_EQ(announced, want);
}

// Cuts the arguments of each delta at each byte in turn and expects the entries, both kinds of id
// and the announcements of the uncut round. Cuts also fall inside 中文, three UTF-8 bytes a
// character, so some halves become valid text only after they are joined again.
TEST(ToolCallAccumulator, SameResultWhereverTheArgumentsAreSplit) {
  const auto chunks = recorded_round();
  auto [whole, whole_announced] = feed(chunks);
  size_t splits = 0;
  for (size_t c = 0; c < chunks.size(); ++c) {
    for (size_t d = 0; d < chunks[c].size(); ++d) {
      const Json& delta = chunks[c][d];
      std::string args = delta.contains("function") ? json_str(delta["function"], "arguments") : "";
      // The end is included, so an empty front and an empty tail are both tried: the four bytes
      // {"pa give five cuts.
      for (size_t p = 0; p <= args.size(); ++p) {
        // The first half keeps the id and name of the delta. The second has just the index and the
        // remaining arguments, like an ordinary continuation.
        Json first = delta;
        first["function"]["arguments"] = args.substr(0, p);
        Json second = Json{{"index", delta["index"]}, {"function", {{"arguments", args.substr(p)}}}};
        std::vector<Json> split(chunks.begin(), chunks.begin() + c);
        // The chunk itself is cut in two at delta d. What stood before d stays with the first half
        // and what stood after d follows the second, so the order within each call is unchanged.
        // For c = 3 and d = 1, the first chunk holds call 1's delta and the front of call 0's, the
        // second only the tail.
        Json before = Json::array(), after = Json::array();
        for (size_t k = 0; k < chunks[c].size(); ++k) {
          if (k < d) before.push_back(chunks[c][k]);
          if (k > d) after.push_back(chunks[c][k]);
        }
        before.push_back(first);
        after.insert(after.begin(), second);
        split.push_back(before);
        split.push_back(after);
        split.insert(split.end(), chunks.begin() + c + 1, chunks.end());

        auto [acc, announced] = feed(split);
        ASSERT_EQ(acc.size(), whole.size());
        for (const auto& [idx, want] : whole.entries()) {
          const ToolCallEntry& got = acc.entries().at(idx);
          EXPECT_EQ(got.name, want.name) << c << "/" << p;
          EXPECT_EQ(got.arguments, want.arguments) << c << "/" << p;
          EXPECT_EQ(acc.call_id(got), whole.call_id(want));
          EXPECT_EQ(acc.page_id(got), whole.page_id(want));
        }
        EXPECT_EQ(announced, whole_announced);
        ++splits;
      }
    }
  }
  // Guards against loops that ran over nothing. The longest piece alone has 32 bytes and so gives
  // 33 cuts.
  EXPECT_GT(splits, 40u);
}

// Without an index the position passed to add() serves as the key, so 0 and 1 make two entries. A
// delta that is not an object is answered with nullptr.
TEST(ToolCallAccumulator, IndexMissingFallsBackToPosition) {
  ToolCallAccumulator acc("x_");
  Json a = Json{{"id", "i0"}, {"function", {{"name", "a"}}}};
  Json b = Json{{"id", "i1"}, {"function", {{"name", "b"}}}};
  acc.add(a, 0);
  acc.add(b, 1);
  ASSERT_EQ(acc.size(), 2u);
  EXPECT_EQ(acc.entries().at(1).name, "b");
  EXPECT_EQ(acc.add(Json("junk"), 0), nullptr);
}

TEST(Push, ScriptTexts) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {push::start_bot_block(), "startBotBlock()"},
      {push::thinking_status(), "setStatus('正在思考…')"},
      {push::append_token("你好", NonAscii::Escape), "appendToken(\"\\u4f60\\u597d\")"},
      {push::append_token("你好", NonAscii::Keep), "appendToken(\"你好\")"},
      {push::append_token("\"\\\n</script>');alert(1)//", NonAscii::Escape),
       "appendToken(\"\\\"\\\\\\n</script>');alert(1)//\")"},
      {push::append_token("😀\u2028", NonAscii::Keep), "appendToken(\"😀\\u2028\")"},
      {push::append_token("😀", NonAscii::Escape), "appendToken(\"\\ud83d\\ude00\")"},
      {push::append_tool_call_start("读", "{\"a\": 1", ""),
       "appendToolCallStart(\"\\u8bfb\",\"{\\\"a\\\": 1\",\"\")"},
      {push::set_status("调用工具 x (1/2)…"),
       "setStatus(\"\\u8c03\\u7528\\u5de5\\u5177 x (1/2)\\u2026\")"},
      {push::append_tool_call_result("c1", "结果", 1, 2),
       "appendToolCallResult(\"c1\",\"\\u7ed3\\u679c\",1,2)"},
      {push::finish_bot(), "finishBot()"},
      {push::sync_sessions(Json{{"current_id", "a"}, {"sessions", Json::array({Json{{"title", "中"}}})}}),
       "syncSessions({\"current_id\": \"a\", \"sessions\": [{\"title\": \"中\"}]})"},
      {push::show_error("bad 'key'\x01"), "showError(\"bad 'key'\\u0001\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A provider whose tools are plain functions.
class TableProvider : public ToolProvider {
 public:
  explicit TableProvider(ToolSet set) : set_(std::move(set)) {}
  ToolSet collect() override { return set_; }
  // The answer spells out name, arguments and route, so a test can tell from the text where a call
  // went. A route without a name reads as builtin; the name boom stands for a tool that throws.
  std::string call(const std::string& name, const Json& args, const ToolRoute& route) override {
    if (name == "boom") throw std::runtime_error("boom");
    return name + "|" + json_compact(args) + "|" + json_str(route, "name", "builtin");
  }

 private:
  ToolSet set_;
};

Json tool_desc(const std::string& name) {
  return Json{{"type", "function"},
              {"function", {{"name", name}, {"description", ""}, {"parameters", {{"type", "object"}}}}}};
}

// Registers a builtin and an MCP provider that both offer wk_list_dir, so the tests can see which
// one wins. TearDown() takes both out again to keep them from later tests.
class ToolRouting : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ToolSet builtin;
    builtin.tools = Json::array({tool_desc("wk_read_file"), tool_desc("wk_list_dir")});
    ToolSet mcp;
    Json srv = Json{{"name", "srv"}, {"command", "x"}};
    mcp.tools = Json::array({tool_desc("echo"), tool_desc("srv__echo"), tool_desc("wk_list_dir")});
    mcp.tool_server_map = {{"echo", srv}, {"srv__echo", srv}, {"wk_list_dir", srv}};
    register_tool_provider(ToolSource::Builtin, std::make_shared<TableProvider>(builtin));
    register_tool_provider(ToolSource::Mcp, std::make_shared<TableProvider>(mcp));
  }
  void TearDown() override {
    register_tool_provider(ToolSource::Builtin, nullptr);
    register_tool_provider(ToolSource::Mcp, nullptr);
  }
};

// Without a folder only the three MCP tools are offered, and wk_list_dir belongs to srv. With one
// the builtin tools come first, 2 + 3 = 5, so echo sits at index 2. The shared name is listed
// twice, but its route becomes null, the mark of a builtin tool.
TEST_F(ToolRouting, BuiltinToolsOfferedOnlyWithAWorkingFolder) {
  ToolSet without = collect_offered_tools();
  EXPECT_EQ(without.tools.size(), 3u);
  EXPECT_EQ(without.tool_server_map.at("wk_list_dir")["name"], "srv");

  state().working_folder.set("/tmp/ws");
  ToolSet with = collect_offered_tools();
  ASSERT_EQ(with.tools.size(), 5u);
  EXPECT_EQ(with.tools[0]["function"]["name"], "wk_read_file");
  EXPECT_EQ(with.tools[2]["function"]["name"], "echo");
  EXPECT_TRUE(with.tool_server_map.at("wk_list_dir").is_null());
  EXPECT_TRUE(with.tool_server_map.at("wk_read_file").is_null());
}

// A builtin name goes to the builtin provider even when a server is passed with it. For srv__echo
// the provider receives the last argument, echo, as the name. An unknown tool and a throwing one
// both come back as text, not as an exception.
TEST_F(ToolRouting, RoutesByName) {
  Json srv = Json{{"name", "srv"}};
  Json args = Json{{"a", 1}};
  EXPECT_EQ(route_tool_call("wk_list_dir", args, srv, "wk_list_dir"), "wk_list_dir|{\"a\":1}|builtin");
  EXPECT_EQ(route_tool_call("srv__echo", args, srv, "echo"), "echo|{\"a\":1}|srv");
  EXPECT_EQ(route_tool_call("nope", args, nullptr, "nope"), "[未找到工具服务器: nope]");
  EXPECT_EQ(route_tool_call("boom", args, srv, "boom"), "[工具执行异常: boom]");
  register_tool_provider(ToolSource::Builtin, nullptr);
  EXPECT_EQ(route_tool_call("wk_list_dir", args, nullptr, "wk_list_dir"),
            "[未找到工具服务器: wk_list_dir]");
}

TEST(Background, DeliversFailsAndCancels) {
  auto done = run_in_background<int>([] { return 7; }, [] { return false; });
  EXPECT_EQ(done.outcome, BackgroundOutcome::Done);
  EXPECT_EQ(done.value, 7);

  // An exception in the work becomes an outcome and does not reach the caller. A null cancel check
  // is allowed.
  auto failed = run_in_background<int>([]() -> int { throw std::runtime_error("x"); }, nullptr);
  EXPECT_EQ(failed.outcome, BackgroundOutcome::Failed);

  // Cancelling doesn't stop the work, which loops until released, so it shares ownership of the
  // flag instead of referring to a local of this test.
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> polls{0};
  auto cancelled = run_in_background<int>(
      [release] {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 1;
      },
      [&] { return ++polls >= 3; }, std::chrono::milliseconds(10));
  EXPECT_EQ(cancelled.outcome, BackgroundOutcome::Cancelled);
  // The third poll is the first to answer true, and no poll may follow it.
  EXPECT_EQ(polls.load(), 3);
  *release = true;
}

TEST(Background, AWaitWithALimitGivesUpAndTheWorkGoesOn) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  BackgroundWork<bool> slow([release, finished] {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    *finished = true;
    return true;
  });
  // The work can't end before release is set, so this wait must run into its limit however slow
  // the machine is.
  EXPECT_FALSE(slow.wait_for(std::chrono::milliseconds(20)));
  EXPECT_FALSE(*finished);
  *release = true;
  EXPECT_TRUE(slow.wait_for(std::chrono::seconds(10)));
  EXPECT_TRUE(*finished);

  BackgroundWork<bool> throwing([]() -> bool { throw std::runtime_error("x"); });
  // Work that ended by throwing counts as finished too, so the wait answers true.
  EXPECT_TRUE(throwing.wait_for(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tavrin
