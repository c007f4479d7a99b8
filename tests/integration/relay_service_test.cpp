// The relay client against our fake relay service: two devices with no LAN
// between them pair and exchange a clip and a file, replays are refused across
// a restart, and the service's refusals and misbehaviour show as they should.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "core/history.h"
#include "core/network.h"
#include "core/relay/context.h"
#include "core/relay/presence.h"
#include "core/relay/session.h"
#include "core/settings.h"
#include "core/transfer/send.h"
#include "core/util/random.h"
#include "support/relay_fake.h"
#include "support/test_support.h"
#include "support/transfer_pair.h"

namespace bramblet {
namespace {

using namespace std::chrono_literals;
using test::FakeRelay;
using test::LabProcess;

const char* kHost = BRAMBLET_TEST_BINARY_DIR "/tests/bramblet_test_host";

struct Device {
  std::string id = uuid_v4_text();
  std::string name;
};

std::filesystem::path make_data_dir(const std::filesystem::path& dir, const Device& d,
                                    const std::string& key, std::vector<Peer> peers = {}) {
  Settings s = default_settings();
  s.device_id = d.id;
  s.device_name = d.name;
  s.sync_key = key;
  s.download_folder = (dir / "downloads").string();
  s.peers = std::move(peers);
  test::write_file(dir / "settings.json", serialize_settings(s));
  return dir;
}

bool poll_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

std::string transcript(LabProcess& p) {
  std::string out;
  for (auto& l : p.lines()) out += "  " + l.text + "\n";
  return out;
}

size_t count_prefix(LabProcess& p, const std::string& prefix) {
  auto lines = p.lines();
  return std::count_if(lines.begin(), lines.end(),
                       [&](auto& l) { return l.text.rfind(prefix, 0) == 0; });
}

TEST(RelayService, TwoDevicesPairExchangeAndRefuseReplaysAcrossARestart) {
  FakeRelay fake;
  ASSERT_TRUE(fake.ok());
  test::TempDir tmp;
  std::string key = generate_long_key();
  Device a{.name = "Relay A"}, b{.name = "Relay B"};
  auto dir_a = make_data_dir(tmp / "a", a, key);
  auto dir_b = make_data_dir(tmp / "b", b, key);
  auto start = [&](const std::filesystem::path& dir) {
    return std::make_unique<LabProcess>(
        "", std::vector<std::string>{kHost, dir.string(), "--relay", fake.url(), fake.ca_file()},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp.path().string()});
  };
  auto online_with = [](const std::string& id) {
    return [id](const std::string& l) {
      return l.rfind("online ", 0) == 0 && l.find(id) != std::string::npos;
    };
  };
  auto host_a = start(dir_a);
  auto host_b = start(dir_b);
  ASSERT_TRUE(host_a->wait_line(online_with(b.id), 60s)) << transcript(*host_a);
  ASSERT_TRUE(host_b->wait_line(online_with(a.id), 60s)) << transcript(*host_b);
  EXPECT_TRUE(host_a->wait_line(
      [&](auto& l) { return l == "history info Paired with Relay B (linux, Bramblet Remote)"; },
      5s))
      << transcript(*host_a);

  // A clip goes inline and is confirmed by B's signed acknowledgement.
  host_a->send("clip hello through the relay");
  ASSERT_TRUE(host_a->wait_line([](auto& l) { return l == "clip-sent 1"; }, 90s))
      << transcript(*host_a);
  ASSERT_TRUE(host_b->wait_line(
      [&](auto& l) {
        return l == "clip-received " + a.name + "|text/plain|hello through the relay";
      },
      10s))
      << transcript(*host_b);
  EXPECT_GE(fake.count("frame " + b.id), 1u);

  // A 20 MB file goes as a blob; A waits for the acknowledgement, so it is
  // not reported as waiting on the service.
  Bytes body = test::pattern_bytes(20 * 1000 * 1000);
  test::write_file(tmp / "big.bin", std::string(body.begin(), body.end()));
  host_a->send("file " + b.id + " " + (tmp / "big.bin").string());
  ASSERT_TRUE(host_a->wait_line([](auto& l) { return l.rfind("files-sent ", 0) == 0; }, 180s))
      << transcript(*host_a);
  EXPECT_EQ(count_prefix(*host_a, "files-sent 1 0"), 1u) << transcript(*host_a);
  for (auto& l : host_a->lines())
    EXPECT_EQ(l.text.find("is waiting for"), std::string::npos) << l.text;
  ASSERT_TRUE(host_b->wait_line([](auto& l) { return l.rfind("file-received ", 0) == 0; }, 30s));
  EXPECT_EQ(test::read_file(dir_b / "downloads" / "big.bin"),
            std::string(body.begin(), body.end()));
  EXPECT_TRUE(poll_until([&] { return fake.count("deleted ") == 1; }));

