// Who is online: the peer list with its online flags, and the thread "hello"
// that announces this device and reports changes of the online set.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/engine.h"

namespace bramblet {

inline constexpr auto kOnlineWindow = std::chrono::seconds(30);
inline constexpr auto kHelloInterval = std::chrono::seconds(8);
inline constexpr auto kTailscaleRetry = std::chrono::seconds(60);
inline constexpr auto kTailscaleMissingRetry = std::chrono::seconds(600);

// A stored peer with its online flag (its port is not carried).
struct PeerStatus {
  std::string id;
  std::string name;
  std::string platform;
  std::string ip;
  bool online = false;
  bool operator==(const PeerStatus&) const = default;
};

// One entry per stored peer, in the order of the Peers list. Online: a valid
// hello within the last 30 s, or present on the relay (id in lower case).
std::vector<PeerStatus> list_peers(Engine& engine);
std::vector<PeerStatus> list_peers(Engine& engine, MonoTime now);
// Ids of the online peers, in the order of the Peers list.
std::vector<std::string> online_peer_ids(Engine& engine);

// State the hello thread carries from one cycle to the next.
struct HelloLoopState {
  MonoTime tailscale_due{};  // the thread's start: the first cycle with a key queries
  std::vector<std::string> tailscale_ips;
  std::vector<std::string> previous_online;  // sorted
};

// The Tailscale query: nullopt when the program does not exist.
using TailscaleQuery = std::function<std::optional<std::vector<std::string>>()>;
using Announce = std::function<void(Engine&, const std::vector<std::string>&)>;

// One cycle without its sleep: Tailscale query when due, announcement, online
// set compared with the previous cycle.
void hello_cycle(Engine& engine, HelloLoopState& state, const TailscaleQuery& query,
                 const Announce& announce);

// Body of the thread "hello": a cycle every 8 s, forever.
[[noreturn]] void hello_loop(EnginePtr engine);

}  // namespace bramblet
