#include "core/transfer/stream_format.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "core/engine.h"
#include "core/json.h"
#include "core/transfer/pipeline.h"
#include "core/util/saturating.h"

namespace bramblet {

namespace {

constexpr size_t kTagLen = 32;
// The sender's clock may run at most this far ahead of ours, whatever
// maximum age the caller allows for streams from the past.
constexpr int64_t kMaxClockAheadMs = 900000;

IoError invalid(const char* text) {
  return io_error(IoKind::InvalidData, text);
}

// Fetched once per process: fetching walks the provider tables under a lock,
// which is wasted work on every stream.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) fatal("the crypto library has no HMAC");
  return mac;
}

const EVP_CIPHER* ctr_algorithm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  if (cipher == nullptr) fatal("the crypto library has no AES-256-CTR");
  return cipher;
}

void mac_update(MacState& mac, const uint8_t* p, size_t n) {
  if (n > 0 && EVP_MAC_update(mac.get(), p, n) != 1) fatal("HMAC-SHA256 failed");
}

// CTR is its own inverse, so one routine serves both directions. The length
// of one EVP call is an int; pieces never come near that, but stay safe.
void ctr_in_place(CipherState& cipher, uint8_t* p, size_t n) {
  while (n > 0) {
    int step = static_cast<int>(std::min<size_t>(n, INT_MAX / 2));
    int out = 0;
    if (EVP_EncryptUpdate(cipher.get(), p, &out, p, step) != 1 || out != step)
      fatal("AES-256-CTR failed");
    p += step;
    n -= static_cast<size_t>(step);
  }
}

// Work through a piece in slices small enough to stay in the first-level
// cache between the cipher pass and the MAC pass, so that CPUs with a small
// second-level cache do not fetch each piece from memory twice. The bytes and
// the tag are the same as with one pass each over the whole piece.
constexpr size_t kSlice = 16384;

void encrypt_then_mac(CipherState& cipher, MacState& mac, uint8_t* p, size_t n) {
  for (size_t off = 0; off < n; off += kSlice) {
    size_t len = std::min(kSlice, n - off);
    ctr_in_place(cipher, p + off, len);
    mac_update(mac, p + off, len);
  }
}

void mac_then_decrypt(CipherState& cipher, MacState& mac, uint8_t* p, size_t n) {
  for (size_t off = 0; off < n; off += kSlice) {
    size_t len = std::min(kSlice, n - off);
    mac_update(mac, p + off, len);
    ctr_in_place(cipher, p + off, len);
  }
}

std::optional<std::array<uint8_t, 16>> decode_iv(std::string_view text) {
  auto bytes = from_hex(text);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  std::array<uint8_t, 16> iv{};
  std::memcpy(iv.data(), bytes->data(), 16);
  return iv;
}

std::unique_ptr<uint8_t[]> new_stream_buffer() {
  return std::unique_ptr<uint8_t[]>(new uint8_t[kStreamBuffer]);
}

// Reads once, repeating interrupted calls of readers that report them.
Result<size_t> read_once(ByteReader& r, uint8_t* out, size_t n) {
  for (;;) {
    auto got = r.read_some(out, n);
    if (got || got.error().kind != IoKind::Interrupted) return got;
  }
}

IoError file_changed() {
  return io_error(IoKind::Other, "File changed while it was being sent");
}

// Large bodies go through stages so that the MAC, which cannot be split
// within one stream, is the only work on its thread and sets the pace.
// Smaller bodies are not worth the threads.
constexpr size_t kStageSlots = 16;

// The stages both sides share.
Stage cipher_stage(const char* name, CipherState& cipher) {
  return Stage{name,
               [&cipher](uint8_t* buf, size_t& len) -> Status {
                 ctr_in_place(cipher, buf, len);
                 return {};
               },
               {}};
}

Stage mac_stage(const char* name, MacState& mac) {
  return Stage{name,
               [&mac](uint8_t* buf, size_t& len) -> Status {
                 mac_update(mac, buf, len);
                 return {};
               },
               {}};
}

