#pragma once
// Pieces of starting and watching a child process that the short commands,
// the command tool's commands (child_process.h) and the MCP servers
// (mcp/stdio_child.h) share. POSIX only.

#ifndef _WIN32

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/types.h>

namespace tavrin {

// A write to a child that stopped reading raises SIGPIPE for this thread;
// keep it blocked while writing and take back what is pending afterwards,
// whatever the program's own disposition.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_, old_;
};

// Spawn attributes for a child in a process group of its own, so killing the
// group ends whatever it started as well; default signal handling and an
// empty mask whatever the spawning thread has.
class SpawnAttributes {
 public:
  SpawnAttributes();
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The null-terminated argument array posix_spawn takes; points into `args`.
std::vector<char*> spawn_argv(const std::vector<std::string>& args);

// A waitpid status as an exit code: minus the signal number when a signal
// ended the child.
int exit_code_of(int status);

// Children that must not outlive the program (MCP servers, the command
// tool's commands) run in a process group of their own that is known from
// their start until their leader is reaped, so that the program's end can
// reach every group still running (end_all_child_groups in
// child_process.h). Any thread.

// posix_spawn (posix_spawnp with `search_path`) of a child in a group of its
// own, recorded in the same step. Answers posix_spawn's error code;
// ECANCELED once the program's end has begun.
int spawn_recorded(pid_t* pid, const std::string& program, bool search_path,
                   const posix_spawn_file_actions_t* actions, const SpawnAttributes& attributes,
                   const std::vector<std::string>& argv, char* const envp[]);

// Whether the leader `pid` has ended; it stays unreaped, so its group id
// cannot be handed out again meanwhile.
bool leader_exited(pid_t pid);

// Reaps a recorded leader and forgets its group first: the program's end
// never signals a group id that may be free again. Without `block` it
// answers nullopt at once while the leader runs. Answers the waitpid status.
std::optional<int> reap_recorded(pid_t pid, bool block);

}  // namespace tavrin

#endif  // !_WIN32
