/*
 * Checks the version text and builds the shell's context from the generated constants; a version
 * that does not parse stops the program. The capability limits the main window to four event
 * permissions and marks it local only.
 */
#include "app/context.h"

#include <charconv>

#include "app/assets_gen.h"
#include "core/util/errors.h"

namespace bramblet {

std::optional<SemVer> parse_version(std::string_view text) {
  SemVer v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; i++) {
    size_t end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    std::string_view num = text.substr(0, end);
    if (num.size() > 1 && num[0] == '0') return std::nullopt;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), *parts[i]);
    if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
    text.remove_prefix(i < 2 ? end + 1 : end);
  }
  return v;
}

shell::Context generate_context() {
  if (!parse_version(kAppVersion)) fatal("generated context failed during creation: bad version");
  shell::Context c;
  c.product_name = kProductName;
  c.version = kAppVersion;
  c.description = kAppDescription;
  c.identifier = kAppIdentifier;
  c.window_icon_png = kWindowIconPng;
  c.csp = kContentSecurityPolicy;
  // A script digest is added only when the generated text is non-empty.
  if (*kAppJsDigest) c.script_hashes.push_back(kAppJsDigest);
  c.page_script_hashes.push_back({"/index.html", {}});
  c.capability.identifier = "main-capability";
  c.capability.windows = {kMainWindow};
  c.capability.permissions = {"event:listen", "event:unlisten", "event:emit", "event:emit_to"};
  c.capability.local_only = true;
  c.assets = kEmbeddedAssets;
  return c;
}

}  // namespace bramblet