  // The service (or anyone with a captured frame or blob) replays both.
  auto refuses_replays = [&](LabProcess& receiver) {
    size_t clips = count_prefix(receiver, "clip-received");
    size_t files = count_prefix(receiver, "file-received");
    size_t deleted = fake.count("deleted ");
    fake.control("replay-frame", Json{{"to", b.id}});
    fake.control("reannounce");
    // The re-announced blob is downloaded, found a duplicate and deleted.
    EXPECT_TRUE(poll_until([&] { return fake.count("deleted ") == deleted + 1; }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count_prefix(receiver, "clip-received"), clips) << transcript(receiver);
    EXPECT_EQ(count_prefix(receiver, "file-received"), files) << transcript(receiver);
    EXPECT_EQ(count_prefix(receiver, "history error"), 0u) << transcript(receiver);
  };
  refuses_replays(*host_b);

  host_b->stop();
  host_b = start(dir_b);
  ASSERT_TRUE(host_b->wait_line(online_with(a.id), 60s)) << transcript(*host_b);
  refuses_replays(*host_b);
}

// One engine in this process running only its relay threads against a fake.
class RelayEngine : public ::testing::Test {
 protected:
  void TearDown() override {
    // The threads live on with the process: switching the relay off idles them.
    for (auto& e : engines) e->settings.lock()->use_remote = UseRemote::False;
  }
  // The engine keeps its event log alive: its threads outlive the test.
  EnginePtr start(FakeRelay& fake, const Device& d, const std::string& key,
                  std::shared_ptr<test::EventLog> log = std::make_shared<test::EventLog>(),
                  std::vector<Peer> peers = {}) {
    auto dir = make_data_dir(tmp / d.id, d, key, std::move(peers));
    test::trust_relay_authority(fake.ca_file());
    EnginePtr e =
        load_engine(dir, [log, sink = log->sink()](EngineEvent ev) { sink(std::move(ev)); });
    *e->relay_url.lock() = fake.url();
    if (silence_limit) e->relay_limits.silence = *silence_limit;
    EXPECT_EQ(start_relay(e), std::nullopt);
    engines.push_back(e);
    return e;
  }
  static bool status_is(Engine& e, const std::string& text, std::chrono::milliseconds limit = 60s) {
    return poll_until([&] { return current_relay_status(e) == text; }, limit);
  }
  test::TempDir tmp;
  std::vector<EnginePtr> engines;
  // For engines started from here on: how long their link may stay silent.
  std::optional<std::chrono::milliseconds> silence_limit;
};

TEST_F(RelayEngine, EveryRefusalOfTheSessionShowsItsText) {
  FakeRelay fake;
  ASSERT_TRUE(fake.ok());
  struct Case {
    Json answer;
    std::string status;
    bool logged;
  };
  auto answer = [](int status, std::string body = "", Json headers = Json::object()) {
    Json j = Json::object();
    j["status"] = status;
    j["body"] = std::move(body);
    j["headers"] = std::move(headers);
    return j;
  };
  std::vector<Case> cases = {
      {answer(503), "Bramblet Remote answered 503.", false},
      {answer(429, R"({"error":"rate_limited"})", Json{{"Retry-After", "7200"}}),
       "Bramblet Remote: too many requests, waiting.", false},
      {answer(403, R"({"error":"device_limit"})"),
       "Bramblet Remote: 10 devices already use this sync key.", true},
      {answer(401), "Bramblet Remote answered 401.", true},
      {answer(204), "Bramblet Remote sent an unexpected answer.", false},
      {answer(302, "", Json{{"Location", "https://127.0.0.1:1/"}}),
       "Bramblet Remote sent an unexpected answer.", false},
      {answer(200, R"({"token":"t","expiresAt":1.5e12,"limits":{}})"),
       "Bramblet Remote sent an unexpected answer.", false},
  };
  for (const Case& c : cases) {
    // Three times: a back-off retry must not hide the text before it is seen.
    fake.control("session-answers", Json::array({c.answer, c.answer, c.answer}));
    EnginePtr e = start(fake, Device{.name = "S"}, generate_long_key());
    EXPECT_TRUE(status_is(*e, c.status)) << c.answer.dump() << " gave " << current_relay_status(*e);
    auto history = history_snapshot(*e);
    size_t logged = std::count_if(history.begin(), history.end(),
                                  [&](auto& h) { return h.kind == "error" && h.text == c.status; });
    EXPECT_EQ(logged, c.logged ? 1u : 0u) << c.status;
    e->settings.lock()->use_remote = UseRemote::False;
    EXPECT_TRUE(status_is(*e, "", 10s)) << "a context change ends the wait";
  }
}

TEST_F(RelayEngine, ShortKeyPlannedCloseDisplacementAndAHugeFrame) {
  FakeRelay fake;
  ASSERT_TRUE(fake.ok());
  EnginePtr short_key = start(fake, Device{.name = "Short"}, "ABCD-EFGH-JKLM");
  EXPECT_TRUE(status_is(*short_key, "Remote needs a longer sync key."));

  EnginePtr e = start(fake, Device{.name = "C"}, generate_long_key());
  ASSERT_TRUE(status_is(*e, "connected"));
  size_t sessions = fake.count("session");
  fake.control("close", Json{{"code", 4001}});
  EXPECT_TRUE(poll_until([&] { return fake.count("session") > sessions; }));
  EXPECT_TRUE(status_is(*e, "connected"));

  fake.control("huge-frame");
  EXPECT_TRUE(poll_until([&] { return fake.count("session") > sessions + 1; }))
      << "a frame over the limit ends the connection, which comes back";
  EXPECT_TRUE(status_is(*e, "connected"));

  fake.control("close", Json{{"code", 4000}});
  EXPECT_TRUE(status_is(*e, "Bramblet Remote: another copy of this device connected."));
  auto history = history_snapshot(*e);
  EXPECT_TRUE(
      std::none_of(history.begin(), history.end(), [](auto& h) { return h.kind == "error"; }));
}

TEST_F(RelayEngine, ProtocolPingsAloneKeepTheLink) {
  FakeRelay fake;
  ASSERT_TRUE(fake.ok());
  // The silence rule, shrunk from 200 s so that the test stays short.
  silence_limit = 3s;
  fake.control("pings", Json{{"every", 0.5}});
  EnginePtr e = start(fake, Device{.name = "P"}, generate_long_key());
  ASSERT_TRUE(status_is(*e, "connected"));
  size_t sessions = fake.count("session");
  // Well past the limit with nothing but pings from the service.
  for (int i = 0; i < 16; ++i) {
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(relay_connected(*e)) << "dropped after " << (i + 1) * 500 << " ms";
  }
  EXPECT_EQ(fake.count("session"), sessions);
  // Without them the same link counts as lost, and comes back.
  fake.control("pings", Json{{"every", 0}});
  EXPECT_TRUE(poll_until([&] { return fake.count("session") > sessions; }, 30s));
}

TEST_F(RelayEngine, ACertificateForAnotherHostIsRefused) {
  FakeRelay fake("other.example");
  ASSERT_TRUE(fake.ok());
  EnginePtr e = start(fake, Device{.name = "T"}, generate_long_key());
  EXPECT_TRUE(status_is(*e, "Could not reach Bramblet Remote."));
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(relay_connected(*e));
}

// Two engines of one group in this process; B is known to A with an address
// that does not answer, so every send falls back to the relay.
class RelayPair : public RelayEngine {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    std::string key = generate_long_key();
    a = start(fake, da, key, log_a, {Peer{db.id, db.name, "linux", "127.0.0.1", closed_port()}});
    b = start(fake, db, key, log_b);
    ASSERT_TRUE(poll_until(
        [&] { return relay_knows_device(*a, db.id) && find_peer(*b, da.id).has_value(); }));
    peer_b = *find_peer(*a, db.id);
    keys = current_keys(*a);
  }
  static uint16_t closed_port() {
    uint16_t base = test::free_port_base();
    return tcp_port_for_base(base);
  }
  size_t received_files() { return log_b->of<ev::FileReceived>().size(); }
  SendOutcome send_file(const Bytes& body) {
    Header h = new_header(*a, "file");
    h.name = "f.bin";
    MemReader source(body.data(), body.size());
    return send_item(*a, *keys, peer_b, h, source, body.size(), [](uint64_t) {});
  }
  FakeRelay fake;
  Device da{.name = "Pair A"}, db{.name = "Pair B"};
  std::shared_ptr<test::EventLog> log_a = std::make_shared<test::EventLog>();
  std::shared_ptr<test::EventLog> log_b = std::make_shared<test::EventLog>();
  EnginePtr a, b;
  Peer peer_b;
  KeySetPtr keys;
};

TEST_F(RelayPair, FallsBackToTheRelayAndHandlesRedirects) {
  Bytes small = test::pattern_bytes(10 * 1024);
  SendOutcome inline_send = send_file(small);
  EXPECT_TRUE(inline_send.ok) << inline_send.error;
  EXPECT_FALSE(inline_send.queued);
  auto transfers = log_a->of<ev::Transfer>();
  ASSERT_FALSE(transfers.empty());
  EXPECT_EQ(transfers.back().transport, "remote");
  ASSERT_TRUE(poll_until([&] { return received_files() == 1; }));

  // A redirect is no upload.
  fake.control("limits", Json{{"inlineMax", 0}, {"blobMax", 536870912}});
  fake.control("close", Json{{"code", 4001}});
  ASSERT_TRUE(poll_until([&] {
    auto link = *a->relay_link.lock();
    return link && link->inline_max == 0 && relay_knows_device(*a, db.id);
  }));
  fake.control("upload-answers", Json::array({302}));
  SendOutcome redirected = send_file(small);
  EXPECT_FALSE(redirected.ok);
  EXPECT_EQ(redirected.error, "Bramblet Remote answered 302");

  // A redirect to a download is no blob: the blob stays for later.
  fake.control("blob-get-answers", Json::array({302}));
  SendOutcome uploaded = send_file(small);
  EXPECT_TRUE(uploaded.ok) << uploaded.error;
  EXPECT_TRUE(uploaded.queued) << "no acknowledgement came";
  EXPECT_EQ(received_files(), 1u);
  EXPECT_EQ(fake.count("deleted "), 0u);
  auto history = history_snapshot(*b);
  EXPECT_TRUE(
      std::none_of(history.begin(), history.end(), [](auto& h) { return h.kind == "error"; }));
  // Announced again, it arrives.
  fake.control("close", Json{{"code", 4001}});
  EXPECT_TRUE(poll_until([&] { return received_files() == 2; }));
}

TEST_F(RelayPair, AClipBlobWaitsOnTheServiceWhileTheClipBudgetIsInUse) {
  // Most of the budget is held by clips still arriving (over the LAN, say).
  constexpr uint64_t kInUse = 100ull << 20;
  b->clip_bytes_held.fetch_add(kInUse);
  bool released = false;
  ScopeExit give_back([&] {
    if (!released) b->clip_bytes_held.fetch_sub(kInUse);
  });
  Bytes clip = test::pattern_bytes(30 << 20);
  auto sent = std::async(std::launch::async, [&] {
    Header h = new_header(*a, "clip");
    h.mime = "text/plain";
    MemReader source(clip.data(), clip.size());
    return send_item(*a, *keys, peer_b, h, source, clip.size(), [](uint64_t) {});
  });
  ASSERT_TRUE(poll_until([&] { return fake.count("download ") >= 1; }, 120s));
  std::this_thread::sleep_for(2s);
  // Kept on the service, not refused as bad data, not logged, and not
  // fetched again while there is no room.
  EXPECT_EQ(fake.count("deleted "), 0u);
  EXPECT_EQ(fake.count("download "), 1u);
  EXPECT_TRUE(log_b->of<ev::ClipReceived>().empty());
  auto history = history_snapshot(*b);
  EXPECT_TRUE(std::none_of(history.begin(), history.end(), [](auto& h) {
    return h.kind == "error";
  })) << history.back().text;

  // Room again: the clip arrives and its sender hears of it.
  b->clip_bytes_held.fetch_sub(kInUse);
  released = true;
  ASSERT_TRUE(poll_until([&] { return log_b->of<ev::ClipReceived>().size() == 1; }));
  EXPECT_TRUE(log_b->of<ev::ClipReceived>()[0].data == clip);
  SendOutcome outcome = sent.get();
  EXPECT_TRUE(outcome.ok) << outcome.error;
  EXPECT_FALSE(outcome.queued) << "acknowledged";
  EXPECT_TRUE(poll_until([&] { return fake.count("deleted ") == 1; }));
}

}  // namespace
}  // namespace bramblet
