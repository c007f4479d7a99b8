#include "core/transfer/receive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "core/history.h"
#include "core/settings.h"
#include "core/util/random.h"
#include "core/util/text.h"

namespace bramblet {
namespace fs = std::filesystem;

namespace {

// The nine characters no Windows file name may hold; refused everywhere so
// that names survive a later copy to such a system.
bool is_forbidden_char(char c) {
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return static_cast<unsigned char>(c) < 0x20;
  }
}

// Start of the last character of s (s not empty).
size_t last_char_start(std::string_view s) {
  size_t i = s.size() - 1;
  for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k) --i;
  return i;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    CodePoint c = decode_utf8(s, 0);
    if (!is_unicode_white_space(c.cp)) break;
    s.remove_prefix(c.len);
  }
  while (!s.empty()) {
    size_t start = last_char_start(s);
    if (!is_unicode_white_space(decode_utf8(s, start).cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

void pop_char(std::string& s) {
  s.resize(last_char_start(s));
}

// Stem and extension at the last dot; a dot at the very start belongs to the
// stem (".profile" has no extension).
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// Upper case of one character as far as the reserved-name test can tell:
// ASCII letters, and the few other characters whose upper case is ASCII.
void append_upper(uint32_t cp, std::vector<uint32_t>& out) {
  if (cp >= 'a' && cp <= 'z') {
    out.push_back(cp - 32);
    return;
  }
  auto two = [&](char a, char b) {
    out.push_back(static_cast<unsigned char>(a));
    out.push_back(static_cast<unsigned char>(b));
  };
  switch (cp) {
    case 0x0131:  // dotless i
      out.push_back('I');
      return;
    case 0x017F:  // long s
      out.push_back('S');
      return;
    case 0xFB00:
      two('F', 'F');
      return;
    case 0xFB01:
      two('F', 'I');
      return;
    case 0xFB02:
      two('F', 'L');
      return;
    case 0xFB03:
      two('F', 'F');
      out.push_back('I');
      return;
    case 0xFB04:
      two('F', 'F');
      out.push_back('L');
      return;
    case 0xFB05:
    case 0xFB06:
      two('S', 'T');
      return;
    default:
      out.push_back(cp);
  }
}

bool equals_ascii(const std::vector<uint32_t>& cps, std::string_view ascii) {
  if (cps.size() != ascii.size()) return false;
  for (size_t i = 0; i < cps.size(); ++i)
    if (cps[i] != static_cast<unsigned char>(ascii[i])) return false;
  return true;
}

std::vector<std::string_view> split_dir(std::string_view dir) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  for (;;) {
    size_t slash = dir.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(dir.substr(start));
      return segments;
    }
    segments.push_back(dir.substr(start, slash - start));
    start = slash + 1;
  }
}

bool is_safe_segment(std::string_view segment) {
  if (segment.empty() || segment.size() > kMaxFolderSegmentBytes) return false;
  if (segment == "." || segment == "..") return false;
  for (char c : segment)
    if (is_forbidden_char(c)) return false;
  if (segment.back() == ' ' || segment.back() == '.') return false;
  return !is_reserved_device_name(segment);
}

IoError link_error() {
  return io_error(IoKind::InvalidData, "A folder is a link to somewhere else");
}

bool is_link_no_follow(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Creates the sub-folders one by one without ever following a link, so a
// link planted inside the download folder cannot make us create folders
// somewhere else.
Status make_subfolders(const fs::path& download_folder, std::string_view dir) {
  if (dir.empty()) return {};
  fs::path p = download_folder;
  for (std::string_view segment : split_dir(dir)) {
    p /= std::string(segment);
    if (mkdir(p.c_str(), 0777) == 0) continue;
    int err = errno;
    if (err != EEXIST) return os_error(err);
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return os_error(errno);
    if (S_ISLNK(st.st_mode)) return link_error();
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  }
  return {};
}

Status create_download_folder(const fs::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec.value());
  return {};
}

// Moves `from` to `to` unless `to` exists; errno EEXIST when it does. Never
// leaves an empty or half-written file under `to`.
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // File systems without the no-replace rename (NFS among them): a hard link
  // is just as atomic and refuses an existing name.
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return 0;
  }
  err = errno;
  if (err != EPERM && err != ENOTSUP && err != ENOSYS) return err;
  // Neither: reserve the name with an empty file and rename over it.
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  close(fd);
  if (rename(from.c_str(), to.c_str()) != 0) {
    err = errno;
    unlink(to.c_str());
    return err;
  }
  return 0;
}

