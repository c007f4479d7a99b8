// The relay client's own pieces: sealing, ids, the session answer and its
// failures, acknowledgements, blob notices and the frame dispatch.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <thread>

#include "core/discovery/hello.h"
#include "core/relay/context.h"
#include "core/relay/presence.h"
#include "core/relay/receive.h"
#include "core/relay/send.h"
#include "core/relay/session.h"
#include "core/relay/websocket.h"
#include "core/transfer/stream_format.h"
#include "core/util/random.h"
#include "core/util/text.h"
#include "support/test_support.h"
#include "support/transfer_pair.h"

namespace bramblet {
namespace {

// A sealed message is a 16-byte iv followed by the padded ciphertext: up to 512 bytes pad to 512,
// 513 pads to 1024, 1 MiB stays 1 MiB, one byte more pads to 2 MiB and 3000000 pads to 3 MiB; each
// size is the padding plus 16.
TEST(RelaySeal, PaddedSizesAndRoundTrip) {
  KeySet keys = test::fixed_keys();
  struct Case {
    size_t n;
    size_t sealed;
  };
  for (Case c : {Case{0, 528},
                 {1, 528},
                 {512, 528},
                 {513, 1040},
                 {1048576, 1048592},
                 {1048577, 2097168},
                 {3000000, 3145744}}) {
    Bytes plain(c.n, 0x5a);
    Bytes a = seal(keys, plain.data(), plain.size());
    Bytes b = seal(keys, plain.data(), plain.size());
    ASSERT_EQ(a.size(), c.sealed) << c.n;
    EXPECT_NE(a, b) << "a fresh iv every time";
    // unseal returns the padded plaintext, so the expected value is the plaintext extended with
    // zeros to the sealed size minus the iv.
    Bytes expected = plain;
    expected.resize(c.sealed - 16, 0);
    EXPECT_EQ(unseal(keys, a.data(), a.size()), expected);
    EXPECT_EQ(unseal(keys, b.data(), b.size()), expected);
  }
  // The padded size saturates at the largest uint64_t instead of wrapping.
  EXPECT_EQ(sealed_padded_size(std::numeric_limits<uint64_t>::max()),
            std::numeric_limits<uint64_t>::max());
  // An input of only an iv has no ciphertext and unseals to nothing.
  Bytes iv_only(16, 7);
  EXPECT_TRUE(unseal(keys, iv_only.data(), iv_only.size()).empty());
}

// UnsealReader decrypts a stream that starts after the 16-byte iv, with a cipher built from that
// iv by seal_cipher; reading it in chunks of any size, including 1, 7 and sizes not a multiple of
// the block, must give what unseal gives at once.
TEST(RelaySeal, UnsealReaderInAnyChunksMatchesUnseal) {
  KeySet keys = test::fixed_keys(3);
  Bytes plain(70000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31);
  Bytes sealed = seal(keys, plain.data(), plain.size());
  Bytes whole = unseal(keys, sealed.data(), sealed.size());
  for (size_t chunk : {1, 7, 16, 4096, 100000}) {
    MemReader inner(sealed.data() + 16, sealed.size() - 16);
    UnsealReader reader(inner, seal_cipher(keys, sealed.data()));
    Bytes got;
    uint8_t buf[100000];
    for (;;) {
      auto n = reader.read_some(buf, chunk);
      ASSERT_TRUE(n.ok());
      // read_some returning 0 marks the end of the stream.
      if (*n == 0) break;
      got.insert(got.end(), buf, buf + *n);
    }
    EXPECT_EQ(got, whole) << chunk;
  }
  // Only 10 of the ciphertext bytes are offered, so read_exact for 20 bytes must fail with the
  // short-read text.
  MemReader shortened(sealed.data() + 16, 10);
  UnsealReader reader(shortened, seal_cipher(keys, sealed.data()));
  uint8_t buf[20];
  Status s = read_exact(reader, buf, sizeof buf);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "failed to fill whole buffer");
}

// parse_device_id accepts the 8-4-4-4-12 hex form in either case and yields 16 bytes in text
// order; device_id_text always writes lower case.
TEST(RelayIds, UuidTextAndBytes) {
  const std::string lower = "0f8a3c2e-91b4-4d7a-a1e0-5c3b2a190d6e";
  const std::string upper = "0F8A3C2E-91B4-4D7A-A1E0-5C3B2A190D6E";
  ASSERT_TRUE(parse_device_id(lower));
  EXPECT_EQ(parse_device_id(lower), parse_device_id(upper));
  EXPECT_EQ(device_id_text(*parse_device_id(upper)), lower);
  EXPECT_EQ((*parse_device_id(lower))[0], 0x0f);
  // Rejected: a dash one place late, a non-hex letter, no dashes, empty text and one character too
  // many.
  for (std::string bad : std::vector<std::string>{
           "0f8a3c2e9-1b4-4d7a-a1e0-5c3b2a190d6e", "0f8a3c2e-91b4-4d7a-a1e0-5c3b2a190d6g",
           "0f8a3c2e91b44d7aa1e05c3b2a190d6e", "", lower + "0"}) {
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
    EXPECT_FALSE(parse_device_id(bad)) << bad;
  }
}

// relay_context gives a context only with a sync key, derived keys, a long key and use_remote not
// False; contexts from the same key match with same_as, and a new key gives a different one.
TEST(RelayContextTest, NeedsRemoteOnALongKeyAndAKeySet) {
  test::TempDir dir;
  // An empty sink: this test reads no events.
  auto engine = load_engine(dir.path(), {});
  EXPECT_FALSE(relay_context(*engine)) << "no key";
  std::string key = generate_long_key();
  engine->settings.lock()->sync_key = key;
  engine->keys.write(std::make_shared<const KeySet>(derive_keys(key)));
  auto a = relay_context(*engine);
  auto b = relay_context(*engine);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->same_as(*b));
  // The group secret is 64 characters and differs from the group carried in the KeySet.
  EXPECT_EQ(a->group_secret.size(), 64u);
  EXPECT_NE(a->group_secret, engine->keys.read_copy()->group);
  engine->settings.lock()->use_remote = UseRemote::False;
  EXPECT_FALSE(relay_context(*engine));
  engine->settings.lock()->use_remote = UseRemote::True;
  std::string other = generate_long_key();
  engine->settings.lock()->sync_key = other;
  engine->keys.write(std::make_shared<const KeySet>(derive_keys(other)));
  auto c = relay_context(*engine);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->same_as(*a));
  // The derived keys are left unchanged here, so the failure comes from the short sync key in the
  // settings alone.
  engine->settings.lock()->sync_key = "SHORT-KEY-1234";
  EXPECT_FALSE(relay_context(*engine));
}

