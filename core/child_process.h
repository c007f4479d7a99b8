// Starting another program the same careful way wherever we do it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bramblet {

struct ChildSetup {
  // The child's standard output: this descriptor, or ours when -1.
  int stdout_fd = -1;
  // Standard error to /dev/null rather than ours.
  bool discard_stderr = false;
  // A session of its own (not tied to our terminal), or a process group of
  // its own (one kill also ends what a wrapper script started).
  enum class Leader { None, Session, ProcessGroup };
  Leader leader = Leader::None;
};

// Starts argv[0] (looked up in PATH when it holds no slash) with standard
// input from /dev/null, no signals blocked, SIGPIPE at its default and none
// of our other descriptors. 0 with *pid set, or posix_spawn's error number.
int spawn_child(const std::vector<std::string>& argv, const ChildSetup& setup, pid_t* pid);

}  // namespace bramblet
