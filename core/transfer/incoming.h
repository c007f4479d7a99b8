// Incoming LAN transfers: the accept loop of the thread "tcp" and the
// handling of one connection on a thread "receive".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/engine.h"
#include "core/io.h"
#include "core/util/errors.h"

namespace bramblet {

inline constexpr uint32_t kMaxActiveReceives = 32;
inline constexpr size_t kReceiveStackBytes = 2 * 1024 * 1024;
inline constexpr int kTransferTimeoutMs = 60000;

// Accepts connections on the listening socket and starts one detached
// "receive" thread per connection, at most 32 at once. Runs for the life of
// the program; `stop` (tests only) ends it once set and the listener is shut
// down.
void tcp_accept_loop(EnginePtr engine, Fd listener, const std::atomic<bool>* stop = nullptr);

// Handles one accepted connection to its end, and gives back its slot in
// engine.active_receives.
void handle_incoming(Engine& engine, Fd conn);

// The second half of "Incoming transfer from {} failed: {}".
std::string incoming_failure_text(const IoError& err);

}  // namespace bramblet
