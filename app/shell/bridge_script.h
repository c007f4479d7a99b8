// The page bridge: two scripts injected into the top frame of our own pages
// before any page script runs.
//
// The page's world gets the global `bramblet` with invoke, listen, unlisten,
// emit and emitTo. The message handler that reaches the program lives in a
// separate script world that only our injected script runs in, so no page
// script, in any frame, ever sees it. The two worlds talk through events on
// a detached element that they hand over to each other before the page's own
// scripts exist: anything of our origin can reach the top document, nothing
// can reach that element.
#pragma once

namespace bramblet::shell {

inline constexpr const char* kBridgeWorld = "bramblet-bridge";
inline constexpr const char* kBridgeHandler = "bramblet";

extern const char* const kBridgePageScript;
extern const char* const kBridgeWorldScript;

// Called in the bridge's world with one serialised event {event, payload}:
// hands it to the page's listeners.
inline constexpr const char* kBridgeDeliverFunction = "__brambletDeliver";

}  // namespace bramblet::shell
