// Hello datagrams and stream headers: what any device on the network can send.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/discovery/hello.h"
#include "core/transfer/stream_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto h = bramblet::parse_hello(text)) (void)bramblet::serialize_hello(*h);
  if (auto h = bramblet::parse_header_json(text)) (void)bramblet::serialize_header(*h);
  bramblet::MemReader reader(data, size);
  // The instant of the seeds, so that the checks after the clock one are reached.
  (void)bramblet::read_transfer_header(reader, 1765700000000, bramblet::kLanMaxAgeMs);
  return 0;
}
