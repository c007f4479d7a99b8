/*
 * Puts the engine on the network in a fixed order: a UDP discovery socket on the port base with
 * broadcast allowed, a TCP listener on the next port, the bound TCP port and the UDP send socket
 * stored in the engine, then the "udp", "tcp" and "hello" threads, then the relay threads. Each
 * step returns the system's error text at its first failure. The port base comes from the
 * environment through parse_port_base.
 */
#include "core/network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <memory>

#include "core/discovery/lan.h"
#include "core/discovery/presence.h"
#include "core/io.h"
#include "core/relay/http.h"
#include "core/relay/receive.h"
#include "core/relay/session.h"
#include "core/transfer/incoming.h"

namespace bramblet {

namespace {

// Stack size for "udp", "tcp" and "hello"; the relay threads get kRelayWorkerStack.
constexpr size_t kNetworkThreadStack = 256 * 1024;
// Receiving runs the same stream path as a LAN receive; TLS wants room too.
constexpr size_t kRelayWorkerStack = 2 * 1024 * 1024;

// Reads errno, so it must run straight after the failing call, before anything else can change it.
std::string last_os_error() {
  return os_error(errno).text;
}

bool bind_any(int fd, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // INADDR_ANY: every local IPv4 address on that port.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  return bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

uint16_t parse_port_base(const char* value) {
  if (!value) return kDefaultPortBase;
  const char* p = value;
  // One leading "+" is skipped; "+47830" gives 47830, while "", "+", "-5", "4x" or "70000" give
  // kDefaultPortBase.
  if (*p == '+') ++p;
  if (*p == '\0') return kDefaultPortBase;
  uint32_t n = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return kDefaultPortBase;
    n = n * 10 + static_cast<uint32_t>(*p - '0');
    // Checked after each digit, so n stays far below uint32 overflow whatever the length.
    if (n > 65535) return kDefaultPortBase;
  }
  return static_cast<uint16_t>(n);
}

uint16_t port_base_from_env() {
  return parse_port_base(getenv("BRAMBLET_PORT_BASE"));
}

uint16_t tcp_port_for_base(uint16_t base) {
  // Keeps base + 1 from wrapping to 0; at base 65535 UDP and TCP share the number, which the two
  // protocols allow.
  return base == 65535 ? base : static_cast<uint16_t>(base + 1);
}

std::optional<std::string> start_network(const EnginePtr& engine, uint16_t port_base) {
  // 1. Discovery socket.
  Fd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!udp.valid()) return last_os_error();
  if (!bind_any(udp.get(), port_base)) return last_os_error();
  int on = 1;
  // SO_BROADCAST lets the discovery socket send to broadcast addresses.
  if (setsockopt(udp.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return last_os_error();

  // 2. Transfer listener.
  Fd tcp(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!tcp.valid()) return last_os_error();
  // Set before bind so a restart can bind the port again while old connections linger in
  // TIME_WAIT.
  if (setsockopt(tcp.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return last_os_error();
  if (!bind_any(tcp.get(), tcp_port_for_base(port_base))) return last_os_error();
  if (listen(tcp.get(), 128) != 0) return last_os_error();

  // 3. The port we actually got is the one hellos announce.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(tcp.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return last_os_error();
  *engine->tcp_port.lock() = ntohs(local.sin_port);

  // 4. The engine sends through the socket itself; "udp" receives on a copy.
  Fd udp_rx(fcntl(udp.get(), F_DUPFD_CLOEXEC, 0));
  if (!udp_rx.valid()) return last_os_error();
  *engine->udp_socket.lock() = std::make_shared<Fd>(std::move(udp));

  // 5. Threads. Each body owns its socket once its thread runs; a socket
  // whose thread failed to start is closed here.
  auto rx = std::make_shared<Fd>(std::move(udp_rx));
  // The Fd is moved into a shared_ptr so the lambda holds a copyable handle; the thread body moves
  // the socket out when it runs.
  if (!spawn_thread("udp", kNetworkThreadStack, [engine, rx] { udp_loop(engine, std::move(*rx)); }))
    return os_error(EAGAIN).text;

  auto listener = std::make_shared<Fd>(std::move(tcp));
  if (!spawn_thread("tcp", kNetworkThreadStack,
                    [engine, listener] { tcp_accept_loop(engine, std::move(*listener)); }))
    return os_error(EAGAIN).text;

  if (!spawn_thread("hello", kNetworkThreadStack, [engine] { hello_loop(engine); }))
    return os_error(EAGAIN).text;

  // 6. The relay.
  return start_relay(engine);
}

std::optional<std::string> start_relay(const EnginePtr& engine) {
  // "relay" holds the sending ends of both job queues.
  curl_global_once();
  auto inline_jobs = std::make_shared<RelayJobQueue>(kInlineJobLimit);
  auto blob_jobs = std::make_shared<RelayJobQueue>(kBlobJobLimit);
  // Each worker drains one queue and relay_loop gets both. Short-circuit: once one spawn fails the
  // later threads are not started, and every failure gives the EAGAIN text.
  if (!spawn_thread("relay-in", kRelayWorkerStack,
                    [engine, inline_jobs] { relay_inbound_worker(engine, inline_jobs); }) ||
      !spawn_thread("relay-blob", kRelayWorkerStack,
                    [engine, blob_jobs] { relay_inbound_worker(engine, blob_jobs); }) ||
      !spawn_thread("relay", kRelayWorkerStack, [engine, inline_jobs, blob_jobs] {
        relay_loop(engine, inline_jobs, blob_jobs);
      }))
    return os_error(EAGAIN).text;
  return std::nullopt;
}

}  // namespace bramblet
