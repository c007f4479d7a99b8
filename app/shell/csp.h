// The content security policy as served with the page.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bramblet::shell {

// "'sha256-" + Base64(SHA-256(bytes)) + "'": 53 characters.
std::string sha256_hash_source(std::span<const uint8_t> bytes);

// The policy with the given hash sources added to its script sources. Without
// a script-src directive of its own, the policy's scripts fall back to
// default-src, so the added directive keeps that fallback ('self') in front.
std::string policy_with_script_hashes(std::string_view policy,
                                      const std::vector<std::string>& hashes);

}  // namespace bramblet::shell