// Writes each piece and reports the bytes written so far.
Stage write_stage(const char* name, ByteWriter& sink, const ProgressFn& progress) {
  return Stage{name,
               [&sink, &progress, done = uint64_t{0}](uint8_t* buf, size_t& len) mutable -> Status {
                 if (Status st = sink.write_all(buf, len); !st) return st;
                 done += len;
                 if (progress) progress(done);
                 return {};
               },
               [&sink] { sink.cancel(); }};
}

// The sender's body in stages; nullopt when no threads could be had (then
// nothing was read).
std::optional<Status> write_body_in_stages(CipherState& cipher, MacState& mac, const Header& header,
                                           ByteReader& source, ByteWriter& sink,
                                           const ProgressFn& progress) {
  StageRing ring(kStageSlots, kStreamBuffer);
  uint64_t read_total = 0;
  std::vector<Stage> stages;
  stages.push_back(Stage{"send-read",
                         [&](uint8_t* buf, size_t& len) -> Status {
                           auto got = read_once(source, buf, len);
                           if (!got) return got.error();
                           size_t n = *got;
                           if (n == 0 && read_total != header.size) return file_changed();
                           // read_total never exceeds size, so this cannot wrap.
                           if (n > header.size - read_total) return file_changed();
                           read_total += n;
                           len = n;
                           return {};
                         },
                         [&] { source.cancel(); }});
  stages.push_back(cipher_stage("send-cipher", cipher));
  stages.push_back(mac_stage("send-mac", mac));
  stages.push_back(write_stage("send-write", sink, progress));
  return ring.run(stages, 2);
}

// One of the kMaxStagedReads places for a body read in stages, held while it
// is read; none when all are taken.
class StagedReadPlace {
 public:
  StagedReadPlace() {
    // Check and take in one step, so the limit holds without a lock.
    held_ = in_use().fetch_add(1) < kMaxStagedReads;
    if (!held_) in_use().fetch_sub(1);
  }
  ~StagedReadPlace() {
    if (held_) in_use().fetch_sub(1);
  }
  StagedReadPlace(const StagedReadPlace&) = delete;
  StagedReadPlace& operator=(const StagedReadPlace&) = delete;
  bool held() const { return held_; }

 private:
  static std::atomic<uint32_t>& in_use() {
    static std::atomic<uint32_t> count{0};
    return count;
  }
  bool held_ = false;
};

// The receiver's body in stages, as the sender's: the MAC sees the cipher
// text before the cipher stage turns it into plain text in place.
std::optional<Status> read_body_in_stages(CipherState& cipher, MacState& mac, const Header& header,
                                          ByteReader& reader, ByteWriter& sink,
                                          const ProgressFn& progress) {
  StageRing ring(kStageSlots, kStreamBuffer);
  uint64_t received = 0;
  std::vector<Stage> stages;
  stages.push_back(Stage{"recv-read",
                         [&](uint8_t* buf, size_t& len) -> Status {
                           // Each piece is filled whole, however the
                           // connection splits the bytes.
                           size_t want =
                               static_cast<size_t>(std::min<uint64_t>(len, header.size - received));
                           for (size_t filled = 0; filled < want;) {
                             auto got = read_once(reader, buf + filled, want - filled);
                             if (!got) return got.error();
                             if (*got == 0)
                               return io_error(IoKind::UnexpectedEof, "Connection dropped");
                             filled += *got;
                           }
                           received += want;
                           len = want;
                           return {};
                         },
                         [&] { reader.cancel(); }});
  stages.push_back(mac_stage("recv-mac", mac));
  stages.push_back(cipher_stage("recv-cipher", cipher));
  stages.push_back(write_stage("recv-write", sink, progress));
  return ring.run(stages, 1);
}

// An absent or null optional text is no value; anything but a string fails.
bool read_optional_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

}  // namespace

void EvpMacDeleter::operator()(EVP_MAC_CTX* c) const {
  EVP_MAC_CTX_free(c);
}
void EvpCipherDeleter::operator()(EVP_CIPHER_CTX* c) const {
  EVP_CIPHER_CTX_free(c);
}

Header new_header(Engine& engine, std::string_view type) {
  Header h;
  h.type = std::string(type);
  {
    auto settings = engine.settings.lock();
    h.from = settings->device_id;
    h.from_name = settings->device_name;
  }
  return h;
}

