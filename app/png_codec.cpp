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
  // 16-bit samples of a file that says nothing of its gamma are taken as
  // they stand, as viewers and toolkits take them (libpng would take them
  // as linear light and brighten them). Set after the header is read,
  // which clears the flags; files with gAMA or sRGB keep their conversion.
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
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
    // Room for the worst case, so one compression pass always fits.
    std::vector<uint8_t> out(PNG_IMAGE_PNG_SIZE_MAX(image));
    png_alloc_size_t n = out.size();
    if (png_image_write_to_memory(&image, out.data(), &n, 0, in.pixels.data(), 0, nullptr)) {
      out.resize(n);
      if (n < out.capacity() / 2) out.shrink_to_fit();
      return out;
    }
  } catch (const std::bad_alloc&) {
  }
  png_image_free(&image);
  return std::nullopt;
}

}  // namespace bramblet
