// Private networks for tests that announce with a sync key: a hub namespace
// holding a bridge, and one namespace per host joined to it by a veth pair on
// 10.213.x.0/24. Everything is named per run and removed by the destructor;
// namespaces left behind by a run that was killed are removed by the next.
// Hosts are started inside their namespace with pipes on stdin and stdout.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bramblet::test {

inline constexpr const char* kLabPrefix = "bdisc-";

// Runs a program by argument list and waits; its exit status, or -1.
inline int run_program(const std::vector<std::string>& args, bool quiet = true) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Removes namespaces of earlier runs whose test process no longer exists.
inline void remove_stale_labs() {
  DIR* d = opendir("/var/run/netns");
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(kLabPrefix, 0) != 0) continue;
    pid_t pid = static_cast<pid_t>(atol(name.c_str() + strlen(kLabPrefix)));
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  closedir(d);
  for (const auto& n : stale) run_program({"ip", "netns", "del", n});
}

// Root, iproute2 and working namespaces; otherwise the caller skips.
inline bool netns_usable() {
  if (geteuid() != 0) return false;
  std::string probe = std::string(kLabPrefix) + std::to_string(getpid()) + "-probe";
  if (run_program({"ip", "netns", "add", probe}) != 0) return false;
  run_program({"ip", "netns", "del", probe});
  return true;
}

class NetnsLab {
 public:
  explicit NetnsLab(int hosts) {
    static std::atomic<int> counter{0};
    remove_stale_labs();
    base_ = std::string(kLabPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter++);
    subnet_ = 1 + static_cast<int>(getpid() % 250);
    hub_ = base_ + "-hub";
    ok_ = add(hub_) && ip({"-n", hub_, "link", "add", "br0", "type", "bridge"}) &&
          ip({"-n", hub_, "link", "set", "br0", "up"});
    for (int i = 1; ok_ && i <= hosts; ++i) {
      std::string ns = host_ns(i);
      std::string port = "v" + std::to_string(i);
      ok_ = add(ns) &&
            ip({"-n", hub_, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns",
                ns}) &&
            ip({"-n", hub_, "link", "set", port, "master", "br0", "up"}) &&
            ip({"-n", ns, "addr", "add", host_ip(i) + "/24", "dev", "eth0"}) &&
            ip({"-n", ns, "link", "set", "eth0", "up"}) &&
            ip({"-n", ns, "link", "set", "lo", "up"});
    }
  }
  ~NetnsLab() {
    for (auto it = names_.rbegin(); it != names_.rend(); ++it)
      run_program({"ip", "netns", "del", *it});
  }
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  bool ok() const { return ok_; }
  std::string host_ns(int i) const { return base_ + "-h" + std::to_string(i); }
  std::string host_ip(int i) const {
    return "10.213." + std::to_string(subnet_) + "." + std::to_string(i);
  }

 private:
  bool add(const std::string& ns) {
    if (run_program({"ip", "netns", "add", ns}) != 0) return false;
    names_.push_back(ns);
    return true;
  }
  static bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return run_program(args, false) == 0;
  }

  std::string base_, hub_;
  int subnet_ = 1;
  bool ok_ = false;
  std::vector<std::string> names_;
};

// A process started inside a namespace, its stdout collected line by line.
class LabProcess {
 public:
  using Clock = std::chrono::steady_clock;
  struct Line {
    Clock::time_point at;
    std::string text;
  };

  LabProcess(const std::string& ns, const std::vector<std::string>& command,
             const std::vector<std::string>& env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    // An empty namespace name runs the command in the test's own namespace.
    std::vector<std::string> args;
    if (!ns.empty()) args = {"ip", "netns", "exec", ns};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    started_at = Clock::now();
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
  ~LabProcess() {
    stop();
    if (reader_.joinable()) reader_.join();
    if (stdin_ >= 0) close(stdin_);
  }
  LabProcess(const LabProcess&) = delete;
  LabProcess& operator=(const LabProcess&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit code once the process ended by itself within the limit (-1 for a
  // signal); nullopt when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (Clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  // Kills the process (by its pid) and reaps it.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  void send(const std::string& line) {
    std::string l = line + "\n";
    if (stdin_ >= 0) (void)!write(stdin_, l.data(), l.size());
  }

  std::vector<Line> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }

  // The first line from index `from` on that satisfies pred, waiting up to
  // the timeout; nullopt when none came.
  std::optional<Line> wait_line(const std::function<bool(const std::string&)>& pred,
                                std::chrono::milliseconds timeout, size_t from = 0) {
    std::unique_lock lk(m_);
    std::optional<Line> hit;
    cv_.wait_for(lk, timeout, [&] {
      for (size_t i = from; i < lines_.size(); ++i)
        if (pred(lines_[i].text)) {
          hit = lines_[i];
          return true;
        }
      return false;
    });
    return hit;
  }

  Clock::time_point started_at;

 private:
  void read_lines(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        {
          std::lock_guard lk(m_);
          lines_.push_back({Clock::now(), buf.substr(0, nl)});
        }
        cv_.notify_all();
        buf.erase(0, nl + 1);
      }
    }
    close(fd);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

// Moves the calling thread into a lab namespace until destroyed. Threads and
// sockets that it creates meanwhile stay in that namespace for good, so an
// engine with a key can run inside the test process itself.
class JoinedNetns {
 public:
  explicit JoinedNetns(const std::string& ns) {
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  ~JoinedNetns() {
    if (ok_) setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
  }
  JoinedNetns(const JoinedNetns&) = delete;
  JoinedNetns& operator=(const JoinedNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

}  // namespace bramblet::test