std::string serialize_header(const Header& h) {
  Json j = Json::object();
  j["type"] = h.type;
  j["from"] = h.from;
  j["fromName"] = h.from_name;
  j["ts"] = h.ts;
  j["iv"] = h.iv;
  j["size"] = h.size;
  if (h.mime) j["mime"] = *h.mime;
  if (h.name) j["name"] = *h.name;
  if (h.dir) j["dir"] = *h.dir;
  return dump_compact(j);
}

namespace {

Status write_tag(MacState& mac, ByteWriter& sink) {
  uint8_t tag[kTagLen];
  size_t tag_len = 0;
  if (EVP_MAC_final(mac.get(), tag, &tag_len, sizeof tag) != 1 || tag_len != kTagLen)
    fatal("HMAC-SHA256 failed");
  if (auto st = sink.write_all(tag, kTagLen); !st) return st;
  return sink.flush();
}

}  // namespace

Status write_transfer_stream(const KeySet& keys, const Header& header, ByteReader& source,
                             ByteWriter& sink, const ProgressFn& progress) {
  auto iv = decode_iv(header.iv);
  if (!iv) return invalid("Bad iv");
  std::string text = serialize_header(header);
  if (text.size() > kMaxHeaderLen) return invalid("File name is too long");

  // Magic, length and header leave in one write: on a fresh TCP connection
  // three small writes would sit behind the peer's delayed acknowledgement.
  uint32_t len = static_cast<uint32_t>(text.size());
  std::string prefix;
  prefix.reserve(8 + text.size());
  prefix.append(kStreamMagic, 4);
  prefix.push_back(static_cast<char>(len >> 24));
  prefix.push_back(static_cast<char>(len >> 16));
  prefix.push_back(static_cast<char>(len >> 8));
  prefix.push_back(static_cast<char>(len));
  prefix += text;
  if (auto st = sink.write_all(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size()); !st)
    return st;

  MacState mac = new_mac(keys);
  mac_update(mac, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  CipherState cipher = new_cipher(keys, iv->data());

  if (header.size > kStagedBodyFrom) {
    if (std::optional<Status> st =
            write_body_in_stages(cipher, mac, header, source, sink, progress)) {
      if (!*st) return *st;
      return write_tag(mac, sink);
    }
  }

  std::unique_ptr<uint8_t[]> buf = new_stream_buffer();
  uint64_t total = 0;
  for (;;) {
    auto got = read_once(source, buf.get(), kStreamBuffer);
    if (!got) return got.error();
    size_t n = *got;
    if (n == 0) {
      if (total != header.size) return file_changed();
      return write_tag(mac, sink);
    }
    // total never exceeds size here, so the subtraction cannot wrap.
    if (n > header.size - total) return file_changed();
    total += n;
    encrypt_then_mac(cipher, mac, buf.get(), n);
    if (Status st = sink.write_all(buf.get(), n); !st) return st;
    if (progress) progress(total);
  }
}

std::optional<Header> parse_header_json(std::string_view raw) {
  auto doc = parse_json_strict(raw);
  if (!doc || !doc->is_object()) return std::nullopt;
  Header h;
  bool has_type = false, has_ts = false, has_iv = false, has_size = false;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "type") {
      if (!json_text(v, h.type)) return std::nullopt;
      has_type = true;
    } else if (key == "from") {
      if (!json_text(v, h.from)) return std::nullopt;
    } else if (key == "fromName") {
      if (!json_text(v, h.from_name)) return std::nullopt;
    } else if (key == "ts") {
      auto ts = json_i64(v);
      if (!ts) return std::nullopt;
      h.ts = *ts;
      has_ts = true;
    } else if (key == "iv") {
      if (!json_text(v, h.iv)) return std::nullopt;
      has_iv = true;
    } else if (key == "size") {
      auto size = json_u64(v);
      if (!size) return std::nullopt;
      h.size = *size;
      has_size = true;
    } else if (key == "mime") {
      if (!read_optional_text(v, h.mime)) return std::nullopt;
    } else if (key == "name") {
      if (!read_optional_text(v, h.name)) return std::nullopt;
    } else if (key == "dir") {
      if (!read_optional_text(v, h.dir)) return std::nullopt;
    }
  }
  if (!has_type || !has_ts || !has_iv || !has_size) return std::nullopt;
  return h;
}

