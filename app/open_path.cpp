#include "app/open_path.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <future>
#include <memory>

#include "core/child_process.h"
#include "core/util/threads.h"

namespace bramblet {

namespace {

// The thread that starts a child also waits for exactly that pid: a SIGCHLD
// handler or a wait for any child would take the status of children that
// other parts of the program (or its libraries) wait for themselves. Without
// a thread nothing is started, so no child is ever left unreaped.
constexpr size_t kStarterStack = 128 * 1024;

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
    // Its own session: the file manager or browser it starts is not tied to
    // our terminal.
    bool ok = spawn_child(owned, {.leader = ChildSetup::Leader::Session}, &pid) == 0;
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
