// Sending through the relay: the waiter table, the routing of
// acknowledgements and refusals to waiting senders, and the relay branch of
// send_item.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/engine.h"
#include "core/io.h"
#include "core/json.h"
#include "core/relay/context.h"
#include "core/relay/receive.h"
#include "core/transfer/send.h"
#include "core/transfer/stream_format.h"

namespace bramblet {

inline constexpr auto kRelayReplyWait = std::chrono::seconds(60);

std::shared_ptr<ReplySlot> register_relay_waiter(Engine& engine, const Peer& peer,
                                                 const std::string& iv, bool is_inline);
void remove_relay_waiter(Engine& engine, const std::string& iv);

void route_relay_ack(Engine& engine, const KeySet& keys, const Ack& ack,
                     const DeviceIdBytes& sender);
void route_relay_error(Engine& engine, const Json& frame);
RelayReply reply_for_error_code(std::string_view code);

// The relay branch of send_item, for an item that could not be delivered over
// the LAN: gives the header its own iv and ts.
SendOutcome relay_send_item(Engine& engine, const KeySet& keys, const Peer& peer, Header header,
                            ByteReader& source, const ProgressFn& progress);

}  // namespace bramblet
