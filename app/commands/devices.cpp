// Page commands: the sync key and the device list.
#include <chrono>
#include <mutex>
#include <thread>

#include "app/analytics_hooks.h"
#include "app/commands/dispatch.h"
#include "core/discovery/lan.h"
#include "core/discovery/presence.h"
#include "core/keys.h"
#include "core/settings.h"
#include "core/util/text.h"

namespace bramblet {

namespace {

constexpr int kProbeAttempts = 6;
constexpr auto kProbeWait = std::chrono::milliseconds(500);

// Whole key changes, one at a time: two overlapping calls could otherwise
// leave the stored text of one and the key set of the other.
std::mutex g_key_change;

shell::Outcome set_key_blocking(const shell::AppHandle& handle, const std::string& key) {
  if (normalize_sync_key(key).size() < 8)
    return shell::Outcome::failure("Use at least 8 letters or digits.");
  // The slow step, before any lock.
  auto keys = std::make_shared<const KeySet>(derive_keys(key));
  AppPtr app = app_state(handle);
  Engine& engine = *app->engine;
  {
    std::lock_guard serial(g_key_change);
    Status saved = change_sync_key(engine, std::string(trim_white_space(key)), std::move(keys));
    if (!saved) return shell::Outcome::failure(saved.error().text);
    // Announce with the new key at once rather than at the next cycle.
    broadcast_hello(engine, {});
    engine.emit(ev::PeersChanged{});
  }
  record_feature(*app, "key_saved");
  return shell::Outcome::success(nullptr);
}

bool add_address_blocking(Engine& engine, uint32_t addr) {
  const std::string text = ipv4_text(addr);
  for (int attempt = 0; attempt < kProbeAttempts; attempt++) {
    KeySetPtr keys = current_keys(engine);
    if (!keys) return false;
    if (!announce_to(engine, *keys, addr)) return false;
    std::this_thread::sleep_for(kProbeWait);
    // Its reply pairs it and marks it online; the probe only watches.
    for (const PeerStatus& p : list_peers(engine))
      if (p.ip == text && p.online) return true;
  }
  return false;
}

shell::Outcome cmd_new_key(CommandCall&) {
  return shell::Outcome::success(generate_long_key());
}

shell::Outcome cmd_forget(CommandCall& c) {
  std::string id = c.args.text("id");
  if (c.args.failed()) return shell::Outcome::failure(c.args.refusal());
  AppPtr app = app_state(c.app);
  Engine& engine = *app->engine;
  // A failed save is ignored: the device is gone from memory and from the
  // page, and the next good save writes its removal.
  (void)update_settings(*app, [&](Settings& s) {
    std::erase_if(s.peers, [&](const Peer& p) { return p.id == id; });
  });
  engine.lan_presence.lock()->erase(id);
  engine.emit(ev::PeersChanged{});
  record_feature(*app, "device_forgotten");
  return shell::Outcome::success(nullptr);
}

BlockingStep cmd_set_key(CommandCall& c) {
  std::string key = c.args.text("key");
  if (c.args.failed()) return shell::Outcome::failure(c.args.refusal());
  return [handle = c.app, key] { return set_key_blocking(handle, key); };
}

BlockingStep cmd_add_address(CommandCall& c) {
  std::string address = c.args.text("address");
  if (c.args.failed()) return shell::Outcome::failure(c.args.refusal());
  std::optional<uint32_t> addr = parse_ipv4(trim_white_space(address));
  if (!addr) return shell::Outcome::failure("Enter an IPv4 address like 192.168.1.20.");
  AppPtr app = app_state(c.app);
  if (!current_keys(*app->engine)) return shell::Outcome::failure("Set a sync key first.");
  return [app, addr = *addr]() {
    if (!add_address_blocking(*app->engine, addr))
      return shell::Outcome::failure(
          strf("No Bramblet with your sync key answered at %s.", ipv4_text(addr).c_str()));
    record_feature(*app, "device_added_by_ip");
    return shell::Outcome::success(nullptr);
  };
}

}  // namespace

std::span<const CommandEntry> device_commands() {
  static const CommandEntry table[] = {
      {"set_key", nullptr, cmd_set_key},      {"new_key", cmd_new_key, nullptr},
      {"new_long_key", cmd_new_key, nullptr}, {"add_address", nullptr, cmd_add_address},
      {"forget", cmd_forget, nullptr},
  };
  return table;
}

}  // namespace bramblet