Result<ReadHeader> read_transfer_header(ByteReader& reader, int64_t now, int64_t max_age_ms) {
  uint8_t head[8];
  if (auto st = read_exact(reader, head, sizeof head); !st) return st.error();
  if (std::memcmp(head, kStreamMagic, 4) != 0) return invalid("Not a Bramblet connection");
  uint32_t len = (uint32_t{head[4]} << 24) | (uint32_t{head[5]} << 16) | (uint32_t{head[6]} << 8) |
                 uint32_t{head[7]};
  if (len == 0 || len > kMaxHeaderLen) return invalid("Bad header length");

  ReadHeader out;
  out.raw.resize(len);
  if (auto st = read_exact(reader, reinterpret_cast<uint8_t*>(out.raw.data()), len); !st)
    return st.error();
  auto header = parse_header_json(out.raw);
  if (!header) return invalid("Bad header");
  out.header = std::move(*header);

  int64_t age = sat_sub(now, out.header.ts);
  if (age > max_age_ms || age < -kMaxClockAheadMs)
    return io_error(IoKind::InvalidData,
                    "Clock of " + out.header.from_name + " is off by more than 15 minutes");

  if (out.header.type == "clip") {
    if (out.header.size > kMaxClipSize) return invalid("Bad size");
  } else if (out.header.type != "file") {
    return invalid("Unknown type");
  }
  return out;
}

Result<bool> read_transfer_body(const KeySet& keys, const Header& header, std::string_view raw,
                                ByteReader& reader, ByteWriter& sink, const ProgressFn& progress) {
  auto iv = decode_iv(header.iv);
  if (!iv) return invalid("Bad iv");
  MacState mac = new_mac(keys);
  mac_update(mac, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  CipherState cipher = new_cipher(keys, iv->data());

  std::optional<Status> staged;
  if (header.size > kStagedBodyFrom) {
    StagedReadPlace place;
    if (place.held()) staged = read_body_in_stages(cipher, mac, header, reader, sink, progress);
  }
  if (staged && !*staged) return staged->error();

  std::unique_ptr<uint8_t[]> buf;
  uint64_t done = staged ? header.size : 0;
  while (done < header.size) {
    if (!buf) buf = new_stream_buffer();
    size_t want = static_cast<size_t>(std::min<uint64_t>(kStreamBuffer, header.size - done));
    auto got = read_once(reader, buf.get(), want);
    if (!got) return got.error();
    size_t n = *got;
    if (n == 0) return io_error(IoKind::UnexpectedEof, "Connection dropped");
    mac_then_decrypt(cipher, mac, buf.get(), n);
    if (Status st = sink.write_all(buf.get(), n); !st) return st.error();
    done += n;
    if (progress) progress(done);
  }
  if (auto st = sink.flush(); !st) return st.error();
  uint8_t tag[kTagLen];
  if (auto st = read_exact(reader, tag, kTagLen); !st) return st.error();
  return verify_tag(mac, tag, kTagLen);
}

MacState new_mac(const KeySet& keys) {
  MacState mac(EVP_MAC_CTX_new(hmac_algorithm()));
  if (!mac) fatal("HMAC-SHA256 failed");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(mac.get(), keys.mac_key.data(), keys.mac_key.size(), params) != 1)
    fatal("HMAC-SHA256 failed");
  return mac;
}

CipherState new_cipher(const KeySet& keys, const uint8_t iv[16]) {
  CipherState cipher(EVP_CIPHER_CTX_new());
  if (!cipher) fatal("AES-256-CTR failed");
  if (EVP_EncryptInit_ex2(cipher.get(), ctr_algorithm(), keys.cipher_key.data(), iv, nullptr) != 1)
    fatal("AES-256-CTR failed");
  return cipher;
}

bool verify_tag(MacState& mac, const uint8_t* received, size_t n) {
  uint8_t tag[kTagLen];
  size_t tag_len = 0;
  if (EVP_MAC_final(mac.get(), tag, &tag_len, sizeof tag) != 1 || tag_len != kTagLen)
    fatal("HMAC-SHA256 failed");
  if (n != kTagLen) return false;
  return equal_ct(tag, received, kTagLen);
}

Status read_answer_byte(ByteReader& conn, uint8_t* byte) {
  return read_exact(conn, byte, 1);
}

}  // namespace bramblet
