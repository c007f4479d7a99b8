#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace {
// Relay threads of earlier tests may still read the path while a later test
// sets its own: every path set stays alive, and the current one is swapped
// atomically.
std::mutex relay_ca_mutex;
std::deque<std::string> relay_ca_paths;
std::atomic<const char*> relay_ca_path{nullptr};
}  // namespace

// The core asks for this only when the test build provides it: relay TLS then
// trusts the fake service's own authority.
extern "C" const char* bramblet_test_relay_ca_file() {
  const char* p = relay_ca_path.load();
  return p && *p ? p : nullptr;
}

namespace bramblet::test {

void trust_relay_authority(const std::string& ca_file) {
  std::lock_guard<std::mutex> lock(relay_ca_mutex);
  relay_ca_paths.push_back(ca_file);
  relay_ca_path.store(relay_ca_paths.back().c_str());
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bramblet-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

KeySet fixed_keys(uint8_t seed) {
  KeySet k;
  for (int i = 0; i < 32; ++i) {
    k.cipher_key[i] = static_cast<uint8_t>(seed + i);
    k.mac_key[i] = static_cast<uint8_t>(seed + 100 + i);
  }
  k.group = to_hex(sha256(k.mac_key.data(), 32));
  return k;
}

uint16_t free_port_base() {
  for (int tries = 0; tries < 50; tries++) {
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t base = ntohs(a.sin_port);
    close(u);
    if (base >= 65000) continue;
    int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sin_port = htons(base + 1);
    bool ok = bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(t);
    if (ok) return base;
  }
  return 0;
}

namespace {
uint64_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
  return 0;
}
}  // namespace

uint64_t restart_peak_rss_kib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS:");
}

uint64_t peak_rss_kib() {
  return status_kib("VmHWM:");
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

EventSink EventLog::sink() {
  return [this](EngineEvent e) {
    {
      std::lock_guard lk(m_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  };
}

std::vector<EngineEvent> EventLog::events() {
  std::lock_guard lk(m_);
  return events_;
}

bool EventLog::wait_for(const std::function<bool(const std::vector<EngineEvent>&)>& pred,
                        int timeout_ms) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return pred(events_); });
}

}  // namespace bramblet::test

// ------------------------------------------------------------ HTTPS route

namespace bramblet::test {
namespace {
std::mutex g_route_mutex;
// Until a test starts a fake service, every HTTPS request of the code under
// test goes to a closed local port: nothing a test runs reaches a real
// service or the system's resolver.
HttpsTestRoute g_route{"", {"::127.0.0.1:1"}};
}  // namespace

void set_https_test_route(HttpsTestRoute route) {
  std::lock_guard lk(g_route_mutex);
  g_route = std::move(route);
}

void reset_https_test_route() {
  set_https_test_route(HttpsTestRoute{"", {"::127.0.0.1:1"}});
}
}  // namespace bramblet::test

namespace bramblet {
bool https_test_route(HttpsTestRoute& out) {
  std::lock_guard lk(test::g_route_mutex);
  out = test::g_route;
  return true;
}
}  // namespace bramblet
