// One exchange with an MCP server over stdio: real servers from npm, and a
// scripted server of our own for the ways a server can misbehave.

#include "mcp/exchange.h"
#include "mcp/servers.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

// A scripted server: argv[2] picks its behaviour, argv[3] is a file it may
// write its pid and its child's pid to.
constexpr const char* SCRIPTED_SERVER = R"JS(
const mode = process.argv[2], pidFile = process.argv[3];
const send = (m) => process.stdout.write(JSON.stringify(m) + "\n");
const replies = {};
let buf = "";
process.stdin.setEncoding("utf8");
process.stdin.on("end", () => { if (mode === "tidy") require("fs").writeFileSync(pidFile, "clean"); });
process.stdin.on("data", (d) => {
  buf += d;
  let i;
  while ((i = buf.indexOf("\n")) >= 0) { const line = buf.slice(0, i); buf = buf.slice(i + 1); handle(JSON.parse(line)); }
});
function handle(m) {
  if (m.method === undefined) { replies[m.id] = m; return; }
  if (m.method === "initialize") {
    if (mode === "garbage") { process.stdout.write("Server ready on port 3000\n"); return; }
    if (mode === "silent") {
      const child = require("child_process").spawn("sleep", ["30"], { stdio: "ignore" });
      require("fs").writeFileSync(pidFile, process.pid + " " + child.pid);
      return;
    }
    const version = mode === "oldproto" ? "1999-01-01" : m.params.protocolVersion;
    send({ jsonrpc: "2.0", id: m.id, result: { protocolVersion: version, capabilities: { tools: {} },
                                               serverInfo: { name: "scripted", version: "1" } } });
    if (mode === "die") process.exit(3);
    return;
  }
  if (m.method === "tools/list") {
    if (!m.params || !m.params.cursor)
      send({ jsonrpc: "2.0", id: m.id, result: { tools: [
        { name: "env", description: "environment", inputSchema: { type: "object" } },
        { name: "parts", inputSchema: { type: "object" } }], nextCursor: "page-2" } });
    else
      send({ jsonrpc: "2.0", id: m.id, result: { tools: [
        { name: "shaped", inputSchema: { type: "object" },
          outputSchema: { type: "object", properties: { n: { type: "integer" } }, required: ["n"] } }] } });
    return;
  }
  if (m.method !== "tools/call") return;
  const name = m.params.name, args = m.params.arguments || {};
  const answer = (result) => send({ jsonrpc: "2.0", id: m.id, result });
  if (name === "env") return answer({ content: [{ type: "text", text: JSON.stringify(process.env) }] });
  if (name === "parts")
    return answer({ content: [{ type: "text", text: "first" }, { type: "text", text: "second" },
                              { type: "image", data: "QUJD", mimeType: "image/png" }] });
  if (name === "echo") return answer({ content: [{ type: "text", text: args.text }] });
  if (name === "failing") return answer({ content: [{ type: "text", text: "disk full" }], isError: true });
  if (name === "halves") {  // a lone UTF-16 half escaped, then a raw byte that is not UTF-8
    const [head, tail] = JSON.stringify({ jsonrpc: "2.0", id: m.id, result: { content: [
        { type: "text", text: "半\ud83d个" }, { type: "text", text: "坏@字" }] } }).split("@");
    return process.stdout.write(Buffer.concat([Buffer.from(head), Buffer.from([0xff]), Buffer.from(tail + "\n")]));
  }
  if (name === "shaped") return answer(args.n === undefined ? { content: [] }
                                       : { content: [{ type: "text", text: "n" }], structuredContent: { n: args.n } });
  if (name === "chatty") {
    send({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data: "working" } });
    send({ jsonrpc: "2.0", id: "s1", method: "sampling/createMessage", params: { messages: [] } });
    send({ jsonrpc: "2.0", id: "p1", method: "ping" });
    const wait = () => (replies.s1 && replies.p1) ? answer({ content: [{ type: "text",
        text: JSON.stringify({ sampling: replies.s1, ping: replies.p1 }) }] }) : setTimeout(wait, 10);
    return wait();
  }
  send({ jsonrpc: "2.0", id: m.id, error: { code: -32602, message: "Unknown tool: " + name } });
}
)JS";

