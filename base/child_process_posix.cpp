/*
 * Runs child processes on POSIX systems, each as the leader of its own process group, so that one
 * signal to the negative pid reaches whatever stayed in that group. run_command does everything in
 * one call: it spawns, feeds and drains the pipes, then reaps or kills by one deadline.
 * RunningCommand leaves reading and waiting to its caller and goes through spawn_recorded and
 * reap_recorded, which keep the shared set of live groups. end_all_child_groups locks that set and
 * closes it for good, so a start is either recorded before the shutdown signals or fails with
 * ECANCELED.
 */
#ifndef _WIN32

#include "base/child_process.h"
#include "base/guarded.h"
#include "base/spawn_posix.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavrin {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
  // Close-on-exec keeps these ends out of commands started by other threads meanwhile; a stray
  // copy of a write end would hold back end-of-file from the reader.
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return true;
  }
};

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The process groups of the recorded children running now. Never destroyed:
// the program's end runs while other threads still hold children.
struct RunningGroups {
  std::set<pid_t> groups;
  bool closing = false;
};

Guarded<RunningGroups>& running_groups() {
  static auto* groups = new Guarded<RunningGroups>();
  return *groups;
}

}  // namespace

// Blocks the signal for this thread only, so a write to a pipe whose reader has gone returns EPIPE
// rather than ending the program.
SigpipeBlock::SigpipeBlock() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

