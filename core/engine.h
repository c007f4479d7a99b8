// The engine's shared state, its events and loading.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "core/history.h"
#include "core/io.h"
#include "core/keys.h"
#include "core/relay/queues.h"
#include "core/settings.h"
#include "core/transfer/replay_cache.h"
#include "core/util/bytes.h"
#include "core/util/clock.h"
#include "core/util/errors.h"
#include "core/util/threads.h"

namespace bramblet {

inline constexpr uint16_t kDefaultTcpPort = 47821;
inline constexpr uint16_t kDiscoveryPort = 47820;

// LAN presence of one device: monotonic instants of the last valid hello from
// any address and from outside 100.64.0.0/10.
struct LastSeen {
  std::optional<MonoTime> hello;
  std::optional<MonoTime> lan;
  // Newest hello ts accepted from this id in this run, and the address that
  // delivered it first (replay guard).
  std::optional<int64_t> newest_ts;
  uint32_t newest_ts_from = 0;
};

// What a device without the key can make a receiver hold before a tag is
// checked: the time a connection may take to deliver its header (from
// accept), and the clip bytes buffered across all connections. Tests shrink
// them.
struct ReceiveLimits {
  std::chrono::milliseconds header_time{30000};
  uint64_t clip_budget = 128ull * 1024 * 1024;
};

// How long the relay link may stay silent (no frame of any kind) before it
// counts as lost. Tests shrink it.
struct RelayLimits {
  std::chrono::milliseconds silence{200000};
};

// The live relay connection as other threads see it. Each outgoing item is
// one envelope, sent as one binary frame by the thread "relay".
using RelayOutbox = BlockingQueue<Bytes>;
struct RelayLink {
  std::shared_ptr<RelayOutbox> outgoing;
  std::string base_url;
  std::string token;
  uint64_t inline_max = 0;
  uint64_t blob_max = 0;
};
// A sender waiting for the answer to one relayed transfer (keyed by iv).
struct RelayWaiter {
  std::shared_ptr<ReplySender> reply;
  std::string device;  // lower case
  bool is_inline = false;
};

namespace ev {
struct Transfer {
  std::string kind;       // "clipboard_text", "clipboard_image", "file"
  std::string direction;  // "send", "receive"
  std::string transport;  // "lan", "remote"
  uint64_t size = 0;
  bool ok = false;
};
struct PeersChanged {};
struct History {
  Entry entry;
};
struct Progress {
  std::string label;
  uint64_t done = 0;
  uint64_t total = 0;
  bool finished = false;
};
struct ClipReceived {
  std::string from;
  std::string mime;
  Bytes data;
};
struct FileReceived {
  std::string from;
  std::filesystem::path path;
};
}  // namespace ev

using EngineEvent = std::variant<ev::Transfer, ev::PeersChanged, ev::History, ev::Progress,
                                 ev::ClipReceived, ev::FileReceived>;
using EventSink = std::function<void(EngineEvent)>;

struct Engine {
  std::filesystem::path data_dir;
  EventSink event_sink;
  Guarded<Settings> settings;
  RwGuarded<KeySetPtr> keys;
  Guarded<std::unordered_map<std::string, LastSeen>> lan_presence;
  Guarded<HistoryLog> history;
  Guarded<std::unordered_set<std::string>> other_key_ids;
  Guarded<uint16_t> tcp_port{kDefaultTcpPort};
  Guarded<Unit> claim_lock;
  std::atomic<uint32_t> active_receives{0};
  ReceiveLimits receive_limits;
  std::atomic<uint64_t> clip_bytes_held{0};
  Guarded<ReplayCache> replay_cache;
  Guarded<std::string> relay_url;
  Guarded<std::string> relay_status;
  RelayLimits relay_limits;
  Guarded<std::optional<RelayLink>> relay_link;
  Guarded<std::unordered_set<std::string>> relay_present;
  Guarded<std::unordered_map<std::string, RelayWaiter>> relay_waiters;
  Guarded<std::shared_ptr<Fd>> udp_socket;

  // Call the event sink. Callers hold no engine lock.
  void emit(EngineEvent event) const {
    if (event_sink) event_sink(std::move(event));
  }
};
using EnginePtr = std::shared_ptr<Engine>;

// The relay service's built-in base address.
std::string builtin_relay_url();

EnginePtr load_engine(const std::filesystem::path& data_dir, EventSink sink);
KeySetPtr current_keys(Engine& engine);

// Stores text as the sync key and saves the settings; only after a good save
// does the engine take `keys` and forget who it heard under the old key (other
// key, LAN and relay presence). A failed save puts the previous text back
// before the settings lock is released, so the stored text and the key set in
// use never disagree; its error is returned.
Status change_sync_key(Engine& engine, const std::string& text, KeySetPtr keys);

}  // namespace bramblet
