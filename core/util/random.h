// Randomness from the system generator, and version-4 UUIDs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bramblet {

// Fill from getrandom; failure is fatal ("the system random generator failed").
void random_fill(uint8_t* out, size_t n);
std::array<uint8_t, 16> random_bytes16();
uint64_t random_u64();
std::string uuid_v4_text();
// 36 characters: "-" at 8, 13, 18 and 23, hex digits of either case elsewhere.
bool is_uuid_text(std::string_view text);

}  // namespace bramblet
