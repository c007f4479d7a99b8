// What the sending side needs of the relay client.
#pragma once

#include "core/engine.h"
#include "core/io.h"
#include "core/keys.h"
#include "core/proto.h"
#include "core/send.h"
#include "core/settings.h"

namespace bramblet {

// Whether the engine holds a live relay connection now.
bool relay_connected(Engine& engine);

// The relay branch of send_item, for an item that could not be delivered over
// the LAN: gives the header its own iv and ts.
SendOutcome relay_send_item(Engine& engine, const KeySet& keys, const Peer& peer, Header header,
                            ByteReader& source, const ProgressFn& progress);

}  // namespace bramblet
