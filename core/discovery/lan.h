// LAN discovery: receiving signed hellos (pairing, LAN presence, replies) and
// announcing this device to every reachable address.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.h"
#include "core/io.h"
#include "core/transfer/stream_format.h"

namespace bramblet {

inline constexpr size_t kHelloBufferBytes = 4096;
// A hello's ts must lie this close to our clock, either way (the same window
// a LAN transfer stream gets).
inline constexpr int64_t kHelloMaxSkewMs = kLanMaxAgeMs;
inline constexpr size_t kMaxOtherKeyIds = 32;
inline constexpr size_t kMaxHelloIdBytes = 64;
inline constexpr size_t kMaxHelloNameBytes = 256;
inline constexpr size_t kMaxHelloPlatformBytes = 32;

// ---------------------------------------------------------------- IPv4 text

// Strict dotted decimal: four numbers 0-255, no leading zeros, nothing else.
// The value is in host byte order (192.168.1.7 -> 0xC0A80107).
std::optional<uint32_t> parse_ipv4(std::string_view text);
std::string ipv4_text(uint32_t addr);
// 100.64.0.0/10, the range Tailscale hands out.
bool in_tailscale_range(uint32_t addr);

// ---------------------------------------------------------------- receiving

// Body of the thread "udp": one pass per datagram, forever.
[[noreturn]] void udp_loop(EnginePtr engine, Fd socket);

// One receive on `fd` and its handling (a receive error pauses 200 ms).
// Replies go to the sender's address at `reply_port`.
void udp_receive_one(Engine& engine, int fd, uint16_t reply_port = kDiscoveryPort);

// What became of one datagram; tests read it, the loop ignores it.
enum class HelloOutcome {
  Unparsable,
  NoKey,
  NotIpv4,
  WrongApp,
  OwnId,
  Oversized,
  OtherKey,
  BadSignature,
  StaleTs,     // outside the clock window
  ReplayedTs,  // older than the newest ts accepted from this id, or equal to it
               // from another address
  Accepted,
};

// Steps after the receive: parse, check, record, pair, answer, report.
// `now` is the monotonic instant of arrival, `wall_ms` the wall clock.
HelloOutcome handle_hello_datagram(Engine& engine, std::string_view bytes,
                                   const sockaddr_storage& source, MonoTime now, int64_t wall_ms,
                                   uint16_t reply_port = kDiscoveryPort);

// ---------------------------------------------------------------- announcing

// One IPv4 address of a network interface (host byte order); no netmask when
// the system gave none.
struct InterfaceAddress {
  uint32_t addr = 0;
  std::optional<uint32_t> netmask;
};

// The machine's IPv4 interface addresses (getifaddrs); empty when the list
// cannot be read.
std::vector<InterfaceAddress> list_interface_addresses();

// Where one announcement goes: 255.255.255.255, each usable interface's
// directed broadcast, every stored peer address that parses, the Tailscale
// addresses; sorted numerically, duplicates removed.
std::vector<uint32_t> hello_destinations(const std::vector<InterfaceAddress>& interfaces,
                                         const std::vector<std::string>& peer_ips,
                                         const std::vector<std::string>& tailscale_ips);

// Announce this device once to every destination at port 47820. Nothing is
// sent without a sync key or without the engine's send socket.
void broadcast_hello(Engine& engine, const std::vector<std::string>& tailscale_ips);

// One announcement straight to addr at port 47820, whatever port base this
// device listens on. False when the engine holds no send socket or the send
// failed.
bool announce_to(Engine& engine, const KeySet& keys, uint32_t addr);

}  // namespace bramblet
