// An Xvfb server of the caller's own: the clipboard is display-wide, so tests
// that use it never share a display with tests running next to them. The
// display number is claimed through Xvfb's lock file (so no other server,
// ours or anybody's, is disturbed), and the server ends with the thread that
// started it even when the test process dies.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace bramblet::test {

// Whether a connection to the unix socket at path goes through: a server is
// listening there, not merely bound to it.
inline bool unix_socket_accepts(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class PrivateDisplay {
 public:
  PrivateDisplay() {
    int first = 400 + static_cast<int>(getpid() % 400);
    for (int n = first; n < first + 60 && name_.empty(); ++n)
      if (start(n)) name_ = ":" + std::to_string(n);
  }
  ~PrivateDisplay() { stop(); }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool ok() const { return !name_.empty(); }
  // ":N", empty when no server started.
  const std::string& name() const { return name_; }

 private:
  static bool accepts(int n) { return unix_socket_accepts("/tmp/.X11-unix/X" + std::to_string(n)); }

  bool start(int n) {
    std::string display = ":" + std::to_string(n);
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (access(lock.c_str(), F_OK) == 0 || accepts(n)) return false;
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
             "-ac", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {  // the number was taken
        pid_ = -1;
        return false;
      }
      if (accepts(n)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace bramblet::test
