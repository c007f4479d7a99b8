/*
 * Sends clipboard data and files to paired devices. send_item tries a direct TCP connection first
 * and falls back to the relay only when no connection was made, then reports the attempt once.
 * send_clipboard runs one sending thread per target and counts the successes. send_paths_to_peer
 * expands paths and folders into FileItems and sends them one at a time with progress events,
 * writing a history line for each success or failure. Files going to a Windows peer keep their
 * subfolder in header.dir, while other peers get it folded into the name with " - ".
 */
#include "core/transfer/send.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>

#include "core/history.h"
#include "core/relay/send.h"
#include "core/relay/session.h"
#include "core/transfer/receive.h"
#include "core/util/random.h"
#include "core/util/text.h"

namespace bramblet {
namespace fs = std::filesystem;

namespace {

constexpr size_t kClipThreadStack = 2 * 1024 * 1024;

// Connects in non-blocking mode so the wait can be capped at timeout_ms, then puts the socket back
// in blocking mode for the stream I/O that follows.
Result<Fd> connect_with_timeout(const in_addr& addr, uint16_t port, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return os_error(errno);
  Fd sock(fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = addr;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // An interrupted connect goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return os_error(errno);
    // The deadline is fixed once, so poll calls restarted after EINTR share the same total wait
    // instead of each getting a fresh timeout.
    auto deadline = mono_now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - mono_now());
      if (left.count() <= 0) return io_error(IoKind::TimedOut, "connection timed out");
      pollfd p{fd, POLLOUT, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return os_error(errno);
      if (r == 0) return io_error(IoKind::TimedOut, "connection timed out");
      break;
    }
    // Writability only means the attempt ended; SO_ERROR tells whether it succeeded, e.g. a
    // refused connection shows up here as ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_error(errno);
    if (err != 0) return os_error(err);
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
  return Result<Fd>(std::move(sock));
}

// True only when the presence table has a LAN sighting of this id younger than kRecentlySeenMs.
bool recently_seen_on_lan(Engine& engine, const std::string& id) {
  auto presence = engine.lan_presence.lock();
  auto it = presence->find(id);
  return it != presence->end() && it->second.lan &&
         mono_now() - *it->second.lan < std::chrono::milliseconds(kRecentlySeenMs);
}

SendOutcome failure(std::string text) {
  return SendOutcome{false, false, std::move(text)};
}

// One attempt over the LAN. `connected` tells whether a connection was made:
// after that the relay is never tried for this item.
SendOutcome send_over_lan(Engine& engine, const KeySet& keys, const Peer& peer, Header header,
                          ByteReader& source, const ProgressFn& progress, bool recently_seen,
                          bool relay_up, bool* connected) {
  in_addr addr{};
  if (inet_pton(AF_INET, peer.ip.c_str(), &addr) != 1)
    return failure(strf("%s has no address yet", peer.name.c_str()));
  char addr_text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, addr_text, sizeof addr_text);

  // The long timeout applies when the peer was seen on the LAN lately or there is no relay to fall
  // back on; otherwise the short one lets the relay take over sooner.
  int timeout = recently_seen || !relay_up ? kConnectTimeoutMs : kShortConnectTimeoutMs;
  Result<Fd> conn = connect_with_timeout(addr, peer.port, timeout);
  if (!conn)
    return failure(strf("%s did not answer at %s (offline or blocked by a firewall)",
                        peer.name.c_str(), addr_text));
  *connected = true;
  int fd = conn->get();
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (Status s = set_socket_timeouts(fd, 60000, 60000); !s)
    return failure(send_error_text(s.error(), peer));

  // A fresh iv and clock for every attempt, so no two streams share an iv.
  header.iv = to_hex(random_bytes16());
  header.ts = now_ms();
  // A large stream sends from a thread of its own already.
  FdWriter sink(fd, true);
  Status sent = write_transfer_stream(keys, header, source, sink, progress);
  if (!sent) return failure(send_error_text(sent.error(), peer));
  FdReader answer_reader(fd);
  uint8_t answer = 0;
  // The receiver answers with one byte; anything other than 0x01, or a failed read, counts as a
  // rejection.
  Status s = read_answer_byte(answer_reader, &answer);
  if (!s || answer != 0x01)
    return failure(
        strf("%s rejected the transfer (different sync key or clock?)", peer.name.c_str()));
  return SendOutcome{true, false, {}};
}

// Absolute against the working folder without touching the disk: "." parts
// dropped, ".." parts kept, links left alone.
fs::path make_absolute(const fs::path& path) {
  // If the working folder cannot be read, a relative path stays relative; e.g. "./a/./b" run in
  // /home/u becomes /home/u/a/b.
  fs::path base = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) base = cwd / path;
  }
  fs::path out;
  for (const fs::path& part : base) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // Advancing by to.size() skips the text just inserted, so a `to` that contains `from` is not
  // replaced again.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

