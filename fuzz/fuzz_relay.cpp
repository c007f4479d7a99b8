// What the relay service (or anyone posing as it) can hand us: binary frames
// (sender id ‖ sealed payload), text frames, the session answer and its error
// bodies; and analytics.json as a hostile disk might hold it. The first byte
// picks the parser, the rest is its input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/analytics/analytics.h"
#include "core/curl_request.h"
#include "core/discovery/hello.h"
#include "core/json.h"
#include "core/keys.h"
#include "core/relay/context.h"
#include "core/relay/presence.h"
#include "core/relay/receive.h"
#include "core/relay/session.h"
#include "core/transfer/stream_format.h"
#include "core/util/bytes.h"

namespace {

using namespace bramblet;

// The tests' first fixed key set, so that seeds sealed there open here.
const KeySet& fixed_keys() {
  static const KeySet keys = [] {
    KeySet k;
    for (int i = 0; i < 32; ++i) {
      k.cipher_key[i] = static_cast<uint8_t>(1 + i);
      k.mac_key[i] = static_cast<uint8_t>(101 + i);
    }
    k.group = to_hex(sha256(k.mac_key.data(), 32));
    return k;
  }();
  return keys;
}

// The instant of the seeds, so that the checks after the clock one are reached.
constexpr int64_t kSeedNow = 1765700000000;

void binary_frame(const uint8_t* data, size_t size) {
  if (size < 32) return;
  const KeySet& keys = fixed_keys();
  Bytes plain = unseal(keys, data + 16, size - 16);
  if (plain.empty()) return;
  if (plain[0] == static_cast<uint8_t>(kStreamMagic[0])) {
    // The stream as the inline worker reads it: decrypting on the way.
    MemReader inner(data + 32, size - 32);
    UnsealReader unsealed(inner, seal_cipher(keys, data + 16));
    LimitReader limited(unsealed, sealed_padded_size(size - 32));
    (void)read_transfer_header(limited, kSeedNow, kRelayInlineMaxAgeMs);
    return;
  }
  size_t end = plain.size();
  while (end > 0 && plain[end - 1] == 0) --end;
  std::string_view json(reinterpret_cast<const char*>(plain.data()), end);
  if (std::optional<Ack> ack = parse_ack(json)) (void)serialize_ack(*ack);
  (void)parse_hello(json);
}

void text_frame(std::string_view text) {
  std::optional<Json> j = parse_json_strict(text);
  if (!j || !j->is_object() || !j->contains("t")) return;
  std::string t;
  if (!json_text((*j)["t"], t)) return;
  if (t == "peers" && j->contains("peers") && (*j)["peers"].is_array())
    (void)uuid_set((*j)["peers"]);
  std::string id;
  if (j->contains("id") && json_text((*j)["id"], id)) (void)parse_device_id(id);
  (void)blob_job_from(*j);
}

void session_answer(std::string_view text) {
  (void)parse_session(text);
  (void)session_failure_for(429, text, std::string(text.substr(0, 32)));
  (void)parse_retry_after(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t which = data[0] % 4;
  ++data;
  --size;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  switch (which) {
    case 0:
      binary_frame(data, size);
      break;
    case 1:
      text_frame(text);
      break;
    case 2:
      session_answer(text);
      break;
    case 3:
      if (auto s = parse_analytics_file(text)) (void)serialize_analytics_file(*s);
      break;
  }
  return 0;
}
