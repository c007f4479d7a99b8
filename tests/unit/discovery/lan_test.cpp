/*
 * Drives handle_hello_datagram with signed hellos, made-up source addresses and times offset from
 * one start point. Each test then checks what the call leaves behind: the outcome, the stored
 * peers and settings.json, history lines, PeersChanged events, lan_presence, other_key_ids and any
 * reply datagram. The Discovery fixture builds hellos with our key, and use_loopback_sockets gives
 * the engine a send socket plus a second socket acting as the other device, so drain can read a
 * reply back. Other tests pass real datagrams through udp_receive_one, and the last two cover
 * hello_destinations and the strict IPv4 helpers.
 */
#include "core/discovery/lan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "core/discovery/hello.h"
#include "core/discovery/presence.h"
#include "core/settings.h"
#include "support/test_support.h"

namespace bramblet {
namespace {

using namespace std::chrono_literals;
using test::EventLog;
using test::TempDir;

// Derived once per process from the same sync key the fixture stores in settings.
const KeySet& our_keys() {
  static const KeySet k = derive_keys("OURS-KEY1-2345");
  return k;
}
// A different sync key, for hellos that must come out as OtherKey.
const KeySet& their_keys() {
  static const KeySet k = derive_keys("THEIRS-KEY-9876");
  return k;
}

// Only a sender address handed to the handler; nothing is sent from it.
sockaddr_storage source(const char* ip, uint16_t port = 47820) {
  sockaddr_storage ss{};
  auto& sin = reinterpret_cast<sockaddr_in&>(ss);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sin.sin_addr);
  return ss;
}

// The defaults describe one device, peer-1 "Laptop" on port 47821; tests change only the field
// under test.
struct HelloFields {
  std::string kind = "hello";
  std::string id = "peer-1";
  std::string name = "Laptop";
  std::string platform = "linux";
  uint16_t port = 47821;
  int64_t ts = 0;  // 0: the wall clock given to the receiver
};

// Port 0 lets the kernel pick a free port, which local_port reads back.
Fd udp_on_loopback() {
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Everything received on fd within the wait.
std::vector<std::string> drain(int fd, int wait_ms) {
  std::vector<std::string> out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The full wait applies only until the first datagram arrives. After that, 50 ms of quiet ends
    // the collection, so tests finish soon after the last arrival. A timeout and an error both
    // return what has been collected.
    if (poll(&p, 1, out.empty() ? wait_ms : 50) <= 0) return out;
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return out;
    out.emplace_back(buf, static_cast<size_t>(n));
  }
}

// Each test gets a fresh engine writing into its own temporary directory, with own id "own-id" and
// our_keys installed. t0 and wall are read once, and deliver adds the same offset to both clocks.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_shared<Engine>();
    engine->data_dir = dir.path();
    engine->event_sink = log.sink();
    {
      auto s = engine->settings.lock();
      s->device_id = "own-id";
      s->device_name = "Desk";
      s->sync_key = "OURS-KEY1-2345";
    }
    engine->keys.write(std::make_shared<const KeySet>(our_keys()));
  }

  // Another device's hello; other platforms than ours, so built by hand.
  std::string datagram(const HelloFields& s, const KeySet& keys) {
    // A ts of 0 falls back to wall. new_hello fills in this device's platform, so the platform is
    // overwritten and the signature recomputed, because platform is part of the signed text.
    Hello h = new_hello(keys, s.kind, s.id, s.name, s.port, s.ts ? s.ts : wall);
    h.platform = s.platform;
    h.sig = sign_hex(keys, hello_signing_text(h));
    return serialize_hello(h);
  }

  // Replies go to the sender's address; only loopback senders may provoke
  // one, so any other source requires that no send socket is stored.
  HelloOutcome deliver(const std::string& bytes, const char* ip, std::chrono::seconds at) {
    // Only a "127." prefix counts as loopback here.
    if (std::string_view(ip).substr(0, 4) != "127.") {
      EXPECT_FALSE(*engine->udp_socket.lock()) << "would answer a real address";
    }
    // at is in seconds and at / 1ms is its count in milliseconds, so at = 10 s adds 10000 to wall.
    return handle_hello_datagram(*engine, bytes, source(ip), t0 + at, wall + at / 1ms, reply_port);
  }
  HelloOutcome deliver(const HelloFields& h, const char* ip = "192.168.1.20",
                       std::chrono::seconds at = 0s) {
    HelloFields stamped = h;
    // Stamping with the delivery time keeps each hello inside the clock window. It also gives
    // later deliveries a newer ts, so they are not taken as replays.
    if (!stamped.ts) stamped.ts = wall + at / 1ms;
    return deliver(datagram(stamped, our_keys()), ip, at);
  }

  // A copy taken under the settings lock.
  std::vector<Peer> peers() { return engine->settings.lock()->peers; }
  std::vector<std::string> history_texts() {
    std::vector<std::string> out;
    for (auto& e : *engine->history.lock()) out.push_back(e.kind + ": " + e.text);
    return out;
  }
  size_t peers_changed() { return log.of<ev::PeersChanged>().size(); }

  // A socket standing in for the other device, and the engine's send socket.
  void use_loopback_sockets() {
    other = udp_on_loopback();
    reply_port = local_port(other.get());
    *engine->udp_socket.lock() = std::make_shared<Fd>(udp_on_loopback());
  }

  TempDir dir;
  EventLog log;
  EnginePtr engine;
  MonoTime t0 = mono_now();
  int64_t wall = now_ms();
  // Left at kDiscoveryPort when use_loopback_sockets is not called.
  uint16_t reply_port = kDiscoveryPort;
  Fd other;
};

