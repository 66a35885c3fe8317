// The command tool with real shells: replies, the output cut, time-outs that
// count silent cycles, the stop flag, and whole process groups killed.

#include "store/state.h"
#include "support/sandbox.h"
#include "workspace/tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Points the working folder at a directory inside the test's own TempDir, so relative files the
// commands write, such as gc.pid, can be found through ws().
class CommandTool : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state(dir_.path() / "data");
    fs::create_directories(ws());
    state().working_folder.set(ws().string());
    // A raised flag stays raised, so the test starts with a new event instead of one that an
    // earlier test may have set.
    state().stream_stop_event.with_locked([](std::shared_ptr<StopEvent>& event) { event = std::make_shared<StopEvent>(); });
  }
  fs::path ws() const { return dir_.path() / "ws"; }
  // The time-out is Json rather than a number so that tests can also pass null, words and numeric
  // strings.
  std::string run(const std::string& command, const Json& timeout = 60) {
    return run_builtin_tool("wk_run_command", {{"command", command}, {"timeout", timeout}});
  }
  // Alive and not a zombie waiting for a reaper.
  static bool alive(const std::string& pid_file) {
    std::ifstream in(pid_file);
    std::string pid;
    in >> pid;
    // A pid file that is missing or still empty counts as alive, so wait_for polls on instead of
    // taking it for a killed process.
    if (pid.empty()) return true;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The process name in /proc stat may itself hold spaces or parentheses, so the last ")" is the
    // anchor. In "12 (sleep) Z 1" it is at index 9 and the state letter at 11.
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
  }
  TempDir dir_;
};

TEST_F(CommandTool, RepliesWithOutputAndExitCode) {
  // Blank output is replaced by a fixed word, both streams arrive merged in order, CR LF and a
  // lone CR become line feeds, an invalid byte becomes U+FFFD, and death by a signal shows as the
  // negated signal number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"printf 'hi\\n'", "hi\n\n[退出码: 0]"},
      {"exit 3", "(无输出)\n[退出码: 3]"},
      {"printf '  \\n'; exit 1", "(无输出)\n[退出码: 1]"},
      {"echo a; echo b >&2; echo c", "a\nb\nc\n\n[退出码: 0]"},
      {"printf 'a\\r\\nb\\rc'", "a\nb\nc\n[退出码: 0]"},
      {"printf '\\377ok\\n'", "\xEF\xBF\xBDok\n\n[退出码: 0]"},
      {"pwd", ws().string() + "\n\n[退出码: 0]"},
      {"kill -9 $$", "(无输出)\n[退出码: -9]"},
      {"read x; echo \"got[$x]\"", "got[]\n\n[退出码: 0]"},  // nothing to read: not the program's input
  };
  for (const auto& [command, reply] : cases) EXPECT_EQ(run(command), reply) << command;
  EXPECT_EQ(run(" \t\n"), "[错误] 命令为空");
  EXPECT_EQ(run_builtin_tool("wk_run_command", Json::object()), "[错误] 命令为空");
}

TEST_F(CommandTool, ArgumentErrorsAndStartFailures) {
  EXPECT_THROW(run("true", nullptr), ToolArgumentError);
  EXPECT_THROW(run("true", "soon"), ToolArgumentError);
  EXPECT_THROW(run_builtin_tool("wk_run_command", {{"command", 5}}), ToolArgumentError);
  EXPECT_THROW(run_builtin_tool("wk_run_command", {{"command", nullptr}}), ToolArgumentError);
  EXPECT_EQ(run("echo ok", " 30 "), "ok\n\n[退出码: 0]");
  // The length of 8 keeps the NUL and the "b" after it, which a plain C string would lose. rfind
  // with position 0 is a starts-with check.
  EXPECT_EQ(run(std::string("echo a\0b", 8)).rfind("[错误] ", 0), 0u);
  fs::remove_all(ws());
  std::string gone = run("echo never");
  EXPECT_EQ(gone.rfind("[错误] ", 0), 0u) << gone;
}

