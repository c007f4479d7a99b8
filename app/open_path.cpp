#include "app/open_path.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <future>
#include <memory>

#include "core/util.h"

extern char** environ;

namespace bramblet {

namespace {

// The thread that starts a child also waits for exactly that pid: a SIGCHLD
// handler or a wait for any child would take the status of children that
// other parts of the program (or its libraries) wait for themselves. Without
// a thread nothing is started, so no child is ever left unreaped.
constexpr size_t kStarterStack = 128 * 1024;

int spawn_child(std::vector<std::string> owned, pid_t* pid) {
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Our descriptors are close-on-exec; this also keeps out any that a library
  // opened without the flag.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // ignored here, not in what we start
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own session: the file manager or browser it starts is not tied to
  // our terminal.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  const std::string& program = owned[0];
  bool has_slash = program.find('/') != std::string::npos;
  int rc = has_slash ? posix_spawn(pid, program.c_str(), &fa, &attr, argv.data(), environ)
                     : posix_spawnp(pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

}  // namespace

bool start_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  auto started = std::make_shared<std::promise<bool>>();
  std::future<bool> result = started->get_future();
  bool ok = spawn_thread("starter", kStarterStack, [owned = std::move(owned), started]() mutable {
    pid_t pid = -1;
    bool ok = spawn_child(std::move(owned), &pid) == 0;
    started->set_value(ok);
    if (!ok) return;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
  if (!ok) return false;
  try {
    return result.get();
  } catch (const std::future_error&) {
    return false;  // the thread ended before it could say
  }
}

void open_with_desktop(const std::string& target) {
  (void)start_program("xdg-open", {target});
}

void reveal_path(const std::filesystem::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  std::filesystem::path target = path;
  if (!S_ISDIR(st.st_mode)) {
    target = path.parent_path();
    if (target.empty()) return;
  }
  open_with_desktop(target.string());
}

}  // namespace bramblet
