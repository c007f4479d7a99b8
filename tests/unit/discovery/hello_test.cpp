// Hellos: the signed text, the JSON form, the reading rules and this
// device's own announcement.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "core/discovery/hello.h"
#include "core/engine.h"
#include "support/test_support.h"

namespace bramblet {
namespace {

using namespace std::string_literals;

// A fixed device id, so the expected JSON and signing texts can be written out in full.
const std::string kId = "4c3a5b1e-0000-4000-8000-000000000001";

// Computes HMAC-SHA256 directly through OpenSSL with the first 32 bytes of mac_key and hex-encodes
// all 32 output bytes, giving an expected signature that does not go through sign_hex.
std::string hmac_hex(const KeySet& keys, const std::string& text) {
  uint8_t out[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), keys.mac_key.data(), 32, reinterpret_cast<const uint8_t*>(text.data()),
       text.size(), out, &len);
  return to_hex(out, len);
}

// Only the first match is replaced. An absent pattern fails the test instead of leaving the input
// unchanged, so no case can pass on unedited bytes.
std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The JSON puts its ten members in a fixed order. The signed text holds only kind, id, name,
// platform, port and ts after a literal "hello" prefix, so app, v and group lie outside the
// signature.
TEST(Hello, ExactJsonAndSignature) {
  KeySet keys = test::fixed_keys();
  Hello h = new_hello(keys, "hello", kId, "Ana's PC", 47821, 1700000000000);
  std::string sig = hmac_hex(keys, "hello|hello|" + kId + "|Ana's PC|linux|47821|1700000000000");
  EXPECT_EQ(serialize_hello(h), R"({"app":"bramblet","v":1,"kind":"hello","id":")" + kId +
                                    R"(","name":"Ana's PC","platform":"linux","port":47821,)"
                                    R"("ts":1700000000000,"group":")" +
                                    keys.group + R"(","sig":")" + sig + R"("})");
  // sign_hex over hello_signing_text must equal the separately computed HMAC, which ties the two
  // signing paths together.
  EXPECT_EQ(sign_hex(keys, hello_signing_text(h)), sig);
}

// Fields are joined with '|' and are not escaped, so a name holding '|', quotes or a newline
// appears verbatim. Port 0 and a negative ts print as plain decimal.
TEST(Hello, SigningTextIsRawAndByteForByte) {
  Hello h;
  h.kind = "reply";
  h.id = "x";
  h.name = "a|b \"q\"\n";
  h.platform = "linux";
  h.port = 0;
  h.ts = -5;
  EXPECT_EQ(hello_signing_text(h), "hello|reply|x|a|b \"q\"\n|linux|0|-5");
  // The s suffix keeps the embedded NUL; a plain literal would end the name at "nul".
  h.name = "nul\0inside"s;
  EXPECT_EQ(hello_signing_text(h), "hello|reply|x|nul\0inside|linux|0|-5"s);
}

// Quote, backslash, tab and newline are escaped on the wire, while é and '|' stay raw. Parsing
// restores the exact name, so the signature checked over the parsed fields still verifies.
TEST(Hello, EscapedNameSurvivesTheWireAndVerifies) {
  KeySet keys = test::fixed_keys();
  const std::string name = "Ana \"Q\" \\ tab\there\nnew é|x";
  std::string wire = serialize_hello(new_hello(keys, "reply", kId, name, 1, 2));
  EXPECT_NE(wire.find(R"(Ana \"Q\" \\ tab\there\nnew é|x)"), std::string::npos) << wire;
  auto got = parse_hello(wire);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, name);
  EXPECT_TRUE(verify_hex_sig(keys, hello_signing_text(*got), got->sig));
}

// Verification accepts the 64 hex digits in any letter case, but no other length, digit set or
// value. Index 63 is the last digit, and swapping it between '0' and '1' always changes it.
TEST(Hello, SignatureForms) {
  KeySet keys = test::fixed_keys();
  const std::string text = "hello|hello|id|n|linux|1|2";
  const std::string sig = sign_hex(keys, text);
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = sig;
  mixed[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[0])));
  std::string flipped = sig;
  flipped[63] = flipped[63] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string sig;
    bool ok;
  } cases[] = {
      {"lower case", sig, true},
      {"upper case", upper, true},
      {"mixed case", mixed, true},
      {"62 digits", sig.substr(0, 62), false},
      {"66 digits", sig + "00", false},
      {"odd length", sig.substr(0, 63), false},
      {"non-hex digit", sig.substr(0, 63) + "g", false},
      {"empty", "", false},
      {"last digit changed", flipped, false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_hex_sig(keys, text, c.sig), c.ok) << c.what;
  // A different key set, or one extra byte in the text, must fail with an otherwise valid
  // signature.
  EXPECT_FALSE(verify_hex_sig(test::fixed_keys(2), text, sig));
  EXPECT_FALSE(verify_hex_sig(keys, text + " ", sig));
}

