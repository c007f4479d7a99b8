/*
 * Receives and sends hello datagrams over IPv4 UDP. udp_loop calls udp_receive_one once per
 * datagram. That call passes the bytes and the arrival times to handle_hello_datagram, which
 * parses the hello and checks app, size, key group, signature, clock skew and replay against
 * lan_presence. It then updates or adds the Peer in settings, saves settings on a change, may
 * answer with a "reply" hello and emits PeersChanged. On the sending side, broadcast_hello builds
 * one hello and sends it to each address from hello_destinations, through the engine's shared UDP
 * socket taken under its lock, as announce_to does for one address.
 */
#include "core/discovery/lan.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/discovery/hello.h"
#include "core/history.h"
#include "core/settings.h"
#include "core/util/saturating.h"
#include "core/util/text.h"

namespace bramblet {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- IPv4 text

std::optional<uint32_t> parse_ipv4(std::string_view text) {
  uint32_t out = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    uint32_t value = 0;
    // A part stops after three digits, so in "1234.0.0.0" the fourth digit is not a dot and the
    // text fails.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
      ++pos;
    }
    size_t digits = pos - start;
    if (digits == 0 || value > 255) return std::nullopt;
    // "010" reads as octal to some parsers and decimal to others; refuse it.
    if (digits > 1 && text[start] == '0') return std::nullopt;
    out = (out << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::string ipv4_text(uint32_t addr) {
  return strf("%u.%u.%u.%u", (addr >> 24) & 0xFF, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF,
              addr & 0xFF);
}

bool in_tailscale_range(uint32_t addr) {
  return (addr & 0xFFC00000u) == 0x64400000u;
}

// ---------------------------------------------------------------- receiving

namespace {

// False when nothing was ever recorded.
bool younger_than(const std::optional<MonoTime>& at, MonoTime now, std::chrono::seconds limit) {
  return at.has_value() && now - *at < limit;
}

bool send_datagram(int fd, const std::string& bytes, const sockaddr_in& to) {
  ssize_t r;
  // Retried on EINTR only. MSG_NOSIGNAL makes a failed send return an error instead of raising
  // SIGPIPE.
  do {
    r = sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
  } while (r < 0 && errno == EINTR);
  return r >= 0;
}

// Sends under the UDP-socket lock; nothing without a stored socket.
void send_to_all(Engine& engine, const std::string& bytes, const std::vector<uint32_t>& addrs,
                 uint16_t port) {
  auto sock = engine.udp_socket.lock();
  if (!*sock || !(*sock)->valid()) return;
  for (uint32_t a : addrs) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(a);
    // Announcements and replies are best effort: the next cycle tries again.
    (void)send_datagram((*sock)->get(), bytes, to);
  }
}

}  // namespace

HelloOutcome handle_hello_datagram(Engine& engine, std::string_view bytes,
                                   const sockaddr_storage& source, MonoTime now, int64_t wall_ms,
                                   uint16_t reply_port) {
  // Checks run in the order of HelloOutcome, and each one returns at the first failure.
  std::optional<Hello> parsed = parse_hello(bytes);
  if (!parsed) return HelloOutcome::Unparsable;
  const Hello& h = *parsed;

  KeySetPtr keys = current_keys(engine);
  if (!keys) return HelloOutcome::NoKey;

  // Peers store dotted IPv4 text, so a datagram from an IPv6 source stops here.
  if (source.ss_family != AF_INET) return HelloOutcome::NotIpv4;
  const auto& sin = reinterpret_cast<const sockaddr_in&>(source);
  const uint32_t src_addr = ntohl(sin.sin_addr.s_addr);
  const std::string src_text = ipv4_text(src_addr);

  // The id is copied under a short lock, so settings is not held through the checks below.
  std::string own_id;
  {
    auto s = engine.settings.lock();
    own_id = s->device_id;
  }

  if (h.app != "bramblet") return HelloOutcome::WrongApp;
  if (h.id == own_id) return HelloOutcome::OwnId;
  if (h.id.size() > kMaxHelloIdBytes || h.name.size() > kMaxHelloNameBytes ||
      h.platform.size() > kMaxHelloPlatformBytes)
    return HelloOutcome::Oversized;

  // A hello from another group is not verified. Its id is stored only so the history line appears
  // once per id. Once kMaxOtherKeyIds ids are stored, a new id gets no line.
  if (h.group != keys->group) {
    bool first_time = false;
    {
      auto ids = engine.other_key_ids.lock();
      if (ids->size() < kMaxOtherKeyIds) first_time = ids->insert(h.id).second;
    }
    if (first_time)
      append_history(
          engine, "info",
          "Found \"" + h.name + "\" at " + src_text + ", but it uses a different sync key.");
    return HelloOutcome::OtherKey;
  }

  if (!verify_hex_sig(*keys, hello_signing_text(h), h.sig)) return HelloOutcome::BadSignature;

  // A signed hello can be recorded and sent again from any address; without
  // these two checks a replay would move the device's address to the sender
  // and keep a departed device online.
  const int64_t age = sat_sub(wall_ms, h.ts);
  // Age is our wall clock minus ts, and the window holds both ways: a ts ahead of our clock by
  // more than kHelloMaxSkewMs gives an age below the negative limit.
  if (age > kHelloMaxSkewMs || age < -kHelloMaxSkewMs) return HelloOutcome::StaleTs;

  bool recent = false;
  bool came_online = false;
  bool is_new = false;
  bool changed = false;
  {
    // Settings and then lan_presence stay locked together, so the presence record and the peer
    // entry change as one.
    auto settings = engine.settings.lock();
    auto presence = engine.lan_presence.lock();

    auto found = presence->find(h.id);
    if (found != presence->end() && found->second.newest_ts) {
      const LastSeen& known = found->second;
      // A strictly older ts from this id is always refused.
      if (h.ts < *known.newest_ts) return HelloOutcome::ReplayedTs;
      // One announcement reaches us several times from the address it came
      // from first (broadcast and directed copies). The same bytes from any
      // other address are a recording, except that a device first heard over
      // Tailscale may be heard over the LAN, which we prefer.
      if (h.ts == *known.newest_ts && src_addr != known.newest_ts_from &&
          !(in_tailscale_range(known.newest_ts_from) && !in_tailscale_range(src_addr)))
        return HelloOutcome::ReplayedTs;
    }
    // Creates the record on the first accepted hello from this id.
    LastSeen& seen = (*presence)[h.id];
    // Measured before seen.hello is moved, so this id gets at most one reply per 10 s.
    recent = younger_than(seen.hello, now, 10s);

    std::string addr_text = src_text;
    Peer* peer = nullptr;
    for (Peer& p : settings->peers) {
      if (p.id == h.id) {
        peer = &p;
        break;
      }
    }

    // Only a non-Tailscale source updates seen.lan. Over Tailscale, a peer heard on its LAN
    // address within 20 s keeps that address; otherwise the Tailscale address becomes its ip.
    if (in_tailscale_range(src_addr)) {
      // A Tailscale hello does not move a device off a LAN address it was
      // heard on moments ago.
      if (peer && younger_than(seen.lan, now, 20s)) addr_text = peer->ip;
    } else {
      seen.lan = now;
    }

    // Taken before seen.hello moves: true when no hello came in the last 30 s, the same span as
    // kOnlineWindow.
    came_online = !younger_than(seen.hello, now, 30s);
    seen.hello = now;
    // Whatever passed the guard above is newer, or the same ts from the
    // address that now counts for it.
    seen.newest_ts = h.ts;
    seen.newest_ts_from = src_addr;

    if (!peer) {
      settings->peers.push_back(Peer{h.id, "", "", "", 0});
      // Taken after push_back, so a reallocation cannot leave it dangling, and used only while
      // settings stays locked.
      peer = &settings->peers.back();
      is_new = true;
    }
    // Settings are written only when something stored differs, so repeated identical hellos cause
    // no disk writes.
    changed = is_new || peer->ip != addr_text || peer->name != h.name || peer->port != h.port ||
              peer->platform != h.platform;
    peer->name = h.name;
    peer->platform = h.platform;
    peer->ip = addr_text;
    peer->port = h.port;
    // The save result is dropped, and the in-memory peer list keeps the update either way.
    if (changed) (void)save_settings(*settings, engine.data_dir);
  }

  // Written after both locks are released.
  if (is_new)
    append_history(engine, "info",
                   "Paired with " + h.name + " (" + h.platform + ", " + src_text + ")");

  // Only kind "hello" gets an answer, and the answer has kind "reply", so two devices cannot keep
  // answering each other.
  if (h.kind == "hello" && !recent) {
    std::string reply = make_hello(engine, *keys, "reply");
    if (!reply.empty()) send_to_all(engine, reply, {src_addr}, reply_port);
  }

  if (changed || came_online) engine.emit(ev::PeersChanged{});
  return HelloOutcome::Accepted;
}

void udp_receive_one(Engine& engine, int fd, uint16_t reply_port) {
  // A datagram longer than kHelloBufferBytes is cut short and then fails to parse.
  uint8_t buf[kHelloBufferBytes];
  sockaddr_storage source{};
  socklen_t len = sizeof source;
  // Without MSG_TRUNC a longer datagram is cut to the buffer and then fails
  // to parse, which is what we want.
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&source), &len);
  // Any error other than EINTR pauses 200 ms, so a failing socket does not spin the thread.
  if (n < 0) {
    if (errno == EINTR) return;
    std::this_thread::sleep_for(200ms);
    return;
  }
  if (source.ss_family != AF_INET && source.ss_family != AF_INET6) {
    std::this_thread::sleep_for(200ms);
    return;
  }
  handle_hello_datagram(
      engine, std::string_view(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)), source,
      mono_now(), now_ms(), reply_port);
}

