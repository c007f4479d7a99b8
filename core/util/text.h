// Text: UTF-8 decoding and repair, ASCII case, name trimming and printf-style
// formatting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bramblet {

std::string trim_name_end(std::string_view text);
// A-Z made a-z; every other byte as it is.
std::string ascii_lower(std::string_view text);
// The UTF-8 sequence that starts at text[i] (i < text.size()). An invalid
// one (stray, overlong, surrogate, beyond U+10FFFF or cut short) decodes as
// U+FFFD and covers its longest prefix that could have begun a valid
// sequence, at least one byte.
struct CodePoint {
  char32_t cp = 0;
  size_t len = 1;
  bool valid = false;
};
CodePoint decode_utf8(std::string_view text, size_t i);
// Unicode White_Space.
bool is_unicode_white_space(char32_t c);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// printf-style formatting into a std::string.
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bramblet
