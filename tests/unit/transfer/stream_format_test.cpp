// The transfer stream: its exact bytes, the header checks, the body reader's
// verdicts and the writer's refusals.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/transfer/stream_format.h"
#include "support/test_support.h"

namespace bramblet {
namespace {

// Fixed "now" in milliseconds that every header read receives, so clock checks here never depend
// on the machine's clock; headers stamped with it have an age of zero.
constexpr int64_t kNow = 1700000000000;
// A valid 32-character hex iv (16 bytes), shared by the headers below.
const std::string kIv = "000102030405060708090a0b0c0d0e0f";

// A clip header stamped with kNow, so it passes the reader's clock window; tests change single
// fields starting from it.
Header clip_header(uint64_t size) {
  Header h;
  h.type = "clip";
  h.from = "4c3a5b1e-0000-4000-8000-000000000001";
  h.from_name = "Ana";
  h.ts = kNow;
  h.iv = kIv;
  h.size = size;
  h.mime = "text/plain";
  return h;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  // The i / 251 term keeps bytes i and i + 256 apart (their sum differs by 7*256 plus 1 or 2, so
  // by 1 or 2 mod 256), so a chunk landing at the wrong offset shows as a mismatch instead of
  // repeating the same values.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

// No progress callback; a failing status becomes a test failure showing its text, and whatever
// bytes were written are still returned.
Bytes write_stream(const KeySet& keys, const Header& h, const Bytes& body) {
  MemReader src(body.data(), body.size());
  Bytes out;
  VecWriter sink(out);
  Status st = write_transfer_stream(keys, h, src, sink, nullptr);
  EXPECT_TRUE(st.ok()) << (st ? "" : st.error().text);
  return out;
}

// Hands out at most `step` bytes per call, like a socket.
class ChunkReader : public ByteReader {
 public:
  // Holds a reference, so the vector must outlive the reader.
  ChunkReader(const Bytes& data, size_t step) : data_(data), step_(step) {}
  Result<size_t> read_some(uint8_t* out, size_t n) override {
    // The third bound stops at the end of data; from then on every call returns 0, which the
    // stream code reads as end of input.
    size_t take = std::min({n, step_, data_.size() - pos_});
    if (take > 0) std::memcpy(out, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  size_t pos() const { return pos_; }

 private:
  const Bytes& data_;
  size_t step_;
  size_t pos_ = 0;
};

// Returns the given pieces in turn, then the end.
class PieceReader : public ByteReader {
 public:
  explicit PieceReader(std::vector<size_t> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  Result<size_t> read_some(uint8_t* out, size_t n) override {
    if (pieces_.empty()) return size_t{0};
    // A piece longer than the caller's buffer is cut to fit and its remainder lost, because the
    // piece is popped either way; contents are always 'x' since only lengths matter to the size
    // checks.
    size_t take = std::min(n, pieces_.front());
    pieces_.pop_front();
    std::memset(out, 'x', take);
    return take;
  }

 private:
  std::deque<size_t> pieces_;
};

class FailingReader : public ByteReader {
 public:
  // Every call fails with TimedOut, so the first read of any stream reports it.
  Result<size_t> read_some(uint8_t*, size_t) override {
    return io_error(IoKind::TimedOut, "timed out");
  }
};

class FailingWriter : public ByteWriter {
 public:
  // Every write fails with this exact text, which the tests expect to reach the caller unchanged.
  Status write_all(const uint8_t*, size_t) override {
    return io_error(IoKind::Other, "Broken pipe (os error 32)");
  }
};

struct ReadOutcome {
  // Starts as an error so a path that never assigns the verdict cannot pass as a verified body.
  Result<bool> verified = io_error(IoKind::Other, "not run");
  Bytes body;
};

// Reads header then body as a receiver would, at most step bytes per call (1 MiB by default); a
// header refusal is stored in verified and leaves body empty.
ReadOutcome read_stream(const KeySet& keys, const Bytes& stream, size_t step = 1 << 20) {
  ChunkReader r(stream, step);
  ReadOutcome out;
  auto head = read_transfer_header(r, kNow, kLanMaxAgeMs);
  if (!head) {
    out.verified = head.error();
    return out;
  }
  VecWriter sink(out.body);
  out.verified = read_transfer_body(keys, head->header, head->raw, r, sink, nullptr);
  return out;
}

// Builds a prefix by hand: magic "BRM1" and a big-endian 32-bit length field that may disagree
// with the JSON's real size, e.g. 65537 gives the bytes 00 01 00 01.
Bytes frame(std::string_view json, uint32_t len_field) {
  std::string b = "BRM1";
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>(len_field >> shift));
  b += json;
  return Bytes(b.begin(), b.end());
}
Bytes frame(std::string_view json) {
  return frame(json, static_cast<uint32_t>(json.size()));
}

// fromName is always "Ana"; size is passed as text so fractions or out-of-range numbers can be
// sent, and extra is spliced in before the closing brace to add or repeat keys.
std::string header_json(const std::string& type, int64_t ts, const std::string& size,
                        const std::string& extra = "") {
  return R"({"type":")" + type + R"(","from":"a","fromName":"Ana","ts":)" + std::to_string(ts) +
         R"(,"iv":")" + kIv + R"(","size":)" + size + extra + "}";
}

// Used as a value inside the header object, depth arrays plus the object make depth + 1 levels of
// nesting.
std::string nested_arrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// With padding off, one 16-byte block in gives one block out: AES of a counter value, which is
// that block's CTR keystream. The buffer has 32 bytes of room for the update and is cut to 16.
Bytes aes_ecb_block(const KeySet& keys, const uint8_t in[16]) {
  Bytes out(32);
  int len = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, keys.cipher_key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &len, in, 16);
  EVP_CIPHER_CTX_free(c);
  out.resize(16);
  return out;
}

// HMAC-SHA256 straight from OpenSSL, so the writer's tag is checked independently of the stream
// code.
Bytes hmac(const KeySet& keys, const Bytes& data) {
  Bytes out(32);
  unsigned len = 0;
  HMAC(EVP_sha256(), keys.mac_key.data(), 32, data.data(), data.size(), out.data(), &len);
  return out;
}

TEST(HeaderJson, CompactFormInFieldOrder) {
  Header h;
  h.type = "file";
  h.from = "dev-1";
  h.from_name = "Ana \"Q\" \\ \n\x01 é";
  h.ts = -5;
  h.iv = kIv;
  // Largest uint64_t: size must be written as an unsigned integer with every digit.
  h.size = 18446744073709551615ull;
  h.name = "a.txt";
  h.dir = "x/y";
  EXPECT_EQ(serialize_header(h),
            R"({"type":"file","from":"dev-1","fromName":"Ana \"Q\" \\ \n\u0001 é","ts":-5,"iv":")" +
                kIv + R"(","size":18446744073709551615,"name":"a.txt","dir":"x/y"})");

  // With name and dir unset, mime follows size instead; an empty fromName is still written, unlike
  // an unset optional field.
  h.name.reset();
  h.dir.reset();
  h.mime = "image/png";
  h.from_name = "";
  h.ts = 7;
  h.size = 0;
  EXPECT_EQ(serialize_header(h), R"({"type":"file","from":"dev-1","fromName":"","ts":7,"iv":")" +
                                     kIv + R"(","size":0,"mime":"image/png"})");
}

TEST(HeaderJson, NewHeaderTakesIdentityFromSettings) {
  Engine engine;
  {
    auto s = engine.settings.lock();
    s->device_id = "id-9";
    s->device_name = "Desk";
  }
  Header want;
  want.type = "file";
  want.from = "id-9";
  want.from_name = "Desk";
  // want sets only type, from and from_name, so every other field is expected to keep its default.
  EXPECT_EQ(new_header(engine, "file"), want);
}

// Counter blocks are checked against AES applied to each block by hand, with
// an iv that makes the 128-bit counter wrap to zero.
TEST(Stream, ExactBytesWithCounterWrap) {
  KeySet keys = test::fixed_keys();
  Header h = clip_header(40);
  // An all-'f' iv makes the first counter all 0xff; the next increment wraps all 128 bits to zero,
  // and the third counter is 00..01, exactly as built below.
  h.iv = std::string(32, 'f');
  Bytes body = pattern(40);
  Bytes stream = write_stream(keys, h, body);

  std::string text = serialize_header(h);
  const size_t L = text.size();
  // 8 prefix bytes, L header bytes, 40 body bytes and a 32-byte tag: 8 + L + 40 + 32 = 40 + L +
  // 40.
  ASSERT_EQ(stream.size(), 40 + L + 40);
  // The length is big-endian and L is below 65536, so its two top bytes are zero.
  EXPECT_EQ(
      Bytes(stream.begin(), stream.begin() + 8),
      (Bytes{'B', 'R', 'M', '1', 0, 0, static_cast<uint8_t>(L >> 8), static_cast<uint8_t>(L)}));
  EXPECT_EQ(std::string(stream.begin() + 8, stream.begin() + 8 + L), text);

  // 40 body bytes need three 16-byte keystream blocks; only the first 8 bytes of the third are
  // used.
  uint8_t counters[3][16];
  std::memset(counters[0], 0xff, 16);
  std::memset(counters[1], 0x00, 16);
  std::memset(counters[2], 0x00, 16);
  counters[2][15] = 1;
  Bytes keystream;
  for (auto& c : counters) {
    Bytes block = aes_ecb_block(keys, c);
    keystream.insert(keystream.end(), block.begin(), block.end());
  }
  Bytes cipher(stream.begin() + 8 + L, stream.begin() + 8 + L + 40);
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(cipher[i], body[i] ^ keystream[i]) << i;

  // The tag covers the header text and the ciphertext, not the 8-byte prefix.
  Bytes covered(text.begin(), text.end());
  covered.insert(covered.end(), cipher.begin(), cipher.end());
  EXPECT_EQ(Bytes(stream.end() - 32, stream.end()), hmac(keys, covered));
}

TEST(Stream, RoundTripsAcrossPieceBoundariesAndShortReads) {
  // Sizes cover empty, one byte, and either side of kStreamBuffer and its multiples, so each
  // buffering path is crossed.
  KeySet keys = test::fixed_keys();
  // Large bodies pass through the threaded stages: the same bytes.
  for (size_t size : {size_t{0}, size_t{1}, kStreamBuffer, kStreamBuffer + 1, size_t{600001},
                      4 * kStreamBuffer + 1, size_t{3 << 20} + 7}) {
    SCOPED_TRACE(size);
    Header h = clip_header(size);
    h.type = "file";
    Bytes body = pattern(size);
    std::vector<uint64_t> sent;
    Bytes stream;
    {
      // Odd read steps (70001 here, 9973 for the receiver) put piece edges at shifting offsets
      // from the writer's buffers.
      ChunkReader src(body, 70001);
      VecWriter sink(stream);
      ASSERT_TRUE(
          write_transfer_stream(keys, h, src, sink, [&](uint64_t n) { sent.push_back(n); }).ok());
    }
    const std::string text = serialize_header(h);
    ASSERT_EQ(stream.size(), 40 + text.size() + size);
    // Checked against the primitives themselves, not only against our reader.
    Bytes covered(text.begin(), text.end());
    // Ciphertext is everything between the header text and the final 32 bytes.
    covered.insert(covered.end(), stream.begin() + 8 + text.size(), stream.end() - 32);
    EXPECT_EQ(Bytes(stream.end() - 32, stream.end()), hmac(keys, covered));
    Bytes plain(size);
    auto iv = from_hex(h.iv);
    // CTR encryption and decryption are the same operation, so encrypting the ciphertext with a
    // cipher fresh from the iv yields the plaintext.
    CipherState ctr = new_cipher(keys, iv->data());
    int outl = 0;
    if (size > 0)
      EVP_EncryptUpdate(ctr.get(), plain.data(), &outl, covered.data() + text.size(),
                        static_cast<int>(size));
    EXPECT_EQ(plain, body);
    // An empty body reports no progress at all; otherwise the last report equals the full size.
    if (size == 0)
      EXPECT_TRUE(sent.empty());
    else
      EXPECT_EQ(sent.back(), size);

    ChunkReader r(stream, 9973);
    auto head = read_transfer_header(r, kNow, kLanMaxAgeMs);
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head->header, h);
    Bytes got;
    VecWriter sink(got);
    std::vector<uint64_t> stored;
    auto ok = read_transfer_body(keys, head->header, head->raw, r, sink,
                                 [&](uint64_t n) { stored.push_back(n); });
    ASSERT_TRUE(ok.ok()) << ok.error().text;
    EXPECT_TRUE(*ok);
    EXPECT_EQ(got, body);
    // The body reader must consume exactly the stream, tag included, leaving nothing unread.
    EXPECT_EQ(r.pos(), stream.size());
    if (size > 0) {
      EXPECT_EQ(stored.back(), size);
      // Progress counts never go backwards.
      EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
    }
  }
}

