// What a relay session is bound to, the keys derived for the relay, the
// sealed-payload format and device ids in their two forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine.h"
#include "core/io.h"
#include "core/keys.h"
#include "core/transfer/stream_format.h"

namespace bramblet {

inline constexpr std::string_view kRelayGroupLabel = "bramblet-relay-group-v1";
inline constexpr std::string_view kRelaySealLabel = "bramblet-relay-seal-v1";

using DeviceIdBytes = std::array<uint8_t, 16>;

struct RelayContext {
  std::string group_secret;  // 64 lower-case hex
  std::string device_id;     // as stored in the settings
  KeySetPtr keys;
  // keys is left out on purpose: a new sync key gives a new group secret.
  bool same_as(const RelayContext& o) const {
    return group_secret == o.group_secret && device_id == o.device_id;
  }
};

// Whether the settings want the relay (UseRemote absent counts as on).
bool relay_wanted(const Settings& s);

// None when the relay is off, the key is short or no key set exists.
std::optional<RelayContext> relay_context(Engine& engine);

std::array<uint8_t, 32> label_key(const KeySet& keys, std::string_view label);
std::string group_secret(const KeySet& keys);
std::array<uint8_t, 32> seal_key(const KeySet& keys);

// The padded size of a plaintext of n bytes (saturating).
uint64_t sealed_padded_size(uint64_t n);
CipherState seal_cipher(const KeySet& keys, const uint8_t iv[16]);
// IV ‖ AES-256-CTR(plaintext ‖ zero padding). Throws std::bad_alloc when the
// buffer cannot be had.
Bytes seal(const KeySet& keys, const uint8_t* plaintext, size_t n);
inline Bytes seal(const KeySet& keys, std::string_view text) {
  return seal(keys, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
// The plaintext with its padding; callers pass at least 16 bytes.
Bytes unseal(const KeySet& keys, const uint8_t* sealed, size_t n);

// Decrypts what it reads from another reader; the keystream runs on across
// reads.
class UnsealReader : public ByteReader {
 public:
  UnsealReader(ByteReader& inner, CipherState cipher) : inner_(inner), cipher_(std::move(cipher)) {}
  Result<size_t> read_some(uint8_t* out, size_t n) override;

 private:
  ByteReader& inner_;
  CipherState cipher_;
};

// At most `limit` bytes of another reader; beyond that it reports the end.
class LimitReader : public ByteReader {
 public:
  LimitReader(ByteReader& inner, uint64_t limit) : inner_(inner), left_(limit) {}
  Result<size_t> read_some(uint8_t* out, size_t n) override;

 private:
  ByteReader& inner_;
  uint64_t left_;
};

// is_uuid_text is in core/util/random.h.
std::optional<DeviceIdBytes> parse_device_id(std::string_view text);
// The lower-case UUID text of 16 id bytes.
std::string device_id_text(const DeviceIdBytes& id);
bool equal_ignore_ascii_case(std::string_view a, std::string_view b);

// recipient (or sender) ‖ sealed payload, allocated at its exact size.
Bytes relay_envelope(const DeviceIdBytes& id, const Bytes& sealed);

}  // namespace bramblet
