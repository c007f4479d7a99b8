/*
 * Keeps the engine's set of devices present on the relay and exchanges signed hellos through it.
 * handle_presence_frame updates the set from the service's peers, join and leave frames,
 * announcing this device to everyone after a full list or a new join. handle_relay_hello accepts a
 * hello only after checks on app, id, sender, sizes, group and signature; it then marks the device
 * present, stores or updates the peer, and answers a "hello" with a "reply" to that sender only.
 * Every id is kept in lower case.
 */
#include "core/relay/presence.h"

#include "core/history.h"
#include "core/relay/session.h"
#include "core/settings.h"
#include "core/util/random.h"
#include "core/util/text.h"

namespace bramblet {

namespace {

constexpr DeviceIdBytes kEveryone{};

// Whether the id was newly added (false when present already or the set is
// full).
bool add_relay_present(Engine& engine, std::string_view id) {
  // The bound check and the insert happen under one lock, so concurrent joins cannot push the set
  // past kRelayPresenceMax.
  auto present = engine.relay_present.lock();
  if (present->size() >= kRelayPresenceMax) return false;
  return present->insert(ascii_lower(id)).second;
}

}  // namespace

// Items that are not strings or not UUID text are skipped; ids differing only in case collapse
// into one entry.
std::set<std::string> uuid_set(const Json& array) {
  std::set<std::string> out;
  for (const Json& item : array) {
    std::string id;
    if (json_text(item, id) && is_uuid_text(id)) out.insert(ascii_lower(id));
  }
  return out;
}

void handle_presence_frame(Engine& engine, const KeySet& keys, const std::string& t,
                           const Json& frame) {
  // A peers frame replaces the whole set; a missing or non-array list empties it, and only the
  // first kRelayPresenceMax ids in sorted order are kept.
  if (t == "peers") {
    std::set<std::string> ids;
    if (frame.contains("peers") && frame["peers"].is_array()) ids = uuid_set(frame["peers"]);
    {
      auto present = engine.relay_present.lock();
      present->clear();
      for (auto it = ids.begin(); it != ids.end() && present->size() < kRelayPresenceMax; ++it)
        present->insert(*it);
    }
    // The block scope releases the lock before the hello is queued and the event emitted.
    send_relay_hello(engine, keys, "hello", kEveryone);
    engine.emit(ev::PeersChanged{});
    return;
  }
  std::string id;
  // Join and leave frames need a UUID id, else they are ignored with no event; any frame other
  // than "join" that gets this far removes the id.
  if (!frame.contains("id") || !json_text(frame["id"], id) || !is_uuid_text(id)) return;
  if (t == "join") {
    // One hello per device that newly came: a repeated join, or one past
    // the bound, changes nothing and sends nothing.
    if (!add_relay_present(engine, id)) return;
    send_relay_hello(engine, keys, "hello", kEveryone);
  } else {
    engine.relay_present.lock()->erase(ascii_lower(id));
  }
  engine.emit(ev::PeersChanged{});
}

void send_relay_hello(Engine& engine, const KeySet& keys, std::string_view kind,
                      const DeviceIdBytes& recipient) {
  // A serialization failure drops the hello, and a queueing failure is ignored, so a hello is best
  // effort.
  Settings s = settings_snapshot(engine);
  Hello hello = new_hello(keys, kind, s.device_id, s.device_name, 0, now_ms());
  std::string text;
  try {
    text = serialize_hello(hello);
  } catch (const std::exception&) {
    return;
  }
  (void)queue_relay_message(engine, recipient, seal(keys, text));
}

bool peer_differs_from_hello(const std::optional<Peer>& peer, const Hello& hello) {
  return !peer || peer->name != hello.name || peer->platform != hello.platform;
}

void handle_relay_hello(Engine& engine, const KeySet& keys, const Hello& hello,
                        const DeviceIdBytes& sender) {
  std::string own_id = settings_snapshot(engine).device_id;
  // Cheap checks come before the signature; the id must parse to exactly the device the relay
  // named as sender, so no device can speak for another.
  if (hello.app != "bramblet") return;
  if (hello.id == own_id) return;
  std::optional<DeviceIdBytes> id = parse_device_id(hello.id);
  if (!id || *id != sender) return;
  if (hello.name.size() > 256 || hello.platform.size() > 32) return;
  if (hello.group != keys.group) return;
  if (!verify_hex_sig(keys, hello_signing_text(hello), hello.sig)) return;

  // Signed by a holder of the key, so never made up in bulk: a device that
  // proved itself counts even when the service's joins filled the set.
  engine.relay_present.lock()->insert(ascii_lower(hello.id));
  std::optional<Peer> stored = find_peer(engine, hello.id);
  // Only a new peer, or a changed name or platform, is written, and the pairing entry is logged
  // only for a peer not stored before.
  if (peer_differs_from_hello(stored, hello)) {
    (void)upsert_peer(engine, hello);
    if (!stored)
      append_history(
          engine, "info",
          strf("Paired with %s (%s, Bramblet Remote)", hello.name.c_str(), hello.platform.c_str()));
  }
  engine.emit(ev::PeersChanged{});
  // Only a "hello" is answered, so a "reply" ends the exchange instead of two devices answering
  // each other without end.
  if (hello.kind == "hello") send_relay_hello(engine, keys, "reply", sender);
}

// Lower-casing matches how every insert into the set stores ids.
bool relay_knows_device(Engine& engine, std::string_view id) {
  return engine.relay_present.lock()->count(ascii_lower(id)) > 0;
}

}  // namespace bramblet
