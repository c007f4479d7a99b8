// Who is on the relay: the presence frames, relayed hellos and pairing
// through them.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "core/discovery/hello.h"
#include "core/engine.h"
#include "core/json.h"
#include "core/relay/context.h"

namespace bramblet {

// The service admits ten devices to a group: a presence set larger than this
// holds only what a misbehaving service made up, so further ids are ignored.
inline constexpr size_t kRelayPresenceMax = 256;

// Every UUID string of the array, in lower case.
std::set<std::string> uuid_set(const Json& array);
// "join", "leave" and "peers".
void handle_presence_frame(Engine& engine, const KeySet& keys, const std::string& t,
                           const Json& frame);
void send_relay_hello(Engine& engine, const KeySet& keys, std::string_view kind,
                      const DeviceIdBytes& recipient);
void handle_relay_hello(Engine& engine, const KeySet& keys, const Hello& hello,
                        const DeviceIdBytes& sender);
bool peer_differs_from_hello(const std::optional<Peer>& peer, const Hello& hello);
bool relay_knows_device(Engine& engine, std::string_view id);

}  // namespace bramblet
