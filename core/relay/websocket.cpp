// Everything that needs Beast lives in this one file: it compiles slowly.
#include "core/relay/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <utility>

#include "core/curl_request.h"
#include "core/relay/http.h"

namespace bramblet {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// The connect limit applies to name resolution and again to each address tried.
constexpr auto kConnectTimeout = 10s;
constexpr auto kHandshakeTimeout = 20s;
constexpr auto kWriteTimeout = 60s;
// How long cancelled or closing operations get to finish before the code moves on.
constexpr auto kCloseTimeout = 2s;

struct WsUrl {
  bool secure = false;
  std::string host;       // for name resolution and the certificate: no brackets
  std::string host_part;  // as written in the address, for the Host header
  std::string port;
  std::string path;
};

// Read by the same parser as the address check, so the connection goes to
// the host that was judged.
std::optional<WsUrl> parse_ws_url(const std::string& url) {
  std::optional<UrlParts> parts = read_url(url);
  // Only ws and wss addresses are accepted, as produced by relay_ws_url.
  if (!parts || (parts->scheme != "wss" && parts->scheme != "ws")) return std::nullopt;
  WsUrl out;
  out.secure = parts->scheme == "wss";
  out.host_part = parts->host;
  out.host = parts->host;
  // "[::1]" gives host "::1" while host_part keeps the brackets.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  out.port = parts->port.value_or(out.secure ? "443" : "80");
  out.path = parts->target;
  if (out.host.empty() || out.port.empty()) return std::nullopt;
  return out;
}

IoError to_io_error(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return io_error(IoKind::TimedOut, "timed out");
  return io_error(IoKind::Other, ec.message());
}

// Used to skip the TLS server name for IP addresses.
bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// What an operation's handler leaves behind. Shared with the handler: one
// that completes after its wait gave up must not write to a dead frame.
struct Done {
  bool done = false;
  beast::error_code ec;
};
using DonePtr = std::shared_ptr<Done>;

// Runs the loop until `done` is set or the time is up.
bool run_until(net::io_context& ioc, const bool& done, std::chrono::milliseconds limit) {
  // Returns false when the limit passes first. A stopped loop is restarted, and if it stops again
  // with no work left before the operation is done, the wait also fails.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) return false;
    if (ioc.stopped()) ioc.restart();
    if (ioc.run_one_for(left) == 0 && ioc.stopped() && !done) return false;
  }
  return true;
}

