// The page server's side that needs no window: the embedded table, its
// lookup and fallback chain, decompression, media types, the policy and the
// script digest, and the application context.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/assets_gen.h"
#include "app/context.h"
#include "app/shell/assets.h"
#include "app/shell/csp.h"
#include "support/test_support.h"

namespace bramblet {
namespace {

namespace fs = std::filesystem;
using shell::Asset;
using shell::AssetTable;

// Root of the page sources on disk; an embedded key maps to a file here once its leading slash is
// dropped, so "/fonts/OFL.txt" is read from kUi/fonts/OFL.txt.
const fs::path kUi = fs::path(BRAMBLET_SOURCE_DIR) / "ui";

// Views the string's own storage as bytes without copying, so the span is only valid while s
// lives; callers pass a named string or a temporary that lasts through the full call.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The cases pin the lookup's chain: the exact key, then the path without a trailing slash, then
// with ".html" added, then as a directory's "/index.html", and finally the page itself. Matching
// is case-sensitive, and a doubled slash is not collapsed, so both of those fall through to the
// page.
TEST(Assets, LookupFallsBackToThePage) {
  // Keys only matter for the lookup; the table is sorted like the packer's.
  static const Asset entries[] = {
      {"/app.js", {}, 0},           {"/docs.html", {}, 0},  {"/fonts/OFL.txt", {}, 0},
      {"/guide/index.html", {}, 0}, {"/index.html", {}, 0},
  };
  AssetTable table{entries, std::size(entries)};
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/app.js", "/app.js"},
      {"/app.js/", "/app.js"},
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/fonts/OFL.txt", "/fonts/OFL.txt"},
      {"/missing.css", "/index.html"},
      {"/App.js", "/index.html"},
      {"//app.js", "/index.html"},
  };
  // ASSERT stops at the first unresolved path, so *key is never read from an empty result.
  for (auto& c : cases) {
    auto key = shell::resolve_asset_key(table, c.path);
    ASSERT_TRUE(key) << c.path;
    EXPECT_EQ(*key, c.key) << c.path;
  }
  // Without the page itself there is nothing to fall back to.
  AssetTable no_page{entries, 4};
  // no_page keeps the first four entries, which leaves out "/index.html" because it sorts last, so
  // an unmatched path has nowhere to fall back to.
  EXPECT_FALSE(shell::resolve_asset_key(no_page, "/missing"));
  // On failure serve_asset gives the string alternative of its variant: a message that names the
  // requested path.
  auto served = shell::serve_asset(no_page, "/missing");
  EXPECT_EQ(std::get<std::string>(served), "asset not found: /missing");
}

// Every embedded body must decompress to its file's exact bytes and declare the file's size, and
// the set of keys must equal the set of files, so a file added, removed or edited without
// regenerating the table fails here.
TEST(Assets, EveryEmbeddedBodyIsItsFile) {
  std::set<std::string> on_disk;
  // Keys are built as "/" plus the generic relative path, so separators are forward slashes
  // whatever the platform's own are.
  for (auto& e : fs::recursive_directory_iterator(kUi))
    if (e.is_regular_file())
      on_disk.insert("/" + e.path().lexically_relative(kUi).generic_string());
  std::set<std::string> embedded;
  for (const Asset& a : kEmbeddedAssets.all()) {
    embedded.insert(std::string(a.key));
    // substr(1) drops the leading slash; joining an absolute path with operator/ would replace kUi
    // instead of appending to it.
    std::string plain = test::read_file(kUi / std::string(a.key).substr(1));
    auto body = shell::brotli_decompress(a.stored, a.plain_size);
    ASSERT_TRUE(body) << a.key;
    EXPECT_EQ(std::string(body->begin(), body->end()), plain) << a.key;
    EXPECT_EQ(a.plain_size, plain.size()) << a.key;
    // Each stream declares a 22-bit window (WBITS nibble 0b1011).
    ASSERT_FALSE(a.stored.empty());
    EXPECT_EQ(a.stored[0] & 0x0F, 0x0B) << a.key;
  }
  // Comparing whole sets catches a file that was not embedded as well as a key that has no file.
  EXPECT_EQ(embedded, on_disk);

  // "/" reaches the page through the fallback chain, and the page is served decompressed with its
  // media type.
  auto served = shell::serve_asset(kEmbeddedAssets, "/");
  auto& page = std::get<shell::ServedAsset>(served);
  EXPECT_EQ(page.key, "/index.html");
  EXPECT_EQ(page.media_type, "text/html");
  EXPECT_EQ(std::string(page.body.begin(), page.body.end()), test::read_file(kUi / "index.html"));
}

// A stream cut by one byte, a stream with a byte appended, and bytes that are not a stream at all
// must each be refused.
TEST(Assets, DamagedStreamsAreRefused) {
  const Asset* js = kEmbeddedAssets.find("/app.js");
  ASSERT_TRUE(js);
  std::vector<uint8_t> stream(js->stored.begin(), js->stored.end());
  // cut views stream's buffer, so it is used before push_back, which may reallocate and leave cut
  // dangling.
  auto cut = std::span<const uint8_t>(stream).first(stream.size() - 1);
  EXPECT_FALSE(shell::brotli_decompress(cut));
  stream.push_back(0);
  EXPECT_FALSE(shell::brotli_decompress(stream));
  EXPECT_FALSE(shell::brotli_decompress(bytes_of("not brotli at all")));
}

// The type follows the extension without regard to case ("/x.PNG"); a dot in a directory name does
// not count ("/dir.d/file"), and a path with no extension gets the generic binary type.
TEST(Assets, MediaTypes) {
  struct Case {
    const char* key;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/app.js", "text/javascript"},
      {"/style.css", "text/css"},
      {"/tokens.css", "text/css"},
      {"/mark.svg", "image/svg+xml"},
      {"/fonts/manrope-latin-wght-normal.woff2", "font/woff2"},
      {"/fonts/OFL.txt", "text/plain"},
      {"/x.PNG", "image/png"},
      {"/noextension", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (auto& c : cases) EXPECT_EQ(shell::media_type_for(c.key), c.type) << c.key;
}

TEST(Context, PolicyCarriesTheScriptDigest) {
  std::string app_js = test::read_file(kUi / "app.js");
  std::string digest = shell::sha256_hash_source(bytes_of(app_js));
  // 53 characters: "'sha256-" is 8, the 32-byte digest in base64 is 44 with its padding, and the
  // closing quote is 1.
  EXPECT_EQ(digest.size(), 53u);
  EXPECT_EQ(digest.substr(0, 8), "'sha256-");
  // kAppJsDigest is built into the program, so it must match a digest taken from app.js as it is
  // now on disk.
  EXPECT_EQ(digest, kAppJsDigest);

  shell::Context c = generate_context();
  EXPECT_EQ(c.script_hashes, std::vector<std::string>{digest});
  // The page is never framed and frames nothing.
  EXPECT_EQ(c.csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'none'; frame-ancestors 'none'; frame-src 'none'");
  // With no script-src of its own, the policy gets "; script-src 'self' " followed by the digests
  // appended at its end.
  EXPECT_EQ(shell::policy_with_script_hashes(c.csp, c.script_hashes),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'none'; frame-ancestors 'none'; frame-src 'none'; script-src 'self' " +
                digest);
  // A policy with script sources of its own gets the digests added there.
  EXPECT_EQ(
      shell::policy_with_script_hashes("default-src 'none'; script-src 'self' ;", {"'h1'", "'h2'"}),
      "default-src 'none'; script-src 'self' 'h1' 'h2'");
  // With no digests to add, the policy comes back unchanged.
  EXPECT_EQ(shell::policy_with_script_hashes("default-src 'self'", {}), "default-src 'self'");
  // The digest of no bytes, the published SHA-256 of the empty string.
  EXPECT_EQ(shell::sha256_hash_source({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(Context, ProgramIdentity) {
  shell::Context c = generate_context();
  EXPECT_EQ(c.product_name, "Bramblet");
  EXPECT_EQ(c.version, "1.0.0");
  EXPECT_EQ(c.description, "Clipboard and file sync between your own devices");
  EXPECT_EQ(c.identifier, "example.bramblet.App");
  EXPECT_EQ(c.identifier.size(), 20u);
  EXPECT_EQ(c.capability.windows, std::vector<std::string>{"main"});
  EXPECT_EQ(c.capability.permissions, (std::vector<std::string>{"event:listen", "event:unlisten",
                                                                "event:emit", "event:emit_to"}));
  EXPECT_TRUE(c.capability.local_only);
  EXPECT_EQ(c.page_script_hashes.size(), 1u);
  EXPECT_EQ(c.page_script_hashes[0].first, "/index.html");
  EXPECT_TRUE(c.page_script_hashes[0].second.empty());
  // The context serves the same embedded table that the asset tests check.
  EXPECT_EQ(c.assets.count, kEmbeddedAssets.count);
  // The window icon: a 32x32 PNG (its pixels are 4096 bytes of RGBA).
  ASSERT_GE(c.window_icon_png.size(), 24u);
  // Byte 0 of the PNG signature is 0x89, so the three letters sit at bytes 1 to 3.
  EXPECT_EQ(std::string(c.window_icon_png.begin() + 1, c.window_icon_png.begin() + 4), "PNG");
  // Reads a big-endian 32-bit value; in IHDR the width starts at byte 16 (8 signature bytes, then
  // 4 of chunk length and 4 of chunk type) and the height at byte 20.
  auto be32 = [&](size_t at) {
    auto& p = c.window_icon_png;
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
  };
  EXPECT_EQ(be32(16), 32u);
  EXPECT_EQ(be32(20), 32u);
  EXPECT_EQ(c.window_icon_png[24], 8);  // bits per channel
  EXPECT_EQ(c.window_icon_png[25], 6);  // RGBA

  struct V {
    const char* text;
    bool ok;
  } versions[] = {{"1.0.0", true},   {"10.20.30", true}, {"1.0", false}, {"1.0.0.0", false},
                  {"01.0.0", false}, {"1.a.0", false},   {"", false},    {"1..0", false}};
  // Accepted versions have three non-empty decimal parts with no leading zeros; "01.0.0", "1.0"
  // and "1..0" each break one of these.
  for (auto& v : versions) EXPECT_EQ(bool(parse_version(v.text)), v.ok) << v.text;
}

}  // namespace
}  // namespace bramblet
