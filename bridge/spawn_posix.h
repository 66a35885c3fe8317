#pragma once
// Pieces of starting and watching a child process that the short commands
// (child_process.h) and the MCP servers (mcp/stdio_child.h) share. POSIX only.

#ifndef _WIN32

#include <csignal>
#include <string>
#include <vector>

#include <spawn.h>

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

}  // namespace tavrin

#endif  // !_WIN32
