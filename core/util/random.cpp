/*
 * Draws bytes from the kernel's getrandom and builds 64-bit numbers and version-4 UUID text from
 * them, plus a shape check of UUID text; a failing generator raises Fatal instead of returning an
 * error.
 */
#include "core/util/random.h"

#include <errno.h>
#include <sys/random.h>

#include "core/util/bytes.h"
#include "core/util/errors.h"

namespace bramblet {

void random_fill(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    // getrandom may return fewer bytes than asked, so the loop goes on from done; EINTR just
    // retries.
    ssize_t r = getrandom(out + done, n - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      fatal("the system random generator failed");
    }
    done += static_cast<size_t>(r);
  }
}

std::array<uint8_t, 16> random_bytes16() {
  std::array<uint8_t, 16> b;
  random_fill(b.data(), b.size());
  return b;
}

uint64_t random_u64() {
  uint8_t b[8];
  random_fill(b, 8);
  uint64_t v = 0;
  // Big-endian: the first byte ends up in the top eight bits.
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

std::string uuid_v4_text() {
  auto b = random_bytes16();
  // Sets version nibble 4 and variant bits 10, as a version-4 UUID requires.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string h = to_hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : hex_digit_value(c) < 0) return false;
  }
  return true;
}

}  // namespace bramblet
