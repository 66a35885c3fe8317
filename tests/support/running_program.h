#pragma once
// The real program (TAVRIN_BINARY) started by a test with exactly the given
// environment; its standard output and standard error go to pipes that the
// test reads. Killed and reaped by the destructor if it still runs.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavrin::test {

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

class RunningProgram {
 public:
  RunningProgram(const std::string& binary, const std::vector<std::string>& env);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until standard output holds `text`, reading what arrives; false
  // after `timeout` or once the program has closed its output.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  // What it has written so far to standard output.
  const std::string& output();

  // Waits until the program has exited (not for its streams to close: a
  // process it left behind may hold them open).
  RunResult wait(std::chrono::seconds timeout = std::chrono::seconds(30));

 private:
  void drain();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace tavrin::test
