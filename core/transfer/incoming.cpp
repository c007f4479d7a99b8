/*
 * Runs the receiving side of LAN transfers. tcp_accept_loop accepts connections and starts a
 * "receive" thread for each, with engine.active_receives as the bound. handle_incoming runs serve,
 * which reads the header against a deadline, reserves the header's iv in the replay cache, passes
 * the body to receive_transfer and answers the sender with one byte. Failures that serve returns
 * go to the history with the sender's address. The accept loop adds a slot; ActiveSlot gives it
 * back, or the loop itself does when no thread starts.
 */
#include "core/transfer/incoming.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <thread>

#include "core/history.h"
#include "core/transfer/receive.h"
#include "core/transfer/replay_cache.h"
#include "core/transfer/stream_format.h"
#include "core/util/text.h"

namespace bramblet {

namespace {

// The pause after a failed or refused accept keeps an error that repeats from spinning the loop.
constexpr auto kAcceptPause = std::chrono::milliseconds(200);

// Gives the connection's slot back however handle_incoming ends.
struct ActiveSlot {
  std::atomic<uint32_t>& count;
  ~ActiveSlot() { count.fetch_sub(1); }
};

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
      // The last four bytes of a mapped address hold the IPv4 address.
      if (!inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf)) return "";
    } else if (!inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) {
      return "";
    }
    return buf;
  }
  return "";
}

// Reads the connection until a deadline: a sender that trickles its header a
// byte at a time must not keep a receive slot for longer than the header
// may take. Past the deadline a read fails as a socket time-out does.
class DeadlineReader : public ByteReader {
 public:
  DeadlineReader(int fd, MonoTime deadline) : fd_(fd), deadline_(deadline) {}

  Result<size_t> read_some(uint8_t* out, size_t n) override {
    for (;;) {
      // Rounding up keeps a fraction of a millisecond left from counting as zero, so the deadline
      // expires only once it has truly passed.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - mono_now());
      if (left.count() <= 0) return os_error(EAGAIN);
      pollfd p{fd_, POLLIN, 0};
      // Each poll waits the lesser of the time left and one read's time-out. With 5 s left it
      // waits 5000 ms; with 10 minutes left it waits 60000 ms.
      int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kTransferTimeoutMs)));
      if (r > 0) return FdReader(fd_).read_some(out, n);
      // Nothing came within the deadline or the time-out of one read.
      if (r == 0) return os_error(EAGAIN);
      // An interrupted poll loops again, recomputing the time left.
      if (errno != EINTR) return os_error(errno);
    }
  }

 private:
  int fd_;
  MonoTime deadline_;
};

Status write_answer(int fd, uint8_t byte) {
  return FdWriter(fd, true).write_all(&byte, 1);
}

// The steps that can fail with a reportable error; nullopt when the
// connection ends without a report (no key, a replayed iv).
std::optional<IoError> serve(Engine& engine, int fd, MonoTime accepted) {
  // With no keys there is nothing to verify against, so the connection ends silently, with no
  // answer byte and no history entry.
  KeySetPtr keys = current_keys(engine);
  if (!keys) return std::nullopt;
  // The body is read by a plain FdReader, so these socket time-outs are what bound each of its
  // reads and the answer write.
  if (Status s = set_socket_timeouts(fd, kTransferTimeoutMs, kTransferTimeoutMs); !s)
    return s.error();

  // The header deadline counts from the moment of accepting, so time spent before this point is
  // charged to the header too.
  DeadlineReader header_reader(fd, accepted + engine.receive_limits.header_time);
  int64_t now = now_ms();
  Result<ReadHeader> read = read_transfer_header(header_reader, now, kLanMaxAgeMs);
  if (!read) return read.error();
  const Header& header = read->header;

  // The iv is reserved before the body is read, so a second connection carrying the same header at
  // the same time is refused. The refusal is silent.
  if (!reserve_iv(*engine.replay_cache.lock(), header.iv, now)) return std::nullopt;

  FdReader reader(fd);
  Result<bool> received = receive_transfer(engine, *keys, header, read->raw, reader, "lan");

  // The iv is remembered before the answer is sent, so it stays remembered even when writing the
  // answer fails.
  if (received.ok() && received.value()) {
    remember_iv(*engine.replay_cache.lock(), header.iv, header.ts, now);
    if (Status s = write_answer(fd, 0x01); !s) return s.error();
    return std::nullopt;
  }
  // Every other outcome frees the iv, so the same transfer may be sent again. A receive error is
  // reported without an answer byte; a failed signature gets 0x00.
  release_iv(*engine.replay_cache.lock(), header.iv);
  if (!received.ok()) return received.error();
  (void)write_answer(fd, 0x00);
  return io_error(IoKind::InvalidData,
                  "Rejected data with a wrong signature (different sync key?)");
}

}  // namespace

std::string incoming_failure_text(const IoError& err) {
  // A header deadline and a socket time-out both end up here, so they share one text.
  if (err.kind == IoKind::WouldBlock || err.kind == IoKind::TimedOut)
    return "The sender stopped responding";
  return err.text;
}

void handle_incoming(Engine& engine, Fd conn) {
  // The slot is given back however this function ends, throwing included.
  ActiveSlot slot{engine.active_receives};
  MonoTime accepted = mono_now();
  // The address is read while the socket is still open.
  std::string from = peer_address_text(conn.get());
  std::optional<IoError> failure = serve(engine, conn.get(), accepted);
  // The connection is closed before the history entry is written.
  conn.reset();
  if (failure)
    append_history(engine, "error",
                   strf("Incoming transfer from %s failed: %s", from.c_str(),
                        incoming_failure_text(*failure).c_str()));
}

void tcp_accept_loop(EnginePtr engine, Fd listener, const std::atomic<bool>* stop) {
  for (;;) {
    // stop is seen only between accepts. A blocked accept returns only once the listener is shut
    // down, which is why the header asks for that.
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
    // Connections from non-IP families are closed without being served.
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
    // The Fd moves into a shared holder that the thread's lambda captures; handle_incoming then
    // takes ownership of it.
    auto shared_conn = std::make_shared<Fd>(std::move(conn));
    bool started = spawn_thread("receive", kReceiveStackBytes, [engine, shared_conn] {
      handle_incoming(*engine, std::move(*shared_conn));
    });
    // When no thread starts, ActiveSlot never runs, so the slot is given back here.
    if (!started) engine->active_receives.fetch_sub(1);
  }
}

}  // namespace bramblet