SigpipeBlock::~SigpipeBlock() {
  timespec zero{0, 0};
  // Takes out a SIGPIPE raised while blocked; left pending, it would be delivered as soon as the
  // old mask returns.
  while (sigtimedwait(&set_, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

// Group 0 makes the child leader of a new group numbered by its own pid. A blocked mask and an
// ignored SIGPIPE would otherwise pass through exec, so both are reset.
SpawnAttributes::SpawnAttributes() {
  posix_spawnattr_init(&attr_);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr_, 0);
  posix_spawnattr_setsigmask(&attr_, &empty);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }

// The pointers borrow from `args`, which must stay alive and unchanged until the spawn call
// returns; the closing null ends the list.
std::vector<char*> spawn_argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// An exit with 3 gives 3, an end by signal 9 gives -9.
int exit_code_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
}

int spawn_recorded(pid_t* pid, const std::string& program, bool search_path,
                   const posix_spawn_file_actions_t* actions, const SpawnAttributes& attributes,
                   const std::vector<std::string>& argv, char* const envp[]) {
  std::vector<char*> args = spawn_argv(argv);
  // Started and recorded in one step, so that the program's end sees it.
  return running_groups().with_locked([&](RunningGroups& running) {
    if (running.closing) return ECANCELED;
    int rc = search_path ? ::posix_spawnp(pid, program.c_str(), actions, attributes.get(), args.data(), envp)
                         : ::posix_spawn(pid, program.c_str(), actions, attributes.get(), args.data(), envp);
    if (rc == 0) running.groups.insert(*pid);
    return rc;
  });
}

bool leader_exited(pid_t pid) {
  // Zeroed because waitid also returns 0 while the child is still running; si_pid then stays 0 and
  // the comparison fails.
  siginfo_t info{};
  // WNOWAIT: the leader stays unreaped, so its group id cannot be reused.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

std::optional<int> reap_recorded(pid_t pid, bool block) {
  // A running child is left in the set, so shutdown can still signal it. With `block` the group
  // leaves the set before the wait; ~RunningCommand has killed it by then.
  if (!block && !leader_exited(pid)) return std::nullopt;
  // Waits while the program's end signals the groups: none is reaped (its
  // id freed) meanwhile.
  running_groups().with_locked([&](RunningGroups& running) { running.groups.erase(pid); });
  int status = 0;
  pid_t w;
  while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (w != pid) return std::nullopt;
  return status;
}

void end_all_child_groups(std::chrono::milliseconds grace) {
  // Held throughout: no child starts, and none is reaped (its group id
  // freed) while its group is being signalled.
  running_groups().with_locked([&](RunningGroups& running) {
    running.closing = true;
    if (running.groups.empty()) return;
    for (pid_t group : running.groups) ::kill(-group, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline &&
           !std::all_of(running.groups.begin(), running.groups.end(), leader_exited)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever a child started and left behind goes with its group.
    for (pid_t group : running.groups) ::kill(-group, SIGKILL);
  });
}

CommandResult run_command(const CommandRequest& req) {
  using Clock = std::chrono::steady_clock;
  using Status = CommandResult::Status;
  CommandResult result;
  if (req.argv.empty()) {
    result.error = "空命令";
    return result;
  }
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  Pipe in, out;
  if (devnull.get() < 0 || (req.input && !in.open()) ||
      (req.output == ChildStream::Capture && !out.open())) {
    result.error = errno_text("pipe", errno);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies dup2 makes survive exec, while the originals close there.
  posix_spawn_file_actions_adddup2(&actions, req.input ? in.read.get() : devnull.get(), 0);
  auto route = [&](ChildStream mode, int target) {
    if (mode == ChildStream::Null || (mode == ChildStream::Capture && target == 2))
      posix_spawn_file_actions_adddup2(&actions, devnull.get(), target);
    else if (mode == ChildStream::Capture)
      posix_spawn_file_actions_adddup2(&actions, out.write.get(), target);
  };
  route(req.output, 1);
  route(req.errors, 2);
  SpawnAttributes attr;  // its own group: a time-out kills whatever it started as well

  std::vector<char*> argv = spawn_argv(req.argv);
  pid_t pid = -1;
  // Spawned without recording the group, so end_all_child_groups does not reach this command; its
  // own timeout bounds it.
  int rc = posix_spawnp(&pid, argv[0], &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends: with its own write end open, reading the output would
  // never reach end-of-file.
  in.read.reset();
  out.write.reset();
  if (rc != 0) {
    result.status = rc == ENOENT ? Status::NotFound : Status::Failed;
    result.error = errno_text(req.argv[0].c_str(), rc);
    return result;
  }

  const auto deadline = Clock::now() + req.timeout;
  // Caps each poll at 100 ms and never goes negative, which poll would take as no limit: 250 ms
  // left gives 100, 40 gives 40, a passed deadline 0.
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 100));
  };
  bool timed_out = false;
  std::string io_error;
  {
    SigpipeBlock no_sigpipe;
    size_t written = 0;
    // Non-blocking, since a write larger than the free pipe space would otherwise stall here, with
    // the command perhaps stalled on output nobody reads. Empty input closes at once, so the
    // command sees end-of-file.
    if (req.input) {
      ::fcntl(in.write.get(), F_SETFL, ::fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);
      if (req.input->empty()) in.write.reset();
    }
    char buffer[65536];
    while (in.write.get() >= 0 || out.read.get() >= 0) {
      if (Clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      pollfd fds[2];
      nfds_t n = 0;
      if (in.write.get() >= 0) fds[n++] = {in.write.get(), POLLOUT, 0};
      if (out.read.get() >= 0) fds[n++] = {out.read.get(), POLLIN, 0};
      int ready = ::poll(fds, n, remaining_ms());
      if (ready < 0 && errno != EINTR) {
        io_error = errno_text("poll", errno);
        break;
      }
      if (ready <= 0) continue;
      for (nfds_t i = 0; i < n; ++i) {
        // Tests for any event, not just the requested ones: a hang-up or error must reach read or
        // write, whose result closes the end.
        if (!fds[i].revents) continue;
        if (fds[i].fd == in.write.get()) {
          ssize_t w = ::write(in.write.get(), req.input->data() + written, req.input->size() - written);
          if (w > 0) written += static_cast<size_t>(w);
          // A command that stops reading early has said what it will do with
          // the rest; its exit status tells the caller.
          if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == req.input->size()) in.write.reset();
        } else {
          ssize_t r = ::read(out.read.get(), buffer, sizeof buffer);
          if (r > 0)
            result.output.append(buffer, static_cast<size_t>(r));
          else if (r == 0 || (errno != EAGAIN && errno != EINTR))
            out.read.reset();
        }
      }
    }
  }

  int status = 0;
  bool reaped = false;
  // Closed pipes don't mean the command has ended, so its exit is polled every 5 ms under the same
  // deadline.
  while (!timed_out && io_error.empty()) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) {
      io_error = errno_text("waitpid", errno);
      break;
    }
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Reached on time-out or error. The kill covers the group, and the blocking wait then collects
  // the leader so no zombie stays.
  if (!reaped) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timed_out) {
    result.status = Status::TimedOut;
    auto ms = req.timeout.count();
    result.error = "命令超时（" + (ms % 1000 ? std::to_string(ms) + " 毫秒" : std::to_string(ms / 1000) + " 秒") +
                   "）: " + req.argv[0];
  } else if (!io_error.empty()) {
    result.status = Status::Failed;
    result.error = io_error;
  } else {
    result.status = Status::Exited;
    // A signal gives -1 here, without the signal number that exit_code_of keeps.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return result;
}


struct RunningCommand::Impl {
  pid_t pid = -1;
  Fd output;
  std::optional<int> code;

  // Keeps the code from the first successful reap: a second waitpid would fail, as the pid is no
  // longer this child.
  bool reap(bool block) {
    if (code) return true;
    std::optional<int> status = reap_recorded(pid, block);
    if (!status) return false;
    code = exit_code_of(*status);
    return true;
  }
};

RunningCommand::RunningCommand(const std::vector<std::string>& args, const std::string& cwd)
    : impl_(std::make_unique<Impl>()) {
  if (args.empty()) throw std::runtime_error("空命令");
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  Pipe out;
  if (devnull.get() < 0 || !out.open()) throw std::runtime_error(errno_text("pipe", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_adddup2(&actions, devnull.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 2);
  SpawnAttributes attr;

  int rc = spawn_recorded(&impl_->pid, args[0], true, &actions, attr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  // ENOENT can come from the chdir step or the program lookup, so a missing `cwd` decides which of
  // the two the message names.
  if (rc != 0) throw std::runtime_error(errno_text(rc == ENOENT && ::access(cwd.c_str(), F_OK) != 0
                                                       ? ("工作目录 " + cwd).c_str()
                                                       : args[0].c_str(),
                                                   rc));
  out.write.reset();
  ::fcntl(out.read.get(), F_SETFL, ::fcntl(out.read.get(), F_GETFL) | O_NONBLOCK);
  impl_->output.reset(out.read.release());
}

// The kill comes before the blocking reap, or the destructor would wait for the command's own end.
// A command that has already ended is just reaped, its group not signalled.
RunningCommand::~RunningCommand() {
  if (impl_->pid > 0 && !impl_->reap(false)) {
    kill_group();
    impl_->reap(true);
  }
}

// One call takes at most 65536 bytes, so a caller reads on until Silent or Closed. End-of-file
// arrives when the last writer closes, which may be well after the command itself has exited.
RunningCommand::Read RunningCommand::read(std::string& out, std::chrono::milliseconds wait) {
  if (impl_->output.get() < 0) return Read::Closed;
  pollfd fd{impl_->output.get(), POLLIN, 0};
  int ready = ::poll(&fd, 1, static_cast<int>(wait.count()));
  if (ready < 0 && errno != EINTR) throw std::runtime_error(errno_text("poll", errno));
  if (ready <= 0) return Read::Silent;
  char buffer[65536];
  ssize_t r = ::read(impl_->output.get(), buffer, sizeof buffer);
  if (r > 0) {
    out.append(buffer, static_cast<size_t>(r));
    return Read::Data;
  }
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) return Read::Silent;
  impl_->output.reset();
  return Read::Closed;
}

std::optional<int> RunningCommand::exit_code() {
  impl_->reap(false);
  return impl_->code;
}

std::optional<int> RunningCommand::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!impl_->reap(false) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return impl_->code;
}

void RunningCommand::kill_group() {
  // The group outlives the shell when it left children behind.
  ::kill(-impl_->pid, SIGKILL);
  // Once reaped, the pid may belong to another process, so the direct kill needs `code` unset.
  if (!impl_->code) ::kill(impl_->pid, SIGKILL);
}

}  // namespace tavrin

#endif  // !_WIN32
