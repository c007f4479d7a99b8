#include "core/relay.h"

namespace bramblet {

bool relay_connected(Engine& engine) {
  return engine.relay_link.lock()->has_value();
}

// The relay client fills this in; until then no relay link is ever held, so
// send_item never gets here with a connection.
SendOutcome relay_send_item(Engine& engine, const KeySet& keys, const Peer& peer, Header header,
                            ByteReader& source, const ProgressFn& progress) {
  return SendOutcome{false, false, "Bramblet Remote is not connected"};
}

}  // namespace bramblet