// parse_session needs a non-empty token without spaces, an integer expiresAt and both limits as
// non-negative integers; extra members are ignored and zero limits are allowed.
TEST(RelaySessionAnswer, ParsesOnlyUsableSessions) {
  EXPECT_TRUE(
      parse_session(R"({"token":"t","expiresAt":1,"limits":{"inlineMax":0,"blobMax":0},"x":1})"));
  auto s = parse_session(
      R"({"token":"abc","expiresAt":1700000000000,"limits":{"inlineMax":5000000,"blobMax":1099511627776}})");
  ASSERT_TRUE(s);
  // The server's limits are capped on our side: 5000000 is cut to 1048576 and 1099511627776 to
  // 536870912.
  EXPECT_EQ(s->inline_max, 1048576u);
  EXPECT_EQ(s->blob_max, 536870912u);
  for (const char* bad :
       {R"({"token":"abc","expiresAt":1.5e12,"limits":{"inlineMax":1,"blobMax":1}})",
        R"({"token":"abc","expiresAt":1,"limits":{"inlineMax":1,"blobMax":-1}})",
        R"({"token":"","expiresAt":1,"limits":{"inlineMax":1,"blobMax":1}})",
        R"({"token":"a b","expiresAt":1,"limits":{"inlineMax":1,"blobMax":1}})",
        R"({"token":"abc","expiresAt":1,"limits":{"inlineMax":1}})",
        R"({"token":"abc","limits":{"inlineMax":1,"blobMax":1}})",
        R"({"token":"abc","expiresAt":"1","limits":{"inlineMax":1,"blobMax":1}})", R"([])",
        "not json"})
    EXPECT_FALSE(parse_session(bad)) << bad;
}

// An hour left renews after 3300 s and ten minutes after 540 s; two minutes, zero or a far-past
// expiry all give 300 s, and the far-past case must not overflow.
TEST(RelaySessionAnswer, RenewalInterval) {
  int64_t now = 1700000000000;
  EXPECT_EQ(renewal_interval_s(now + 3600000, now), 3300);
  EXPECT_EQ(renewal_interval_s(now + 600000, now), 540);
  EXPECT_EQ(renewal_interval_s(now + 120000, now), 300);
  EXPECT_EQ(renewal_interval_s(now, now), 300);
  EXPECT_EQ(renewal_interval_s(std::numeric_limits<int64_t>::min(), now), 300);
}

