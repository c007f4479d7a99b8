// settings.json, history.json and relay-seen.json as an attacker-controlled
// disk might hold them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/history.h"
#include "core/json.h"
#include "core/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = bramblet::parse_settings(text)) (void)bramblet::serialize_settings(*s);
  if (auto h = bramblet::parse_history(text)) (void)bramblet::serialize_history(*h);
  (void)bramblet::parse_json_strict(text, true);
  return 0;
}
