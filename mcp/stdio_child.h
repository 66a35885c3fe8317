#pragma once
// A server process spoken to over its standard input and output, one line
// per message. It runs in a process group of its own; the object owns the
// group: destroying it (or end()) leaves no process of the group behind and
// no zombie. The program's end reaches every running group
// (end_all_child_groups in base/child_process.h). One thread uses one
// object.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Time a server gets to exit by itself once its input is closed at the end
// of an exchange.
inline constexpr std::chrono::milliseconds SERVER_EXIT_GRACE{2000};

class StdioChild {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts argv[0] (looked up on the PATH of `env` when it has no folder
  // part) with exactly `env` as its environment; its standard error is the
  // program's. Throws std::system_error with the system's error code
  // (ENOENT for a program that does not exist).
  StdioChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~StdioChild();
  StdioChild(const StdioChild&) = delete;
  StdioChild& operator=(const StdioChild&) = delete;

  enum class Io { Done, Closed, TimedOut, TooLong };

  // Writes all of `data` before `deadline`, reading what the child says
  // meanwhile so neither side blocks the other. Closed: the child stopped
  // reading.
  Io write_all(std::string_view data, Clock::time_point deadline);
  // The next line without its line end. Closed: the child closed its output
  // before a complete line; TooLong: a line beyond `max_line` bytes.
  Io read_line(std::string& line, Clock::time_point deadline, size_t max_line);

  // Closes the child's input, gives it `grace` to exit by itself, then kills
  // its whole group and reaps it. Answers the exit code (minus the signal
  // number for a signal). Later calls answer the same code at once.
  int end(std::chrono::milliseconds grace);
  int pid() const;  // also the id of its process group

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The program `command` resolves to on the folders of `path_list` (entries
// separated by ':'), the way a shell looks it up; `command` itself when it
// has a folder part. Throws std::system_error (ENOENT, or EACCES when only
// non-executable files were found).
std::string find_program(const std::string& command, const std::string& path_list);

}  // namespace tavrin