// A Beast WebSocket stream driven synchronously: each call starts an asynchronous operation and
// runs the io_context on the caller's thread until it finishes or times out.
template <class Ws>
class Socket : public RelaySocket {
 public:
  template <class... Args>
  explicit Socket(Args&&... args) : ws_(std::forward<Args>(args)...) {
    // A close frame is known as soon as it is read; the read itself then
    // waits for the close handshake and the TLS teardown, which a service
    // need not finish.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close)
        close_seen_ = true;
      else
        control_seen_ = true;
    });
  }

  // Set by open right after construction; every operation runs this loop.
  net::io_context* ioc = nullptr;  // owned by the holder below

  Ws& ws() { return ws_; }

  Status send_binary(const Bytes& data) override {
    ws_.binary(true);
    return write(net::buffer(data.data(), data.size()));
  }
  Status send_text(std::string_view text) override {
    ws_.text(true);
    return write(net::buffer(text.data(), text.size()));
  }

  // At most one async_read is outstanding. A poll that times out leaves it pending, and the next
  // call waits on the same read and buffer instead of starting another.
  RelayMessage read(std::chrono::milliseconds wait) override {
    // Once the socket has failed or closed, every read reports Failed.
    if (failed_) return {RelayMessage::Kind::Failed, {}, 0};
    if (!reading_) {
      reading_ = true;
      read_done_ = false;
      ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
        read_ec_ = ec;
        read_done_ = true;
      });
    }
    // If a close frame was seen but the read has not finished, the close code is returned at once
    // instead of waiting out the rest of the closing.
    if (!run_until(*ioc, read_done_, wait)) {
      if (!close_seen_) {
        // A service may keep the link with protocol pings alone.
        if (std::exchange(control_seen_, false)) return {RelayMessage::Kind::Control, {}, 0};
        return {};
      }
      failed_ = true;
      return {RelayMessage::Kind::Close, {}, ws_.reason().code};
    }
    // The read finished, so the next call starts a new one.
    reading_ = false;
    control_seen_ = false;
    RelayMessage m;
    // A close frame may end in a failed TLS teardown rather than "closed":
    // the code it carried still counts.
    if (read_ec_ && (read_ec_ == websocket::error::closed || close_seen_)) {
      m.kind = RelayMessage::Kind::Close;
      m.close_code = ws_.reason().code;
      failed_ = true;
    } else if (read_ec_) {
      m.kind = RelayMessage::Kind::Failed;
      failed_ = true;
    } else {
      // The whole message is copied out and the buffer is emptied for the next read.
      m.kind = ws_.got_text() ? RelayMessage::Kind::Text : RelayMessage::Kind::Binary;
      auto bytes = buf_.data();
      auto* p = static_cast<const uint8_t*>(bytes.data());
      m.data.assign(p, p + bytes.size());
      buf_.consume(buf_.size());
    }
    return m;
  }

  void close_quietly() override {
    // An already failed or closed socket sends nothing. Otherwise a close frame is sent, at most
    // two seconds are spent on it, and the socket is then marked failed.
    if (failed_) return;
    auto d = std::make_shared<Done>();
    ws_.async_close(websocket::close_reason{}, [d](beast::error_code) { d->done = true; });
    run_until(*ioc, d->done, kCloseTimeout);
    failed_ = true;
  }

  // Closing the TCP socket cancels pending operations. Polling then runs their handlers, including
  // the read handler that captures this object, while the object still exists.
  ~Socket() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    // Let the cancelled handlers run before the stream goes away.
    if (ioc) {
      ioc->restart();
      ioc->poll();
    }
  }

 private:
  template <class Buffer>
  Status write(const Buffer& buffer) {
    if (failed_) return io_error(IoKind::Other, "the connection has ended");
    auto d = std::make_shared<Done>();
    ws_.async_write(buffer, [d](beast::error_code e, size_t) {
      d->ec = e;
      d->done = true;
    });
    if (!run_until(*ioc, d->done, kWriteTimeout)) {
      failed_ = true;
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      run_until(*ioc, d->done, kCloseTimeout);
      return io_error(IoKind::TimedOut, "timed out");
    }
    if (d->ec) {
      failed_ = true;
      return to_io_error(d->ec);
    }
    return {};
  }

  Ws ws_;
  // Limits a single message to kRelayMessageMax bytes.
  beast::flat_buffer buf_{kRelayMessageMax};
  bool reading_ = false;
  bool read_done_ = false;
  bool failed_ = false;
  bool close_seen_ = false;
  bool control_seen_ = false;
  beast::error_code read_ec_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Owns the loop and the TLS context for the life of the socket; declared
// before the socket so that they outlive it.
template <class Ws>
class Holder : public RelaySocket {
 public:
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_client};
  std::unique_ptr<Socket<Ws>> sock;

  Status send_binary(const Bytes& data) override { return sock->send_binary(data); }
  Status send_text(std::string_view text) override { return sock->send_text(text); }
  RelayMessage read(std::chrono::milliseconds wait) override { return sock->read(wait); }
  void close_quietly() override { sock->close_quietly(); }
  // The socket is destroyed first, while the io_context it polls in its destructor and the TLS
  // context are still alive.
  ~Holder() override { sock.reset(); }
};

// Starts one asynchronous operation with a handler that records its error, and waits for it up to
// the limit.
template <class Op>
Status run_op(net::io_context& ioc, Op&& start, std::chrono::milliseconds limit) {
  auto d = std::make_shared<Done>();
  start([d](beast::error_code e, auto&&...) {
    d->ec = e;
    d->done = true;
  });
  if (!run_until(ioc, d->done, limit)) return io_error(IoKind::TimedOut, "timed out");
  if (d->ec) return to_io_error(d->ec);
  return {};
}

template <class Ws>
Status connect_tcp(net::io_context& ioc, Ws& ws, const WsUrl& u) {
  tcp::resolver resolver(ioc);
  auto found = std::make_shared<tcp::resolver::results_type>();
  auto d = std::make_shared<Done>();
  resolver.async_resolve(u.host, u.port,
                         [d, found](beast::error_code e, tcp::resolver::results_type r) {
                           d->ec = e;
                           *found = std::move(r);
                           d->done = true;
                         });
  // On a resolve timeout, the resolve is cancelled and its handler gets two seconds to run before
  // the error is returned.
  if (!run_until(ioc, d->done, kConnectTimeout)) {
    resolver.cancel();
    run_until(ioc, d->done, kCloseTimeout);
    return io_error(IoKind::TimedOut, "name resolution timed out");
  }
  if (d->ec) return to_io_error(d->ec);
  beast::error_code ec;
  auto& stream = beast::get_lowest_layer(ws);
  Status last = io_error(IoKind::Other, "no address");
  // Each resolved address is tried in order on a freshly closed socket, stopping at the first that
  // connects. An empty list leaves the "no address" error.
  for (const auto& entry : *found) {
    beast::error_code closed;
    stream.socket().close(closed);
    stream.expires_after(kConnectTimeout);
    last = run_op(
        ioc, [&](auto handler) { stream.async_connect(entry.endpoint(), handler); },
        std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout + 1s));
    if (last) break;
  }
  if (!last) return last;
  // Disables Nagle's algorithm so small frames are sent at once.
  stream.socket().set_option(tcp::no_delay(true), ec);
  if (ec) return to_io_error(ec);
  return {};
}

