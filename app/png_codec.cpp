#include "app/png_codec.h"

#include <png.h>

#include <new>

namespace bramblet {

std::optional<RgbaImage> decode_png(const uint8_t* data, size_t size) {
  if (size < 8 || png_sig_cmp(data, 0, 8) != 0) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) return std::nullopt;
  // Only the header has been read: the size is checked before the pixels
  // get any memory.
  uint64_t bytes = uint64_t{image.width} * image.height * 4;
  if (image.width == 0 || image.height == 0 || bytes > kMaxImagePixelBytes) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  try {
    out.pixels.resize(static_cast<size_t>(bytes));
  } catch (const std::bad_alloc&) {
    png_image_free(&image);
    return std::nullopt;
  }
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<uint8_t>> encode_png(const RgbaImage& in) {
  if (in.width == 0 || in.height == 0 || in.pixels.size() != uint64_t{in.width} * in.height * 4)
    return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = in.width;
  image.height = in.height;
  image.format = PNG_FORMAT_RGBA;
  // Clipboard images are sent at once: speed over the last few per cent of
  // size.
  image.flags = PNG_IMAGE_FLAG_FAST;
  try {
    // A first guess at the size; when it is short, libpng says how much it
    // needs and the second pass fits.
    std::vector<uint8_t> out(in.pixels.size() / 2 + 65536);
    for (int pass = 0; pass < 2; ++pass) {
      png_alloc_size_t n = out.size();
      if (png_image_write_to_memory(&image, out.data(), &n, 0, in.pixels.data(), 0, nullptr)) {
        out.resize(n);
        return out;
      }
      if (n <= out.size()) break;  // a real failure, not a short buffer
      png_image_free(&image);
      image.opaque = nullptr;
      out.resize(n);
    }
  } catch (const std::bad_alloc&) {
  }
  png_image_free(&image);
  return std::nullopt;
}

}  // namespace bramblet
