/*
 * Runs a program with pipes on its standard input and output, exchanges data with it under
 * deadlines, and finally kills its process group and reaps it. The constructor resolves the
 * program, spawns it and makes our pipe ends non-blocking. Writing and reading then wait with poll
 * and share one buffer, so output that arrives during a write is kept for later reads. A
 * descriptor of -1 marks a closed direction, and the reaped flag keeps end() from signalling a pid
 * that is no longer ours.
 */
#ifndef _WIN32

#include "mcp/stdio_child.h"

#include "base/spawn_posix.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrin {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Marking it closed makes a second call harmless; the same number may by then belong to another
  // open file.
  fd = -1;
}

int poll_ms(StdioChild::Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - StdioChild::Clock::now()).count();
  // Waits are cut to 200 ms so callers look at the clock again: 1500 ms left gives 200, 80 gives
  // 80, a passed deadline 0. The cap also keeps the cast to int in range.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 200));
}

}  // namespace

std::string find_program(const std::string& command, const std::string& path_list) {
  // A command with a folder part is not checked here; if it does not exist, the spawn reports it.
  if (command.find('/') != std::string::npos) return command;
  if (command.empty()) throw std::system_error(ENOENT, std::generic_category(), "(空命令)");
  bool denied = false;
  size_t start = 0;
  while (true) {
    size_t end = path_list.find(':', start);
    std::string dir = path_list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry means the current folder: "/a::/b" with command x tries /a/x, ./x and /b/x.
    // An empty list is one empty entry.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + command;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      // A file without execute permission does not stop the search; it only turns the final error
      // from ENOENT into EACCES.
      denied = true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw std::system_error(denied ? EACCES : ENOENT, std::generic_category(), command);
}

struct StdioChild::Impl {
  pid_t pid = -1;
  int in = -1;   // the child's standard input, our end
  int out = -1;  // the child's standard output, our end
  std::string buffer;  // read and not yet handed out
  bool reaped = false;
  int code = -1;

  // One round of waiting: reads what is there into `buffer`. False once the
  // output is closed.
  bool read_some() {
    char chunk[65536];
    while (true) {
      ssize_t r = ::read(out, chunk, sizeof chunk);
      if (r > 0) {
        buffer.append(chunk, static_cast<size_t>(r));
        // A short read means the pipe is drained for now. A full chunk is followed by another
        // read, which would hang here if the descriptor were blocking.
        if (static_cast<size_t>(r) < sizeof chunk) return true;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) return true;
      // Reached at end of file or on a read error; both count as closed output.
      close_fd(out);
      return false;
    }
  }

  void reap_blocking() {
    if (reaped) return;
    std::optional<int> status = reap_recorded(pid, true);
    reaped = true;
    code = status ? exit_code_of(*status) : -1;
  }
};

StdioChild::StdioChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
    : impl_(std::make_unique<Impl>()) {
  if (argv.empty()) throw std::system_error(ENOENT, std::generic_category(), "(空命令)");
  // glibc's posix_spawnp would search the program's own PATH, not the child's.
  auto path_it = env.find("PATH");
  // Resolved before the pipes exist, so a throw here has no descriptors to clean up.
  const std::string program = find_program(argv[0], path_it == env.end() ? std::string() : path_it->second);

  int in_fds[2], out_fds[2];
  // O_CLOEXEC keeps these ends out of other children started meanwhile; a stray copy of the
  // input's write end would hide the end of input from this child. The dup2 copies below do not
  // carry the flag.
  if (::pipe2(in_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(out_fds, O_CLOEXEC) != 0) {
    // Saved first, since the closes may change errno.
    int err = errno;
    ::close(in_fds[0]);
    ::close(in_fds[1]);
    throw std::system_error(err, std::generic_category(), "pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_fds[1], 1);
  SpawnAttributes attr;  // its own group: the end kills whatever it started as well

  std::vector<std::string> env_lines;
  env_lines.reserve(env.size());
  for (const auto& [key, value] : env) env_lines.push_back(key + "=" + value);
  std::vector<char*> envp;
  // These pointers refer into env_lines, which must stay unchanged until the spawn returns.
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  int rc = spawn_recorded(&impl_->pid, program, false, &actions, attr, argv, envp.data());
  // The child's ends are then closed on our side; keeping the output's write end open would mean
  // never seeing end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_fds[0]);
  ::close(out_fds[1]);
  if (rc != 0) {
    ::close(in_fds[1]);
    ::close(out_fds[0]);
    impl_->reaped = true;
    throw std::system_error(rc, std::generic_category(), argv[0]);
  }
  // Both ends become non-blocking: write_all can then accept partial writes, and read_some can
  // read until EAGAIN.
  impl_->in = in_fds[1];
  impl_->out = out_fds[0];
  ::fcntl(impl_->in, F_SETFL, ::fcntl(impl_->in, F_GETFL) | O_NONBLOCK);
  ::fcntl(impl_->out, F_SETFL, ::fcntl(impl_->out, F_GETFL) | O_NONBLOCK);
}

// No grace: a child still running is killed at once. After an earlier end() this does nothing.
StdioChild::~StdioChild() { end(std::chrono::milliseconds(0)); }

int StdioChild::pid() const { return impl_->pid; }

StdioChild::Io StdioChild::write_all(std::string_view data, Clock::time_point deadline) {
  if (impl_->in < 0) return Io::Closed;
  // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the whole
  // program.
  SigpipeBlock no_sigpipe;
  size_t written = 0;
  while (written < data.size()) {
    // A time-out can leave part of the data already sent.
    if (Clock::now() >= deadline) return Io::TimedOut;
    pollfd fds[2] = {{impl_->in, POLLOUT, 0}, {impl_->out, POLLIN, 0}};
    int ready = ::poll(fds, impl_->out >= 0 ? 2 : 1, poll_ms(deadline));
    if (ready < 0 && errno != EINTR) return Io::Closed;
    if (ready <= 0) continue;
    // Without this, a child stuck on a full output pipe would stop reading its input and both
    // sides would wait.
    if (impl_->out >= 0 && fds[1].revents) impl_->read_some();
    if (fds[0].revents & (POLLERR | POLLHUP)) {
      close_fd(impl_->in);
      return Io::Closed;
    }
    if (!(fds[0].revents & POLLOUT)) continue;
    ssize_t w = ::write(impl_->in, data.data() + written, data.size() - written);
    if (w > 0) {
      written += static_cast<size_t>(w);
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      close_fd(impl_->in);
      return Io::Closed;
    }
  }
  return Io::Done;
}

StdioChild::Io StdioChild::read_line(std::string& line, Clock::time_point deadline, size_t max_line) {
  size_t scanned = 0;
  while (true) {
    // Buffered lines are handed out before the closed and deadline checks, so a complete line is
    // still delivered after either.
    size_t nl = impl_->buffer.find('\n', scanned);
    if (nl != std::string::npos) {
      if (nl > max_line) return Io::TooLong;
      line.assign(impl_->buffer, 0, nl);
      impl_->buffer.erase(0, nl + 1);
      return Io::Done;
    }
    // The next search starts where this one stopped: with "abc" buffered and no line feed, it
    // begins at 3.
    scanned = impl_->buffer.size();
    // Limits an unfinished line too, so a child that never sends a line feed cannot grow the
    // buffer without end.
    if (scanned > max_line) return Io::TooLong;
    if (impl_->out < 0) return Io::Closed;
    if (Clock::now() >= deadline) return Io::TimedOut;
    pollfd fd{impl_->out, POLLIN, 0};
    int ready = ::poll(&fd, 1, poll_ms(deadline));
    if (ready < 0 && errno != EINTR) {
      close_fd(impl_->out);
      return Io::Closed;
    }
    if (ready > 0) impl_->read_some();
  }
}

int StdioChild::end(std::chrono::milliseconds grace) {
  if (impl_->reaped) return impl_->code;
  // End of input is the child's cue to exit by itself.
  close_fd(impl_->in);
  const auto deadline = Clock::now() + grace;
  // Look without reaping: the group id stays reserved until the leader is
  // reaped, so the kill below cannot reach a stranger's group.
  while (!leader_exited(impl_->pid) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(-impl_->pid, SIGKILL);
  ::kill(impl_->pid, SIGKILL);
  // Comes after the kills, which also reach group members that outlived the leader and keep this
  // wait short.
  impl_->reap_blocking();
  close_fd(impl_->out);
  return impl_->code;
}

}  // namespace tavrin

#endif  // !_WIN32