// session_failure_for turns the status, body and Retry-After header into a variant: 0 back off, 1
// wait the given seconds, 2 stop.
TEST(RelaySessionAnswer, ErrorAnswers) {
  using namespace session_failure;
  struct Case {
    long status;
    std::string body;
    std::optional<std::string> retry;
    int kind;  // 0 back-off, 1 retry-after, 2 fatal
    std::string text;
    uint64_t seconds = 0;
  };
  // Only a numeric Retry-After, with an optional plus, on 429 gives a wait, and 7200 is capped at
  // 3600; "30s" or an HTTP date falls back to back-off; 401 with a non-string error stops and
  // ignores the header, and the device_limit text is kept on 500 while still backing off.
  std::vector<Case> cases = {
      {503, "", {}, 0, "Bramblet Remote answered 503."},
      {429, R"({"error":"rate_limited"})", "7200", 1,
       "Bramblet Remote: too many requests, waiting.", 3600},
      {429, R"({"error":"rate_limited"})", "+30", 1, "Bramblet Remote: too many requests, waiting.",
       30},
      {429, R"({"error":"rate_limited"})", "30s", 0,
       "Bramblet Remote: too many requests, waiting."},
      {503, "", "Wed, 21 Oct 2015 07:28:00 GMT", 0, "Bramblet Remote answered 503."},
      {403,
       R"({"error":"device_limit"})",
       {},
       2,
       "Bramblet Remote: 10 devices already use this sync key."},
      {401, R"({"error":5})", "10", 2, "Bramblet Remote answered 401."},
      {409, R"({"error":"other"})", {}, 2, "Bramblet Remote answered 409."},
      {500,
       R"({"error":"device_limit"})",
       {},
       0,
       "Bramblet Remote: 10 devices already use this sync key."},
  };
  for (const Case& c : cases) {
    SessionFailure f = session_failure_for(c.status, c.body, c.retry);
    ASSERT_EQ(static_cast<int>(f.index()), c.kind) << c.status << " " << c.body;
    // Every alternative carries a text, so std::visit can check it whatever the kind.
    std::visit([&](auto& v) { EXPECT_EQ(v.text, c.text); }, f);
    if (auto* r = std::get_if<RetryAfter>(&f)) {
      EXPECT_EQ(r->seconds, c.seconds);
    }
  }
}

// The base delay is attempt times 500 ms, and the second argument adds a random offset that wraps
// at base plus one: offset 500×attempt doubles the base, one more gives the base again.
TEST(RelaySessionAnswer, BackoffAddressAndWebSocketAddress) {
  uint64_t attempt = 1;
  std::vector<uint64_t> bases;
  for (int i = 0; i < 12; ++i) {
    bases.push_back(backoff_delay_ms(attempt, 0));
    // Uniform from the base to twice the base, both ends included.
    EXPECT_EQ(backoff_delay_ms(attempt, attempt * 500), attempt * 1000);
    EXPECT_EQ(backoff_delay_ms(attempt, attempt * 500 + 1), attempt * 500);
    // next_attempt doubles the attempt until the base reaches 150000 ms, where it stays, as the
    // list below shows.
    attempt = next_attempt(attempt);
  }
  EXPECT_EQ(bases, (std::vector<uint64_t>{500, 1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000,
                                          150000, 150000, 150000}));
  for (auto [url, ok] :
       std::vector<std::pair<std::string, bool>>{{"https://remote.bramblet.example", true},
                                                 {"http://127.0.0.1:8080", true},
                                                 {"http://localhost:1", true},
                                                 {"http://localhost", false},
                                                 {"http://127.0.0.1", false},
                                                 {"http://192.168.1.2:80", false},
                                                 {"ftp://x", false},
                                                 // Judged by the host curl connects to.
                                                 {"http://localhost:@203.0.113.9", false},
                                                 {"http://localhost:@203.0.113.9:80", false},
                                                 {"http://127.0.0.1:@203.0.113.9:8080", false},
                                                 {"http://127.0.0.1:80@203.0.113.9:80", false},
                                                 {"http://user@127.0.0.1:8080", false},
                                                 {"http://localhost.203.0.113.9:80", false},
                                                 {"http://127.0.0.1.example:80", false},
                                                 {"http://LOCALHOST:8080", true},
                                                 {"http://127.0.0.1:8080/relay", true},
                                                 {"http://127.0.0.1:", false},
                                                 {"http://[::1]:8080", false},
                                                 {"https://", false},
                                                 {"HTTP://203.0.113.9:80", false},
                                                 {"", false}})
    EXPECT_EQ(relay_address_secure(url), ok) << url;
  // The WebSocket address swaps https for wss and http for ws and appends /v1/ws to the base, path
  // included.
  EXPECT_EQ(relay_ws_url("https://r.example"), "wss://r.example/v1/ws");
  EXPECT_EQ(relay_ws_url("http://127.0.0.1:9"), "ws://127.0.0.1:9/v1/ws");
}

