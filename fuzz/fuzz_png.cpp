// Images a peer sends as clipboard contents: the only image decoder that ever
// sees their bytes.
#include <cstddef>
#include <cstdint>

#include "app/png_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto image = bramblet::decode_png(data, size)) (void)bramblet::encode_png(*image);
  return 0;
}
