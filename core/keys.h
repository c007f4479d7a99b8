// Sync-key rules and the key set derived from a key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bramblet {

// The 32 symbols of generated keys: A-Z without I and O, then 2-9.
inline constexpr std::string_view kKeyAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::string_view kKeySalt = "bramblet-sync-v1";
inline constexpr int kKeyIterations = 100000;

struct KeySet {
  std::string group;  // 64 lower-case hex: SHA-256 of mac_key
  std::array<uint8_t, 32> cipher_key{};
  std::array<uint8_t, 32> mac_key{};
};
using KeySetPtr = std::shared_ptr<const KeySet>;

std::string normalize_sync_key(std::string_view text);
bool is_long_key(std::string_view text);
std::string generate_long_key();
KeySet derive_keys(std::string_view text);

// Crypto helpers shared by the modules.
std::array<uint8_t, 32> sha256(const uint8_t* data, size_t n);
std::array<uint8_t, 32> hmac_sha256(const std::array<uint8_t, 32>& key, const uint8_t* data,
                                    size_t n);
// Constant-time equality of two equal-length buffers.
bool equal_ct(const uint8_t* a, const uint8_t* b, size_t n);

// HMAC-SHA-256 of text under the key set's MAC key, as lower-case hex (the
// signature of hellos and relay acknowledgements), and its check.
std::string sign_hex(const KeySet& keys, std::string_view text);
bool verify_hex_sig(const KeySet& keys, std::string_view text, std::string_view sig);

}  // namespace bramblet