// The WebSocket goes where the address check looked: to the host and port
// curl reads, with the rest of the address as the request's target.
TEST(RelaySessionAnswer, WebSocketConnectsWhereTheCheckLooked) {
  uint16_t port = 0;
  // listen_loopback fills in the port it got.
  int listener = test::listen_loopback(&port);
  std::string p = std::to_string(port);
  struct Case {
    std::string base, request_line;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:" + p, "GET /v1/ws HTTP/1.1"},
           {"http://127.0.0.1:" + p + "/relay", "GET /relay/v1/ws HTTP/1.1"},
           {"http://127.0.0.1:" + p + "?@x.invalid:80", "GET /?@x.invalid:80/v1/ws HTTP/1.1"},
       }) {
    SCOPED_TRACE(c.base);
    ASSERT_TRUE(relay_address_secure(c.base));
    std::string head;
    // A one-shot server: it accepts one connection within 15 s, reads until the blank line ending
    // the request head, then closes without answering, so open must fail while head keeps what was
    // sent.
    std::thread server([&] {
      pollfd pf{listener, POLLIN, 0};
      if (poll(&pf, 1, 15000) != 1) return;
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char buf[2048];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd rf{fd, POLLIN, 0};
        if (poll(&rf, 1, 15000) != 1) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      close(fd);
    });
    // Opened while the server thread waits; joining first would leave nobody to connect.
    auto socket = RelaySocket::open(relay_ws_url(c.base), "token");
    server.join();
    EXPECT_FALSE(socket);
    // The request line shows that a path and even text after a question mark stay in the target,
    // and the Host header shows the connection went to the loopback port the check approved.
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.request_line) << head;
    EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + p + "\r\n"), std::string::npos) << head;
  }
  close(listener);
}

// serialize_ack writes the members in sorted key order; the signed text is "ack|iv|1" or
// "ack|iv|0"; parse_ack accepts the object with extra members or a four-element array whose first
// element is ok.
TEST(RelayAck, WrittenSortedAndReadStrictly) {
  KeySet keys = test::fixed_keys();
  std::string iv(32, 'a');
  Ack ack{iv, "ack", true, sign_hex(keys, ack_signing_text(iv, true))};
  std::string text = serialize_ack(ack);
  EXPECT_EQ(text, R"({"iv":")" + iv + R"(","kind":"ack","ok":true,"sig":")" + ack.sig + R"("})");
  EXPECT_EQ(ack_signing_text(iv, false), "ack|" + iv + "|0");
  auto back = parse_ack(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sig, ack.sig);
  auto arr = parse_ack(R"([false,"ack","x","y"])");
  ASSERT_TRUE(arr);
  EXPECT_FALSE(arr->ok);
  EXPECT_TRUE(parse_ack(R"({"iv":"a","kind":"ack","ok":true,"sig":"s","more":1})"));
  // Refused: ok not a boolean, a repeated key, ok missing, and an array of three.
  for (const char* bad : {R"({"iv":"a","kind":"ack","ok":1,"sig":"s"})",
                          R"({"iv":"a","iv":"a","kind":"ack","ok":true,"sig":"s"})",
                          R"({"iv":"a","kind":"ack","sig":"s"})", R"([true,"ack","x"])"})
    EXPECT_FALSE(parse_ack(bad)) << bad;
}

