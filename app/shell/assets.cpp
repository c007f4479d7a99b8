/*
 * Serves the program's embedded files. A request path is turned into a table key through a fixed
 * chain of fallbacks, and the key is found in the sorted table by binary search. The entry's
 * stored brotli stream is then decompressed in full, and a media type is chosen from the key's
 * extension. serve_asset joins these steps, and it answers a missing key and a stream that fails
 * to decode with the same "asset not found" text.
 */
#include "app/shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace bramblet::shell {

const Asset* AssetTable::find(std::string_view key) const {
  auto list = all();
  // lower_bound finds the first entry not below key. This works only because the table is sorted
  // by key in ascending order; an unsorted table would miss entries that are present.
  auto it = std::lower_bound(list.begin(), list.end(), key,
                             [](const Asset& a, std::string_view k) { return a.key < k; });
  if (it != list.end() && it->key == key) return &*it;
  return nullptr;
}

std::optional<std::string> resolve_asset_key(const AssetTable& table, std::string_view path) {
  std::string p(path);
  // At most one trailing and one leading slash are removed. "/docs/" becomes "docs", giving the
  // candidates "/docs", "/docs.html", "/docs/index.html" and "/index.html". Both "" and "/" become
  // "index.html", so their first candidate is "/index.html".
  if (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) {
    p = "index.html";
  } else if (p.front() == '/') {
    p.erase(0, 1);
  }
  for (std::string key :
       {"/" + p, "/" + p + ".html", "/" + p + "/index.html", std::string("/index.html")}) {
    if (table.find(key)) return key;
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> stream,
                                                      size_t size_hint) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::vector<uint8_t> out;
  // The hint only reserves space; the output still grows past it when the stream decodes to more.
  out.reserve(size_hint);
  size_t avail_in = stream.size();
  const uint8_t* next_in = stream.data();
  uint8_t buf[64 * 1024];
  BrotliDecoderResult r;
  // Each pass decodes into the 64 KiB buffer and appends what was written. The loop repeats only
  // while the decoder reports that the buffer filled up, so a truncated stream stops the loop with
  // a result other than success.
  do {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buf, next_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // A stream must end exactly at the end of its stored bytes.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::variant<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view path) {
  auto key = resolve_asset_key(table, path);
  const Asset* a = key ? table.find(*key) : nullptr;
  // This text is identical to the one for a damaged stream, so a caller cannot tell the two cases
  // apart.
  if (!a) return "asset not found: " + std::string(path);
  auto body = brotli_decompress(a->stored, a->plain_size);
  if (!body) return "asset not found: " + std::string(path);
  return ServedAsset{std::string(a->key), std::move(*body), media_type_for(a->key)};
}

std::string media_type_for(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},   {".svg", "image/svg+xml"},  {".woff2", "font/woff2"},
      {".woff", "font/woff"}, {".txt", "text/plain"},     {".json", "application/json"},
      {".png", "image/png"},  {".ico", "image/x-icon"},   {".webp", "image/webp"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},    {".gif", "image/gif"},
  };
  auto slash = key.rfind('/');
  // Only the last path segment is searched for an extension, so a dot in a directory name is
  // ignored. "/a/b.tar.JS" yields ".js" after lowercasing, which gives "text/javascript"; a name
  // ending in "." yields "." and falls through to octet-stream.
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    for (auto& [e, t] : kTypes)
      if (e == ext) return std::string(t);
  }
  return "application/octet-stream";
}

}  // namespace bramblet::shell
