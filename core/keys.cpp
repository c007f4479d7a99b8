/*
 * Turns a typed sync key into key material and supplies the hashing and MAC helpers around it.
 * normalize_sync_key comes first: is_long_key checks its output and derive_keys stretches it with
 * PBKDF2-HMAC-SHA256, so keys typed in any case or with any separators derive the same KeySet.
 * sign_hex and verify_hex_sig both MAC under mac_key through hmac_sha256.
 */
#include "core/keys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "core/util/bytes.h"
#include "core/util/errors.h"
#include "core/util/random.h"

namespace bramblet {

// Upper-cases a-z, keeps A-Z and 0-9 and drops everything else, so "abcd-efgh 23" becomes
// "ABCDEFGH23".
std::string normalize_sync_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

bool is_long_key(std::string_view text) {
  std::string n = normalize_sync_key(text);
  // At least 26 symbols after normalizing, each in kKeyAlphabet; a normalized I, O, 0 or 1 fails.
  if (n.size() < 26) return false;
  for (char c : n)
    if (kKeyAlphabet.find(c) == std::string_view::npos) return false;
  return true;
}

std::string generate_long_key() {
  uint8_t bytes[28];
  random_fill(bytes, sizeof bytes);
  std::string out;
  out.reserve(34);
  for (size_t i = 0; i < 28; ++i) {
    if (i > 0 && i % 4 == 0) out.push_back('-');
    // 256 is a multiple of 32, so each symbol is equally likely; 28 symbols with six dashes give
    // 34 characters.
    out.push_back(kKeyAlphabet[bytes[i] % 32]);
  }
  return out;
}

KeySet derive_keys(std::string_view text) {
  std::string password = normalize_sync_key(text);
  uint8_t out[64];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(kKeySalt.data()),
                        static_cast<int>(kKeySalt.size()), kKeyIterations, EVP_sha256(), sizeof out,
                        out) != 1)
    fatal("key derivation failed");
  KeySet ks;
  // The 64 derived bytes split in half: the first 32 encrypt, the last 32 authenticate and,
  // hashed, name the group.
  std::copy(out, out + 32, ks.cipher_key.begin());
  std::copy(out + 32, out + 64, ks.mac_key.begin());
  ks.group = to_hex(sha256(ks.mac_key.data(), ks.mac_key.size()));
  OPENSSL_cleanse(out, sizeof out);
  return ks;
}

std::array<uint8_t, 32> sha256(const uint8_t* data, size_t n) {
  std::array<uint8_t, 32> out;
  if (SHA256(data, n, out.data()) == nullptr) fatal("SHA-256 failed");
  return out;
}

std::array<uint8_t, 32> hmac_sha256(const std::array<uint8_t, 32>& key, const uint8_t* data,
                                    size_t n) {
  std::array<uint8_t, 32> out;
  unsigned int len = 32;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, n, out.data(), &len) ==
          nullptr ||
      len != out.size())
    fatal("HMAC-SHA256 failed");
  return out;
}

bool equal_ct(const uint8_t* a, const uint8_t* b, size_t n) {
  volatile uint8_t diff = 0;
  // No early exit: every byte is visited wherever the first difference lies.
  for (size_t i = 0; i < n; ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

std::string sign_hex(const KeySet& keys, std::string_view text) {
  auto mac = hmac_sha256(keys.mac_key, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return to_hex(mac);
}

bool verify_hex_sig(const KeySet& keys, std::string_view text, std::string_view sig) {
  auto got = from_hex(sig);
  // A signature that is not 32 bytes once decoded is refused before any MAC is computed.
  if (!got || got->size() != 32) return false;
  auto want = hmac_sha256(keys.mac_key, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return equal_ct(want.data(), got->data(), 32);
}

}  // namespace bramblet
