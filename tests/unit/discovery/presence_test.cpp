/*
 * Checks how presence is derived. list_peers reports every stored peer in stored order, with an
 * online flag taken from lan_presence hello times and the relay_present set, and online_peer_ids
 * keeps just the online ids. hello_cycle queries Tailscale addresses through a callback when due,
 * hands them to an announce callback and raises PeersChanged when the online set changes. The
 * fixture stores three peers, and heard sets hello times.
 */
#include "core/discovery/presence.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace bramblet {
namespace {

using namespace std::chrono_literals;

class Presence : public ::testing::Test {
 protected:
  // The stored order is not sorted by id, and one peer has no address and port 0.
  void SetUp() override {
    engine = std::make_shared<Engine>();
    engine->data_dir = dir.path();
    engine->event_sink = log.sink();
    engine->settings.lock()->peers = {
        {"b-peer", "B", "linux", "10.0.0.2", 47821},
        {"a-peer", "A", "windows", "", 0},
        {"C-PEER", "C", "macos", "10.0.0.3", 47821},
    };
  }
  // Creates the entry if needed and sets only its hello time.
  void heard(const std::string& id, MonoTime at) { (*engine->lan_presence.lock())[id].hello = at; }
  void with_key() { engine->keys.write(std::make_shared<const KeySet>()); }

  test::TempDir dir;
  test::EventLog log;
  EnginePtr engine;
  MonoTime now = mono_now();
};

// A hello counts while it is younger than 30 s: 29.999 s is online and exactly 30 s is not. Relay
// ids are matched against the lowered stored id, so "c-peer" marks C-PEER online even with a stale
// hello, while "C-PEER" does not. list[2] is C-PEER, third in stored order.
TEST_F(Presence, OnlineRule) {
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> hello_age;
    std::vector<std::string> relay;
    bool online;
    bool empty_entry = false;
  };
  const Case cases[] = {
      {"never heard", std::nullopt, {}, false},
      {"29 s ago", 29s, {}, true},
      {"29.999 s ago", 29999ms, {}, true},
      {"30 s ago", 30s, {}, false},
      {"entry without a hello", std::nullopt, {}, false, true},
      {"on the relay in lower case", 60s, {"c-peer"}, true},
      {"on the relay only as written", std::nullopt, {"C-PEER"}, false},
  };
  for (const Case& c : cases) {
    // Cleared for each case so no hello time carries over.
    engine->lan_presence.lock()->clear();
    if (c.hello_age) heard("C-PEER", now - *c.hello_age);
    if (c.empty_entry) (*engine->lan_presence.lock())["C-PEER"];
    *engine->relay_present.lock() = {c.relay.begin(), c.relay.end()};
    auto list = list_peers(*engine, now);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].online, c.online) << c.what;
  }
}

// The order comes from settings, not from recency, and a heard id with no stored peer is left out.
TEST_F(Presence, ListFollowsStoredOrder) {
  heard("a-peer", now - 1s);
  heard("b-peer", now - 2s);
  heard("unpaired", now);
  auto list = list_peers(*engine, now);
  EXPECT_EQ(list, (std::vector<PeerStatus>{{"b-peer", "B", "linux", "10.0.0.2", true},
                                           {"a-peer", "A", "windows", "", true},
                                           {"C-PEER", "C", "macos", "10.0.0.3", false}}));
  EXPECT_EQ(online_peer_ids(*engine), (std::vector<std::string>{"b-peer", "a-peer"}));
}

struct Calls {
  int queries = 0;
  std::vector<std::vector<std::string>> announced;
};

// A found list is kept, and the next query falls due within 60 s. A missing program gives an empty
// list and a wait of over 595 s, while an empty answer counts as found. Without a key, a due query
// is skipped and the cached list is announced again.
TEST_F(Presence, TailscaleQueryWhenDueWithItsDelays) {
  with_key();
  Calls calls;
  std::optional<std::vector<std::string>> answer;
  auto query = [&] {
    ++calls.queries;
    return answer;
  };
  auto announce = [&](Engine&, const std::vector<std::string>& ips) {
    calls.announced.push_back(ips);
  };

  HelloLoopState state;
  state.tailscale_due = mono_now();
  answer = std::vector<std::string>{"100.64.0.7"};
  hello_cycle(*engine, state, query, announce);
  EXPECT_EQ(calls.queries, 1);
  EXPECT_EQ(state.tailscale_ips, std::vector<std::string>{"100.64.0.7"});
  EXPECT_GT(state.tailscale_due, mono_now() + 55s);
  EXPECT_LE(state.tailscale_due, mono_now() + 60s);

  // Not due: the last list is announced again without a query.
  hello_cycle(*engine, state, query, announce);
  EXPECT_EQ(calls.queries, 1);
  EXPECT_EQ(calls.announced.back(), std::vector<std::string>{"100.64.0.7"});

  // Program missing: empty list, next try in ten minutes.
  state.tailscale_due = mono_now();
  answer = std::nullopt;
  hello_cycle(*engine, state, query, announce);
  EXPECT_EQ(calls.queries, 2);
  EXPECT_TRUE(calls.announced.back().empty());
  EXPECT_GT(state.tailscale_due, mono_now() + 595s);

  // An empty answer still counts as found.
  state.tailscale_due = mono_now();
  answer = std::vector<std::string>{};
  hello_cycle(*engine, state, query, announce);
  EXPECT_LE(state.tailscale_due, mono_now() + 60s);

  // Without a key nothing is queried, even when due.
  engine->keys.write(nullptr);
  state.tailscale_due = mono_now();
  state.tailscale_ips = {"100.64.0.9"};
  hello_cycle(*engine, state, query, announce);
  EXPECT_EQ(calls.queries, 3);
  EXPECT_EQ(calls.announced.back(), std::vector<std::string>{"100.64.0.9"});
}

// PeersChanged fires only when the online ids differ from previous_online, and reordering the
// stored peers yields none. This test never installs a key.
TEST_F(Presence, CycleReportsOnlyChangesOfTheOnlineSet) {
  auto none = [] { return std::optional<std::vector<std::string>>{}; };
  auto quiet = [](Engine&, const std::vector<std::string>&) {};
  HelloLoopState state;
  auto cycle_events = [&] {
    size_t before = log.of<ev::PeersChanged>().size();
    hello_cycle(*engine, state, none, quiet);
    return log.of<ev::PeersChanged>().size() - before;
  };

  EXPECT_EQ(cycle_events(), 0u);  // nobody online at the start
  heard("b-peer", mono_now());
  EXPECT_EQ(cycle_events(), 1u);
  EXPECT_EQ(cycle_events(), 0u);

  // Relay presence counts too, also without a key.
  engine->relay_present.lock()->insert("a-peer");
  EXPECT_EQ(cycle_events(), 1u);

  // Same devices in another stored order: no change.
  {
    auto s = engine->settings.lock();
    std::swap(s->peers[0], s->peers[1]);
  }
  EXPECT_EQ(cycle_events(), 0u);

  // A hello 31 s old is past the 30 s limit, which leaves only the relay peer online.
  heard("b-peer", mono_now() - 31s);
  EXPECT_EQ(cycle_events(), 1u);
  EXPECT_EQ(state.previous_online, std::vector<std::string>{"a-peer"});
}

}  // namespace
}  // namespace bramblet