TEST(Stream, UpperCaseIvWorks) {
  KeySet keys = test::fixed_keys();
  Header h = clip_header(10);
  // Upper-case hex digits in the iv are accepted as well as lower case.
  h.iv = "ABCDEF0123456789ABCDEF0123456789";
  auto out = read_stream(keys, write_stream(keys, h, pattern(10)));
  ASSERT_TRUE(out.verified.ok());
  EXPECT_TRUE(*out.verified);
  EXPECT_EQ(out.body, pattern(10));
}

TEST(Stream, WrongKeyOrTamperingGivesFalse) {
  KeySet keys = test::fixed_keys();
  Header h = clip_header(1000);
  const Bytes stream = write_stream(keys, h, pattern(1000));
  const size_t L = serialize_header(h).size();
  // The sender name's offset in the stream: 8 prefix bytes plus its position in the header text.
  // Flipping the low bit of 'A' (0x41) gives '@' (0x40), still valid JSON, so the header parses
  // and only the tag can catch it.
  const size_t name_at = 8 + serialize_header(h).find("Ana");

  struct Case {
    const char* what;
    size_t at;
  } cases[] = {
      {"header value byte", name_at},    {"first body byte", 8 + L},
      {"middle body byte", 8 + L + 500}, {"last body byte", 8 + L + 999},
      {"tag byte", stream.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = stream;
    bad[c.at] ^= 0x01;
    auto out = read_stream(keys, bad);
    ASSERT_TRUE(out.verified.ok()) << out.verified.error().text;
    // Damage covered by the tag is a false verdict, not an error, so callers can tell a bad
    // transfer from a broken connection.
    EXPECT_FALSE(*out.verified);
  }
  // An intact stream under a different key set gets the same false verdict.
  auto other = read_stream(test::fixed_keys(2), stream);
  ASSERT_TRUE(other.verified.ok());
  EXPECT_FALSE(*other.verified);
}

TEST(Stream, FramingDamageAndTruncationAreErrors) {
  KeySet keys = test::fixed_keys();
  Header h = clip_header(1000);
  const Bytes stream = write_stream(keys, h, pattern(1000));
  const size_t L = serialize_header(h).size();

  auto flipped = [&](size_t at) {
    Bytes b = stream;
    // Flipping the top bit: at byte 0, 'B' becomes 0xC2 and the magic fails; at byte 4, the
    // length's top byte becomes 0x80, so the length is at least 2^31.
    b[at] ^= 0x80;
    return b;
  };
  // Keeps the first keep bytes; 8 + L ends right after the header, so the body reader meets the
  // end before any ciphertext.
  auto cut = [&](size_t keep) { return Bytes(stream.begin(), stream.begin() + keep); };
  struct Case {
    const char* what;
    Bytes bytes;
    IoKind kind;
    std::string text;
  } cases[] = {
      {"magic", flipped(0), IoKind::InvalidData, "Not a Bramblet connection"},
      {"length", flipped(4), IoKind::InvalidData, "Bad header length"},
      {"before body", cut(8 + L), IoKind::UnexpectedEof, "Connection dropped"},
      {"inside body", cut(8 + L + 999), IoKind::UnexpectedEof, "Connection dropped"},
      {"inside tag", cut(stream.size() - 1), IoKind::UnexpectedEof, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = read_stream(keys, c.bytes);
    ASSERT_FALSE(out.verified.ok());
    EXPECT_EQ(out.verified.error().kind, c.kind);
    EXPECT_EQ(out.verified.error().text, c.text);
  }

  // An empty body goes straight to the tag.
  Bytes empty = write_stream(keys, clip_header(0), {});
  // Cutting 5 bytes from a body-less stream leaves 27 of the 32 tag bytes, so the failure comes
  // from the tag read, which has its own text.
  auto out = read_stream(keys, Bytes(empty.begin(), empty.end() - 5));
  ASSERT_FALSE(out.verified.ok());
  EXPECT_EQ(out.verified.error().text, "failed to fill whole buffer");
}

TEST(Stream, BodyReaderErrorsPassThrough) {
  KeySet keys = test::fixed_keys();
  Header h = clip_header(10);
  std::string raw = serialize_header(h);
  Bytes sink_bytes;
  VecWriter sink(sink_bytes);
  FailingReader failing;
  // A reader error reaches the caller with its kind intact, not as a false verdict.
  auto r = read_transfer_body(keys, h, raw, failing, sink, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoKind::TimedOut);

  Bytes stream = write_stream(keys, h, pattern(10));
  // 42 bytes are the 10-byte body plus the 32-byte tag, so the input is complete and the only
  // failure is the sink's.
  MemReader body(stream.data() + 8 + raw.size(), 42);
  FailingWriter bad_sink;
  r = read_transfer_body(keys, h, raw, body, bad_sink, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Broken pipe (os error 32)");
}

TEST(Stream, BadIvIsRefusedBeforeAnyByteMoves) {
  KeySet keys = test::fixed_keys();
  // Refused: empty, too short (2 and 30 characters), too long (34), and the right length of 32
  // with one non-hex character.
  for (std::string iv : {std::string(), std::string("00"), std::string(30, 'a'),
                         std::string(34, 'a'), std::string(31, 'a') + "g"}) {
    SCOPED_TRACE(iv);
    Header h = clip_header(3);
    h.iv = iv;
    Bytes body = pattern(3), out;
    MemReader src(body.data(), body.size());
    VecWriter sink(out);
    Status st = write_transfer_stream(keys, h, src, sink, nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoKind::InvalidData);
    EXPECT_EQ(st.error().text, "Bad iv");
    EXPECT_TRUE(out.empty());
    // The source is untouched: the iv is checked before the header or any body byte moves.
    EXPECT_EQ(src.remaining(), 3u);

    MemReader conn(body.data(), body.size());
    // The raw text "{}" does not matter here: the iv in h is refused and conn keeps all three
    // bytes.
    auto r = read_transfer_body(keys, h, "{}", conn, sink, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "Bad iv");
    EXPECT_EQ(conn.remaining(), 3u);
  }
}

TEST(Stream, HeaderOfAtMost65536BytesIsWritten) {
  KeySet keys = test::fixed_keys();
  Header h = clip_header(0);
  h.type = "file";
  h.name = "";
  // base is the header size with an empty name, so a name of kMaxHeaderLen - base characters makes
  // the header exactly kMaxHeaderLen bytes, the largest allowed.
  const size_t base = serialize_header(h).size();
  h.name = std::string(kMaxHeaderLen - base, 'n');
  Bytes stream = write_stream(keys, h, {});
  auto out = read_stream(keys, stream);
  ASSERT_TRUE(out.verified.ok()) << out.verified.error().text;
  EXPECT_TRUE(*out.verified);

  // One byte more is refused with a file-name message before anything reaches the sink.
  h.name->push_back('n');
  Bytes none, written;
  MemReader src(none.data(), 0);
  VecWriter sink(written);
  Status st = write_transfer_stream(keys, h, src, sink, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoKind::InvalidData);
  EXPECT_EQ(st.error().text, "File name is too long");
  EXPECT_TRUE(written.empty());
}

TEST(Stream, SourceThatChangesSizeFailsBeforeExtraBytesAreWritten) {
  KeySet keys = test::fixed_keys();
  Header h = clip_header(100);
  // The prefix and header go out before the body, so they appear in the output even when the body
  // then fails.
  const size_t prefix = 8 + serialize_header(h).size();
  struct Case {
    const char* what;
    std::vector<size_t> pieces;
    // Body bytes expected out. With size 100, {60, 41} brings 41 bytes where only 40 remain, so
    // none are written and 60 stays; with {100, 5} the extra read comes after all 100 were
    // written.
    size_t body_written;
  } cases[] = {
      {"grows after the last byte", {100, 5}, 100},
      {"grows within one read", {60, 41}, 60},
      {"larger from the start", {300}, 0},
      {"shrinks", {50, 40}, 90},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PieceReader src(c.pieces);
    Bytes out;
    VecWriter sink(out);
    Status st = write_transfer_stream(keys, h, src, sink, nullptr);
    ASSERT_FALSE(st.ok());
    // A size mismatch has kind Other, unlike the InvalidData of malformed input.
    EXPECT_EQ(st.error().kind, IoKind::Other);
    EXPECT_EQ(st.error().text, "File changed while it was being sent");
    EXPECT_EQ(out.size(), prefix + c.body_written);
  }
}

// On the one-thread path and through the threaded stages alike.
TEST(Stream, WriterPassesTransportErrorsOn) {
  KeySet keys = test::fixed_keys();
  // Each size checks a failing source, whose TimedOut kind must survive, then a failing sink,
  // whose text must survive.
  for (size_t size : {size_t{10}, 5 * kStreamBuffer}) {
    SCOPED_TRACE(size);
    Header h = clip_header(size);
    h.type = "file";
    Bytes out;
    VecWriter sink(out);
    FailingReader src;
    Status st = write_transfer_stream(keys, h, src, sink, nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoKind::TimedOut);

    Bytes body = pattern(size);
    MemReader mem(body.data(), body.size());
    FailingWriter bad;
    st = write_transfer_stream(keys, h, mem, bad, nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "Broken pipe (os error 32)");
  }
}

// Failures in the threaded stages of a large body end the whole stream with
// the first error, and a stage blocked on a socket does not wait for it.
TEST(Stream, LargeBodyFailuresEndTheStream) {
  KeySet keys = test::fixed_keys();
  // Five buffers, large enough for the threaded stages.
  const size_t big = 5 * kStreamBuffer;
  Header h = clip_header(big);
  h.type = "file";
  const std::string raw = serialize_header(h);
  const size_t prefix = 8 + raw.size();
  struct Case {
    const char* what;
    std::vector<size_t> pieces;
  } grows[] = {{"grows", {big, 1}}, {"shrinks", {big - 1}}, {"larger at once", {big + 1}}};
  for (const auto& c : grows) {
    SCOPED_TRACE(c.what);
    PieceReader src(c.pieces);
    Bytes out;
    VecWriter sink(out);
    Status st = write_transfer_stream(keys, h, src, sink, nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "File changed while it was being sent");
    // Some body bytes may be written before the failure, but never the 32-byte tag, so the output
    // cannot exceed prefix plus body.
    EXPECT_LE(out.size(), prefix + big) << "no tag after a failure";
  }
  Bytes body = pattern(big);
  const Bytes stream = write_stream(keys, h, body);
  Bytes tampered = stream;
  // One flipped ciphertext bit mid-body still gives a false verdict on the threaded path, read in
  // 64 KiB steps.
  tampered[prefix + big / 2] ^= 1;
  auto out = read_stream(keys, tampered, 65536);
  ASSERT_TRUE(out.verified.ok()) << out.verified.error().text;
  EXPECT_FALSE(*out.verified);
  // Stopping one byte short of the body's end is reported as "Connection dropped".
  out = read_stream(keys, Bytes(stream.begin(), stream.begin() + prefix + big - 1), 65536);
  ASSERT_FALSE(out.verified.ok());
  EXPECT_EQ(out.verified.error().text, "Connection dropped");

  // The file write fails while the connection is still open and silent.
  class ThenSilent : public ByteReader {
   public:
    // Serves the first n ciphertext bytes from memory, then reads from the socket, where nothing
    // ever arrives.
    ThenSilent(const uint8_t* p, size_t n, int fd) : mem_(p, n), sock_(fd) {}
    Result<size_t> read_some(uint8_t* out, size_t n) override {
      if (mem_.remaining() > 0) return mem_.read_some(out, n);
      return sock_.read_some(out, n);
    }
    // Forwarding cancel to the socket reader lets the body reader interrupt the blocked socket
    // read once the sink has failed.
    void cancel() override { sock_.cancel(); }

   private:
    MemReader mem_;
    FdReader sock_;
  };
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Both ends stay open, so the socket read blocks instead of reporting the end of the stream.
  Fd a(sv[0]), b(sv[1]);
  // Two buffers of real ciphertext: enough for the writing stage to receive data and fail while
  // the reader waits on the socket.
  ThenSilent conn(stream.data() + prefix, 2 * kStreamBuffer, b.get());
  FailingWriter bad;
  auto r = read_transfer_body(keys, h, raw, conn, bad, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Broken pipe (os error 32)");
}

// One expected header refusal: input bytes, error kind and exact text.
struct Refusal {
  const char* what;
  Bytes bytes;
  IoKind kind;
  std::string text;
};

TEST(ReadHeader, RefusesEachBrokenRuleWithItsText) {
  const std::string bad = "Bad header";
  const auto invalid = IoKind::InvalidData;
  const std::string good = header_json("clip", kNow, "3");
  // A UTF-8 byte-order mark before the JSON is refused rather than skipped.
  std::string with_bom = "\xEF\xBB\xBF" + good;
  // The clock window is 900000 ms either way, 900001 is refused, and INT64_MIN must be refused
  // without the age computation overflowing. ts 0 with an oversize clip gets the clock message, so
  // the clock is checked before the size. Without fromName the message has an empty name, leaving
  // two spaces.
  Refusal cases[] = {
      {"short prefix", Bytes{'B', 'R', 'M'}, IoKind::UnexpectedEof, "failed to fill whole buffer"},
      {"wrong magic",
       [&] {
         auto b = frame(good);
         b[3] = '2';
         return b;
       }(),
       invalid, "Not a Bramblet connection"},
      {"length 0", frame("", 0), invalid, "Bad header length"},
      {"length 65537", frame(good, 65537), invalid, "Bad header length"},
      {"short header", frame(good, static_cast<uint32_t>(good.size() + 1)), IoKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"not json", frame("hello"), invalid, bad},
      {"array", frame("[1,2]"), invalid, bad},
      {"byte-order mark", frame(with_bom), invalid, bad},
      {"trailing bytes", frame(good + "x"), invalid, bad},
      {"repeated key", frame(header_json("clip", kNow, "3", R"(,"type":"clip")")), invalid, bad},
      {"no type", frame(R"({"ts":1,"iv":"00","size":1})"), invalid, bad},
      {"no ts", frame(R"({"type":"clip","iv":"00","size":1})"), invalid, bad},
      {"no iv", frame(R"({"type":"clip","ts":1,"size":1})"), invalid, bad},
      {"no size", frame(R"({"type":"clip","ts":1,"iv":"00"})"), invalid, bad},
      {"type not text", frame(R"({"type":1,"ts":1,"iv":"00","size":1})"), invalid, bad},
      {"ts as text", frame(R"({"type":"clip","ts":"1","iv":"00","size":1})"), invalid, bad},
      {"ts fraction", frame(R"({"type":"clip","ts":1.5,"iv":"00","size":1})"), invalid, bad},
      {"ts exponent", frame(R"({"type":"clip","ts":1e3,"iv":"00","size":1})"), invalid, bad},
      {"ts above i64", frame(R"({"type":"clip","ts":9223372036854775808,"iv":"00","size":1})"),
       invalid, bad},
      {"size negative", frame(header_json("file", kNow, "-1")), invalid, bad},
      {"size above u64", frame(header_json("file", kNow, "18446744073709551616")), invalid, bad},
      {"size 3.0", frame(header_json("file", kNow, "3.0")), invalid, bad},
      {"from not text", frame(header_json("clip", kNow, "3", R"(,"from":5)")), invalid, bad},
      {"from null", frame(R"({"type":"clip","from":null,"ts":1,"iv":"00","size":1})"), invalid,
       bad},
      {"mime not text", frame(header_json("clip", kNow, "3", R"(,"mime":5)")), invalid, bad},
      {"65 levels deep", frame(header_json("clip", kNow, "3", ",\"x\":" + nested_arrays(64))),
       invalid, bad},
      {"clock behind", frame(header_json("clip", kNow - 900001, "3")), invalid,
       "Clock of Ana is off by more than 15 minutes"},
      {"clock ahead", frame(header_json("clip", kNow + 900001, "3")), invalid,
       "Clock of Ana is off by more than 15 minutes"},
      {"clock at the minimum", frame(header_json("clip", INT64_MIN, "3")), invalid,
       "Clock of Ana is off by more than 15 minutes"},
      {"clock without a name", frame(R"({"type":"clip","ts":1,"iv":"00","size":1})"), invalid,
       "Clock of  is off by more than 15 minutes"},
      {"clock before size", frame(header_json("clip", 0, "52428801")), invalid,
       "Clock of Ana is off by more than 15 minutes"},
      {"clip too large", frame(header_json("clip", kNow, "52428801")), invalid, "Bad size"},
      {"type Clip", frame(header_json("Clip", kNow, "3")), invalid, "Unknown type"},
      {"type clips", frame(header_json("clips", kNow, "3")), invalid, "Unknown type"},
  };
  // Each case must fail with exactly its kind and text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemReader r(c.bytes.data(), c.bytes.size());
    auto got = read_transfer_header(r, kNow, kLanMaxAgeMs);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().text, c.text);
  }
}

// The iv "zz" passes here because only the stream and body functions check the iv.
TEST(ReadHeader, AcceptsEdgesAndKeepsRawBytes) {
  std::string longest = header_json("clip", kNow, "3");
  // Padding with trailing spaces makes a frame of exactly kMaxHeaderLen bytes; whitespace after
  // the object is allowed.
  longest += std::string(kMaxHeaderLen - longest.size(), ' ');
  struct Case {
    const char* what;
    std::string json;
  } cases[] = {
      {"age at the maximum", header_json("clip", kNow - 900000, "3")},
      {"900000 ms ahead", header_json("clip", kNow + 900000, "3")},
      {"largest clip", header_json("clip", kNow, "52428800")},
      {"largest file", header_json("file", kNow, "18446744073709551615")},
      {"unknown keys", header_json("file", kNow, "3", R"(,"zz":{"a":[1,2.5,null]},"n":-1)")},
      {"64 levels deep", header_json("file", kNow, "3", ",\"x\":" + nested_arrays(63))},
      {"white space", " \t\r\n" + header_json("clip", kNow, "3") + "\n "},
      {"65536 bytes", longest},
      {"iv checked later",
       R"({"type":"file","ts":)" + std::to_string(kNow) + R"(,"iv":"zz","size":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = frame(c.json);
    MemReader r(bytes.data(), bytes.size());
    auto got = read_transfer_header(r, kNow, kLanMaxAgeMs);
    ASSERT_TRUE(got.ok()) << got.error().text;
    // raw comes back byte for byte, whitespace included; it is what read_transfer_body receives
    // along with the parsed header.
    EXPECT_EQ(got->raw, c.json);
    // The header reader consumes exactly the framed bytes, leaving the body for the body reader.
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(ReadHeader, OptionalFieldsDefault) {
  // Key order does not matter; null for mime and dir reads as absent, and missing from and
  // fromName stay empty.
  auto h = parse_header_json(R"({"size":0,"iv":"ab","ts":-3,"type":"file","mime":null,)"
                             R"("name":"n.txt","dir":null})");
  ASSERT_TRUE(h.has_value());
  Header want;
  want.type = "file";
  want.ts = -3;
  want.iv = "ab";
  want.name = "n.txt";
  EXPECT_EQ(*h, want);
}

TEST(ReadHeader, ClockWindowUsesCallersMaximumAge) {
  Bytes bytes = frame(header_json("file", kNow - 5000, "0"));
  // The age bound is inclusive: 5000 ms old passes with a maximum of 5000 and fails with 4999.
  for (auto [max_age, ok] : {std::pair{int64_t{5000}, true}, std::pair{int64_t{4999}, false}}) {
    MemReader r(bytes.data(), bytes.size());
    EXPECT_EQ(read_transfer_header(r, kNow, max_age).ok(), ok) << max_age;
  }
  // A far-future clock on our side must not overflow the age.
  MemReader r(bytes.data(), bytes.size());
  EXPECT_FALSE(read_transfer_header(r, INT64_MAX, kLanMaxAgeMs).ok());
}

TEST(Tag, VerifyTagComparesExactly32Bytes) {
  KeySet keys = test::fixed_keys();
  Bytes data = pattern(100);
  Bytes want = hmac(keys, data);
  // Only exactly 32 bytes can match: the right tag cut to 31 or 0 bytes, or extended by a zero
  // byte, is refused.
  for (size_t n : {size_t{0}, size_t{31}, size_t{32}, size_t{33}}) {
    SCOPED_TRACE(n);
    MacState mac = new_mac(keys);
    EVP_MAC_update(mac.get(), data.data(), data.size());
    Bytes received = want;
    received.resize(n, 0);
    EXPECT_EQ(verify_tag(mac, received.data(), n), n == 32);
  }
}

TEST(Answer, ReadsOneByteOrReportsTheEnd) {
  Bytes one = {1, 9};
  MemReader r(one.data(), one.size());
  uint8_t b = 0;
  // Reads exactly one byte and leaves the rest; an empty reader gives UnexpectedEof.
  ASSERT_TRUE(read_answer_byte(r, &b).ok());
  EXPECT_EQ(b, 1);
  EXPECT_EQ(r.remaining(), 1u);

  MemReader empty(nullptr, 0);
  Status st = read_answer_byte(empty, &b);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoKind::UnexpectedEof);
}

}  // namespace
}  // namespace bramblet