// The socket is owned here for the life of the loop, which never returns.
void udp_loop(EnginePtr engine, Fd socket) {
  for (;;) udp_receive_one(*engine, socket.get());
}

// ---------------------------------------------------------------- announcing

std::vector<InterfaceAddress> list_interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, and hello_destinations still gives the broadcast and peer
  // addresses.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Only entries with an IPv4 address are kept.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress a;
    a.addr = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if (i->ifa_netmask)
      a.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

std::vector<uint32_t> hello_destinations(const std::vector<InterfaceAddress>& interfaces,
                                         const std::vector<std::string>& peer_ips,
                                         const std::vector<std::string>& tailscale_ips) {
  // Always starts with the limited broadcast address.
  std::vector<uint32_t> out{0xFFFFFFFFu};
  for (const InterfaceAddress& i : interfaces) {
    // Skips loopback 127/8.
    if ((i.addr >> 24) == 127) continue;
    if ((i.addr >> 16) == 0xA9FE) continue;  // 169.254/16
    uint32_t mask = i.netmask.value_or(0);
    if (mask == 0 || mask == 0xFFFFFFFFu) continue;
    out.push_back(i.addr | ~mask);
  }
  // Addresses that do not parse, such as an empty ip, are skipped without a word.
  for (const std::string& ip : peer_ips)
    if (auto a = parse_ipv4(ip)) out.push_back(*a);
  for (const std::string& ip : tailscale_ips)
    if (auto a = parse_ipv4(ip)) out.push_back(*a);
  // Sorting before unique removes every duplicate, so a peer address that is also a Tailscale
  // address gets one copy.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void broadcast_hello(Engine& engine, const std::vector<std::string>& tailscale_ips) {
  KeySetPtr keys = current_keys(engine);
  if (!keys) return;
  // Built once, so every copy carries the same ts; this is why handle_hello_datagram accepts an
  // equal ts from the address it first came from.
  std::string datagram = make_hello(engine, *keys, "hello");
  if (datagram.empty()) return;

  std::vector<InterfaceAddress> interfaces = list_interface_addresses();
  // Peer addresses are copied and the settings lock is released before send_to_all takes the
  // socket lock.
  std::vector<std::string> peer_ips;
  {
    auto s = engine.settings.lock();
    for (const Peer& p : s->peers) peer_ips.push_back(p.ip);
  }
  send_to_all(engine, datagram, hello_destinations(interfaces, peer_ips, tailscale_ips),
              kDiscoveryPort);
}

// The hello is built before udp_socket is locked, so make_hello's settings and tcp_port locks are
// never held together with it.
bool announce_to(Engine& engine, const KeySet& keys, uint32_t addr) {
  std::string datagram = make_hello(engine, keys, "hello");
  if (datagram.empty()) return false;
  auto sock = engine.udp_socket.lock();
  if (!*sock || !(*sock)->valid()) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDiscoveryPort);
  to.sin_addr.s_addr = htonl(addr);
  return send_datagram((*sock)->get(), datagram, to);
}

}  // namespace bramblet
