// Byte buffers and their hex form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bramblet {

using Bytes = std::vector<uint8_t>;

std::string to_hex(const uint8_t* data, size_t n);
inline std::string to_hex(const Bytes& b) {
  return to_hex(b.data(), b.size());
}
template <size_t N>
std::string to_hex(const std::array<uint8_t, N>& b) {
  return to_hex(b.data(), N);
}
// The value of one hex digit of either case; -1 for any other character.
int hex_digit_value(char c);
// Hex digits of either case, two per byte; nullopt for an odd length or
// any other character.
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace bramblet