TEST_F(CommandTool, OutputIsCutByCharactersAndStaysBoundedWhileRunning) {
  std::string exact, over;
  // 中 takes three bytes in UTF-8, so these 24000 bytes pass uncut because the limit counts
  // characters.
  for (int i = 0; i < 8000; ++i) exact += "中";
  over = exact + "文";
  EXPECT_EQ(cut_command_output(exact), exact);
  std::string cut = cut_command_output(over);
  // One character over the limit keeps the first 4000 and the last 2000. The tail here is 1999
  // times 中 plus 文, hence the factor 3 in substr.
  EXPECT_EQ(cut, exact.substr(0, 4000 * 3) + "\n\n…（输出过长，已截断）…\n\n" + exact.substr(0, 1999 * 3) + "文");

  EXPECT_EQ(run("awk 'BEGIN{for(i=0;i<8001;i++) printf \"\\344\\270\\255\"}'"),
            cut_command_output(exact + "中") + "\n[退出码: 0]");

  // A long run of lines: the reply is the cut of everything printed.
  std::string all;
  for (int i = 1; i <= 200000; ++i) all += std::to_string(i) + "\n";
  EXPECT_EQ(run("seq 1 200000"), cut_command_output(all) + "\n[退出码: 0]");
  // One endless line without a break is handed on in pieces, and cut the same way.
  std::string line(3000000, 'y');
  EXPECT_EQ(run("head -c 3000000 /dev/zero | tr '\\0' y"), cut_command_output(line) + "\n[退出码: 0]");
}

TEST_F(CommandTool, TimeOutCountsSilentCyclesAndKillsTheGroup) {
  EXPECT_EQ(run("sleep 30", 0), "[超时] 命令执行超过 0 秒");
  // Close to the lower end of a 64-bit integer: the limit must act as already passed, and the
  // reply repeats the number unchanged.
  EXPECT_EQ(run("sleep 30", "-9000000000000000000"), "[超时] 命令执行超过 -9000000000000000000 秒");

  auto start = Clock::now();
  // The background sleep is a grandchild of the tool, and its pid goes to a file so that the test
  // can check that the kill reached beyond the shell.
  std::string reply = run("echo started; sleep 300 & echo $! > gc.pid; wait", 1);
  auto took = Clock::now() - start;
  EXPECT_EQ(reply, "started\n\n[超时] 命令执行超过 1 秒");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(wait_for([&] { return !alive((ws() / "gc.pid").string()); }, 5s)) << "grandchild still running";

  // A line every 0.1 s is never timed out, however long it runs.
  EXPECT_EQ(run("sleep 1.5 | echo quiet", 1), "quiet\n\n[超时] 命令执行超过 1 秒");
  std::string ticks = run("for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do echo $i; sleep 0.1; done", 1);
  EXPECT_NE(ticks.find("15\n\n[退出码: 0]"), std::string::npos) << ticks;

  // Output closed but still running: the time-out still applies.
  start = Clock::now();
  // The redirect closes the shell's end of the output early, so end of output must not be taken
  // for the end of the command.
  EXPECT_EQ(run("exec >/dev/null 2>&1; sleep 30", 1), "[超时] 命令执行超过 1 秒");
  EXPECT_LT(Clock::now() - start, 8s);
}

TEST_F(CommandTool, StopFlagKillsTheWholeGroupWithinAPoll) {
  auto event = current_stop_event();
  std::thread stopper([event] {
    // The delay gives the shell time to print and to write gc.pid before the stop arrives.
    std::this_thread::sleep_for(600ms);
    event->set();
  });
  auto start = Clock::now();
  std::string reply = run("echo working; sleep 300 & echo $! > gc.pid; wait", 600);
  auto took = Clock::now() - start;
  stopper.join();
  EXPECT_EQ(reply, "working\n\n[已停止] 用户取消了命令执行");
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(wait_for([&] { return !alive((ws() / "gc.pid").string()); }, 5s)) << "grandchild still running";

  EXPECT_EQ(run("echo never"), "[已停止] 用户取消了命令执行");  // the flag stays raised
}

TEST_F(CommandTool, BackgroundChildHoldingTheOutputDoesNotHoldTheReply) {
  auto start = Clock::now();
  // The sleep inherits the output and keeps it open for 5 s. A reply within 4 s shows that the
  // tool goes by the shell's exit, not by end of output.
  EXPECT_EQ(run("sleep 5 & echo done", 60), "done\n\n[退出码: 0]");
  EXPECT_LT(Clock::now() - start, 4s);
}

}  // namespace
}  // namespace tavrin::test
