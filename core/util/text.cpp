/*
 * Formats printf-style into strings, lowercases ASCII, strips trailing dots and spaces, and
 * decodes UTF-8 one sequence at a time; utf8_lossy walks text with decode_utf8, copying valid
 * sequences and writing U+FFFD for each invalid prefix.
 */
#include "core/util/text.h"

#include <stdarg.h>
#include <stdio.h>

namespace bramblet {

std::string strf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // This pass only measures and uses up ap, so the copy ap2 feeds the second pass.
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    // One extra byte for the terminator vsnprintf writes; the resize below drops it. A negative or
    // zero n leaves out empty.
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim_name_end(std::string_view text) {
  size_t n = text.size();
  while (n > 0 && (text[n - 1] == '.' || text[n - 1] == ' ')) --n;
  return std::string(text.substr(0, n));
}

CodePoint decode_utf8(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) return {c, 1, true};
  size_t len = 0;
  char32_t min = 0;
  // Leads C0, C1 and F5 to FF get len 0 and are rejected as stray bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    min = 0x10000;
  }
  if (len == 0) return {0xFFFD, 1, false};
  char32_t cp = c & (0xFF >> (len + 1));
  for (size_t j = 1; j < len; ++j) {
    // A missing or non-continuation byte ends the invalid part before it; e.g. E2 41 gives len 1,
    // and 41 decodes next.
    if (i + j >= n || (p[i + j] & 0xC0) != 0x80) return {0xFFFD, j, false};
    // Overlong, surrogate and out-of-range forms show at the second byte.
    if (j == 1 && ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] > 0x9F) ||
                   (c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] > 0x8F)))
      return {0xFFFD, 1, false};
    cp = (cp << 6) | (p[i + j] & 0x3F);
  }
  if (cp < min) return {0xFFFD, len, false};
  return {cp, len, true};
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One U+FFFD per maximal invalid prefix, as the usual lossy decoders do.
  for (size_t i = 0; i < s.size();) {
    CodePoint c = decode_utf8(s, i);
    if (c.valid)
      out.append(s.substr(i, c.len));
    else
      out.append("\xEF\xBF\xBD");
    // len is always at least 1, so the loop always ends.
    i += c.len;
  }
  return out;
}

}  // namespace bramblet