// Returns the last real component, or nothing for a path with no parts or one ending at the root
// or at ".."; e.g. "/home/u/" gives "u", "/" gives nothing.
std::optional<std::string> last_component(const fs::path& path) {
  std::optional<fs::path> last;
  for (const fs::path& part : path) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == ".." || *last == "/") return std::nullopt;
  return last->native();
}

std::string send_error_text(const IoError& err, const Peer& peer) {
  // The stream writer's own sentences keep their text; anything the system
  // or the connection reports means the device went away.
  if (err.os_code == 0 && (err.kind == IoKind::Other || err.kind == IoKind::InvalidData))
    return err.text;
  return strf("%s stopped responding", peer.name.c_str());
}

SendOutcome send_item(Engine& engine, const KeySet& keys, const Peer& peer, Header header,
                      ByteReader& source, uint64_t size, const ProgressFn& progress) {
  header.size = size;
  bool recently_seen = recently_seen_on_lan(engine, peer.id);
  bool relay_up = relay_connected(engine);
  bool connected = false;
  std::string transport = "lan";
  SendOutcome out = send_over_lan(engine, keys, peer, header, source, progress, recently_seen,
                                  relay_up, &connected);
  // relay_connected is asked again because the LAN attempt can take up to its whole connect
  // timeout.
  if (!out.ok && !connected && relay_connected(engine)) {
    transport = "remote";
    out = relay_send_item(engine, keys, peer, header, source, progress);
  }
  // One report per item, under the transport of the last attempt made.
  report_transfer(engine, header, "send", transport, out.ok);
  return out;
}

bool send_clip_to_peer(Engine& engine, const KeySet& keys, const Peer& peer, std::string_view mime,
                       const Bytes& data) {
  Header header = new_header(engine, "clip");
  header.mime = std::string(mime);
  MemReader source(data.data(), data.size());
  SendOutcome out = send_item(engine, keys, peer, header, source, data.size(), [](uint64_t) {});
  if (!out.ok)
    append_history(engine, "error",
                   strf("Clipboard to %s failed: %s", peer.name.c_str(), out.error.c_str()));
  return out.ok;
}

Result<size_t> send_clipboard(Engine& engine, std::string_view mime, const Bytes& data,
                              const std::vector<std::string>& ids) {
  KeySetPtr keys = current_keys(engine);
  if (!keys) return io_error(IoKind::Other, "No sync key is set");
  if (data.size() > kMaxClipSize)
    return io_error(IoKind::Other, "The clipboard is larger than 50 MB");
  std::vector<Peer> targets;
  // Ids with no paired peer are skipped silently, so the returned count can be below ids.size().
  for (const std::string& id : ids)
    if (std::optional<Peer> peer = find_peer(engine, id)) targets.push_back(std::move(*peer));

  std::atomic<size_t> took{0};
  std::vector<JoinableThread> threads;
  threads.reserve(targets.size());
  for (const Peer& target : targets) {
    // The captured references stay valid because every started thread is joined below before these
    // locals go out of scope; each thread gets its own copy of the peer.
    std::function<void()> body = [&engine, &keys, &mime, &data, &took, peer = target] {
      if (send_clip_to_peer(engine, *keys, peer, mime, data)) took.fetch_add(1);
    };
    if (std::optional<JoinableThread> t =
            JoinableThread::start("send-clip", kClipThreadStack, body))
      threads.push_back(std::move(*t));
    else
      run_thread_body(body);  // no thread to be had: this device waits its turn
  }
  for (JoinableThread& t : threads) t.join();
  return took.load();
}

std::string file_name_text(const fs::path& path) {
  std::optional<std::string> last = last_component(path);
  return last ? utf8_lossy(*last) : "file";
}

// Walks the folder depth-first and adds regular files with `relative` as their folder text, e.g.
// "photos/2023". Links and special entries are skipped. An error stops the walk, leaving the files
// found so far in `items`.
Status collect_folder(const fs::path& folder, const std::string& relative,
                      std::vector<FileItem>& items) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return os_error(errno);
  for (;;) {
    // errno is cleared because readdir returns null both at the end and on error, and only errno
    // tells the two apart.
    errno = 0;
    dirent* entry = readdir(dir.get());
    if (!entry) {
      if (errno != 0) return os_error(errno);
      return {};
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return os_error(errno);
      // Without d_type the entry is examined with AT_SYMLINK_NOFOLLOW, so a link is still never
      // followed.
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type == DT_REG) {
      items.push_back(FileItem{folder / name, utf8_lossy(name), relative});
    } else if (type == DT_DIR) {
      if (Status s = collect_folder(folder / name, relative + "/" + utf8_lossy(name), items); !s)
        return s;
    }
  }
}

