// Running a command without a shell: input on stdin, captured output, a
// time limit that kills the command's whole process group.

#include "base/child_process.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace tavrin::test {
namespace {

using Status = CommandResult::Status;

TEST(ChildProcess, InputReachesTheCommandByteExactAndOutputIsCaptured) {
  // Larger than one pipe buffer and than any single argument may be.
  std::string text = "a'b\"c $(rm -rf /) `x` \\ \n中文\t\xF0\x9F\x98\x80\n";
  while (text.size() < 300 * 1024) text += text;
  CommandResult r = run_command({{"cat"}, text, ChildStream::Capture, ChildStream::Null, std::chrono::seconds(10)});
  ASSERT_EQ(r.status, Status::Exited) << r.error;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, text);
}

TEST(ChildProcess, ReportsMissingProgramExitCodeAndArgumentsAsGiven) {
  CommandResult missing = run_command(CommandRequest{{"tavrin-no-such-command-xyz"}, std::nullopt});
  EXPECT_EQ(missing.status, Status::NotFound);
  EXPECT_NE(missing.error.find("tavrin-no-such-command-xyz"), std::string::npos);

  CommandResult failed = run_command(CommandRequest{{"sh", "-c", "exit 3"}, std::nullopt});
  ASSERT_EQ(failed.status, Status::Exited);
  EXPECT_EQ(failed.exit_code, 3);

  // No shell in between: the argument arrives as one word, unexpanded.
  CommandResult echoed =
      run_command({{"printf", "%s", "$(id) ; 'q' \"w\""}, std::nullopt, ChildStream::Capture});
  ASSERT_EQ(echoed.status, Status::Exited);
  EXPECT_EQ(echoed.output, "$(id) ; 'q' \"w\"");
}

TEST(ChildProcess, CommandThatStopsReadingEarlyDoesNotHurtTheProgram) {
  std::string text(4 * 1024 * 1024, 'x');
  CommandResult r = run_command({{"head", "-c", "1"}, text, ChildStream::Capture, ChildStream::Null});
  ASSERT_EQ(r.status, Status::Exited) << r.error;
  EXPECT_EQ(r.output, "x");
}

TEST(ChildProcess, TimeOutKillsTheWholeGroup) {
  TempDir dir;
  const auto pid_file = dir.path() / "grandchild.pid";
  // The shell starts a grandchild and waits for it; both must be gone.
  CommandResult r = run_command({{"sh", "-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; wait"},
                                 std::nullopt, ChildStream::Null, ChildStream::Null,
                                 std::chrono::milliseconds(300)});
  EXPECT_EQ(r.status, Status::TimedOut);
  EXPECT_NE(r.error.find("超时"), std::string::npos);
  ASSERT_TRUE(wait_for([&] { return fs::exists(pid_file) && !read_file(pid_file).empty(); }));
  pid_t grandchild = std::stoi(read_file(pid_file));
  // Gone, or a zombie waiting for whoever adopted it to reap it.
  auto running = [&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  };
  EXPECT_TRUE(wait_for([&] { return !running(); }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tavrin::test
