/*
 * Decides which stored peers are online and runs the hello thread. list_peers copies the peer
 * list, then holds lan_presence and relay_present together while it marks each peer. A peer counts
 * as online when its hello arrived within kOnlineWindow, or else when its lower-cased id is on the
 * relay. hello_cycle refreshes the Tailscale addresses when due, announces through the given
 * function, and emits PeersChanged only when the sorted online set differs from the last cycle's.
 * hello_loop repeats this every kHelloInterval.
 */
#include "core/discovery/presence.h"

#include <algorithm>
#include <thread>

#include "core/discovery/lan.h"
#include "core/discovery/tailscale.h"
#include "core/util/text.h"

namespace bramblet {

std::vector<PeerStatus> list_peers(Engine& engine, MonoTime now) {
  std::vector<Peer> peers;
  {
    auto s = engine.settings.lock();
    // Copied, so the settings lock is released before the presence locks are taken.
    peers = s->peers;
  }
  std::vector<PeerStatus> out;
  out.reserve(peers.size());
  auto presence = engine.lan_presence.lock();
  auto relay = engine.relay_present.lock();
  for (const Peer& p : peers) {
    bool online = false;
    auto it = presence->find(p.id);
    // A recent LAN hello decides the flag; the relay set is looked at only when there is none.
    if (it != presence->end() && it->second.hello && now - *it->second.hello < kOnlineWindow)
      online = true;
    else
      online = relay->count(ascii_lower(p.id)) > 0;
    out.push_back(PeerStatus{p.id, p.name, p.platform, p.ip, online});
  }
  return out;
}

std::vector<PeerStatus> list_peers(Engine& engine) {
  return list_peers(engine, mono_now());
}

std::vector<std::string> online_peer_ids(Engine& engine) {
  std::vector<std::string> ids;
  for (PeerStatus& p : list_peers(engine))
    if (p.online) ids.push_back(std::move(p.id));
  return ids;
}

void hello_cycle(Engine& engine, HelloLoopState& state, const TailscaleQuery& query,
                 const Announce& announce) {
  // No query without a sync key. tailscale_due starts at the thread's start, so the first cycle
  // with a key queries.
  if (current_keys(engine) && mono_now() >= state.tailscale_due) {
    std::optional<std::vector<std::string>> found = query();
    // Both delays count from the end of the query.
    MonoTime end = mono_now();
    // nullopt means the program is missing: addresses cleared, next try in 600 s. Any other
    // result, an empty list included, waits 60 s.
    if (!found) {
      state.tailscale_ips.clear();
      state.tailscale_due = end + kTailscaleMissingRetry;
    } else {
      state.tailscale_ips = std::move(*found);
      state.tailscale_due = end + kTailscaleRetry;
    }
  }

  // Runs every cycle; the announce function decides whether to send without a key.
  announce(engine, state.tailscale_ips);

  std::vector<std::string> online = online_peer_ids(engine);
  // Sorted, so a change of order in the Peers list alone does not count as a change.
  std::sort(online.begin(), online.end());
  if (online != state.previous_online) {
    state.previous_online = std::move(online);
    engine.emit(ev::PeersChanged{});
  }
}

void hello_loop(EnginePtr engine) {
  HelloLoopState state;
  state.tailscale_due = mono_now();
  for (;;) {
    hello_cycle(*engine, state, query_tailscale, broadcast_hello);
    std::this_thread::sleep_for(kHelloInterval);
  }
}

}  // namespace bramblet