const fs::path NPM_MODULES = fs::path(TAVRIN_TESTS_DIR) / "mcp-servers" / "node_modules" / "@modelcontextprotocol";

// Signal 0 delivers nothing and only checks the target. A failure other than ESRCH, such as EPERM
// for another user's process, still means that the pid is taken. A zombie counts as existing too,
// so a false result proves that the process was also reaped.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

class McpExchange : public ::testing::Test {
 protected:
  void SetUp() override { create_file_with_contents(script_, SCRIPTED_SERVER); }

  // Node puts its own path and the script's path in argv[0] and argv[1], so the mode lands in
  // argv[2] and the pid file in argv[3]. A mode the script never compares against, such as
  // "normal", gets the plain behaviour throughout.
  Json scripted(const std::string& mode) const {
    return {{"name", "scripted"},
            {"command", "node"},
            {"args", {script_.string(), mode, (dir_.path() / "pids").string()}},
            {"env", Json::object()}};
  }

  struct Seen {
    Json tools;
    Json env;            // the server's environment, as its env tool answers
    std::string printed;
  };
  // Lists the server's tools, then calls its env tool; what was printed meanwhile.
  static Seen list_then_read_env(const Json& server) {
    // Capturing starts before the listing, so the printed text covers both the listing and the
    // call. The env tool answers with JSON as text, which is why the answer is parsed again here.
    testing::internal::CaptureStdout();
    Json tools = list_tools_blocking(server, 10s);
    Json env = Json::parse(call_tool_blocking(server, "env", Json::object(), 10s));
    return {tools, env, testing::internal::GetCapturedStdout()};
  }

  TempDir dir_;
  // The initialiser reads dir_, so dir_ must stay declared above it: members are initialised in
  // declaration order.
  fs::path script_ = dir_.path() / "server.js";
};

// --- Environment -----------------------------------------------------------

class ScopedEnv {
 public:
  // Sets the variable, or removes it when value is nullopt, until the end of the scope. The old
  // value is copied into a string first, because the pointer from getenv may go stale once the
  // environment changes.
  ScopedEnv(const char* key, std::optional<std::string> value) : key_(key) {
    if (const char* old = std::getenv(key)) old_ = old;
    value ? ::setenv(key, value->c_str(), 1) : ::unsetenv(key);
  }
  // A variable that was unset before is unset again, not left as an empty string, since programs
  // can tell the two apart.
  ~ScopedEnv() { old_ ? ::setenv(key_, old_->c_str(), 1) : ::unsetenv(key_); }

 private:
  // Only the pointer is kept, so the key must outlive this object. The callers here pass string
  // literals.
  const char* key_;
  std::optional<std::string> old_;
};

// The folders that go after the program's own PATH, in search order. With a PATH of
// "/usr/bin:/bin" the server therefore gets "/usr/bin:/bin:/opt/homebrew/bin:..." and the
// program's folders are searched first.
constexpr const char* FIXED = "/opt/homebrew/bin:/usr/local/bin:/opt/homebrew/sbin:/usr/local/sbin";