// Writes a body to the temporary file in 256 KiB blocks: small pieces are
// gathered, whole ones (all but the last of a staged body) go straight through.
class FileSink : public ByteWriter {
 public:
  explicit FileSink(int fd) : fd_(fd) {}

  Status write_all(const uint8_t* data, size_t n) override {
    if (used_ + n > kStreamBuffer) {
      if (Status s = flush(); !s) return s;
    }
    if (n >= kStreamBuffer) return FdWriter(fd_, false).write_all(data, n);
    if (!buf_) buf_ = std::make_unique_for_overwrite<uint8_t[]>(kStreamBuffer);
    std::memcpy(buf_.get() + used_, data, n);
    used_ += n;
    return {};
  }

  Status flush() override {
    if (used_ == 0) return {};
    size_t n = used_;
    used_ = 0;
    return FdWriter(fd_, false).write_all(buf_.get(), n);
  }

 private:
  int fd_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t used_ = 0;
};

std::string sender_name(Engine& engine, const Header& header) {
  if (auto peer = find_peer(engine, header.from)) return peer->name;
  return header.from_name;
}

std::string display_path(const fs::path& final_path, const fs::path& download_folder) {
  fs::path rel = final_path.lexically_relative(download_folder);
  if (rel.empty() || *rel.begin() == "..") return utf8_lossy(final_path.native());
  return utf8_lossy(rel.native());
}

// Holds a clip as it arrives, in pieces of at most one stream buffer: memory
// follows the bytes received, whatever size the header announced, and no
// reallocation ever holds two copies.
class ClipBuffer : public ByteWriter {
 public:
  Status write_all(const uint8_t* data, size_t n) override {
    while (n > 0) {
      if (pieces_.empty() || pieces_.back().size() == kStreamBuffer) {
        pieces_.emplace_back();
        pieces_.back().reserve(std::min(n, kStreamBuffer));
      }
      Bytes& last = pieces_.back();
      size_t k = std::min(n, kStreamBuffer - last.size());
      last.insert(last.end(), data, data + k);
      data += k;
      n -= k;
    }
    return {};
  }

  // The whole clip; each piece is given back as soon as it is copied.
  Bytes take() {
    size_t total = 0;
    for (const Bytes& p : pieces_) total += p.size();
    Bytes out;
    out.reserve(total);
    for (Bytes& p : pieces_) {
      out.insert(out.end(), p.begin(), p.end());
      Bytes().swap(p);
    }
    pieces_.clear();
    return out;
  }

 private:
  std::vector<Bytes> pieces_;
};

Result<bool> receive_clip(Engine& engine, const KeySet& keys, const Header& header,
                          std::string_view raw, ByteReader& reader, std::string_view transport) {
  // Anyone can announce a 50 MiB clip and send its bytes before the tag shows
  // it was not theirs to send: all connections together may hold only so
  // much. A clip that finds the budget in use is refused as busy, not as bad
  // data: the same clip fits once the others are done.
  std::atomic<uint64_t>& held = engine.clip_bytes_held;
  const uint64_t budget = engine.receive_limits.clip_budget;
  if (header.size > budget) return io_error(IoKind::InvalidData, "Bad size");
  uint64_t before = held.load();
  do {
    if (!clip_fits_budget(before, budget, header.size))
      return io_error(IoKind::Busy, kClipBudgetBusyText);
  } while (!held.compare_exchange_weak(before, before + header.size));
  ScopeExit give_back([&] { held.fetch_sub(header.size); });

  ClipBuffer buffer;
  Result<bool> verified = read_transfer_body(keys, header, raw, reader, buffer, [](uint64_t) {});
  if (!verified.ok() || !verified.value()) return verified;
  Bytes data = buffer.take();
  report_transfer(engine, header, "receive", transport, true);
  engine.emit(ev::ClipReceived{sender_name(engine, header), header.mime.value_or("text/plain"),
                               std::move(data)});
  return true;
}

