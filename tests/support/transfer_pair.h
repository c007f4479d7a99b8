// Engines that talk to each other over 127.0.0.1: each has its own data and
// download folders, and may listen for transfers on a port of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/engine.h"
#include "core/io.h"
#include "core/settings.h"
#include "core/transfer/incoming.h"
#include "core/transfer/stream_format.h"
#include "core/util/random.h"
#include "support/test_support.h"

namespace bramblet::test {

inline constexpr const char* kPairKey = "TEST-PAIR-KEY-2345";

// A listening socket on 127.0.0.1 with a port of the system's choosing.
inline int listen_loopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// A connected client socket to 127.0.0.1:port, with a 10 s read time-out so
// a test never hangs.
inline int connect_loopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    throw std::runtime_error("cannot connect to 127.0.0.1");
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// A port on 127.0.0.1 where nothing listens.
inline uint16_t closed_port() {
  uint16_t port = 0;
  close(listen_loopback(&port));
  return port;
}

class Node {
 public:
  Node(std::string name, std::string key, std::string id)
      : name_(std::move(name)), id_(std::move(id)) {
    downloads_ = dir_ / "Downloads";
    Settings s = default_settings();
    s.device_id = id_;
    s.device_name = name_;
    s.sync_key = std::move(key);
    s.download_folder = downloads_.string();
    if (!save_settings(s, data_dir()).ok()) throw std::runtime_error("cannot save settings");
    load();
  }
  ~Node() { stop_listening(); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Engine& engine() { return *engine_; }
  EnginePtr shared() { return engine_; }
  EventLog& log() { return log_; }
  const std::filesystem::path& downloads() const { return downloads_; }
  std::filesystem::path data_dir() const { return dir_ / "data"; }
  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  uint16_t port() const { return port_; }

  // Called for every event before it is logged (on the emitting thread).
  void on_event(std::function<void(const EngineEvent&)> hook) {
    std::lock_guard lk(hook_m_);
    hook_ = std::move(hook);
  }

  void listen() {
    int fd = listen_loopback(&port_);
    listen_fd_ = fd;
    stop_ = false;
    accept_thread_ =
        std::thread([engine = engine_, fd, this] { tcp_accept_loop(engine, Fd(fd), &stop_); });
  }

  // Ends the accept loop and waits until every receive thread is done.
  void stop_listening() {
    if (!accept_thread_.joinable()) return;
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    for (int i = 0; i < 1000 && engine_->active_receives.load() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // A new engine from the same data folder, as after a restart.
  void restart() {
    bool was_listening = accept_thread_.joinable();
    stop_listening();
    load();
    if (was_listening) listen();
  }

  Peer as_peer(std::string platform = "linux") const {
    return Peer{id_, name_, std::move(platform), "127.0.0.1", port_};
  }

 private:
  void load() {
    engine_ = load_engine(data_dir(), [this](EngineEvent e) {
      std::function<void(const EngineEvent&)> hook;
      {
        std::lock_guard lk(hook_m_);
        hook = hook_;
      }
      if (hook) hook(e);
      sink_(std::move(e));
    });
  }

  TempDir dir_;
  std::string name_;
  std::string id_;
  std::filesystem::path downloads_;
  EventLog log_;
  EventSink sink_ = log_.sink();
  std::mutex hook_m_;
  std::function<void(const EngineEvent&)> hook_;
  EnginePtr engine_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
};

// Stores `receiver` as a paired device of `sender`.
inline void pair(Node& sender, const Peer& receiver) {
  sender.engine().settings.lock()->peers.push_back(receiver);
}

// History entries of one kind, oldest first.
inline std::vector<std::string> history_texts(Node& node, std::string_view kind) {
  std::vector<std::string> out;
  for (auto& h : node.log().of<ev::History>())
    if (h.entry.kind == kind) out.push_back(h.entry.text);
  return out;
}

inline bool wait_history(Node& node, std::string_view kind, size_t count, int timeout_ms = 10000) {
  return node.log().wait_for(
      [&](const std::vector<EngineEvent>& events) {
        size_t n = 0;
        for (auto& e : events)
          if (auto* h = std::get_if<ev::History>(&e); h && h->entry.kind == kind) ++n;
        return n >= count;
      },
      timeout_ms);
}

}  // namespace bramblet::test

namespace bramblet::test {

// A complete transfer stream for `body`; the header gets its size, and an iv
// and ts unless it has them.
inline Bytes make_stream(const KeySet& keys, Header header, const Bytes& body) {
  header.size = body.size();
  if (header.iv.empty()) header.iv = to_hex(random_bytes16());
  if (header.ts == 0) header.ts = now_ms();
  Bytes out;
  VecWriter sink(out);
  MemReader source(body.data(), body.size());
  if (!write_transfer_stream(keys, header, source, sink, [](uint64_t) {}).ok())
    throw std::runtime_error("cannot build a stream");
  return out;
}

inline Header file_header(std::string name, std::optional<std::string> dir = std::nullopt) {
  Header h;
  h.type = "file";
  h.from = "00000000-0000-4000-8000-000000000001";
  h.from_name = "Sender";
  h.name = std::move(name);
  h.dir = std::move(dir);
  return h;
}

inline Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

inline Bytes pattern_bytes(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  return b;
}

}  // namespace bramblet::test
