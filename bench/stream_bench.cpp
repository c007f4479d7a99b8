// stream: one transfer stream written into memory and read back through the
// receiver's path, against OpenSSL's HMAC-SHA256 alone in the same run.
//
// Neither side holds the stream: the writer's source hands out a 256 KiB
// pattern again and again, its sink copies into a 256 KiB ring (as a socket
// send would copy); the reader is fed a body made of one 256 KiB block of
// cipher text repeated, whose tag is computed beforehand, and its sink copies
// into a ring as a file write would.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench.h"
#include "core/keys.h"
#include "core/transfer/stream_format.h"
#include "core/util/bytes.h"
#include "core/util/clock.h"
#include "core/util/errors.h"
#include "core/util/random.h"

namespace bramblet::bench {
namespace {

constexpr size_t kPiece = kStreamBuffer;

class PatternSource : public ByteReader {
 public:
  PatternSource(const uint8_t* pattern, uint64_t size) : pattern_(pattern), left_(size) {}
  Result<size_t> read_some(uint8_t* out, size_t n) override {
    size_t take = static_cast<size_t>(std::min<uint64_t>({n, kPiece, left_}));
    std::memcpy(out, pattern_, take);
    left_ -= take;
    return take;
  }

 private:
  const uint8_t* pattern_;
  uint64_t left_;
};

class RingSink : public ByteWriter {
 public:
  RingSink() : ring_(new uint8_t[kPiece]) {}
  Status write_all(const uint8_t* data, size_t n) override {
    total_ += n;
    while (n > 0) {
      size_t take = std::min(n, kPiece - at_);
      std::memcpy(ring_.get() + at_, data, take);
      at_ = (at_ + take) % kPiece;
      data += take;
      n -= take;
    }
    return {};
  }
  uint64_t total() const { return total_; }

 private:
  std::unique_ptr<uint8_t[]> ring_;
  size_t at_ = 0;
  uint64_t total_ = 0;
};

// magic, length, header, then `size` bytes of the repeated block, then tag.
class StreamSource : public ByteReader {
 public:
  StreamSource(const std::string& prefix, const uint8_t* block, uint64_t size,
               const uint8_t tag[32])
      : prefix_(prefix), block_(block), size_(size) {
    std::memcpy(tag_, tag, 32);
  }
  Result<size_t> read_some(uint8_t* out, size_t n) override {
    uint64_t p = prefix_.size();
    if (pos_ < p)
      return copy(out, n, reinterpret_cast<const uint8_t*>(prefix_.data()) + pos_, p - pos_);
    if (pos_ < p + size_) {
      uint64_t off = (pos_ - p) % kPiece;
      return copy(out, n, block_ + off, std::min<uint64_t>(kPiece - off, p + size_ - pos_));
    }
    uint64_t t = pos_ - p - size_;
    return copy(out, n, tag_ + t, 32 - std::min<uint64_t>(t, 32));
  }

 private:
  size_t copy(uint8_t* out, size_t n, const uint8_t* from, uint64_t avail) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, avail));
    std::memcpy(out, from, take);
    pos_ += take;
    return take;
  }
  const std::string& prefix_;
  const uint8_t* block_;
  uint64_t size_;
  uint8_t tag_[32];
  uint64_t pos_ = 0;
};

void usage() {
  std::fprintf(stderr, "usage: bramblet-bench stream [--mib N] [--rounds N]\n");
}

int run_stream(int argc, char** argv) {
  uint64_t mib = 1024;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      usage();
      return 2;
    }
  }
  if (mib == 0 || rounds <= 0) {
    usage();
    return 2;
  }
  const uint64_t size = mib << 20;

  KeySet keys = derive_keys("BENCH-MARK-KEYS-FOR-THE-STREAM");
  std::unique_ptr<uint8_t[]> pattern(new uint8_t[kPiece]);
  random_fill(pattern.get(), kPiece);

  Header header;
  header.type = "file";
  header.from = uuid_v4_text();
  header.from_name = "bench";
  header.name = "payload.bin";
  header.size = size;
  header.ts = now_ms();
  auto iv = random_bytes16();
  header.iv = to_hex(iv);

  // The reader's input: the same header, and a body of one block of cipher
  // text repeated, with its tag computed here (not timed).
  std::string text = serialize_header(header);
  std::string prefix(kStreamMagic, 4);
  for (int shift = 24; shift >= 0; shift -= 8)
    prefix.push_back(static_cast<char>(text.size() >> shift));
  std::unique_ptr<uint8_t[]> block(new uint8_t[kPiece]);
  random_fill(block.get(), kPiece);
  uint8_t tag[32];
  {
    MacState mac = new_mac(keys);
    EVP_MAC_update(mac.get(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
    for (uint64_t done = 0; done < size; done += kPiece)
      EVP_MAC_update(mac.get(), block.get(),
                     static_cast<size_t>(std::min<uint64_t>(kPiece, size - done)));
    size_t len = 0;
    EVP_MAC_final(mac.get(), tag, &len, sizeof tag);
  }
  prefix += text;

  double best_hmac = 0, best_write = 0, best_read = 0;
  for (int round = 0; round < rounds; ++round) {
    best_hmac = std::max(best_hmac, hmac_mb_per_s(size));

    PatternSource source(pattern.get(), size);
    RingSink wsink;
    double t0 = seconds_now();
    Status st = write_transfer_stream(keys, header, source, wsink, nullptr);
    double t1 = seconds_now();
    if (!st || wsink.total() != 8 + text.size() + size + 32) {
      std::fprintf(stderr, "write failed: %s\n", st ? "wrong length" : st.error().text.c_str());
      return 1;
    }
    best_write = std::max(best_write, static_cast<double>(size) / 1e6 / (t1 - t0));

    StreamSource input(prefix, block.get(), size, tag);
    RingSink rsink;
    t0 = seconds_now();
    auto head = read_transfer_header(input, now_ms(), kLanMaxAgeMs);
    if (!head) {
      std::fprintf(stderr, "header refused: %s\n", head.error().text.c_str());
      return 1;
    }
    auto ok = read_transfer_body(keys, head->header, head->raw, input, rsink, nullptr);
    t1 = seconds_now();
    if (!ok || !*ok || rsink.total() != size) {
      std::fprintf(stderr, "read failed: %s\n", ok ? "not verified" : ok.error().text.c_str());
      return 1;
    }
    best_read = std::max(best_read, static_cast<double>(size) / 1e6 / (t1 - t0));
  }

  std::printf("stream_mib %llu\n", static_cast<unsigned long long>(mib));
  std::printf("rounds %d (best of each)\n", rounds);
  std::printf("hmac_mb_per_s %.1f\n", best_hmac);
  std::printf("write_mb_per_s %.1f\n", best_write);
  std::printf("read_mb_per_s %.1f\n", best_read);
  std::printf("peak_rss_kib %llu\n", static_cast<unsigned long long>(peak_rss_kib()));
  std::printf("stream_ratio_to_hmac %.3f\n", std::min(best_write, best_read) / best_hmac);
  return 0;
}

BenchRegistrar reg("stream", run_stream);

}  // namespace
}  // namespace bramblet::bench
