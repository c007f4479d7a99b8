/*
 * Derives what the relay needs from the sync key and packs payloads for it. relay_context bundles
 * the group secret, device id and key set when the settings allow; group_secret and seal_key are
 * HMACs of fixed labels under mac_key. seal pads to a size bucket, prefixes a random IV and
 * enciphers under the seal key; unseal and UnsealReader reverse it, whole or streamed.
 */
#include "core/relay/context.h"

#include <openssl/evp.h>

#include <cstring>
#include <limits>

#include "core/settings.h"
#include "core/util/random.h"
#include "core/util/text.h"

namespace bramblet {

bool relay_wanted(const Settings& s) {
  return s.use_remote != UseRemote::False;
}

std::optional<RelayContext> relay_context(Engine& engine) {
  Settings s = settings_snapshot(engine);
  if (!relay_wanted(s)) return std::nullopt;
  if (!is_long_key(s.sync_key)) return std::nullopt;
  KeySetPtr keys = current_keys(engine);
  if (!keys) return std::nullopt;
  return RelayContext{group_secret(*keys), std::move(s.device_id), std::move(keys)};
}

std::array<uint8_t, 32> label_key(const KeySet& keys, std::string_view label) {
  return hmac_sha256(keys.mac_key, reinterpret_cast<const uint8_t*>(label.data()), label.size());
}

std::string group_secret(const KeySet& keys) {
  return to_hex(label_key(keys, kRelayGroupLabel));
}

std::array<uint8_t, 32> seal_key(const KeySet& keys) {
  return label_key(keys, kRelaySealLabel);
}

uint64_t sealed_padded_size(uint64_t n) {
  constexpr uint64_t kMiB = 1048576;
  // Examples: 0 and 512 give 512, 513 gives 1024, 1025 gives 2048, 1048576 stays, and 1048577
  // rounds up to 2097152, the next whole MiB.
  if (n <= 512) return 512;
  if (n <= kMiB) {
    uint64_t p = 1024;
    while (p < n) p <<= 1;
    return p;
  }
  uint64_t rounded = 0;
  // Rounding up past 2^64 saturates to the maximum instead of wrapping.
  if (__builtin_add_overflow(n, kMiB - 1, &rounded)) return std::numeric_limits<uint64_t>::max();
  return rounded / kMiB * kMiB;
}

CipherState seal_cipher(const KeySet& keys, const uint8_t iv[16]) {
  KeySet sealing;
  // Only cipher_key is filled, so new_cipher, which takes a key set, gets the seal key; mac_key
  // stays zero.
  sealing.cipher_key = seal_key(keys);
  return new_cipher(sealing, iv);
}

namespace {

void apply_keystream(CipherState& cipher, uint8_t* data, size_t n) {
  // CTR keeps the length, so the update runs in place in pieces that fit int.
  while (n > 0) {
    // EVP takes an int length, so updates go in pieces of at most 1 GiB; CTR must return exactly
    // as many bytes as it took.
    int piece = static_cast<int>(std::min<size_t>(n, 1 << 30));
    int out = 0;
    if (EVP_EncryptUpdate(cipher.get(), data, &out, data, piece) != 1 || out != piece)
      fatal("the cipher failed");
    data += piece;
    n -= static_cast<size_t>(piece);
  }
}

}  // namespace

Bytes seal(const KeySet& keys, const uint8_t* plaintext, size_t n) {
  uint64_t padded = sealed_padded_size(n);
  // Also catches the saturated size, so an impossible length ends in bad_alloc rather than a
  // wrapped allocation.
  if (padded > std::numeric_limits<size_t>::max() - 16) throw std::bad_alloc();
  Bytes out(16 + padded);  // zero-filled: the padding
  auto iv = random_bytes16();
  std::memcpy(out.data(), iv.data(), 16);
  if (n) std::memcpy(out.data() + 16, plaintext, n);
  CipherState cipher = seal_cipher(keys, iv.data());
  // The padding is enciphered too, so the sealed size shows only the bucket.
  apply_keystream(cipher, out.data() + 16, padded);
  return out;
}

Bytes unseal(const KeySet& keys, const uint8_t* sealed, size_t n) {
  // Everything after the IV, padding included; the first 16 sealed bytes are the IV.
  Bytes out(sealed + 16, sealed + n);
  CipherState cipher = seal_cipher(keys, sealed);
  apply_keystream(cipher, out.data(), out.size());
  return out;
}

Result<size_t> UnsealReader::read_some(uint8_t* out, size_t n) {
  Result<size_t> got = inner_.read_some(out, n);
  // Only bytes actually read are deciphered, so the keystream keeps pace with the stream.
  if (got && *got > 0) apply_keystream(cipher_, out, *got);
  return got;
}

Result<size_t> LimitReader::read_some(uint8_t* out, size_t n) {
  if (left_ == 0) return size_t{0};
  // Example: with a limit of 10, after a read of 8 the inner reader is asked for at most 2; once
  // left_ is 0 it is no longer called.
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, left_));
  Result<size_t> got = inner_.read_some(out, want);
  if (got) left_ -= *got;
  return got;
}

std::optional<DeviceIdBytes> parse_device_id(std::string_view text) {
  if (!is_uuid_text(text)) return std::nullopt;
  DeviceIdBytes out{};
  size_t k = 0;
  int high = -1;
  for (char c : text) {
    if (c == '-') continue;
    int v = hex_digit_value(c);
    if (high < 0) {
      high = v;
    } else {
      // Two hex digits per byte, high nibble first; dashes are skipped wherever they stand.
      out[k++] = static_cast<uint8_t>(high << 4 | v);
      high = -1;
    }
  }
  return out;
}

std::string device_id_text(const DeviceIdBytes& id) {
  std::string hex = to_hex(id);
  // 8-4-4-4-12 groups of the 32 hex digits.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

Bytes relay_envelope(const DeviceIdBytes& id, const Bytes& sealed) {
  Bytes out;
  out.reserve(16 + sealed.size());
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

}  // namespace bramblet
