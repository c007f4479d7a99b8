// The transfer stream's format: its header, the encrypted body and its tag.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/io.h"
#include "core/keys.h"
#include "core/util/errors.h"

namespace bramblet {

struct Engine;

inline constexpr char kStreamMagic[4] = {'B', 'R', 'M', '1'};
inline constexpr uint32_t kMaxHeaderLen = 65536;
inline constexpr size_t kStreamBuffer = 262144;
// Bodies above this size are carried by stages on threads of their own
// (reading, cipher, MAC, writing), each a whole kStreamBuffer piece at a time.
inline constexpr uint64_t kStagedBodyFrom = 4 * kStreamBuffer;
// Bodies read in stages at once in this process, at most. Anyone can open a
// connection and announce a large body, and a staged one holds a ring of
// buffers and three threads before its tag is checked: the others are read
// with one buffer on the caller's thread, a little slower.
inline constexpr uint32_t kMaxStagedReads = 4;
inline constexpr uint64_t kMaxClipSize = 52428800;
inline constexpr int64_t kLanMaxAgeMs = 900000;

struct Header {
  std::string type;  // "clip" or "file"
  std::string from;
  std::string from_name;
  int64_t ts = 0;
  std::string iv;  // 32 hex digits
  uint64_t size = 0;
  std::optional<std::string> mime;
  std::optional<std::string> name;
  std::optional<std::string> dir;
  bool operator==(const Header&) const = default;
};

Header new_header(Engine& engine, std::string_view type);
std::string serialize_header(const Header& h);

using ProgressFn = std::function<void(uint64_t)>;

Status write_transfer_stream(const KeySet& keys, const Header& header, ByteReader& source,
                             ByteWriter& sink, const ProgressFn& progress);

struct ReadHeader {
  Header header;
  std::string raw;  // the header bytes exactly as received
};
Result<ReadHeader> read_transfer_header(ByteReader& reader, int64_t now, int64_t max_age_ms);
// Decodes the header JSON alone (step 5 of the header checks); nullopt = "Bad header".
std::optional<Header> parse_header_json(std::string_view raw);

Result<bool> read_transfer_body(const KeySet& keys, const Header& header, std::string_view raw,
                                ByteReader& reader, ByteWriter& sink, const ProgressFn& progress);

struct EvpMacDeleter {
  void operator()(EVP_MAC_CTX* c) const;
};
struct EvpCipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const;
};
using MacState = std::unique_ptr<EVP_MAC_CTX, EvpMacDeleter>;
using CipherState = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherDeleter>;

MacState new_mac(const KeySet& keys);
CipherState new_cipher(const KeySet& keys, const uint8_t iv[16]);
bool verify_tag(MacState& mac, const uint8_t* received, size_t n);
Status read_answer_byte(ByteReader& conn, uint8_t* byte);

}  // namespace bramblet