// blob_job_from needs an id of 1 to 128 characters, a string without slash or dot, and a UUID
// sender, which it stores in lower case; the "t" member is not required.
TEST(RelayBlobNotice, AcceptsOnlySafeIdsAndUuidSenders) {
  const std::string from = "0F8A3C2E-91B4-4D7A-A1E0-5C3B2A190D6E";
  auto job = blob_job_from(Json{{"t", "blob"}, {"id", "ab-C_9"}, {"from", from}});
  ASSERT_TRUE(job);
  EXPECT_EQ(job->from, ascii_lower(from));
  EXPECT_TRUE(blob_job_from(Json{{"id", std::string(128, 'a')}, {"from", from}}));
  for (Json bad :
       {Json{{"id", std::string(129, 'a')}, {"from", from}}, Json{{"id", ""}, {"from", from}},
        Json{{"id", "a/b"}, {"from", from}}, Json{{"id", "a.b"}, {"from", from}},
        Json{{"id", "ab"}, {"from", "nope"}}, Json{{"id", 5}, {"from", from}}})
    EXPECT_FALSE(blob_job_from(bad)) << bad.dump();
}

// The dispatch of frames and the waiter table, on an engine without a
// connection.
class RelayDispatch : public ::testing::Test {
 protected:
  // Gives the engine a long key, its own id and name and the derived keys, so relay_context
  // succeeds and can be dereferenced.
  void SetUp() override {
    engine = load_engine(dir.path(), log.sink());
    std::string key = generate_long_key();
    {
      auto s = engine->settings.lock();
      s->sync_key = key;
      s->device_id = own_id;
      s->device_name = "Here";
    }
    engine->keys.write(std::make_shared<const KeySet>(derive_keys(key)));
    ctx = *relay_context(*engine);
  }
  // Seals the plaintext with the group keys and wraps it in an envelope naming the sender's
  // 16-byte id, as an incoming relay frame.
  Bytes frame_from(const std::string& id, const std::string& plain) {
    return relay_envelope(*parse_device_id(id), seal(*ctx.keys, plain));
  }
  test::TempDir dir;
  test::EventLog log;
  EnginePtr engine;
  RelayContext ctx;
  // A job queue of four; the inline-job test relies on that bound.
  RelayJobQueue jobs{4};
  std::string own_id = "11111111-2222-4333-8444-555555555555";
  std::string peer_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
};

// Presence ids are matched without regard to case; a malformed id is ignored, a peers list
// replaces the set and skips non-strings, and a peers value that is not an array empties it.
TEST_F(RelayDispatch, PresenceFramesAndRelayedHellos) {
  handle_relay_text(*engine, ctx, R"({"t":"join","id":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"})",
                    jobs);
  EXPECT_TRUE(relay_knows_device(*engine, peer_id));
  handle_relay_text(*engine, ctx, R"({"t":"leave","id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"})",
                    jobs);
  EXPECT_FALSE(relay_knows_device(*engine, peer_id));
  handle_relay_text(*engine, ctx, R"({"t":"join","id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeee"})",
                    jobs);
  handle_relay_text(*engine, ctx,
                    R"({"t":"peers","peers":[1,"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"]})", jobs);
  EXPECT_EQ(*engine->relay_present.lock(), (std::unordered_set<std::string>{peer_id}));
  handle_relay_text(*engine, ctx, R"({"t":"peers","peers":3})", jobs);
  EXPECT_TRUE(engine->relay_present.lock()->empty());

  // A hello from the peer pairs it once, without an address.
  Hello h = new_hello(*ctx.keys, "hello", peer_id, "There", 0, now_ms());
  handle_relay_binary(*engine, ctx, frame_from(peer_id, serialize_hello(h)), jobs);
  auto peer = find_peer(*engine, peer_id);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->ip, "");
  EXPECT_TRUE(relay_knows_device(*engine, peer_id));
  handle_relay_binary(*engine, ctx, frame_from(peer_id, serialize_hello(h)), jobs);
  auto history = history_snapshot(*engine);
  EXPECT_EQ(std::count_if(history.begin(), history.end(),
                          [](auto& e) {
                            return e.text == "Paired with There (linux, Bramblet Remote)" ||
                                   e.text.rfind("Paired with There (", 0) == 0;
                          }),
            1);

  // Forged or foreign hellos change nothing.
  const std::string other = "99999999-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  // Signed with the group keys but naming another device than the envelope's sender, so it is
  // dropped; the stranger's hello fails for its foreign keys.
  Hello forged = new_hello(*ctx.keys, "hello", other, "Forged", 0, now_ms());
  handle_relay_binary(*engine, ctx, frame_from(peer_id, serialize_hello(forged)), jobs);
  KeySet foreign = test::fixed_keys(9);
  Hello stranger = new_hello(foreign, "hello", other, "Stranger", 0, now_ms());
  handle_relay_binary(*engine, ctx, frame_from(other, serialize_hello(stranger)), jobs);
  EXPECT_FALSE(find_peer(*engine, other));
  EXPECT_FALSE(relay_knows_device(*engine, other));
}

