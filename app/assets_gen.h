// What the build embeds: the page's files (from ui/) and the two icons.
#pragma once

#include <cstdint>
#include <span>

#include "app/shell/assets.h"

namespace bramblet {

extern const shell::AssetTable kEmbeddedAssets;
// The SHA-256 of the embedded app.js as a CSP hash source; "" without app.js.
extern const char* const kAppJsDigest;
// 32x32 RGBA PNGs drawn at build time.
extern const std::span<const uint8_t> kWindowIconPng;
extern const std::span<const uint8_t> kTrayIconPng;

}  // namespace bramblet
