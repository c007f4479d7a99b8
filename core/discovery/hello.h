// The signed hello a device announces itself with: its fields, the text its
// signature covers, and its JSON form (an object, or an array of the ten
// values in order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/keys.h"

namespace bramblet {

struct Engine;

struct Hello {
  std::string app;
  uint32_t v = 0;
  std::string kind;
  std::string id;
  std::string name;
  std::string platform;
  uint16_t port = 0;
  int64_t ts = 0;
  std::string group;
  std::string sig;
  bool operator==(const Hello&) const = default;
};

std::string hello_signing_text(const Hello& h);
Hello new_hello(const KeySet& keys, std::string_view kind, std::string_view id,
                std::string_view name, uint16_t port, int64_t ts);
std::string serialize_hello(const Hello& h);
std::optional<Hello> parse_hello(std::string_view bytes);
std::string make_hello(Engine& engine, const KeySet& keys, std::string_view kind);

}  // namespace bramblet
