/*
 * Starts another program with posix_spawn: builds a null-terminated argument array, file actions
 * for the standard descriptors, and attributes for the signal mask, default signals and session or
 * process group, then frees both descriptions whatever the result.
 */
#include "core/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace bramblet {

int spawn_child(const std::vector<std::string>& argv, const ChildSetup& setup, pid_t* pid) {
  // posix_spawn takes non-const char pointers; the copy's strings stay valid until it returns.
  std::vector<std::string> owned = argv;
  std::vector<char*> args;
  for (auto& a : owned) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (setup.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, setup.stdout_fd, 1);
  if (setup.discard_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Our descriptors are close-on-exec; this also keeps out any that a library
  // opened without the flag.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // ignored here, not in what we start
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (setup.leader == ChildSetup::Leader::Session) flags |= POSIX_SPAWN_SETSID;
  if (setup.leader == ChildSetup::Leader::ProcessGroup) {
    // Group 0 makes the child's own pid its group id.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  // An empty argv throws std::out_of_range here rather than spawning.
  const std::string& program = owned.at(0);
  bool has_slash = program.find('/') != std::string::npos;
  int rc = has_slash ? posix_spawn(pid, program.c_str(), &fa, &attr, args.data(), environ)
                     : posix_spawnp(pid, program.c_str(), &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The error number itself, not -1 with errno.
  return rc;
}

}  // namespace bramblet