template <class Ws>
Status handshake_ws(net::io_context& ioc, Ws& ws, const WsUrl& u, const std::string& token) {
  beast::get_lowest_layer(ws).expires_after(kHandshakeTimeout);
  ws.read_message_max(kRelayMessageMax);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    req.set(beast::http::field::authorization, "Bearer " + token);
  }));
  // The Host header leaves out a default port: port 8443 gives "host_part:8443", while wss on 443
  // gives host_part alone. IPv6 keeps its brackets.
  bool default_port = u.port == (u.secure ? "443" : "80");
  std::string host = default_port ? u.host_part : u.host_part + ":" + u.port;
  Status s = run_op(
      ioc, [&](auto handler) { ws.async_handshake(host, u.path, handler); },
      std::chrono::duration_cast<std::chrono::milliseconds>(kHandshakeTimeout + 1s));
  if (!s) return s;
  // From here on the relay loop keeps its own time: reads poll, writes are
  // bounded by the caller's wait.
  beast::get_lowest_layer(ws).expires_never();
  // Turns off Beast's own handshake and idle timeouts and its keep-alive pings; the loop's silence
  // check and text pings take their place.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  return {};
}

}  // namespace

Result<std::unique_ptr<RelaySocket>> RelaySocket::open(const std::string& url,
                                                       const std::string& token) {
  std::optional<WsUrl> u = parse_ws_url(url);
  if (!u) return io_error(IoKind::InvalidData, "bad address");
  try {
    if (!u->secure) {
      auto h = std::make_unique<Holder<PlainWs>>();
      // The socket shares the holder's io_context; the raw pointer is set next because the
      // constructor takes only what the stream needs.
      h->sock = std::make_unique<Socket<PlainWs>>(h->ioc);
      h->sock->ioc = &h->ioc;
      if (Status s = connect_tcp(h->ioc, h->sock->ws(), *u); !s) return s.error();
      if (Status s = handshake_ws(h->ioc, h->sock->ws(), *u, token); !s) return s.error();
      return std::unique_ptr<RelaySocket>(std::move(h));
    }
    auto h = std::make_unique<Holder<SecureWs>>();
    // Certificates are checked against the configured CA file when there is one, or else the
    // system's default paths.
    h->tls.set_verify_mode(ssl::verify_peer);
    if (std::string ca = relay_ca_file(); !ca.empty())
      h->tls.load_verify_file(ca);
    else
      h->tls.set_default_verify_paths();
    h->sock = std::make_unique<Socket<SecureWs>>(h->ioc, h->tls);
    h->sock->ioc = &h->ioc;
    SecureWs& ws = h->sock->ws();
    // The certificate must match the host with brackets stripped.
    ws.next_layer().set_verify_callback(ssl::host_name_verification(u->host));
    // The server name is sent only for host names, not IP literals.
    if (!is_ip_literal(u->host) &&
        !SSL_set_tlsext_host_name(ws.next_layer().native_handle(), u->host.c_str()))
      return io_error(IoKind::Other, "TLS set-up failed");
    if (Status s = connect_tcp(h->ioc, ws, *u); !s) return s.error();
    // The TLS handshake gets the same 20-second limit as the WebSocket handshake that follows.
    beast::get_lowest_layer(ws).expires_after(kHandshakeTimeout);
    Status s = run_op(
        h->ioc,
        [&](auto handler) { ws.next_layer().async_handshake(ssl::stream_base::client, handler); },
        std::chrono::duration_cast<std::chrono::milliseconds>(kHandshakeTimeout + 1s));
    if (!s) return s.error();
    if (Status w = handshake_ws(h->ioc, ws, *u, token); !w) return w.error();
    return std::unique_ptr<RelaySocket>(std::move(h));
  } catch (const std::exception& e) {
    return io_error(IoKind::Other, e.what());
  }
}

}  // namespace bramblet
