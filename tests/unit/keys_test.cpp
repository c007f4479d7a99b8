// Sync-key rules, key derivation and the shared primitives.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <cstring>

#include <set>

#include "core/keys.h"
#include "core/transfer/stream_format.h"
#include "core/util/bytes.h"
#include "core/util/errors.h"
#include "core/util/random.h"
#include "core/util/saturating.h"
#include "core/util/text.h"
#include "core/util/threads.h"

using namespace bramblet;

namespace {

// Formats a 32-byte digest such as an HMAC tag as hex, so it can be compared with the published
// tag text.
std::string hex_of(const std::array<uint8_t, 32>& a) {
  return to_hex(a);
}

}  // namespace

// Checks OpenSSL's PBKDF2 on its own against a published vector, so a failure in the
// key-derivation test further down can be traced to the library or to our own inputs.
TEST(Crypto, Pbkdf2HmacSha256PublishedVector) {
  // RFC 7914 section 11: PBKDF2-HMAC-SHA256("passwd", "salt", 1, 64).
  uint8_t out[64];
  // PKCS5_PBKDF2_HMAC returns 1 on success; the arguments are password and its length 6, salt and
  // its length 4, one iteration, SHA-256 and 64 output bytes.
  ASSERT_EQ(1, PKCS5_PBKDF2_HMAC("passwd", 6, reinterpret_cast<const unsigned char*>("salt"), 4, 1,
                                 EVP_sha256(), 64, out));
  EXPECT_EQ(to_hex(out, 64),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(Crypto, HmacSha256Rfc4231Case2) {
  // hmac_sha256 takes a fixed 32-byte key array, so the shorter test key has to be zero-filled
  // into one.
  std::array<uint8_t, 32> key{};
  // HMAC pads a short key with zeros, so "Jefe" padded to 32 bytes gives the
  // same tag as the RFC's 4-byte key.
  memcpy(key.data(), "Jefe", 4);
  const char* data = "what do ya want for nothing?";
  EXPECT_EQ(hex_of(hmac_sha256(key, reinterpret_cast<const uint8_t*>(data), strlen(data))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, Aes256CtrNistVector) {
  // NIST SP 800-38A F.5.5, CTR-AES256.Encrypt, through the stream's own cipher.
  KeySet ks;
  // The stream cipher reads its key from the KeySet's cipher_key, so the test key is copied there;
  // the other KeySet fields stay zero and are not used here.
  auto key = *from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  std::copy(key.begin(), key.end(), ks.cipher_key.begin());
  auto iv = *from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  auto data = *from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  // Encrypts in place: in CTR mode the output is exactly as long as the input, 64 bytes here over
  // four blocks, so no separate output buffer or final call is needed.
  auto cipher = new_cipher(ks, iv.data());
  int len = 0;
  ASSERT_EQ(1, EVP_EncryptUpdate(cipher.get(), data.data(), &len, data.data(),
                                 static_cast<int>(data.size())));
  EXPECT_EQ(to_hex(data),
            "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
            "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
}

TEST(Keys, NormalizeTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  abcd-efgh  ", "ABCDEFGH"}, {"ab cd\tef-gh", "ABCDEFGH"},
      {"k\xC3\xA4se", "KSE"},  // the umlaut vanishes, it does not become "a"
      {"--- \xC3\xBC ...", ""},      {"0o1Il", "0O1IL"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_sync_key(c.in), c.out) << c.in;
}

TEST(Keys, LongKeyRule) {
  std::string alphabet26 = "ABCDEFGHJKLMNPQRSTUVWXYZ23";
  EXPECT_TRUE(is_long_key(alphabet26));
  EXPECT_FALSE(is_long_key(alphabet26.substr(0, 25)));
  // Puts each banned character into the same position of an otherwise valid key, so only that one
  // character can cause the rejection.
  for (char bad : std::string("01IO")) {
    std::string k = alphabet26;
    k[10] = bad;
    EXPECT_FALSE(is_long_key(k)) << bad;
  }
  EXPECT_TRUE(is_long_key("abcd efgh jkmn pqrs tuvw xyz2 3456"));
}

// A generated key is 34 characters long: seven groups of four alphabet characters joined by six
// dashes, so every fifth position (index 4, 9, ...) is a dash.
TEST(Keys, GeneratedLongKeyShape) {
  for (int i = 0; i < 50; ++i) {
    std::string k = generate_long_key();
    ASSERT_EQ(k.size(), 34u);
    for (size_t j = 0; j < k.size(); ++j) {
      if (j % 5 == 4)
        EXPECT_EQ(k[j], '-');
      else
        EXPECT_NE(kKeyAlphabet.find(k[j]), std::string_view::npos);
    }
    EXPECT_TRUE(is_long_key(k));
  }
}

// Both inputs normalise to ABCDEFGH, so they must give the same keys; the group is the
// 64-character hex SHA-256 of the MAC key, and a one-letter change must give another group.
TEST(Keys, DeriveIgnoresCaseSpacingAndDashes) {
  KeySet a = derive_keys("abcd-efgh");
  KeySet b = derive_keys(" ABCD EFGH ");
  EXPECT_EQ(a.group, b.group);
  EXPECT_EQ(a.cipher_key, b.cipher_key);
  EXPECT_EQ(a.mac_key, b.mac_key);
  EXPECT_EQ(a.group, to_hex(sha256(a.mac_key.data(), 32)));
  EXPECT_EQ(a.group.size(), 64u);
  KeySet c = derive_keys("ABCDEFGJ");
  EXPECT_NE(a.group, c.group);
  EXPECT_NE(a.cipher_key, a.mac_key);
}

// Recomputes derive_keys by hand: PBKDF2-HMAC-SHA256 over the normalised key with the 16-byte salt
// and 100000 iterations, 64 bytes, the first 32 being the cipher key and the last 32 the MAC key.
TEST(Keys, DeriveMatchesPbkdf2WithOurSalt) {
  uint8_t out[64];
  ASSERT_EQ(1, PKCS5_PBKDF2_HMAC("ABCDEFGH", 8,
                                 reinterpret_cast<const unsigned char*>("bramblet-sync-v1"), 16,
                                 100000, EVP_sha256(), 64, out));
  KeySet k = derive_keys("abcdefgh");
  EXPECT_EQ(to_hex(k.cipher_key), to_hex(out, 32));
  EXPECT_EQ(to_hex(k.mac_key), to_hex(out + 32, 32));
}

// to_hex writes lower case; from_hex accepts either case and returns nothing for an odd length or
// any non-hex character.
TEST(Primitives, Hex) {
  EXPECT_EQ(to_hex(Bytes{}), "");
  EXPECT_EQ(to_hex(Bytes{0x00, 0xAB, 0xFF}), "00abff");
  EXPECT_EQ(from_hex("aB0f"), (Bytes{0xAB, 0x0F}));
  EXPECT_EQ(from_hex(""), Bytes{});
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("abgx"));
}

// Checks the version-4 UUID text layout: dashes at 8, 13, 18 and 23, the version digit 4 at 14 and
// a variant character from 8, 9, a or b at 19; 200 draws must all differ.
TEST(Primitives, UuidV4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = uuid_v4_text();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    EXPECT_EQ(u[18], '-');
    EXPECT_EQ(u[23], '-');
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// trim_name_end removes trailing dots and spaces only; a leading space and inner dots stay.
TEST(Primitives, TrimNameEnd) {
  EXPECT_EQ(trim_name_end("report. ."), "report");
  EXPECT_EQ(trim_name_end("..."), "");
  EXPECT_EQ(trim_name_end(" a.b "), " a.b");
}

// utf8_lossy puts one replacement character in for each bad byte (three for the encoded surrogate)
// and a single one for a sequence cut short at the end.
TEST(Primitives, Utf8Lossy) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");                              // cut short
}

// The sum or difference is clamped at the type's bounds; 0 minus INT64_MIN would be 2^63, one past
// INT64_MAX, so it gives INT64_MAX.
TEST(Primitives, SaturatingArithmetic) {
  EXPECT_EQ(sat_add(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(sat_sub(INT64_MIN, 1), INT64_MIN);
  EXPECT_EQ(sat_sub(0, INT64_MIN), INT64_MAX);
  EXPECT_EQ(sat_add_u(UINT64_MAX - 1, 5), UINT64_MAX);
}

// JoinableThread::start takes a thread name and a stack size; fatal() inside the body ends only
// that thread, the test keeps running and the name is readable with pthread_getname_np into a
// 16-byte buffer.
TEST(Threads, NamedThreadAndFatalEndsOnlyThatThread) {
  std::string name;
  testing::internal::CaptureStderr();
  auto t = JoinableThread::start("worker-x", 256 * 1024, [&] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    fatal("stop here");
  });
  // start returns an empty value when the thread cannot be created, so it is checked before join.
  ASSERT_TRUE(t);
  t->join();
  // Other failures end their thread quietly.
  auto quiet = JoinableThread::start("worker-y", 256 * 1024, [] { throw std::bad_alloc(); });
  ASSERT_TRUE(quiet);
  quiet->join();
  EXPECT_EQ(name, "worker-x");
  // The thread's end leaves its text on standard error, once.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "stop here\n");
}

// A Fatal raised while the Guarded lock is held poisons it, so any later lock() throws Fatal
// instead of handing out a value that may be half-changed.
TEST(Threads, PoisonedLockStaysUnusable) {
  Guarded<int> g(1);
  auto t = JoinableThread::start("poisoner", 256 * 1024, [&] {
    auto v = g.lock();
    *v = 2;
    fatal("failed while holding the lock");
  });
  t->join();
  EXPECT_THROW(g.lock(), Fatal);
}

// Only a Fatal, whether raised through fatal() or thrown directly, poisons the lock; any other
// exception ends the thread and leaves the value locked with it, here 2, usable.
TEST(Threads, OnlyAFatalErrorPoisonsALock) {
  struct Case {
    const char* name;
    void (*fail)();
    bool poisons;
  } cases[] = {
      {"failed allocation", [] { throw std::bad_alloc(); }, false},
      {"fatal()", [] { fatal("failed"); }, true},
      {"Fatal thrown", [] { throw Fatal("failed"); }, true},
      {"failed allocation after a fatal error ended",
       [] {
         // run_thread_body deals with the inner fatal() itself, so by the time bad_alloc is thrown
         // no fatal error is active any more and the lock must not be poisoned.
         run_thread_body([] { fatal("over"); });
         throw std::bad_alloc();
       },
       false},
  };
  for (const Case& c : cases) {
    // A fresh Guarded for each case, so poisoning from one case cannot leak into the next.
    Guarded<int> g(1);
    // A thread of its own: what earlier cases raised does not count.
    auto t = JoinableThread::start("locker", 256 * 1024, [&] {
      auto v = g.lock();
      *v = 2;
      c.fail();
    });
    ASSERT_TRUE(t);
    t->join();
    if (c.poisons)
      EXPECT_THROW(g.lock(), Fatal) << c.name;
    else
      EXPECT_EQ(*g.lock(), 2) << c.name;
  }
}
