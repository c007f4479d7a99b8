// Strict JSON reading and the house writing forms.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bramblet {

using Json = nlohmann::ordered_json;

constexpr int kMaxJsonDepth = 64;

// Parse exactly one JSON value, white space around it allowed. Refuses a
// repeated key in any object (compared after unescaping), nesting deeper than
// kMaxJsonDepth, invalid UTF-8 and a leading byte-order mark. nullopt on any
// failure. allow_repeated_keys keeps the last value of a repeated key instead
// (one state file is defined that way).
std::optional<Json> parse_json_strict(std::string_view text, bool allow_repeated_keys = false);

// Compact: no white space at all. Invalid UTF-8 becomes U+FFFD.
std::string dump_compact(const Json& j);
// Appends s as a JSON string exactly as dump_compact writes it, without
// building a Json value for the common plain text.
void append_json_string(std::string& out, std::string_view s);
// Pretty: two spaces per level, ": " between key and value.
std::string dump_pretty(const Json& j);

// Exact typed reads of one value; nullopt on a wrong type or range. Integers
// never pass through a double: a fraction or exponent is not an integer.
std::optional<int64_t> json_i64(const Json& j);
std::optional<uint64_t> json_u64(const Json& j);
std::optional<uint32_t> json_u32(const Json& j);
std::optional<uint16_t> json_u16(const Json& j);
// A JSON string into out; false for any other type.
bool json_text(const Json& j, std::string& out);

}  // namespace bramblet
