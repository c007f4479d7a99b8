// The application context: the program's identity, the page's policy and
// permissions, its icon and its embedded files.
#pragma once

#include "app/shell/shell.h"

namespace bramblet {

inline constexpr const char* kProductName = "Bramblet";
inline constexpr const char* kAppVersion = "1.0.0";
inline constexpr const char* kAppDescription = "Clipboard and file sync between your own devices";
inline constexpr const char* kAppIdentifier = "example.bramblet.App";
inline constexpr const char* kMainWindow = "main";

// Scripts come from the page's origin and the build's digests, which the
// page server adds. The bridge talks through the web view's message handler,
// not a connection, so the page may connect nowhere. The page is never put in
// a frame and holds none: a frame of our own origin could reach into the page.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'none'; frame-ancestors 'none'; frame-src 'none'";

struct SemVer {
  int major = 0, minor = 0, patch = 0;
};
// "MAJOR.MINOR.PATCH" with plain decimal numbers; nullopt otherwise.
std::optional<SemVer> parse_version(std::string_view text);

// Built once at start-up on a thread with an 8 MiB stack. A broken constant
// (the version) is an internal error: it raises Fatal.
shell::Context generate_context();

}  // namespace bramblet