// With a relay link each join of an unseen device queues one hello in the outbox; repeats, in
// either case, queue none.
TEST_F(RelayDispatch, AFloodOfJoinsIsBoundedAndGreetsEachDeviceOnce) {
  auto outbox = std::make_shared<RelayOutbox>();
  *engine->relay_link.lock() = RelayLink{outbox, "https://r.example", "t", 0, 0};
  auto join = [&](const std::string& id) {
    handle_relay_text(*engine, ctx, dump_compact(Json{{"t", "join"}, {"id", id}}), jobs);
  };
  auto hellos_sent = [&] {
    size_t n = 0;
    while (outbox->try_pop()) ++n;
    return n;
  };
  join(peer_id);
  join(peer_id);
  join("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
  EXPECT_EQ(hellos_sent(), 1u) << "one hello for the device that came";

  // 20000 joins stop at kRelayPresenceMax, and since the peer was already present only the cap
  // minus one hellos go out.
  for (uint32_t i = 0; i < 20000; ++i) join(strf("%08x-0000-4000-8000-000000000000", i));
  EXPECT_EQ(engine->relay_present.lock()->size(), kRelayPresenceMax);
  EXPECT_EQ(hellos_sent(), kRelayPresenceMax - 1);
  EXPECT_TRUE(relay_knows_device(*engine, peer_id));

  // A device that proves itself with a signed hello still counts.
  const std::string real = "99999999-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  Hello h = new_hello(*ctx.keys, "hello", real, "Real", 0, now_ms());
  handle_relay_binary(*engine, ctx, frame_from(real, serialize_hello(h)), jobs);
  EXPECT_TRUE(relay_knows_device(*engine, real));

  // A peers list of 1000 is cut to the same cap.
  Json many = Json::array();
  for (uint32_t i = 0; i < 1000; ++i) many.push_back(strf("%08x-1111-4000-8000-000000000000", i));
  handle_relay_text(*engine, ctx, dump_compact(Json{{"t", "peers"}, {"peers", many}}), jobs);
  EXPECT_EQ(engine->relay_present.lock()->size(), kRelayPresenceMax);
}

TEST_F(RelayDispatch, ShortFramesOddPlaintextsAndInlineJobs) {
  // A 31-byte frame and a plaintext that is neither a hello nor a stream must both be dropped
  // without a job.
  handle_relay_binary(*engine, ctx, Bytes(31, 1), jobs);
  Bytes odd = frame_from(peer_id, "xyz");
  handle_relay_binary(*engine, ctx, odd, jobs);
  EXPECT_FALSE(jobs.try_pop());
  // A sealed transfer stream that arrives inline becomes an Inline job.
  Bytes stream = test::make_stream(
      *ctx.keys,
      Header{"clip", peer_id, "There", now_ms(), std::string(32, '0'), 3, "text/plain", {}, {}},
      Bytes{'a', 'b', 'c'});
  handle_relay_binary(
      *engine, ctx,
      relay_envelope(*parse_device_id(peer_id), seal(*ctx.keys, stream.data(), stream.size())),
      jobs);
  auto job = jobs.try_pop();
  ASSERT_TRUE(job);
  EXPECT_TRUE(std::holds_alternative<relay_job::Inline>(*job));
  // The queue has a bound: a flood beyond it is dropped, not held.
  for (int i = 0; i < 10; ++i)
    handle_relay_binary(
        *engine, ctx,
        relay_envelope(*parse_device_id(peer_id), seal(*ctx.keys, stream.data(), stream.size())),
        jobs);
  // Ten more streams into a queue of four: only four are held.
  int held = 0;
  while (jobs.try_pop()) ++held;
  EXPECT_EQ(held, 4);
}

// A waiter keyed by iv receives only an acknowledgement signed with the group keys by the expected
// peer; the other two time out, and a valid one is delivered even with ok false and removes the
// waiter.
TEST_F(RelayDispatch, AcksAndErrorFramesReachOnlyTheirWaiters) {
  Peer peer{peer_id, "There", "linux", "", 0};
  std::string iv(32, 'c');
  auto slot = register_relay_waiter(*engine, peer, iv, true);
  auto ack_frame = [&](const KeySet& keys, const std::string& from, bool ok) {
    Ack a{iv, "ack", ok, sign_hex(keys, ack_signing_text(iv, ok))};
    return frame_from(from, serialize_ack(a));
  };
  handle_relay_binary(*engine, ctx, ack_frame(test::fixed_keys(9), peer_id, true), jobs);
  handle_relay_binary(*engine, ctx,
                      ack_frame(*ctx.keys, "99999999-bbbb-4ccc-8ddd-eeeeeeeeeeee", true), jobs);
  RelayReply reply;
  EXPECT_EQ(slot->wait(std::chrono::milliseconds(10), &reply), ReplySlot::Wait::TimedOut);
  handle_relay_binary(*engine, ctx, ack_frame(*ctx.keys, peer_id, false), jobs);
  ASSERT_EQ(slot->wait(std::chrono::milliseconds(10), &reply), ReplySlot::Wait::Reply);
  EXPECT_FALSE(std::get<relay_reply::Acked>(reply).ok);
  EXPECT_TRUE(engine->relay_waiters.lock()->empty());

  struct Case {
    Json code;
    int kind;
    std::string text;
  };
  // An error frame for the peer answers the inline waiter: quota, too_large and unknown codes
  // refuse with their text, offline gives kind 1.
  for (const Case& c :
       std::vector<Case>{{"quota", 2, "the monthly Bramblet Remote data limit is used up"},
                         {"offline", 1, ""},
                         {"too_large", 2, "it is too large for Bramblet Remote"},
                         {7, 2, "Bramblet Remote refused it"}}) {
    auto inline_slot = register_relay_waiter(*engine, peer, iv, true);
    // The waiter registered with false does not get error frames and times out, until removing it
    // makes wait report Closed.
    auto blob_slot = register_relay_waiter(*engine, peer, std::string(32, 'd'), false);
    handle_relay_text(
        *engine, ctx,
        dump_compact(Json{{"t", "error"}, {"code", c.code}, {"to", ascii_lower(peer_id)}}), jobs);
    ASSERT_EQ(inline_slot->wait(std::chrono::milliseconds(10), &reply), ReplySlot::Wait::Reply);
    EXPECT_EQ(static_cast<int>(reply.index()), c.kind);
    if (auto* r = std::get_if<relay_reply::Refused>(&reply)) {
      EXPECT_EQ(r->text, c.text);
    }
    EXPECT_EQ(blob_slot->wait(std::chrono::milliseconds(10), &reply), ReplySlot::Wait::TimedOut);
    remove_relay_waiter(*engine, std::string(32, 'd'));
    EXPECT_EQ(blob_slot->wait(std::chrono::milliseconds(10), &reply), ReplySlot::Wait::Closed);
  }
}

}  // namespace
}  // namespace bramblet

