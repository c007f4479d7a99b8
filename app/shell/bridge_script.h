// The page bridge: two scripts injected into the top frame of our own pages
// before any page script runs.
//
// The page's world gets the global `bramblet` with invoke, listen, unlisten,
// emit and emitTo. The message handler that reaches the program lives in a
// separate script world that only our injected script runs in, so a frame of
// any other origin never sees it; the two worlds talk through DOM events on
// the top document, which other origins cannot reach.
#pragma once

namespace bramblet::shell {

inline constexpr const char* kBridgeWorld = "bramblet-bridge";
inline constexpr const char* kBridgeHandler = "bramblet";

extern const char* const kBridgePageScript;
extern const char* const kBridgeWorldScript;

}  // namespace bramblet::shell