TEST(McpEnv, PathHomeAndLocaleFollowTheRecordThenTheProgram) {
  TempDir home;
  // The home is an empty temporary folder, so no folder under it can join the expected PATH.
  // LC_ALL is unset, and the size check below then proves that it is left out instead of being
  // passed on as an empty string.
  ScopedEnv h("HOME", home.path().string()), lang("LANG", "zh_CN.UTF-8"), all("LC_ALL", std::nullopt),
      ctype("LC_CTYPE", "C.UTF-8");
  struct Case {
    std::optional<std::string> program_path;
    Json server_env;
    Json expected;
  };
  const std::string H = home.path().string();
  // An unset PATH and an empty one both give FIXED alone, without a leading colon: an empty PATH
  // entry would mean the current folder. The second case also shows that a null env in the record
  // counts as an empty one.
  const Case cases[] = {
      {"/usr/bin:/bin", Json::object(),
       {{"PATH", std::string("/usr/bin:/bin:") + FIXED}, {"HOME", H}, {"LANG", "zh_CN.UTF-8"}, {"LC_CTYPE", "C.UTF-8"}}},
      {std::nullopt, nullptr, {{"PATH", FIXED}, {"HOME", H}, {"LANG", "zh_CN.UTF-8"}, {"LC_CTYPE", "C.UTF-8"}}},
      {"", Json::object(), {{"PATH", FIXED}, {"HOME", H}, {"LANG", "zh_CN.UTF-8"}, {"LC_CTYPE", "C.UTF-8"}}},
      // A folder the program's PATH already has is added again.
      {"/usr/local/bin", Json::object(),
       {{"PATH", std::string("/usr/local/bin:") + FIXED}, {"HOME", H}, {"LANG", "zh_CN.UTF-8"}, {"LC_CTYPE", "C.UTF-8"}}},
      // The record's own values win; its PATH is taken as it is.
      {"/usr/bin", {{"PATH", "/only/here"}, {"HOME", "/srv/h"}, {"LANG", "fr_FR.UTF-8"}, {"API_TOKEN", "s3cret"}},
       {{"PATH", "/only/here"}, {"HOME", "/srv/h"}, {"LANG", "fr_FR.UTF-8"}, {"API_TOKEN", "s3cret"}, {"LC_CTYPE", "C.UTF-8"}}},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.program_path);
    Json env = mcp_server_environment(c.server_env);
    // The loop below looks only at expected keys, so this count is what catches an extra variable.
    // In the loop a missing key reads as "" and fails with its name.
    EXPECT_EQ(env.size(), c.expected.size()) << env.dump();
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(env.value(key, ""), value) << key;
  }
  ScopedEnv path("PATH", "/usr/bin");
  // An env that is not a map, or a value that is not a string, is refused instead of being
  // converted. The number 1 does not become "1".
  EXPECT_THROW(mcp_server_environment(Json::array({"PATH=/x"})), std::exception);
  EXPECT_THROW(mcp_server_environment({{"N", 1}}), std::exception);
}

TEST(McpEnv, ExistingHomeFoldersAndEveryNodeVersionAreAdded) {
  TempDir home;
  const std::string H = home.path().string();
  ScopedEnv h("HOME", H);
  fs::create_directories(H + "/.local/bin");
  fs::create_directories(H + "/.nvm/versions/node/v18.0.0/bin");
  fs::create_directories(H + "/.nvm/versions/node/v20.1.0/bin");
  fs::create_directories(H + "/.nvm/versions/node/v21.0.0");  // no bin folder
  fs::create_directories(H + "/.nvm/versions/node/.hidden/bin");
  // A directory iterator promises no order, so the expected list comes from a walk of the same
  // folder instead of assuming v18 before v20. The filter drops v21.0.0, which has no bin, and
  // .hidden.
  std::vector<std::string> node_bins;
  for (const auto& entry : fs::directory_iterator(H + "/.nvm/versions/node"))
    if (entry.path().filename().string()[0] != '.' && fs::exists(entry.path() / "bin"))
      node_bins.push_back((entry.path() / "bin").string());

  std::vector<std::string> expected = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/homebrew/sbin",
                                       "/usr/local/sbin", H + "/.local/bin"};
  expected.insert(expected.end(), node_bins.begin(), node_bins.end());
  // Two folders must be left, v18.0.0 and v20.1.0. Without this check an empty walk here and an
  // empty result from the function would agree and prove nothing.
  EXPECT_EQ(node_bins.size(), 2u);
  EXPECT_EQ(mcp_extra_path_folders(), expected);
}

