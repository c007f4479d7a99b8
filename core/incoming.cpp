/*
 * Serves LAN transfers that arrive over TCP. tcp_accept_loop accepts connections, caps how many
 * are received at once through active_receives, and starts a "receive" thread for each one that
 * runs handle_incoming. handle_incoming gives the slot back through ActiveSlot and logs any
 * reportable failure to the history with the peer's address. serve checks that a key is set, sets
 * the socket time-outs, reads the header and reserves its iv in the replay cache. After the
 * transfer it either remembers the iv and answers 0x01, or releases the iv and answers 0x00 on a
 * bad tag.
 */
#include "core/incoming.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <thread>

#include "core/history.h"
#include "core/proto.h"
#include "core/receive.h"
#include "core/replay_cache.h"

namespace bramblet {

namespace {

// The pause after a failed accept or a non-IP peer keeps a repeating error from spinning the
// thread.
constexpr auto kAcceptPause = std::chrono::milliseconds(200);

// Gives the connection's slot back however handle_incoming ends.
struct ActiveSlot {
  std::atomic<uint32_t>& count;
  ~ActiveSlot() { count.fetch_sub(1); }
};

// An IPv4-mapped IPv6 peer is printed as plain IPv4 from its last four bytes. Any failure gives an
// empty string.
std::string peer_address_text(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    if (!inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) return "";
    return buf;
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      if (!inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf)) return "";
    } else if (!inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) {
      return "";
    }
    return buf;
  }
  return "";
}

// The one-byte verdict to the sender: 0x01 accepted, 0x00 rejected.
Status write_answer(int fd, uint8_t byte) {
  return FdWriter(fd, true).write_all(&byte, 1);
}

// The steps that can fail with a reportable error; nullopt when the
// connection ends without a report (no key, a replayed iv).
std::optional<IoError> serve(Engine& engine, int fd) {
  KeySetPtr keys = current_keys(engine);
  if (!keys) return std::nullopt;
  if (Status s = set_socket_timeouts(fd, kTransferTimeoutMs, kTransferTimeoutMs); !s)
    return s.error();

  FdReader reader(fd);
  int64_t now = now_ms();
  Result<ReadHeader> read = read_transfer_header(reader, now, kLanMaxAgeMs);
  if (!read) return read.error();
  const Header& header = read->header;

  // A false return ends the connection with no answer and no history entry.
  if (!reserve_iv(*engine.replay_cache.lock(), header.iv, now)) return std::nullopt;

  // The bad_alloc is turned into an error, because an exception escaping this thread would end the
  // whole process.
  Result<bool> received = [&]() -> Result<bool> {
    try {
      return receive_transfer(engine, *keys, header, read->raw, reader, "lan");
    } catch (const std::bad_alloc&) {
      return io_error(IoKind::Other, "out of memory");
    }
  }();

  // On success the iv is remembered with the header's ts, so a later replay of it is refused.
  if (received.ok() && received.value()) {
    remember_iv(*engine.replay_cache.lock(), header.iv, header.ts, now);
    if (Status s = write_answer(fd, 0x01); !s) return s.error();
    return std::nullopt;
  }
  // The iv is released on both an error and a rejection, so that the iv can arrive again.
  release_iv(*engine.replay_cache.lock(), header.iv);
  if (!received.ok()) return received.error();
  (void)write_answer(fd, 0x00);
  return io_error(IoKind::InvalidData,
                  "Rejected data with a wrong signature (different sync key?)");
}

}  // namespace

// An expired socket time-out surfaces as WouldBlock or TimedOut, and both are shown as the sender
// stopping.
std::string incoming_failure_text(const IoError& err) {
  if (err.kind == IoKind::WouldBlock || err.kind == IoKind::TimedOut)
    return "The sender stopped responding";
  return err.text;
}

void handle_incoming(Engine& engine, Fd conn) {
  // The accept loop has already counted this slot, and the destructor gives it back.
  ActiveSlot slot{engine.active_receives};
  std::string from = peer_address_text(conn.get());
  std::optional<IoError> failure = serve(engine, conn.get());
  // The socket is closed before the history write, so the sender is not held while history.json is
  // rewritten.
  conn.reset();
  if (failure)
    append_history(engine, "error",
                   strf("Incoming transfer from %s failed: %s", from.c_str(),
                        incoming_failure_text(*failure).c_str()));
}

void tcp_accept_loop(EnginePtr engine, Fd listener, const std::atomic<bool>* stop) {
  for (;;) {
    // Stop is seen only between accepts, so a blocked accept4 keeps the loop waiting until a
    // connection arrives or the call fails.
    if (stop && stop->load()) return;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (stop && stop->load()) return;
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    Fd conn(fd);
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
      conn.reset();
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    // Check and increment in one step, so the limit holds without a lock.
    if (engine->active_receives.fetch_add(1) >= kMaxActiveReceives) {
      engine->active_receives.fetch_sub(1);
      continue;
    }
    // The move-only Fd sits behind a shared pointer so that the lambda capturing it stays
    // copyable.
    auto shared_conn = std::make_shared<Fd>(std::move(conn));
    bool started = spawn_thread("receive", kReceiveStackBytes, [engine, shared_conn] {
      handle_incoming(*engine, std::move(*shared_conn));
    });
    // The slot is given back when no thread was started.
    if (!started) engine->active_receives.fetch_sub(1);
  }
}

}  // namespace bramblet
