// Private networks for tests that announce with a sync key: a hub namespace
// holding a bridge, and one namespace per host joined to it by a veth pair on
// 10.213.x.0/24. Everything is named per run and removed by the destructor;
// namespaces left behind by a run that was killed are removed by the next.
// Hosts are started inside their namespace with pipes on stdin and stdout.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Beside this file: benchmarks include it from outside the tests.
#include "sanitizer_build.h"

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
  for (const auto& n : stale) {
    run_program({"ip", "netns", "del", n});
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path("/etc/netns") / n, ec);
  }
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
    for (auto it = names_.rbegin(); it != names_.rend(); ++it) {
      run_program({"ip", "netns", "del", *it});
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path("/etc/netns") / *it, ec);
    }
  }
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  bool ok() const { return ok_; }
  std::string host_ns(int i) const { return base_ + "-h" + std::to_string(i); }
  std::string host_ip(int i) const {
    return "10.213." + std::to_string(subnet_) + "." + std::to_string(i);
  }

  // What programs started on host i (through ip netns exec) find at
  // /etc/<name> instead of the machine's own: `ip netns exec` mounts each
  // entry of /etc/netns/<namespace> over its namesake in /etc. Set before
  // the program starts.
  bool set_etc_file(int i, const std::string& name, const std::string& content) {
    namespace fs = std::filesystem;
    fs::path file = fs::path("/etc/netns") / host_ns(i) / name;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    return !ec && out.good();
  }

  // Takes host i's link to the hub down (or up again).
  bool set_link(int i, bool up) {
    return ip({"-n", host_ns(i), "link", "set", "eth0", up ? "up" : "down"});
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
  // signal); nullopt when it still runs. Limits here and in wait_line are
  // stretched under sanitizers.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto end = Clock::now() + scaled(limit);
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
    cv_.wait_for(lk, scaled(timeout), [&] {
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

// Accepts TCP connections on 127.0.0.1:`port` inside a lab host and carries
// each, both ways, to `target` on the test's own loopback: how programs in
// the lab reach a fake service that listens only on the test's 127.0.0.1.
class LoopbackDoor {
 public:
  LoopbackDoor(const std::string& ns, uint16_t port, uint16_t target);
  ~LoopbackDoor() {
    if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
    if (accepter_.joinable()) accepter_.join();
    for (std::thread& t : carriers_) t.join();
    for (int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }
  LoopbackDoor(const LoopbackDoor&) = delete;
  LoopbackDoor& operator=(const LoopbackDoor&) = delete;
  bool ok() const { return listener_ >= 0; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      int in = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      accepted_ += 1;
      int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(target_);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (out < 0 || connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(in);
        if (out >= 0) close(out);
        continue;
      }
      carriers_.emplace_back([this, in, out] { carry(in, out); });
    }
  }
  // Copies both ways until either side ends or the door closes.
  void carry(int a, int b) {
    char buf[65536];
    bool open[2] = {true, true};  // a→b, b→a
    while (open[0] || open[1]) {
      pollfd p[3] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0},
                     {b, static_cast<short>(open[1] ? POLLIN : 0), 0},
                     {stop_[0], POLLIN, 0}};
      if (poll(p, 3, -1) < 0 && errno != EINTR) break;
      if (p[2].revents) break;
      for (int d = 0; d < 2; ++d) {
        if (!open[d] || !(p[d].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = d == 0 ? a : b, to = d == 0 ? b : a;
        ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0) {
          open[d] = false;
          shutdown(to, SHUT_WR);
          continue;
        }
        for (ssize_t done = 0; done < n;) {
          ssize_t w = send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
          if (w <= 0) {
            open[0] = open[1] = false;
            break;
          }
          done += w;
        }
      }
    }
    close(a);
    close(b);
  }

  uint16_t target_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread accepter_;
  std::vector<std::thread> carriers_;  // touched by the accepting thread only, then joined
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

inline LoopbackDoor::LoopbackDoor(const std::string& ns, uint16_t port, uint16_t target)
    : target_(target) {
  if (pipe2(stop_, O_CLOEXEC) != 0) return;
  {
    // A socket stays in the namespace it was made in.
    JoinedNetns inside(ns);
    if (!inside.ok()) return;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        listen(fd, 64) == 0)
      listener_ = fd;
    else if (fd >= 0)
      close(fd);
  }
  // Started back in the test's own namespace, so that its connections reach
  // the test's loopback.
  if (listener_ >= 0) accepter_ = std::thread([this] { accept_loop(); });
}

}  // namespace bramblet::test