TEST(McpEnv, ARelativeHomeAddsNoRelativeFolders) {
  // A relative HOME would make the server's programs depend on the program's
  // current folder: a folder there named like the home must not be searched.
  TempDir cwd;
  // The folder has to exist under the new current folder. If it didn't, it could be left out
  // merely for being absent, and the test would pass without exercising the relative home.
  fs::create_directories(cwd.path() / "relhome" / ".local" / "bin");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(cwd.path());
  std::vector<std::string> folders;
  {
    ScopedEnv h("HOME", "relhome");
    folders = mcp_extra_path_folders();
  }
  // The current folder belongs to the whole process, so it is put back before the first ASSERT,
  // which would return from the test early. It also has to happen before the temporary folder is
  // removed.
  fs::current_path(old_cwd);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    EXPECT_TRUE(fs::path(folder).is_absolute()) << folder;
    EXPECT_EQ(folder.find("relhome"), std::string::npos) << folder;
  }
}

// --- Scripted servers --------------------------------------------------------

TEST_F(McpExchange, ListsEveryPageAndTurnsCallAnswersIntoText) {
  // The first page holds env and parts and carries the cursor "page-2"; the second holds shaped.
  // Three tools with shaped at index 2 show that the cursor was sent back and the pages were
  // joined in order.
  Json tools = list_tools_blocking(scripted("normal"), 10s);
  ASSERT_EQ(tools.size(), 3u) << tools.dump();
  EXPECT_EQ(tools[0]["name"], "env");
  EXPECT_EQ(tools[0]["inputSchema"], Json({{"type", "object"}}));
  EXPECT_EQ(tools[2]["name"], "shaped");

  // Content parts are joined with one newline. A part that isn't text is written as its fields
  // instead of being dropped, so the image keeps its data and type.
  EXPECT_EQ(call_tool_blocking(scripted("normal"), "parts", Json::object(), 10s),
            "first\nsecond\ntype='image' data='QUJD' mimeType='image/png'");
  // An answer marked as an error is still the tool's text.
  EXPECT_EQ(call_tool_blocking(scripted("normal"), "failing", nullptr, 10s), "disk full");
  // The server sends both the text "n" and structuredContent {n: 4}. The number satisfies the
  // tool's output schema, and just the text part is returned.
  EXPECT_EQ(call_tool_blocking(scripted("normal"), "shaped", {{"n", 4}}, 10s), "n");
  // What cannot be read as text becomes U+FFFD; the answer itself stands.
  EXPECT_EQ(call_tool_blocking(scripted("normal"), "halves", Json::object(), 10s), "半\uFFFD个\n坏\uFFFD字");
}

