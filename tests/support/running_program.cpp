/*
 * Starts a program with posix_spawn() and collects its two output streams through non-blocking
 * pipes. Both waiting methods loop over drain(), a check and a poll() of at most 50 ms, so the
 * pipes keep being emptied and the child does not stall on a full one. A positive pid_ means a
 * child that has not been reaped yet.
 */
#include "support/running_program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrin::test {

RunningProgram::RunningProgram(const std::string& binary, const std::vector<std::string>& env) {
  int out_fds[2], err_fds[2];
  // O_CLOEXEC closes the pipe ends in the child at exec; only the copies made by dup2 as 1 and 2
  // stay open there.
  if (pipe2(out_fds, O_CLOEXEC) != 0 || pipe2(err_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fds[1], 2);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end itself, reading would never reach the end of the stream.
  close(out_fds[1]);
  close(err_fds[1]);
  out_fd_ = out_fds[0];
  err_fd_ = err_fds[0];
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << binary;
  }
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

namespace {

// Reads what is there; closes the pipe at its end, so that polling it no
// longer answers at once.
void read_available(int& fd, std::string& into) {
  char buf[4096];
  while (fd >= 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else {
      if (n == 0) {
        close(fd);
        fd = -1;
      }
      return;
    }
  }
}

}  // namespace

void RunningProgram::drain() {
  read_available(out_fd_, out_);
  read_available(err_fd_, err_);
}

const std::string& RunningProgram::output() {
  drain();
  return out_;
}

bool RunningProgram::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drain();
    if (out_.find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (out_fd_ < 0) return false;  // closed without it
    // poll() skips negative descriptors, so a stream already closed does no harm here.
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    poll(p, 2, 50);
  }
}

RunResult RunningProgram::wait(std::chrono::seconds timeout) {
  RunResult r;
  if (pid_ <= 0) return r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int wstatus = 0;
  for (;;) {
    drain();
    if (waitpid(pid_, &wstatus, WNOHANG) == pid_) break;
    // On a timeout pid_ stays set, so the destructor still kills and reaps the child.
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the program did not end";
      r.out = out_;
      r.err = err_;
      return r;
    }
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    poll(p, 2, 50);
  }
  // Once reaped, the pid may be given to another process, which the destructor must not kill.
  pid_ = -1;
  // Fetches what was written between the last drain and the exit.
  drain();
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  r.out = out_;
  r.err = err_;
  return r;
}

}  // namespace tavrin::test
