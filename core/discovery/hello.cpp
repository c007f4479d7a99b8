/*
 * Builds, serializes and reads the signed hello. new_hello fills the fixed fields and signs the
 * text from hello_signing_text with the key set. serialize_hello writes all ten fields as one
 * compact JSON object. parse_hello takes either that object or an array of the ten values in
 * kHelloKeys order, and it requires each field exactly once with an acceptable type. make_hello
 * takes the device id, name and TCP port from the engine and returns the serialized hello, or
 * empty text when serialization throws.
 */
#include "core/discovery/hello.h"

#include "core/engine.h"
#include "core/json.h"
#include "core/util/clock.h"

namespace bramblet {

// The signature covers kind, id, name, platform, port and ts; app, v, group and sig lie outside
// it. For kind "hello", id "a1", name "Desk", platform "linux", port 47820 and ts 5 the text is
// "hello|hello|a1|Desk|linux|47820|5".
std::string hello_signing_text(const Hello& h) {
  std::string out = "hello|";
  out += h.kind;
  out += '|';
  out += h.id;
  out += '|';
  out += h.name;
  out += '|';
  out += h.platform;
  out += '|';
  out += std::to_string(h.port);
  out += '|';
  out += std::to_string(h.ts);
  return out;
}

Hello new_hello(const KeySet& keys, std::string_view kind, std::string_view id,
                std::string_view name, uint16_t port, int64_t ts) {
  Hello h;
  h.app = "bramblet";
  h.v = 1;
  h.kind = std::string(kind);
  h.id = std::string(id);
  h.name = std::string(name);
  h.platform = "linux";
  h.port = port;
  h.ts = ts;
  h.group = keys.group;
  // Signed last, after every covered field is set; changing any of them afterwards makes the hello
  // fail verification.
  h.sig = sign_hex(keys, hello_signing_text(h));
  return h;
}

std::string serialize_hello(const Hello& h) {
  Json j = Json::object();
  j["app"] = h.app;
  j["v"] = h.v;
  j["kind"] = h.kind;
  j["id"] = h.id;
  j["name"] = h.name;
  j["platform"] = h.platform;
  j["port"] = h.port;
  j["ts"] = h.ts;
  j["group"] = h.group;
  j["sig"] = h.sig;
  return dump_compact(j);
}

namespace {

// This order is the array form's order and the bit numbering of parse_hello's seen mask, and the
// cases of set_hello_field follow it.
constexpr const char* kHelloKeys[10] = {"app",      "v",    "kind", "id",    "name",
                                        "platform", "port", "ts",   "group", "sig"};

// False when the value has the wrong JSON type or does not fit the field (the json_u32, json_u16
// and json_i64 readers decide), and for an index outside 0-9.
bool set_hello_field(Hello& h, int index, const Json& v) {
  switch (index) {
    case 0:
      return json_text(v, h.app);
    case 1:
      if (auto n = json_u32(v)) {
        h.v = *n;
        return true;
      }
      return false;
    case 2:
      return json_text(v, h.kind);
    case 3:
      return json_text(v, h.id);
    case 4:
      return json_text(v, h.name);
    case 5:
      return json_text(v, h.platform);
    case 6:
      if (auto n = json_u16(v)) {
        h.port = *n;
        return true;
      }
      return false;
    case 7:
      if (auto n = json_i64(v)) {
        h.ts = *n;
        return true;
      }
      return false;
    case 8:
      return json_text(v, h.group);
    case 9:
      return json_text(v, h.sig);
  }
  return false;
}

}  // namespace

std::optional<Hello> parse_hello(std::string_view bytes) {
  auto doc = parse_json_strict(bytes);
  if (!doc) return std::nullopt;
  Hello h;
  if (doc->is_array()) {
    // The array form has no keys, so it must hold exactly the ten values.
    if (doc->size() != 10) return std::nullopt;
    for (int i = 0; i < 10; ++i)
      if (!set_hello_field(h, i, (*doc)[static_cast<size_t>(i)])) return std::nullopt;
    return h;
  }
  if (!doc->is_object()) return std::nullopt;
  // Bit i is set once the key kHelloKeys[i] has been taken.
  unsigned seen = 0;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    for (int i = 0; i < 10; ++i) {
      // A key that matches none of the ten is skipped, so extra fields do not reject the hello.
      if (it.key() != kHelloKeys[i]) continue;
      // The parser already refuses repeated keys; this keeps the rule local.
      if (seen & (1u << i)) return std::nullopt;
      seen |= 1u << i;
      if (!set_hello_field(h, i, it.value())) return std::nullopt;
      break;
    }
  }
  // (1 << 10) - 1 is 0x3FF, all ten bits, so one missing field rejects the hello.
  if (seen != (1u << 10) - 1) return std::nullopt;
  return h;
}

std::string make_hello(Engine& engine, const KeySet& keys, std::string_view kind) {
  auto settings = engine.settings.lock();
  uint16_t port;
  {
    auto p = engine.tcp_port.lock();
    port = *p;
  }
  Hello h = new_hello(keys, kind, settings->device_id, settings->device_name, port, now_ms());
  // Empty text tells every sender to send nothing.
  try {
    return serialize_hello(h);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace bramblet