void record_send_failure(Engine& engine, SendFilesResult& result, std::string_view item,
                         std::string_view peer_name, std::string_view error) {
  result.failed += 1;
  std::string item_s(item), peer_s(peer_name), error_s(error);
  // Only the first failure's text is kept in the result; every failure still gets its own history
  // line.
  if (!result.first_error) result.first_error = item_s + ": " + error_s;
  append_history(
      engine, "error",
      strf("Sending %s to %s failed: %s", item_s.c_str(), peer_s.c_str(), error_s.c_str()));
}

void send_progress(SendProgress& ctx, uint64_t done) {
  // Emits at most once per kProgressStep bytes; the starting and final events come from
  // send_paths_to_peer.
  if (done - ctx.last >= kProgressStep) {
    ctx.last = done;
    ctx.engine.emit(ev::Progress{ctx.label, done, ctx.size, false});
  }
}

SendFilesResult send_paths_to_peer(Engine& engine, const std::vector<fs::path>& paths,
                                   std::string_view id) {
  SendFilesResult result;
  KeySetPtr keys = current_keys(engine);
  // With no key or no peer, every path counts as failed.
  if (!keys) return SendFilesResult{"No sync key is set", 0, paths.size()};
  std::optional<Peer> found = find_peer(engine, id);
  if (!found) return SendFilesResult{"That device is no longer paired", 0, paths.size()};
  const Peer& peer = *found;

  std::vector<FileItem> items;
  for (const fs::path& path : paths) {
    std::string item_text = utf8_lossy(path.native());
    size_t before = items.size();
    struct stat st;
    // stat follows links, so a link to a file or folder is sent as what it points to.
    bool exists = stat(path.c_str(), &st) == 0;
    bool is_folder = exists && S_ISDIR(st.st_mode);
    if (exists && S_ISREG(st.st_mode)) {
      items.push_back(FileItem{path, file_name_text(path), std::nullopt});
    } else if (is_folder) {
      fs::path absolute = make_absolute(path);
      // A path like "/" has no last component to serve as the folder name on the receiving side.
      if (!last_component(absolute)) {
        record_send_failure(engine, result, item_text, peer.name,
                            "choose a folder, not a whole drive");
        continue;
      }
      // The folder's own name becomes the top of every relative folder text collected below it.
      if (Status s = collect_folder(absolute, file_name_text(absolute), items); !s) {
        record_send_failure(engine, result, item_text, peer.name, s.error().text);
        continue;
      }
    }
    // Nothing added for this path means it is missing or not a regular file or folder, or it is a
    // folder holding no regular files.
    if (items.size() == before)
      record_send_failure(engine, result, item_text, peer.name,
                          is_folder ? "the folder is empty" : "file not found");
  }

  bool windows = peer.platform == "windows";
  for (const FileItem& item : items) {
    std::string display = item.name;
    // E.g. dir "photos/2023" and name "a.jpg": a Windows peer gets "photos/2023/a.jpg" as display
    // text with the dir sent separately, while others get the single name "photos - 2023 - a.jpg".
    if (item.dir)
      display = windows ? *item.dir + "/" + item.name
                        : replace_all(*item.dir, "/", " - ") + " - " + item.name;
    std::string label = strf("Sending %s to %s", display.c_str(), peer.name.c_str());

    int fd = open(item.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // Opening and measuring through one descriptor means the size in the header is that of the
    // file actually read.
    if (fd < 0 || fstat(fd, &st) != 0) {
      IoError err = os_error(errno);
      if (fd >= 0) close(fd);
      // A finished progress event with zero size, so the item does not stay shown as in progress
      // after failing to open.
      engine.emit(ev::Progress{label, 0, 0, true});
      record_send_failure(engine, result, display, peer.name, err.text);
      continue;
    }
    Fd file(fd);
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // A large file is read once from start to end: a larger read-ahead keeps
    // a disk ahead of the cipher.
    if (size > kStagedBodyFrom) (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    Header header = new_header(engine, "file");
    header.name = windows ? item.name : display;
    if (windows) header.dir = item.dir;
    engine.emit(ev::Progress{label, 0, size, false});
    SendProgress progress{engine, label, size};
    FdReader source(fd);
    SendOutcome out = send_item(engine, *keys, peer, header, source, size,
                                [&](uint64_t done) { send_progress(progress, done); });
    file.reset();
    engine.emit(ev::Progress{label, size, size, true});

    if (!out.ok) {
      record_send_failure(engine, result, display, peer.name, out.error);
      continue;
    }
    result.sent += 1;
    // A queued outcome means the item was left on the relay for the peer rather than delivered,
    // and the history says so.
    std::string text = out.queued
                           ? strf("%s (%s) is waiting for %s on Bramblet Remote (up to 24 hours)",
                                  display.c_str(), format_size(size).c_str(), peer.name.c_str())
                           : strf("Sent %s (%s) to %s", display.c_str(), format_size(size).c_str(),
                                  peer.name.c_str());
    append_history(engine, "sent", text, utf8_lossy(item.path.native()));
  }
  return result;
}

}  // namespace bramblet