namespace bramblet {
namespace {

class RelayTransfer : public RelayDispatch {
 protected:
  // Builds a signed clip stream whose header carries the sender id, the iv used for replay checks
  // and the timestamp checked for age.
  Bytes clip_stream(const std::string& from, const std::string& iv, int64_t ts, std::string text) {
    Header h{"clip", from, "There", ts, iv, 0, "text/plain", {}, {}};
    return test::make_stream(*ctx.keys, h, test::bytes_of(text));
  }
  RelayReceipt receive(Engine& e, const Bytes& stream, const std::string& sender,
                       int64_t max_age = kRelayInlineMaxAgeMs) {
    // Pads the stream to its sealed size with zeros, as the relay delivers it after unsealing.
    Bytes padded = stream;
    padded.resize(sealed_padded_size(stream.size()), 0);
    MemReader reader(padded.data(), padded.size());
    return handle_relay_transfer(e, *ctx.keys, *parse_device_id(sender), reader, max_age);
  }
  static std::string failure_text(const RelayReceipt& r) {
    auto* f = std::get_if<receipt::Failed>(&r);
    return f ? f->error.text : "";
  }
};

// The first delivery is accepted, verified and reported; the same stream again is a duplicate,
// also for an engine reloaded from the same directory, which reports no clip.
TEST_F(RelayTransfer, ChecksTheSenderAndRefusesReplaysAlsoAfterARestart) {
  std::string iv = to_hex(random_bytes16());
  Bytes stream = clip_stream(peer_id, iv, now_ms(), "secret");
  auto first = receive(*engine, stream, peer_id);
  ASSERT_TRUE(std::holds_alternative<receipt::Accepted>(first)) << failure_text(first);
  EXPECT_TRUE(std::get<receipt::Accepted>(first).verified);
  EXPECT_EQ(log.of<ev::ClipReceived>().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<receipt::Duplicate>(receive(*engine, stream, peer_id)));

  test::EventLog later;
  EnginePtr restarted = load_engine(dir.path(), later.sink());
  restarted->keys.write(engine->keys.read_copy());
  EXPECT_TRUE(std::holds_alternative<receipt::Duplicate>(receive(*restarted, stream, peer_id)));
  EXPECT_TRUE(later.of<ev::ClipReceived>().empty());

  const std::string other = "99999999-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  // The header's sender must match the envelope's id: another device fails, and so does a header
  // naming our own id, whatever its case.
  EXPECT_EQ(failure_text(receive(
                *engine, clip_stream(peer_id, to_hex(random_bytes16()), now_ms(), "x"), other)),
            "The sender does not match");
  std::string own_upper = "11111111-2222-4333-8444-555555555555";
  for (char& c : own_upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(failure_text(receive(
                *engine, clip_stream(own_upper, to_hex(random_bytes16()), now_ms(), "x"), own_id)),
            "The sender does not match");
}

// With room for only three more bytes a four-byte clip is Busy and carries its size; it is neither
// remembered nor counted, so after making room the same stream is accepted and the held count is
// back to where it was.
TEST_F(RelayTransfer, AClipRefusedForTheBudgetIsBusyAndFitsLater) {
  const uint64_t budget = engine->receive_limits.clip_budget;
  engine->clip_bytes_held.store(budget - 3);
  std::string iv = to_hex(random_bytes16());
  Bytes stream = clip_stream(peer_id, iv, now_ms(), "four");
  auto busy = receive(*engine, stream, peer_id);
  ASSERT_TRUE(std::holds_alternative<receipt::Busy>(busy)) << failure_text(busy);
  EXPECT_EQ(std::get<receipt::Busy>(busy).error.kind, IoKind::Busy);
  EXPECT_EQ(std::get<receipt::Busy>(busy).size, 4u);
  EXPECT_TRUE(log.of<ev::ClipReceived>().empty());
  // Neither remembered nor held: the same stream is taken once there is room.
  engine->clip_bytes_held.store(budget - 4);
  auto later = receive(*engine, stream, peer_id);
  ASSERT_TRUE(std::holds_alternative<receipt::Accepted>(later)) << failure_text(later);
  EXPECT_EQ(log.of<ev::ClipReceived>().size(), 1u);
  EXPECT_EQ(engine->clip_bytes_held.load(), budget - 4);
  engine->clip_bytes_held.store(0);
}

// A flipped last byte still yields Accepted but unverified, and its iv is not remembered, so the
// intact stream with the same iv is accepted and verified.
TEST_F(RelayTransfer, AWrongTagReleasesTheIvAndBlobAgesAreChecked) {
  std::string iv = to_hex(random_bytes16());
  Bytes good = clip_stream(peer_id, iv, now_ms(), "hello");
  Bytes bad = good;
  bad.back() ^= 1;
  auto r = receive(*engine, bad, peer_id);
  ASSERT_TRUE(std::holds_alternative<receipt::Accepted>(r));
  EXPECT_FALSE(std::get<receipt::Accepted>(r).verified);
  auto again = receive(*engine, good, peer_id);
  ASSERT_TRUE(std::holds_alternative<receipt::Accepted>(again));
  EXPECT_TRUE(std::get<receipt::Accepted>(again).verified);

  // With the blob age limit a clip 23 hours old is accepted and one 25 hours old fails as invalid
  // data.
  int64_t hour = 3600000;
  auto day_old =
      receive(*engine, clip_stream(peer_id, to_hex(random_bytes16()), now_ms() - 23 * hour, "x"),
              peer_id, kRelayBlobMaxAgeMs);
  EXPECT_TRUE(std::holds_alternative<receipt::Accepted>(day_old)) << failure_text(day_old);
  auto too_old =
      receive(*engine, clip_stream(peer_id, to_hex(random_bytes16()), now_ms() - 25 * hour, "x"),
              peer_id, kRelayBlobMaxAgeMs);
  ASSERT_TRUE(std::holds_alternative<receipt::Failed>(too_old));
  EXPECT_EQ(std::get<receipt::Failed>(too_old).error.kind, IoKind::InvalidData);
}

}  // namespace
}  // namespace bramblet
