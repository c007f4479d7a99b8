// Bringing the engine onto the network: the port base, the discovery and
// transfer sockets and the long-lived threads "udp", "tcp", "hello" and the relay's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine.h"

namespace bramblet {

inline constexpr uint16_t kDefaultPortBase = 47820;

// BRAMBLET_PORT_BASE: one optional "+", then decimal digits, at most 65535;
// anything else (or unset) gives 47820.
uint16_t port_base_from_env();
uint16_t parse_port_base(const char* value);
// TCP listens on base + 1, except that 65535 stays 65535.
uint16_t tcp_port_for_base(uint16_t base);

// Binds UDP on the base and TCP on the next port, stores the TCP port and the
// UDP send socket in the engine and starts "udp", "tcp", "hello", "relay",
// "relay-in" and "relay-blob".
// On failure returns the system's error text (for the listen-failure
// sentence); threads already started keep running.
std::optional<std::string> start_network(const EnginePtr& engine, uint16_t port_base);

// Starts "relay", "relay-in" and "relay-blob" alone (start_network does too).
std::optional<std::string> start_relay(const EnginePtr& engine);

}  // namespace bramblet