Result<bool> receive_file(Engine& engine, const KeySet& keys, const Header& header,
                          std::string_view raw_header, ByteReader& reader,
                          std::string_view transport) {
  std::string from = sender_name(engine, header);
  fs::path download_folder = engine.settings.lock()->download_folder;
  std::string dir = header.dir.value_or("");
  Result<fs::path> target = safe_subfolder(download_folder, dir);
  if (!target) return target.error();
  std::string file_name = clean_file_name(header.name.value_or(""));
  std::string label = strf("Receiving %s from %s", file_name.c_str(), from.c_str());
  if (Status s = create_download_folder(download_folder); !s) return s.error();

  fs::path temp_path = download_folder / (to_hex(random_bytes16()) + std::string(kPartSuffix));
  // From here on the temporary file never outlives the receive, however it
  // ends, and every outcome is reported.
  bool temp_exists = false;
  ScopeExit remove_temp([&] {
    if (temp_exists) unlink(temp_path.c_str());
  });
  fs::path final_path;
  Result<bool> outcome = catch_failures([&]() -> Result<bool> {
    int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return os_error(errno);
    temp_exists = true;
    Fd file(fd);
    FileSink sink(fd);
    ReceiveProgress progress{engine, label, header.size};
    Result<bool> verified =
        read_transfer_body(keys, header, raw_header, reader, sink,
                           [&](uint64_t done) { receive_progress(progress, done); });
    if (!verified.ok() || !verified.value()) return verified;
    if (Status s = sink.flush(); !s) return s.error();
    // The answer byte promises the item is stored: get it onto the disk
    // before it takes its final name.
    if (fsync(fd) != 0) return os_error(errno);
    if (close(file.release()) != 0) return os_error(errno);

    auto claim = engine.claim_lock.lock();
    // Creating the sub-folders refuses a link planted in the path while the
    // body was read.
    if (Status s = make_subfolders(download_folder, dir); !s) return s.error();
    Result<fs::path> claimed = claim_final_name(temp_path, *target, file_name);
    if (!claimed) return claimed.error();
    temp_exists = false;
    final_path = std::move(*claimed);
    return true;
  });

  engine.emit(ev::Progress{label, header.size, header.size, true});
  if (!outcome.ok() || !outcome.value()) {
    if (temp_exists) unlink(temp_path.c_str());
    temp_exists = false;
    report_transfer(engine, header, "receive", transport, false);
    return outcome;
  }
  append_history(engine, "received",
                 strf("Received %s (%s) from %s", display_path(final_path, download_folder).c_str(),
                      format_size(header.size).c_str(), from.c_str()),
                 utf8_lossy(final_path.native()));
  report_transfer(engine, header, "receive", transport, true);
  engine.emit(ev::FileReceived{from, final_path});
  return true;
}

}  // namespace

std::string clean_file_name(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name = name.substr(cut + 1);
  std::string s(name);
  for (char& c : s)
    if (is_forbidden_char(c)) c = '_';
  s = trim_name_end(trim_white_space(s));

  if (s.size() > kMaxReceivedNameBytes) {
    size_t dot = s.rfind('.');
    for (;;) {
      if (s.size() <= kMaxReceivedNameBytes) break;
      if (dot != std::string::npos && dot != 0 && s.size() - dot <= kMaxKeptExtensionBytes) {
        // Once an extension is kept it stays the last dot: shorten the stem
        // until the whole fits.
        std::string ext = s.substr(dot);
        s.resize(dot);
        while (!s.empty() && s.size() + ext.size() > kMaxReceivedNameBytes) pop_char(s);
        s += ext;
        break;
      }
      pop_char(s);
      if (dot != std::string::npos && dot >= s.size()) dot = s.rfind('.');
    }
  }
  s = trim_name_end(s);
  if (s.empty()) return "file";
  if (is_reserved_device_name(s)) return "_" + s;
  return s;
}

