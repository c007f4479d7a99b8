// The system clipboard: reading what the user copied and writing what arrived
// from another device (clipboard_sync.h sends and takes clips with these).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app_state.h"
#include "app/png_codec.h"
#include "app/shell/shell.h"

namespace bramblet {

// The largest text or PNG a clip may hold (the engine's limit for a
// clipboard send as well).
inline constexpr size_t kClipLimit = 52428800;

// Clipboard formats whose presence means a password manager put the content
// there: it is left unread.
inline constexpr std::array<std::string_view, 3> kPasswordManagerMarkers = {
    "ExcludeClipboardContentFromMonitorProcessing", "org.nspasteboard.ConcealedType",
    "x-kde-passwordManagerHint"};

struct Clip {
  Bytes data;             // UTF-8 text, or a PNG file
  std::string_view mime;  // "text/plain" or "image/png"
  std::array<uint8_t, 32> digest{};
};

// The current clipboard: text before an image (images only when
// allow_images), up to five attempts 60 ms apart. None for an empty
// clipboard, content a password manager marked, content over the limit and
// every error; offered text that is over the limit or cannot be read gives
// none too, never the image offered beside it.
std::optional<Clip> read_clipboard(App& app, bool allow_images);

// Puts data on the clipboard as text, or as an image for a mime starting
// "image/". None on success, else one of "it is an unreadable image", "the
// clipboard is not available", "another app has the clipboard locked".
std::optional<std::string> write_clipboard(App& app, std::string_view mime, const Bytes& data);
// write_clipboard's answer for image bytes that do not decode: a failure
// that trying again cannot mend.
inline constexpr const char* kUnreadableImage = "it is an unreadable image";

// SHA-256 of the image's RGBA pixels, rows top to bottom (nothing else);
// none for an image without pixels.
std::optional<std::array<uint8_t, 32>> image_digest(const RgbaImage& image);

}  // namespace bramblet
