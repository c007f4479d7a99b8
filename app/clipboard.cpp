#include "app/clipboard.h"

#include <algorithm>
#include <chrono>

#include "app/shell/x11_clipboard.h"
#include "core/keys.h"
#include "core/util/text.h"

namespace bramblet {

// The App's clipboard connection: opened on first use, kept for the life of
// the process (its thread serves what we offered).
struct ClipboardConnection {
  std::unique_ptr<shell::X11Clipboard> client;
};

namespace {

using namespace std::chrono_literals;

constexpr int kReadAttempts = 5;
constexpr auto kReadRetryPause = 60ms;
constexpr auto kEchoWindow = 800ms;

constexpr const char* kNotAvailable = "the clipboard is not available";
constexpr const char* kLocked = "another app has the clipboard locked";

std::array<uint8_t, 32> sha256_of(std::string_view s) {
  return sha256(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The connection under the clipboard lock, opened when absent; null when it
// cannot be opened (the next use tries again).
shell::X11Clipboard* connection(Guarded<std::shared_ptr<ClipboardConnection>>::Guard& conn) {
  if (!*conn) {
    auto client = shell::X11Clipboard::open();
    if (!client) return nullptr;
    *conn = std::make_shared<ClipboardConnection>(ClipboardConnection{std::move(client)});
  }
  return (*conn)->client.get();
}

struct Retry {};
using Attempt = std::variant<std::optional<Clip>, Retry>;

Attempt read_attempt(App& app, bool allow_images) {
  auto conn = app.clipboard.lock();
  shell::X11Clipboard* x = connection(conn);
  if (!x) return std::optional<Clip>();
  auto names = x->targets();
  if (!names) return Retry{};
  for (std::string_view marker : kPasswordManagerMarkers)
    if (std::find(names->begin(), names->end(), marker) != names->end())
      return std::optional<Clip>();
  auto offered = [&](std::string_view t) {
    return std::find(names->begin(), names->end(), t) != names->end();
  };

  // Only targets the owner lists are asked for: some owners answer every
  // target with the same bytes, and an image must not read as text.
  std::optional<Bytes> text;
  if (offered("UTF8_STRING")) {
    text = x->request("UTF8_STRING", kClipLimit);
    // Text that was offered but could not be had (over the limit, refused):
    // the image beside it is not what the user copied to send.
    if (!text) return std::optional<Clip>();
  }
  if (text && !text->empty()) {
    std::string s =
        utf8_lossy(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (s.size() > kClipLimit) return std::optional<Clip>();
    Clip clip;
    clip.digest = sha256_of(s);
    clip.data.assign(s.begin(), s.end());
    clip.mime = "text/plain";
    return std::optional<Clip>(std::move(clip));
  }
  if (!allow_images || !offered("image/png")) return std::optional<Clip>();
  auto png = x->request("image/png", kClipLimit);
  if (!png) return std::optional<Clip>();
  auto image = decode_png(png->data(), png->size());
  png.reset();
  if (!image) return std::optional<Clip>();
  auto digest = image_digest(*image);
  if (!digest) return Retry{};
  auto encoded = encode_png(*image);
  if (!encoded) return Retry{};
  if (encoded->size() > kClipLimit) return std::optional<Clip>();
  Clip clip;
  clip.data = std::move(*encoded);
  clip.mime = "image/png";
  clip.digest = *digest;
  return std::optional<Clip>(std::move(clip));
}

}  // namespace

std::optional<std::array<uint8_t, 32>> image_digest(const RgbaImage& image) {
  if (image.pixels.empty() || image.pixels.size() != uint64_t{image.width} * image.height * 4)
    return std::nullopt;
  return sha256(image.pixels.data(), image.pixels.size());
}

std::optional<Clip> read_clipboard(App& app, bool allow_images) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    Attempt a;
    try {
      a = read_attempt(app, allow_images);
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
    if (auto* clip = std::get_if<std::optional<Clip>>(&a)) return std::move(*clip);
    std::this_thread::sleep_for(kReadRetryPause);
  }
  return std::nullopt;
}

std::optional<std::string> write_clipboard(App& app, std::string_view mime, const Bytes& data) {
  bool image = mime.size() >= 6 && mime.substr(0, 6) == "image/";
  try {
    std::string text;
    std::optional<RgbaImage> decoded;
    std::array<uint8_t, 32> fingerprint;
    if (!image) {
      std::string lossy =
          utf8_lossy(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
      text.reserve(lossy.size());
      for (size_t i = 0; i < lossy.size(); ++i) {
        if (lossy[i] == '\r' && i + 1 < lossy.size() && lossy[i + 1] == '\n') continue;
        text.push_back(lossy[i]);
      }
      fingerprint = sha256_of(text);
    } else {
      decoded = decode_png(data.data(), data.size());
      if (!decoded) return kUnreadableImage;
      auto digest = image_digest(*decoded);
      if (!digest) return kUnreadableImage;
      fingerprint = *digest;
    }

    // Recorded before the write: the change notification that the write
    // causes finds it, and it stays when the write fails.
    {
      auto last = app.last_clip.lock();
      last->fingerprint = fingerprint;
      last->ignore_until = mono_now() + kEchoWindow;
    }

    std::optional<Bytes> payload;
    if (image) {
      payload = encode_png(*decoded);
      decoded.reset();
    } else {
      payload = Bytes(text.begin(), text.end());
      std::string().swap(text);
    }
    auto conn = app.clipboard.lock();
    shell::X11Clipboard* x = connection(conn);
    if (!x) return kNotAvailable;
    if (!payload || !x->offer(image ? "image/png" : "UTF8_STRING", std::move(*payload)))
      return kLocked;
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return image ? kUnreadableImage : kLocked;
  }
}

}  // namespace bramblet
