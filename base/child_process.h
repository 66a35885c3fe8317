#pragma once
// Runs one short-lived command given as an argument list (never through a
// shell) and waits for it with a time limit: the clipboard commands and the
// system folder choosers. Any thread; blocks the caller until the command
// ends or its time is up, and then kills the command's whole process group.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

enum class ChildStream {
  Inherit,  // the program's own stream
  Null,     // the null device
  Capture,  // read into CommandResult::output (standard output only)
};

struct CommandRequest {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  // Written to the command's standard input, which is then closed; none: the
  // null device. Large texts go here, never on the command line (E2BIG).
  std::optional<std::string> input;
  ChildStream output = ChildStream::Null;
  ChildStream errors = ChildStream::Inherit;
  std::chrono::milliseconds timeout{10000};
  bool hide_window = false;  // Windows: no console window for the command
};

struct CommandResult {
  enum class Status {
    Exited,    // the command ran and ended by itself
    NotFound,  // no such program
    TimedOut,  // killed after `timeout`
    Failed,    // could not be started, or another error
  };
  Status status = Status::Failed;
  int exit_code = -1;  // for Exited; -1 when ended by a signal
  std::string output;  // with ChildStream::Capture
  std::string error;   // the failure's text, for every status but Exited
};

// Never throws.
CommandResult run_command(const CommandRequest& request);

// A command that runs while its caller watches it: started in `cwd` in a
// process group of its own, standard output and standard error joined into
// one pipe the caller reads, standard input the null device. One thread uses
// one object. Destroying it while the command still runs kills the group;
// the program's end reaches the group while the command runs.
class RunningCommand {
 public:
  // Throws std::runtime_error with the system's text when it cannot start.
  RunningCommand(const std::vector<std::string>& argv, const std::string& cwd);
  ~RunningCommand();
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  enum class Read { Data, Silent, Closed };
  // Waits up to `wait` for output and appends what arrived to `out`: Data,
  // Silent when nothing came in time, Closed once every writer has closed
  // the pipe (then at once on every later call).
  Read read(std::string& out, std::chrono::milliseconds wait);
  // The exit code once the command has ended (minus the signal number when
  // a signal ended it); never blocks.
  std::optional<int> exit_code();
  // Waits up to `limit` for the command to end.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Kills the command and everything it started in its group.
  void kill_group();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How long the program's end lets MCP servers and running commands end by
// themselves before it kills them.
inline constexpr std::chrono::milliseconds CHILD_EXIT_GRACE{2000};

// The program's end. Every MCP server and every command of the command tool
// that still runs gets TERM sent to its whole process group, and after
// `grace` (sooner once every one of them has exited) KILL to each group, so
// that nothing they started outlives the program, even one that ignores
// TERM or its closed input. From then on none starts (ECANCELED). Any
// thread; blocks up to `grace`, not at all when none runs.
void end_all_child_groups(std::chrono::milliseconds grace);

}  // namespace tavrin
