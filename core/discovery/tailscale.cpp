#include "core/discovery/tailscale.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/child_process.h"
#include "core/discovery/lan.h"
#include "core/io.h"

namespace bramblet {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A status of a large tailnet is a few hundred KiB; anything past this is not
// a status we can use.
constexpr size_t kMaxStatusBytes = 16 * 1024 * 1024;

int ms_until(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// Reads the child's output until the end or the deadline, whichever comes
// first: a grandchild that keeps the pipe open cannot hold us past it.
std::string read_until(int fd, Clock::time_point deadline) {
  std::string out;
  bool too_long = false;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, ms_until(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > kMaxStatusBytes) too_long = true;
    if (!too_long) out.append(buf, static_cast<size_t>(n));
  }
  return too_long ? std::string() : out;
}

}  // namespace

std::optional<std::vector<std::string>> run_tailscale_status(const std::string& program,
                                                             std::chrono::milliseconds limit) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::vector<std::string>{};
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  // A process group of its own, so that a kill also ends what a wrapper
  // script started.
  pid_t pid = -1;
  int error = spawn_child({program, "status", "--json"},
                          {.stdout_fd = write_end.get(),
                           .discard_stderr = true,
                           .leader = ChildSetup::Leader::ProcessGroup},
                          &pid);
  write_end.reset();  // only the child writes; its exit must end our read
  if (error != 0) {
    if (error == ENOENT) return std::nullopt;
    return std::vector<std::string>{};
  }

  const Clock::time_point deadline = Clock::now() + limit;
  std::string text;
  std::optional<std::thread> reader;
  try {
    // A little past the deadline, so the output written before a kill is
    // still taken in.
    reader.emplace(
        [&text, fd = read_end.get(), until = deadline + 250ms] { text = read_until(fd, until); });
  } catch (...) {
    reader.reset();
  }

  bool reaped = false;
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      reaped = true;
      break;
    }
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (Clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(50ms, deadline - Clock::now()));
  }
  if (!reaped) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!reader) return std::vector<std::string>{};
  reader->join();

  // Invalid UTF-8 is refused by the parser, which gives the empty list too.
  std::optional<Json> parsed = parse_json_strict(text);
  if (!parsed) return std::vector<std::string>{};
  return tailscale_peer_ips(*parsed);
}

std::optional<std::vector<std::string>> query_tailscale() {
  struct stat st;
  const char* fixed = "/usr/bin/tailscale";
  return run_tailscale_status(stat(fixed, &st) == 0 ? fixed : "tailscale");
}

std::vector<std::string> tailscale_peer_ips(const Json& status) {
  std::vector<std::string> out;
  if (!status.is_object()) return out;
  auto self = status.find("Self");
  if (self == status.end() || !self->is_object()) return out;
  auto self_uid = self->find("UserID");
  if (self_uid == self->end()) return out;
  std::optional<int64_t> user = json_i64(*self_uid);
  if (!user) return out;
  auto peers = status.find("Peer");
  if (peers == status.end() || !peers->is_object()) return out;

  std::vector<std::string> keys;
  for (auto it = peers->begin(); it != peers->end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());

  for (const std::string& key : keys) {
    const Json& peer = (*peers)[key];
    if (!peer.is_object()) continue;
    auto uid = peer.find("UserID");
    if (uid == peer.end() || json_i64(*uid) != user) continue;
    auto online = peer.find("Online");
    if (online == peer.end() || !online->is_boolean() || !online->get<bool>()) continue;
    auto ips = peer.find("TailscaleIPs");
    if (ips == peer.end() || !ips->is_array()) continue;
    for (const Json& ip : *ips) {
      if (!ip.is_string()) continue;
      const std::string& text = ip.get_ref<const std::string&>();
      std::optional<uint32_t> addr = parse_ipv4(text);
      if (addr && in_tailscale_range(*addr)) out.push_back(text);
    }
  }
  return out;
}

}  // namespace bramblet
