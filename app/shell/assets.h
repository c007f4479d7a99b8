// The page's embedded files: brotli streams compiled into the program and
// decompressed per request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bramblet::shell {

struct Asset {
  std::string_view key;             // absolute URL path, "/index.html"
  std::span<const uint8_t> stored;  // one complete brotli stream
  size_t plain_size = 0;
};

// Sorted by key (the packer writes it that way).
struct AssetTable {
  const Asset* entries = nullptr;
  size_t count = 0;
  std::span<const Asset> all() const { return {entries, count}; }
  const Asset* find(std::string_view key) const;
};

// The key that serves a request path: the exact key, then the path with
// ".html", then with "/index.html", then "/index.html" itself. nullopt when
// even the last is missing.
std::optional<std::string> resolve_asset_key(const AssetTable& table, std::string_view path);

// The decompressed bytes of one stored stream; nullopt when the stream is
// damaged or does not end where it should.
std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> stream,
                                                      size_t size_hint = 0);

struct ServedAsset {
  std::string key;  // the table entry that answered
  std::vector<uint8_t> body;
  std::string media_type;
};
// The lookup and fallback chain, decompressed; or the error text
// "asset not found: {path}".
std::variant<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view path);

// Media type by the key's extension ("application/octet-stream" otherwise).
std::string media_type_for(std::string_view key);

}  // namespace bramblet::shell