// The stored peer takes its address from the datagram's source and its port from the hello. The
// pairing is saved, logged once, reported once and answered once with a reply signed with our key.
TEST_F(Discovery, FirstHelloPairsSavesAndAnswersOnce) {
  use_loopback_sockets();
  ASSERT_EQ(deliver(HelloFields{}, "127.0.0.1"), HelloOutcome::Accepted);

  ASSERT_EQ(peers().size(), 1u);
  EXPECT_EQ(peers()[0], (Peer{"peer-1", "Laptop", "linux", "127.0.0.1", 47821}));
  auto saved = parse_settings(test::read_file(dir / "settings.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->peers, peers());
  EXPECT_EQ(history_texts(),
            std::vector<std::string>{"info: Paired with Laptop (linux, 127.0.0.1)"});
  EXPECT_EQ(peers_changed(), 1u);

  auto got = drain(other.get(), 1000);
  ASSERT_EQ(got.size(), 1u);
  auto reply = parse_hello(got[0]);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, "reply");
  EXPECT_EQ(reply->id, "own-id");
  EXPECT_EQ(reply->name, "Desk");
  EXPECT_TRUE(verify_hex_sig(our_keys(), hello_signing_text(*reply), reply->sig));
}

// At 12 s, twelve seconds have passed since the last answer, yet none is sent. So the ten seconds
// run from the last hello received, not from the last answer, and the reply at 40 s restarts them
// too. The drain waits 1000 ms when an answer is expected and 100 ms otherwise.
TEST_F(Discovery, RepliesAtMostOncePerTenSeconds) {
  use_loopback_sockets();
  struct Step {
    std::string kind;
    int at_s;
    bool answered;
  };
  const Step steps[] = {
      {"hello", 0, true},    // first sight
      {"hello", 5, false},   // within 10 s of the last hello
      {"hello", 12, false},  // 7 s after the one at 5 s
      {"hello", 23, true},   // 11 s after the last
      {"reply", 40, false},  // replies are never answered
      {"hello", 45, false},  // 5 s after that reply
  };
  for (const Step& s : steps) {
    HelloFields h;
    h.kind = s.kind;
    ASSERT_EQ(deliver(h, "127.0.0.1", std::chrono::seconds(s.at_s)), HelloOutcome::Accepted);
    EXPECT_EQ(drain(other.get(), s.answered ? 1000 : 100).size(), s.answered ? 1u : 0u)
        << s.kind << " at " << s.at_s << " s";
  }
}

TEST_F(Discovery, ChangesAndReturnsRaiseEventsRepeatsDoNot) {
  ASSERT_EQ(deliver(HelloFields{}), HelloOutcome::Accepted);
  ASSERT_EQ(peers_changed(), 1u);
  // With the file deleted, any later save shows up as the file reappearing.
  std::filesystem::remove(dir / "settings.json");

  // Same fields 10 s later: nothing to save, nothing to report.
  ASSERT_EQ(deliver(HelloFields{}, "192.168.1.20", 10s), HelloOutcome::Accepted);
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
  EXPECT_EQ(peers_changed(), 1u);

  // A rename is saved and reported, but is no new pairing.
  HelloFields renamed;
  renamed.name = "Laptop \"2\"\n";
  renamed.platform = "windows";
  renamed.port = 50001;
  // A new name, platform, port and address replace every stored field of peer-1.
  ASSERT_EQ(deliver(renamed, "192.168.1.21", 15s), HelloOutcome::Accepted);
  EXPECT_EQ(peers()[0], (Peer{"peer-1", "Laptop \"2\"\n", "windows", "192.168.1.21", 50001}));
  EXPECT_TRUE(std::filesystem::exists(dir / "settings.json"));
  EXPECT_EQ(peers_changed(), 2u);
  // The history still holds only the pairing line.
  EXPECT_EQ(history_texts().size(), 1u);

  // Unchanged, but back after 40 s of silence: online again.
  ASSERT_EQ(deliver(renamed, "192.168.1.21", 55s), HelloOutcome::Accepted);
  EXPECT_EQ(peers_changed(), 3u);
  EXPECT_EQ(peers().size(), 1u);
}

// Every case must leave nothing behind: the final checks find no peers, history, events or
// presence entries after all of them.
TEST_F(Discovery, DropsWithoutTrace) {
  HelloFields ok;
  auto with = [&](auto change) {
    HelloFields h = ok;
    change(h);
    return datagram(h, our_keys());
  };
  std::string good = datagram(ok, our_keys());
  std::string tampered = good;
  // The replacement has the same length, so only the signed name differs.
  tampered.replace(tampered.find("Laptop"), 6, "Laptoq");
  std::string bad_sig = good;
  // sig is the last member, so the character before the closing "} is the last signature digit.
  // Flipping its lowest bit always gives a different character.
  bad_sig[bad_sig.rfind("\"}") - 1] ^= 1;

  struct Case {
    const char* what;
    std::string bytes;
    HelloOutcome outcome;
  };
  // Each Oversized case is one byte over a limit that LongestAllowedFieldsPair shows is accepted:
  // id 64, name 256 and platform 32 bytes.
  const Case cases[] = {
      {"not json", "hello?", HelloOutcome::Unparsable},
      {"cut short", good.substr(0, good.size() - 1), HelloOutcome::Unparsable},
      {"other app",
       [&] {
         std::string s = good;
         // "brambles" has the same length as the app name, so only the app check can fail.
         s.replace(s.find("bramblet"), 8, "brambles");
         return s;
       }(),
       HelloOutcome::WrongApp},
      {"own id", with([](HelloFields& h) { h.id = "own-id"; }), HelloOutcome::OwnId},
      {"65-byte id", with([](HelloFields& h) { h.id = std::string(65, 'i'); }),
       HelloOutcome::Oversized},
      {"257-byte name", with([](HelloFields& h) { h.name = std::string(257, 'n'); }),
       HelloOutcome::Oversized},
      {"33-byte platform", with([](HelloFields& h) { h.platform = std::string(33, 'p'); }),
       HelloOutcome::Oversized},
      {"field changed after signing", tampered, HelloOutcome::BadSignature},
      {"signature changed", bad_sig, HelloOutcome::BadSignature},
  };
  for (const Case& c : cases) EXPECT_EQ(deliver(c.bytes, "192.168.1.20", 0s), c.outcome) << c.what;

  // Without a key even a good hello is dropped.
  engine->keys.write(nullptr);
  EXPECT_EQ(deliver(good, "192.168.1.20", 0s), HelloOutcome::NoKey);

  EXPECT_TRUE(peers().empty());
  EXPECT_TRUE(history_texts().empty());
  EXPECT_TRUE(log.events().empty());
  EXPECT_TRUE(engine->lan_presence.lock()->empty());
}

// These are the exact byte limits; one more byte in any of these fields gives Oversized.
TEST_F(Discovery, LongestAllowedFieldsPair) {
  HelloFields h;
  h.id = std::string(64, 'i');
  h.name = std::string(256, 'n');
  h.platform = std::string(32, 'p');
  EXPECT_EQ(deliver(h), HelloOutcome::Accepted);
  EXPECT_EQ(peers().size(), 1u);
}

// The first foreign hello adds one history line, and the same id 8 s later adds none. Across 41
// distinct ids, only 32 are kept in other_key_ids and only 32 lines are written. None of them
// pairs or raises PeersChanged.
TEST_F(Discovery, OtherKeyIsNotedOncePerIdForAtMost32Ids) {
  HelloFields h;
  h.name = "Kitchen";
  std::string foreign = datagram(h, their_keys());
  EXPECT_EQ(deliver(foreign, "10.0.0.9", 0s), HelloOutcome::OtherKey);
  EXPECT_EQ(deliver(foreign, "10.0.0.9", 8s), HelloOutcome::OtherKey);
  EXPECT_EQ(history_texts(),
            std::vector<std::string>{
                "info: Found \"Kitchen\" at 10.0.0.9, but it uses a different sync key."});

  for (int i = 0; i < 40; ++i) {
    h.id = "other-" + std::to_string(i);
    deliver(datagram(h, their_keys()), "10.0.0.9", 0s);
  }
  EXPECT_EQ(engine->other_key_ids.lock()->size(), 32u);
  EXPECT_EQ(history_texts().size(), 32u);
  EXPECT_TRUE(peers().empty());
  EXPECT_TRUE(log.of<ev::PeersChanged>().empty());
}

// A Tailscale-range source 5 s after a LAN hello leaves the LAN address in place and raises no
// event. At 25 s the address switches, and the switch is saved and counted as a change.
TEST_F(Discovery, TailscaleHelloKeepsARecentLanAddress) {
  ASSERT_EQ(deliver(HelloFields{}, "192.168.1.20", 0s), HelloOutcome::Accepted);
  ASSERT_EQ(deliver(HelloFields{}, "100.101.102.103", 5s), HelloOutcome::Accepted);
  EXPECT_EQ(peers()[0].ip, "192.168.1.20");
  EXPECT_EQ(peers_changed(), 1u);

  // 25 s after the last LAN hello the Tailscale address takes over.
  ASSERT_EQ(deliver(HelloFields{}, "100.101.102.103", 25s), HelloOutcome::Accepted);
  EXPECT_EQ(peers()[0].ip, "100.101.102.103");
  EXPECT_EQ(peers_changed(), 2u);
  auto saved = parse_settings(test::read_file(dir / "settings.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->peers[0].ip, "100.101.102.103");

  // lan keeps the time of the last LAN hello, while hello follows the newest accepted one.
  auto seen = engine->lan_presence.lock()->at("peer-1");
  EXPECT_EQ(seen.lan, t0);
  EXPECT_EQ(seen.hello, t0 + 25s);
}

// With no earlier LAN hello, the first Tailscale source is stored and lan stays empty.
TEST_F(Discovery, FirstHelloFromTailscaleAddressPairsThere) {
  ASSERT_EQ(deliver(HelloFields{}, "100.64.0.1", 0s), HelloOutcome::Accepted);
  EXPECT_EQ(peers()[0].ip, "100.64.0.1");
  EXPECT_FALSE(engine->lan_presence.lock()->at("peer-1").lan);
}

// The window is inclusive at 900000 ms either side of the wall clock; one millisecond further
// gives StaleTs. Each case uses a fresh id so that an earlier ts cannot make it a replay, and only
// the two in-window cases pair.
TEST_F(Discovery, HelloOutsideTheClockWindowIsDropped) {
  struct Case {
    int64_t skew_ms;
    HelloOutcome outcome;
  };
  const Case cases[] = {
      {-900001, HelloOutcome::StaleTs},
      {900001, HelloOutcome::StaleTs},
      {-900000, HelloOutcome::Accepted},
      {900000, HelloOutcome::Accepted},
  };
  int n = 0;
  for (const Case& c : cases) {
    HelloFields h;
    h.id = "peer-" + std::to_string(n++);
    h.ts = wall + c.skew_ms;
    EXPECT_EQ(deliver(h), c.outcome) << c.skew_ms;
  }
  HelloFields extreme;
  extreme.ts = INT64_MIN;
  // INT64_MIN, the furthest possible value, is also stale.
  EXPECT_EQ(deliver(extreme), HelloOutcome::StaleTs);
  EXPECT_EQ(peers().size(), 2u);
}

TEST_F(Discovery, ReplayedOlderHelloCannotMoveTheDevice) {
  HelloFields first;
  first.ts = wall;
  std::string recorded = datagram(first, our_keys());
  ASSERT_EQ(deliver(recorded, "192.168.1.20", 0s), HelloOutcome::Accepted);

  HelloFields newer;
  newer.ts = wall + 8000;
  // Delivered at 8 s with ts wall + 8000, the same ts deliver's own stamping would give.
  ASSERT_EQ(deliver(newer, "192.168.1.20", 8s), HelloOutcome::Accepted);

  // The recording, sent again from elsewhere, is older than what we have.
  EXPECT_EQ(deliver(recorded, "192.168.1.66", 9s), HelloOutcome::ReplayedTs);
  EXPECT_EQ(peers()[0].ip, "192.168.1.20");
  // A refused replay leaves both the address and the last-hello time at the 8 s delivery.
  EXPECT_EQ(engine->lan_presence.lock()->at("peer-1").hello, t0 + 8s);

  // The same announcement again from where it came is one more copy of it.
  EXPECT_EQ(deliver(datagram(newer, our_keys()), "192.168.1.20", 9s), HelloOutcome::Accepted);
  // The repeat is accepted, and the newest ts stays where it was.
  EXPECT_EQ(engine->lan_presence.lock()->at("peer-1").newest_ts, wall + 8000);
}

TEST_F(Discovery, SameHelloFromAnotherAddressNeitherMovesNorKeepsTheDevice) {
  use_loopback_sockets();
  Fd rx = udp_on_loopback();
  Fd second(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  ASSERT_EQ(bind(second.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(local_port(rx.get()));

  HelloFields h;
  h.ts = wall;
  const std::string recorded = datagram(h, our_keys());
  for (int fd : {other.get(), second.get()}) {
    ASSERT_EQ(sendto(fd, recorded.data(), recorded.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(recorded.size()));
    // Reads one datagram from rx and passes it on with its real source address.
    udp_receive_one(*engine, rx.get(), reply_port);
  }
  ASSERT_EQ(peers().size(), 1u);
  EXPECT_EQ(peers()[0].ip, "127.0.0.1");
  auto saved = parse_settings(test::read_file(dir / "settings.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->peers[0].ip, "127.0.0.1");

  // Sent again every 25 s, the recording does not keep the device online.
  for (auto at : {25s, 50s})
    EXPECT_EQ(deliver(recorded, "127.0.0.2", at), HelloOutcome::ReplayedTs);
  // Only replays arrived after the pairing near t0, so at 55 s the last accepted hello is past the
  // 30 s online limit.
  EXPECT_FALSE(list_peers(*engine, t0 + 55s)[0].online);
  EXPECT_EQ(peers()[0].ip, "127.0.0.1");
}

TEST_F(Discovery, AnnouncementFirstHeardOverTailscaleMayMoveToTheLan) {
  HelloFields h;
  h.ts = wall;
  const std::string bytes = datagram(h, our_keys());
  ASSERT_EQ(deliver(bytes, "100.101.102.103", 0s), HelloOutcome::Accepted);
  EXPECT_EQ(deliver(bytes, "192.168.1.20", 0s), HelloOutcome::Accepted);
  EXPECT_EQ(peers()[0].ip, "192.168.1.20");
  // Back the other way it is a recording; so is a third address.
  EXPECT_EQ(deliver(bytes, "100.101.102.103", 1s), HelloOutcome::ReplayedTs);
  EXPECT_EQ(deliver(bytes, "192.168.1.66", 1s), HelloOutcome::ReplayedTs);
  EXPECT_EQ(peers()[0].ip, "192.168.1.20");
}

// The padded hello is valid JSON, as the assert shows, so its loss after sending comes from the
// receive side cutting it at 4096 bytes.
TEST_F(Discovery, ReceiveLoopTakesDatagramsFromASocket) {
  use_loopback_sockets();
  Fd rx = udp_on_loopback();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(local_port(rx.get()));
  auto send_raw = [&](const std::string& bytes) {
    ASSERT_EQ(sendto(other.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(bytes.size()));
  };

  // Padding past 4096 bytes cuts the datagram, which then cannot parse.
  HelloFields h;
  h.ts = now_ms();
  std::string padded = datagram(h, our_keys());
  // Inserted before the closing brace as an extra member, which parsing ignores.
  padded.insert(padded.size() - 1, ",\"pad\":\"" + std::string(4200, 'x') + "\"");
  ASSERT_TRUE(parse_hello(padded));
  send_raw(padded);
  udp_receive_one(*engine, rx.get(), reply_port);
  EXPECT_TRUE(peers().empty());

  send_raw(datagram(h, our_keys()));
  udp_receive_one(*engine, rx.get(), reply_port);
  ASSERT_EQ(peers().size(), 1u);
  EXPECT_EQ(peers()[0].ip, "127.0.0.1");
  EXPECT_EQ(drain(other.get(), 1000).size(), 1u);
}

TEST(HelloDestinations, FromInterfaceLists) {
  // Dereferences without a check; every text passed here is a valid address.
  auto ip = [](const char* t) { return *parse_ipv4(t); };
  auto texts = [](const std::vector<uint32_t>& v) {
    std::vector<std::string> out;
    for (uint32_t a : v) out.push_back(ipv4_text(a));
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<InterfaceAddress> ifs;
    V peers;
    V tailscale;
    V expected;
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}, {"255.255.255.255"}},
      {"one /24",
       {{ip("192.168.1.7"), ip("255.255.255.0")}},
       {},
       {},
       {"192.168.1.255", "255.255.255.255"}},
      {"skipped interfaces",
       {{ip("127.0.0.1"), ip("255.0.0.0")},
        {ip("169.254.3.4"), ip("255.255.0.0")},
        {ip("10.0.0.5"), ip("255.255.255.255")},
        {ip("10.0.1.5"), ip("0.0.0.0")},
        {ip("10.0.2.5"), std::nullopt}},
       {},
       {},
       {"255.255.255.255"}},
      {"sorted numerically, duplicates once",
       {{ip("192.168.1.7"), ip("255.255.255.0")}, {ip("10.9.0.1"), ip("255.255.0.0")}},
       {"192.168.1.255", "9.1.1.1", "100.100.1.1", "9.1.1.1"},
       {"100.100.1.1", "100.64.0.2"},
       {"9.1.1.1", "10.9.255.255", "100.64.0.2", "100.100.1.1", "192.168.1.255",
        "255.255.255.255"}},
      {"unusable peer addresses",
       {},
       {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", " 1.2.3.4", "1.2.3.4x", "a.b.c.d"},
       {},
       {"255.255.255.255"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(texts(hello_destinations(c.ifs, c.peers, c.tailscale)), c.expected) << c.what;
}

TEST(Ipv4Text, ParsesStrictDottedDecimal) {
  EXPECT_EQ(parse_ipv4("0.0.0.0"), 0u);
  EXPECT_EQ(parse_ipv4("192.168.1.7"), 0xC0A80107u);
  EXPECT_EQ(parse_ipv4("255.255.255.255"), 0xFFFFFFFFu);
  for (const char* bad : {"", "1.2.3.", ".1.2.3", "1..2.3", "1.2.3.256", "1.2.3.1000", "+1.2.3.4",
                          "1.2.3.4 ", "00.1.2.3"})
    EXPECT_FALSE(parse_ipv4(bad)) << bad;
  EXPECT_EQ(ipv4_text(0xC0A80107u), "192.168.1.7");
  EXPECT_TRUE(in_tailscale_range(*parse_ipv4("100.64.0.0")));
  EXPECT_TRUE(in_tailscale_range(*parse_ipv4("100.127.255.255")));
  EXPECT_FALSE(in_tailscale_range(*parse_ipv4("100.128.0.1")));
  EXPECT_FALSE(in_tailscale_range(*parse_ipv4("100.63.255.255")));
}

}  // namespace
}  // namespace bramblet
