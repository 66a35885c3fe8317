#pragma once
// Runs one short-lived command given as an argument list (never through a
// shell) and waits for it with a time limit: the clipboard commands and the
// system folder choosers. Any thread; blocks the caller until the command
// ends or its time is up, and then kills the command's whole process group.

#include <chrono>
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

}  // namespace tavrin
