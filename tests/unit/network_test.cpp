/*
 * Tests the network start-up of an engine: reading the port base from text or the
 * BRAMBLET_PORT_BASE variable, and start_network binding a UDP discovery socket on the base and a
 * TCP transfer port on base plus one. try_bind and free_base probe for a pair of ports that are
 * free at that moment, and thread_names reads thread names from /proc so the test can wait for the
 * started threads. The engines carry no sync key, so starting them only binds sockets and starts
 * threads; a failed start must leave the discovery port free again.
 */
#include "core/network.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <set>
#include <thread>

#include "support/test_support.h"

namespace bramblet {
namespace {

// parse_port_base accepts only digits with at most one leading plus sign and leading zeros
// allowed, in 0 to 65535; null, empty text, spaces, a minus sign, trailing letters and
// out-of-range or overflowing numbers all fall back to 47820.
TEST(PortBase, Rule) {
  struct Case {
    const char* value;
    uint16_t base;
  };
  const Case cases[] = {
      {nullptr, 47820}, {"48000", 48000},  {"+48000", 48000}, {"0", 0},
      {"65535", 65535}, {"065535", 65535}, {" 48000", 47820}, {"48000 ", 47820},
      {"-1", 47820},    {"48000x", 47820}, {"70000", 47820},  {"65536", 47820},
      {"", 47820},      {"+", 47820},      {"++1", 47820},    {"99999999999999999999", 47820},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_port_base(c.value), c.base) << (c.value ? c.value : "(unset)");

  // The transfer port is the base plus one, except that 65535 stays at 65535 instead of wrapping
  // to 0.
  EXPECT_EQ(tcp_port_for_base(48000), 48001);
  EXPECT_EQ(tcp_port_for_base(65535), 65535);
  EXPECT_EQ(tcp_port_for_base(0), 1);

  // The variable goes through the same rule, so the plus sign is accepted; once it is unset the
  // default comes back.
  setenv("BRAMBLET_PORT_BASE", "+48010", 1);
  EXPECT_EQ(port_base_from_env(), 48010);
  unsetenv("BRAMBLET_PORT_BASE");
  EXPECT_EQ(port_base_from_env(), 47820);
}

// Binds a socket of the type on 0.0.0.0:port; -1 when taken.
int try_bind(int type, uint16_t port) {
  // The zeroed sockaddr leaves sin_addr at INADDR_ANY, so the probe takes the port on all
  // interfaces, as the engine would.
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A base whose UDP port and the next TCP port are both free now.
uint16_t free_base() {
  // Starting from the process id spreads test processes that run at the same time across 2000
  // bases; the loop returns only once both ports bind, and they are free only as of that check.
  for (uint16_t base = 41000 + getpid() % 2000;; base += 2) {
    int u = try_bind(SOCK_DGRAM, base);
    int t = try_bind(SOCK_STREAM, base + 1);
    // Both probe sockets are closed before returning, so start_network can take the ports.
    if (u >= 0) close(u);
    if (t >= 0) close(t);
    if (u >= 0 && t >= 0) return base;
  }
}

// Each entry of /proc/self/task is a thread of this process, and its comm file holds the name
// followed by a newline, which is stripped.
std::set<std::string> thread_names() {
  std::set<std::string> out;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm = test::read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out.insert(comm);
  }
  closedir(d);
  return out;
}

// No sync key is set in these engines, so nothing is ever announced.
EnginePtr keyless_engine(const test::TempDir& dir) {
  // Only data_dir is set; every other engine field keeps its default.
  auto e = std::make_shared<Engine>();
  e->data_dir = dir.path();
  return e;
}

// A listening TCP socket on base plus one makes the transfer bind fail after the discovery socket
// was already bound; the error text must come back and the UDP port must be released again.
TEST(StartNetwork, TakenTransferPortFailsAndReleasesTheDiscoveryPort) {
  test::TempDir dir;
  auto engine = keyless_engine(dir);
  uint16_t base = free_base();
  int blocker = try_bind(SOCK_STREAM, base + 1);
  ASSERT_GE(blocker, 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  auto failure = start_network(engine, base);
  // Closed straight away, before any assertion can end the test early.
  close(blocker);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "Address already in use (os error 98)");
  EXPECT_FALSE(*engine->udp_socket.lock());
  int u = try_bind(SOCK_DGRAM, base);
  EXPECT_GE(u, 0) << "the discovery socket was left open";
  close(u);
}

TEST(StartNetwork, BindsStoresAndStartsTheThreads) {
  test::TempDir dir;
  auto engine = keyless_engine(dir);
  uint16_t base = free_base();
  // nullopt means the start succeeded.
  ASSERT_EQ(start_network(engine, base), std::nullopt);
  EXPECT_EQ(*engine->tcp_port.lock(), base + 1);
  auto sock = *engine->udp_socket.lock();
  ASSERT_TRUE(sock);
  int broadcast = 0;
  socklen_t len = sizeof broadcast;
  // The discovery socket must have SO_BROADCAST set.
  getsockopt(sock->get(), SOL_SOCKET, SO_BROADCAST, &broadcast, &len);
  EXPECT_EQ(broadcast, 1);
  // Each thread names itself once it runs.
  std::set<std::string> names;
  // Waits up to 200 times 10 ms for all three names, because the threads name themselves only once
  // they run.
  for (int i = 0; i < 200; ++i) {
    names = thread_names();
    if (names.count("udp") && names.count("tcp") && names.count("hello")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const char* n : {"udp", "tcp", "hello"}) EXPECT_TRUE(names.count(n)) << n;

  // The ports are held now.
  EXPECT_LT(try_bind(SOCK_DGRAM, base), 0);
  // A second engine on the same base fails with the same text, because the first one still holds
  // both ports.
  EXPECT_EQ(start_network(keyless_engine(dir), base), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace bramblet