TEST_F(McpExchange, FailuresOfTheServerComeBackAsNamedErrors) {
  struct Case {
    std::string mode, tool;
    Json args;
    std::string kind, text;
  };
  // The tool "shaped" declares a required integer n. Called without arguments it answers with no
  // structuredContent at all, and with "four" it sends back a string of the wrong type; the second
  // error names the exact field. In mode "die" the server answers initialize and then exits with
  // status 3, so the failure comes after a good handshake and the message must carry that status.
  const Case cases[] = {
      {"normal", "nope", Json::object(), "McpError", "Unknown tool: nope"},
      {"normal", "shaped", Json::object(), "ValidationError", "shaped"},
      {"normal", "shaped", {{"n", "four"}}, "ValidationError", "structuredContent.n"},
      {"garbage", "env", Json::object(), "ProtocolError", "Server ready on port 3000"},
      {"die", "env", Json::object(), "ConnectionClosed", "退出码 3"},
      {"oldproto", "env", Json::object(), "ProtocolError", "1999-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.tool);
    // The error's kind and text are both checked, so EXPECT_THROW would not do. An answer without
    // an exception is recorded as a failure, and the loop goes on to the next case.
    try {
      std::string text = call_tool_blocking(scripted(c.mode), c.tool, c.args, 10s);
      ADD_FAILURE() << "answered " << text;
    } catch (const McpError& e) {
      EXPECT_EQ(e.type_name, c.kind);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(list_tools_blocking(scripted("garbage"), 10s), McpError);

  // A failed exchange still closes the server's input and lets it end by itself.
  EXPECT_THROW(call_tool_blocking(scripted("tidy"), "nope", Json::object(), 10s), McpError);
  // In mode "tidy" the script writes this word when its stdin ends. Reading it straight after the
  // throw works only if the exchange closed the input and gave the server time to finish before
  // reporting the error; a server killed at once would leave no file.
  EXPECT_EQ(read_file(dir_.path() / "pids"), "clean");
}

TEST_F(McpExchange, LargeMessagesBothWaysOnSeveralExchangesAtOnce) {
  // This seed is 28 bytes and is doubled until it passes 400 KiB, giving 458752 bytes. That is far
  // more than a pipe usually holds, so messages travel in pieces that can split a multi-byte
  // character. The quotes, backslash and newline test the JSON escaping too.
  std::string text = "中文 \"quoted\" \\ line\nnext ";
  while (text.size() < 400 * 1024) text += text;
  // The vector has its full size before any thread starts and is not resized. Each thread writes
  // only its own element, so no lock is needed, and join makes the results visible to the checks.
  std::vector<std::string> answers(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] {
      // An exception that leaves a thread's function ends the whole process. Its message is stored
      // as the answer instead, and the comparison below then fails and shows it.
      try {
        // The index at the end makes the four texts differ, so an answer delivered to the wrong
        // exchange would be noticed.
        answers[i] = call_tool_blocking(scripted("normal"), "echo", {{"text", text + std::to_string(i)}}, 20s);
      } catch (const std::exception& e) {
        answers[i] = e.what();
      }
    });
  for (auto& t : threads) t.join();
  // EXPECT_TRUE on the comparison keeps a failure readable: it prints the size and the first 200
  // bytes, where EXPECT_EQ would print both texts of nearly half a megabyte.
  for (size_t i = 0; i < answers.size(); ++i)
    EXPECT_TRUE(answers[i] == text + std::to_string(i)) << i << ": " << answers[i].size() << " " << answers[i].substr(0, 200);
}

TEST_F(McpExchange, ServerRequestsAreAnsweredAndNotificationsSkipped) {
  // The tool sends a notification and two requests of its own, then holds back its result until
  // both requests have replies. A client that only waited for its result would run into the
  // timeout. The result contains the replies as the server received them.
  Json seen = Json::parse(call_tool_blocking(scripted("normal"), "chatty", Json::object(), 10s));
  EXPECT_EQ(seen["ping"]["result"], Json::object());
  EXPECT_EQ(seen["sampling"]["id"], "s1");
  // In JSON-RPC -32601 means "method not found". Sampling is refused in this way, with the string
  // id "s1" returned unchanged, so the server isn't left waiting.
  EXPECT_EQ(seen["sampling"]["error"]["code"], -32601);
}

TEST_F(McpExchange, TimeOutKillsTheServerAndEverythingItStarted) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(list_tools_blocking(scripted("silent"), 1500ms), McpTimeout);
  // The limit leaves 1.5 seconds after the deadline for the clean-up. It is far below the 30
  // seconds the child sleeps, so waiting for the child to end by itself would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  const std::string pids = read_file(dir_.path() / "pids");
  ASSERT_FALSE(pids.empty());
  // The file holds both pids with a space between. For "4100 4101" the space is at index 4, so the
  // server is characters 0 to 3 and the child starts at index 5.
  const pid_t server = std::stoi(pids.substr(0, pids.find(' ')));
  const pid_t sleeper = std::stoi(pids.substr(pids.find(' ') + 1));
  // Reaped at once (a zombie would still answer kill 0); its child died with
  // the group, left for init to reap.
  EXPECT_FALSE(process_exists(server));
  // This child isn't ours to wait for, so its end is polled for up to a second. process_exists
  // would not fit, because it also counts a zombie.
  EXPECT_TRUE(wait_for([&] { return !process_running(sleeper); }, 1s));

  EXPECT_THROW(call_tool_blocking(scripted("silent"), "env", Json::object(), 800ms), McpTimeout);
}

TEST_F(McpExchange, RecordEnvironmentReachesTheServerAndIsNotPrinted) {
  Json server = scripted("normal");
  server["env"] = {{"TAVRIN_TOKEN", "tok-8d1f"}, {"LANG", "de_DE.UTF-8"}};
  // TAVRIN_UNRELATED stands for whatever else the program has in its environment. The TERM value
  // has the form in which a shell exports a function, and such a value must not reach the server.
  ScopedEnv leaked("TAVRIN_UNRELATED", "leak"), shellfn("TERM", "() { :; }");
  const auto [tools, env, printed] = list_then_read_env(server);
  EXPECT_EQ(tools.size(), 3u);
  EXPECT_EQ(env.value("TAVRIN_TOKEN", ""), "tok-8d1f");
  EXPECT_EQ(env.value("LANG", ""), "de_DE.UTF-8");
  EXPECT_EQ(env.value("HOME", ""), std::getenv("HOME"));
  EXPECT_FALSE(env.contains("TAVRIN_UNRELATED"));
  EXPECT_FALSE(env.contains("TERM"));
  // The expected text stops after the mode because what is checked is the list format: single
  // quotes, and a comma with a space. The args are printed, but the token from env must not be, as
  // checked below.
  EXPECT_NE(printed.find("[MCP] 连接 scripted: cmd=node, args=['" + script_.string() + "', 'normal'"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("tok-8d1f"), std::string::npos) << printed;
}

TEST_F(McpExchange, AnEnvironmentLineWithoutANameIsSkippedAndTheServerStarts) {
  Json server = scripted("normal");
  server["env"] = parse_env_text("TAVRIN_A=1\n=secret-9c2e\n  = also-skipped");
  // The last two lines both have an empty name once spaces are trimmed, so they share one entry
  // and the later one wins. Together with TAVRIN_A that makes two.
  ASSERT_EQ(server["env"].size(), 2u) << server["env"].dump();
  Seen seen = list_then_read_env(server);
  EXPECT_EQ(seen.tools.size(), 3u);
  EXPECT_EQ(seen.env.value("TAVRIN_A", ""), "1");
  EXPECT_NE(seen.printed.find("[MCP] 已跳过名称为空的环境变量\n"), std::string::npos) << seen.printed;
  EXPECT_EQ(seen.printed.find("secret-9c2e"), std::string::npos) << seen.printed;

  // A stored map may hold a name with "=" in it, which no variable can have.
  server["env"] = {{"A=B", "x"}, {"TAVRIN_B", "2"}};
  seen = list_then_read_env(server);
  EXPECT_NE(seen.printed.find("[MCP] 已跳过名称无效的环境变量: A=B"), std::string::npos) << seen.printed;
  EXPECT_EQ(seen.env.value("TAVRIN_B", ""), "2");
  // An environment entry is one "name=value" string, so "A=B" with the value "x" would reach the
  // server as a variable A holding "B=x".
  EXPECT_FALSE(seen.env.contains("A"));
}

TEST_F(McpExchange, CommandIsLookedUpOnTheServersOwnPath) {
  // Found only on the record's PATH, not on the program's.
  const fs::path bin = dir_.path() / "bin";
  // This is read before the record gets its own PATH. The record's PATH replaces the built one
  // entirely, so without this part the wrapper script below could not find node.
  const std::string node = mcp_server_environment(Json::object())["PATH"];  // any PATH with node on it
  // With exec, node takes over the shell's process, so the server keeps the pid that was started
  // and its stdin and stdout. "$@" passes the arguments on unsplit.
  create_file_with_contents(bin / "tavrin-scripted-mcp", "#!/bin/sh\nexec node \"$@\"\n");
  // A PATH search accepts only files that may be executed, so the new script needs the execute
  // bit.
  fs::permissions(bin / "tavrin-scripted-mcp", fs::perms::owner_all);
  Json server = scripted("normal");
  server["command"] = "tavrin-scripted-mcp";
  server["env"] = {{"PATH", bin.string() + ":" + node}};
  EXPECT_EQ(list_tools_blocking(server, 10s).size(), 3u);

  server["command"] = "tavrin-no-such-mcp-server";
  testing::internal::CaptureStdout();
  // Calling a tool returns a missing command as readable text, while listing the tools throws. The
  // caller of a listing therefore can't mistake the message for a list.
  EXPECT_EQ(call_tool_blocking(server, "env", Json::object(), 10s),
            "[MCP] ⚠ 命令未找到: tavrin-no-such-mcp-server — 请确保已安装该命令或配置了正确路径");
  try {
    list_tools_blocking(server, 10s);
    ADD_FAILURE() << "listed a missing command";
  } catch (const McpError& e) {
    EXPECT_EQ(e.type_name, "FileNotFoundError");
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  // The hint must show the PATH that was really searched. It begins with the record's bin folder,
  // which the program's own PATH does not have.
  EXPECT_NE(printed.find("请确保已安装该命令或在 PATH 中（当前 PATH: " + bin.string() + ":"), std::string::npos)
      << printed;

  // No command: nothing to list, nothing started.
  EXPECT_EQ(list_tools_blocking({{"name", "x"}}, 1s), Json::array());
}

// --- Real servers from npm ---------------------------------------------------

class NpmServers : public McpExchange {
 protected:
  // The base SetUp has to run as well, since this override hides it. A skip raised in SetUp also
  // keeps the test body from running.
  void SetUp() override {
    McpExchange::SetUp();
    if (!fs::exists(NPM_MODULES / "server-everything") || !fs::exists(NPM_MODULES / "server-filesystem"))
      GTEST_SKIP() << "MCP test servers are not installed: run `npm ci` in tests/mcp-servers";
  }
  // The record has no env key, so these tests also cover a server that relies entirely on the
  // built environment. Node runs the installed file directly, and nothing is downloaded.
  Json npm_server(const std::string& package, std::vector<std::string> extra) const {
    Json args = Json::array({(NPM_MODULES / package / "dist" / "index.js").string()});
    for (auto& a : extra) args.push_back(a);
    return {{"name", package}, {"command", "node"}, {"args", args}};
  }
  // Returns null when no tool matches, so callers must check for that before reading fields.
  static Json find_tool(const Json& tools, const std::function<bool(const Json&)>& pick) {
    for (const auto& t : tools)
      if (pick(t)) return t;
    return nullptr;
  }
};

TEST_F(NpmServers, EverythingServerListsAndEchoes) {
  const Json server = npm_server("server-everything", {"stdio"});
  Json tools = list_tools_blocking(server, 20s);
  Json echo = find_tool(tools, [](const Json& t) { return json_str(t, "name").find("echo") != std::string::npos; });
  ASSERT_FALSE(echo.is_null()) << tools.dump();
  // The argument's name is taken from the tool's own schema, so the test doesn't depend on it. If
  // several properties are strings, the last one is used.
  std::string field;
  for (const auto& [key, schema] : echo["inputSchema"]["properties"].items())
    if (json_str(schema, "type") == "string") field = key;
  ASSERT_FALSE(field.empty()) << echo.dump();
  std::string text = call_tool_blocking(server, echo["name"], {{field, "回声 7f3a"}}, 20s);
  EXPECT_NE(text.find("回声 7f3a"), std::string::npos) << text;
}

TEST_F(NpmServers, FilesystemServerReadsAFileInItsFolder) {
  // A temporary folder can be reached through a symbolic link, as on macOS. Resolving it first
  // makes the folder the server is allowed to read and the path it is asked for agree.
  const fs::path shared = fs::canonical(dir_.path()) / "shared";
  create_file_with_contents(shared / "note.txt", "第一行\nline two\n");
  const Json server = npm_server("server-filesystem", {shared.string()});
  Json tools = list_tools_blocking(server, 20s);
  // This accepts a name such as "read_file" and rejects "read_multiple_files". The tool must also
  // take a "path" property, because the call below passes one.
  Json read = find_tool(tools, [](const Json& t) {
    const std::string name = json_str(t, "name");
    return name.rfind("read", 0) == 0 && name.find("file") != std::string::npos &&
           name.find("multiple") == std::string::npos && t["inputSchema"]["properties"].contains("path");
  });
  ASSERT_FALSE(read.is_null()) << tools.dump();
  EXPECT_EQ(call_tool_blocking(server, read["name"], {{"path", (shared / "note.txt").string()}}, 20s),
            "第一行\nline two\n");
}

}  // namespace
}  // namespace tavrin::test
