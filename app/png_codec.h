// PNG in and out, as 8-bit RGBA pixels. PNG is the only image format the
// program decodes, so no other image loader ever sees a peer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace bramblet {

// The largest decoded image: width × height × 4 bytes. A PNG declaring more
// is refused before anything is allocated.
inline constexpr uint64_t kMaxImagePixelBytes = uint64_t{512} * 1024 * 1024;

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // rows top to bottom, 4 bytes per pixel
};

// None for anything that is not a readable PNG, an image without pixels, one
// over kMaxImagePixelBytes, or when the memory cannot be had.
std::optional<RgbaImage> decode_png(const uint8_t* data, size_t size);
// An 8-bit RGBA PNG; none on failure.
std::optional<std::vector<uint8_t>> encode_png(const RgbaImage& image);

}  // namespace bramblet