bool is_reserved_device_name(std::string_view text) {
  std::string_view base = text.substr(0, text.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::vector<uint32_t> up;
  for (size_t i = 0; i < base.size();) {
    CodePoint c = decode_utf8(base, i);
    append_upper(c.cp, up);
    i += c.len;
  }
  for (std::string_view r : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (equals_ascii(up, r)) return true;
  if (up.size() != 4) return false;
  std::vector<uint32_t> head(up.begin(), up.begin() + 3);
  if (!equals_ascii(head, "COM") && !equals_ascii(head, "LPT")) return false;
  uint32_t last = up[3];
  return (last >= '0' && last <= '9') || last == 0xB9 || last == 0xB2 || last == 0xB3;
}

Result<fs::path> safe_subfolder(const fs::path& download_folder, std::string_view dir) {
  if (dir.empty()) return download_folder;
  std::vector<std::string_view> segments = split_dir(dir);
  for (std::string_view segment : segments)
    if (!is_safe_segment(segment)) return io_error(IoKind::InvalidData, "Unsafe folder name");
  fs::path out = download_folder;
  for (std::string_view segment : segments) {
    out /= std::string(segment);
    if (is_link_no_follow(out)) return link_error();
  }
  return out;
}

Result<fs::path> claim_final_name(const fs::path& temp_path, const fs::path& folder,
                                  std::string_view name) {
  auto [stem, ext] = split_extension(name);
  for (int n = 0; n < kMaxNameCandidates; ++n) {
    fs::path candidate =
        folder / (n == 0 ? std::string(name)
                         : strf("%.*s (%d)%.*s", static_cast<int>(stem.size()), stem.data(), n,
                                static_cast<int>(ext.size()), ext.data()));
    struct stat st;
    if (lstat(candidate.c_str(), &st) == 0) continue;  // a dangling link counts as taken
    int err = move_no_replace(temp_path, candidate);
    if (err == EEXIST) continue;
    if (err != 0) return os_error(err);
    // The sender is told the item is stored only after the new name is on
    // disk, as far as the folder lets us (a drop box cannot be opened).
    if (Status s = sync_folder(folder); !s) {
      unlink(candidate.c_str());
      return s.error();
    }
    return candidate;
  }
  return io_error(IoKind::Other, "Too many files with that name");
}

void report_transfer(Engine& engine, const Header& header, std::string_view direction,
                     std::string_view transport, bool ok) {
  std::string kind = "file";
  if (header.type == "clip")
    kind = header.mime && header.mime->starts_with("image/") ? "clipboard_image" : "clipboard_text";
  engine.emit(ev::Transfer{kind, std::string(direction), std::string(transport), header.size, ok});
}

std::string format_size(uint64_t n) {
  if (n < 1024) return strf("%llu B", static_cast<unsigned long long>(n));
  double d = static_cast<double>(n);
  if (n < 1048576ULL) return strf("%.1f KB", d / 1024.0);
  if (n < 1073741824ULL) return strf("%.1f MB", d / 1048576.0);
  return strf("%.2f GB", d / 1073741824.0);
}

void receive_progress(ReceiveProgress& ctx, uint64_t done) {
  if (done == ctx.size || done - ctx.last >= kProgressStep) {
    ctx.last = done;
    ctx.engine.emit(ev::Progress{ctx.label, done, ctx.size, false});
  }
}

Result<bool> receive_transfer(Engine& engine, const KeySet& keys, const Header& header,
                              std::string_view raw_header, ByteReader& reader,
                              std::string_view transport) {
  return catch_failures([&] {
    return header.type == "clip"
               ? receive_clip(engine, keys, header, raw_header, reader, transport)
               : receive_file(engine, keys, header, raw_header, reader, transport);
  });
}

}  // namespace bramblet
