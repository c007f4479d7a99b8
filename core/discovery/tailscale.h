// Asking the local tailscale client for this user's online devices, so that
// announcements also reach devices that cannot hear our broadcasts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace bramblet {

inline constexpr auto kTailscaleDeadline = std::chrono::seconds(5);

// Runs "tailscale status --json" ("/usr/bin/tailscale" when it exists, else
// "tailscale" on the search path). nullopt: the program does not exist. Every
// other failure (time-out, bad output) gives an empty list.
std::optional<std::vector<std::string>> query_tailscale();

// The same with a given program: a path, or a bare name looked up on PATH.
std::optional<std::vector<std::string>> run_tailscale_status(
    const std::string& program, std::chrono::milliseconds deadline = kTailscaleDeadline);

// The Tailscale IPv4 addresses (100.64.0.0/10) of the online peers that
// belong to the same user as Self, peers in ascending key order.
std::vector<std::string> tailscale_peer_ips(const Json& status);

}  // namespace bramblet
