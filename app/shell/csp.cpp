/*
 * Makes CSP hash sources from script bytes and adds them to a policy, which is split on
 * semicolons, trimmed, given the hashes in its script-src (or in a new one) and joined again with
 * "; ".
 */
#include "app/shell/csp.h"

#include <openssl/evp.h>

namespace bramblet::shell {

std::string sha256_hash_source(std::span<const uint8_t> bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  // 32 digest bytes encode to 44 Base64 characters plus a NUL, which fits the 48-byte buffer; n is
  // 44, the length without the NUL.
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[48];
  int n = EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), size_t(n)) + "'";
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string policy_with_script_hashes(std::string_view policy,
                                      const std::vector<std::string>& hashes) {
  std::vector<std::string> directives;
  bool has_script = false;
  size_t pos = 0;
  // The <= also reads the piece after the last semicolon, or the whole policy when it has none.
  while (pos <= policy.size()) {
    size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view d = trim(policy.substr(pos, end - pos));
    if (!d.empty()) {
      std::string dir(d);
      // Only the directive's first word is compared, so script-src-elem does not match.
      if (d.substr(0, d.find(' ')) == "script-src") {
        has_script = true;
        for (auto& h : hashes) dir += " " + h;
      }
      directives.push_back(std::move(dir));
    }
    pos = end + 1;
  }
  if (!has_script && !hashes.empty()) {
    std::string dir = "script-src 'self'";
    for (auto& h : hashes) dir += " " + h;
    directives.push_back(std::move(dir));
  }
  std::string out;
  for (auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

}  // namespace bramblet::shell
