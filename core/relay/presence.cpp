#include "core/relay/presence.h"

#include "core/history.h"
#include "core/relay/session.h"
#include "core/settings.h"
#include "core/util/random.h"
#include "core/util/text.h"

namespace bramblet {

namespace {

constexpr DeviceIdBytes kEveryone{};

}  // namespace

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
  if (t == "peers") {
    std::set<std::string> ids;
    if (frame.contains("peers") && frame["peers"].is_array()) ids = uuid_set(frame["peers"]);
    {
      auto present = engine.relay_present.lock();
      present->clear();
      present->insert(ids.begin(), ids.end());
    }
    send_relay_hello(engine, keys, "hello", kEveryone);
    engine.emit(ev::PeersChanged{});
    return;
  }
  std::string id;
  if (!frame.contains("id") || !json_text(frame["id"], id) || !is_uuid_text(id)) return;
  if (t == "join") {
    engine.relay_present.lock()->insert(ascii_lower(id));
    send_relay_hello(engine, keys, "hello", kEveryone);
  } else {
    engine.relay_present.lock()->erase(ascii_lower(id));
  }
  engine.emit(ev::PeersChanged{});
}

void send_relay_hello(Engine& engine, const KeySet& keys, std::string_view kind,
                      const DeviceIdBytes& recipient) {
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
  if (hello.app != "bramblet") return;
  if (hello.id == own_id) return;
  std::optional<DeviceIdBytes> id = parse_device_id(hello.id);
  if (!id || *id != sender) return;
  if (hello.name.size() > 256 || hello.platform.size() > 32) return;
  if (hello.group != keys.group) return;
  if (!verify_hex_sig(keys, hello_signing_text(hello), hello.sig)) return;

  engine.relay_present.lock()->insert(ascii_lower(hello.id));
  std::optional<Peer> stored = find_peer(engine, hello.id);
  if (peer_differs_from_hello(stored, hello)) {
    (void)upsert_peer(engine, hello);
    if (!stored)
      append_history(
          engine, "info",
          strf("Paired with %s (%s, Bramblet Remote)", hello.name.c_str(), hello.platform.c_str()));
  }
  engine.emit(ev::PeersChanged{});
  if (hello.kind == "hello") send_relay_hello(engine, keys, "reply", sender);
}

bool relay_knows_device(Engine& engine, std::string_view id) {
  return engine.relay_present.lock()->count(ascii_lower(id)) > 0;
}

}  // namespace bramblet