// Each case edits the one serialized hello, so only one rule differs from a valid message at a
// time.
TEST(Hello, ReadingRules) {
  KeySet keys = test::fixed_keys();
  const std::string base = serialize_hello(new_hello(keys, "hello", kId, "Ana", 47821, 5));
  auto edit = [&](const std::string& from, const std::string& to) {
    return replace_once(base, from, to);
  };
  // This is the exact sig member as it appears in base, so the "missing sig" case can cut it out
  // whole. It is signed over the same fields base was built from.
  const std::string sig_member =
      R"(,"sig":")" + sign_hex(keys, "hello|hello|" + kId + "|Ana|linux|47821|5") + "\"";
  // The accepted cases show that unknown members with nested values are ignored, v is any unsigned
  // 32-bit integer, kind is open, port runs from 0 to 65535, ts spans int64 and surrounding white
  // space is allowed. Depth counts the outer object: "x" with 63 arrays makes 64 levels and
  // passes, while 64 arrays makes 65 and fails.
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"as sent", base, true},
      {"white space around", " \t\r\n" + base + "\n", true},
      {"eleventh key", edit("{", R"({"extra":{"deep":[1,2.5,null,"x"]},)"), true},
      {"v 2", edit("\"v\":1", "\"v\":2"), true},
      {"v largest", edit("\"v\":1", "\"v\":4294967295"), true},
      {"other kind", edit("\"kind\":\"hello\"", "\"kind\":\"ping\""), true},
      {"port 65535", edit("47821", "65535"), true},
      {"ts smallest", edit("\"ts\":5", "\"ts\":-9223372036854775808"), true},
      {"64 levels deep", edit("{", "{\"x\":" + std::string(63, '[') + std::string(63, ']') + ","),
       true},
      {"65 levels deep", edit("{", "{\"x\":" + std::string(64, '[') + std::string(64, ']') + ","),
       false},
      {"port 70000", edit("47821", "70000"), false},
      {"port -1", edit("47821", "-1"), false},
      {"v -1", edit("\"v\":1", "\"v\":-1"), false},
      {"v too large", edit("\"v\":1", "\"v\":4294967296"), false},
      {"v 1.0", edit("\"v\":1", "\"v\":1.0"), false},
      {"v null", edit("\"v\":1", "\"v\":null"), false},
      {"ts 1.5", edit("\"ts\":5", "\"ts\":1.5"), false},
      {"ts exponent", edit("\"ts\":5", "\"ts\":5e0"), false},
      {"ts as text", edit("\"ts\":5", "\"ts\":\"5\""), false},
      {"ts above i64", edit("\"ts\":5", "\"ts\":9223372036854775808"), false},
      {"name not text", edit("\"name\":\"Ana\"", "\"name\":7"), false},
      {"app null", edit("\"app\":\"bramblet\"", "\"app\":null"), false},
      {"missing sig", edit(sig_member, ""), false},
      {"repeated id", edit("\"kind\"", "\"id\":\"x\",\"kind\""), false},
      {"trailing bytes", base + "x", false},
      {"two values", base + base, false},
      {"byte-order mark", "\xEF\xBB\xBF" + base, false},
      {"not json", "hello", false},
      {"string", "\"hello\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hello(c.bytes).has_value(), c.ok) << c.what;
}

// Members in reverse order parse to a Hello equal to the built one, sig and group included.
TEST(Hello, ParsedFieldsAndVerdictsDoNotDependOnKeyOrder) {
  KeySet keys = test::fixed_keys();
  Hello h = new_hello(keys, "reply", kId, "Ana", 47821, -7);
  std::string reordered = R"({"sig":")" + h.sig + R"(","ts":-7,"port":47821,"group":")" + h.group +
                          R"(","platform":"linux","name":"Ana","id":")" + kId +
                          R"(","kind":"reply","v":1,"app":"bramblet"})";
  auto got = parse_hello(reordered);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, h);
}

// Besides an object, a hello may be an array of exactly ten positional values in the JSON member
// order. An eleventh value, a missing ts or a quoted port is rejected.
TEST(Hello, ArrayFormHoldsTenValuesInOrder) {
  KeySet keys = test::fixed_keys();
  Hello h = new_hello(keys, "hello", kId, "Ana", 47821, 5);
  const std::string values = R"(["bramblet",1,"hello",")" + kId + R"(","Ana","linux",47821,5,")" +
                             h.group + R"(",")" + h.sig + "\"";
  auto got = parse_hello(values + "]");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, h);
  EXPECT_FALSE(parse_hello(values + ",1]").has_value());
  EXPECT_FALSE(parse_hello(replace_once(values, ",5,", ",") + "]").has_value());
  EXPECT_FALSE(parse_hello(replace_once(values, "47821", "\"47821\"") + "]").has_value());
}

// make_hello reads the id and name from settings and the port from tcp_port, stamps now_ms during
// the call so ts falls between the two readings, and signs with the keys passed in.
TEST(Hello, MakeHelloAnnouncesThisDevice) {
  KeySet keys = test::fixed_keys();
  Engine engine;
  {
    // The inner scope ends this guard, so the settings lock is not held while make_hello runs.
    auto s = engine.settings.lock();
    s->device_id = kId;
    s->device_name = "Desk \"1\"";
  }
  *engine.tcp_port.lock() = 50001;
  int64_t before = now_ms();
  auto got = parse_hello(make_hello(engine, keys, "reply"));
  int64_t after = now_ms();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->app, "bramblet");
  EXPECT_EQ(got->v, 1u);
  EXPECT_EQ(got->kind, "reply");
  EXPECT_EQ(got->id, kId);
  EXPECT_EQ(got->name, "Desk \"1\"");
  EXPECT_EQ(got->platform, "linux");
  EXPECT_EQ(got->port, 50001);
  EXPECT_GE(got->ts, before);
  EXPECT_LE(got->ts, after);
  EXPECT_EQ(got->group, keys.group);
  EXPECT_TRUE(verify_hex_sig(keys, hello_signing_text(*got), got->sig));
}

}  // namespace
}  // namespace bramblet
