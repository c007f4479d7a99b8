// The relay's WebSocket (plain for loopback, TLS otherwise), driven on a
// private event loop so that every wait has a time-out.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/util/bytes.h"
#include "core/util/errors.h"

namespace bramblet {

inline constexpr size_t kRelayMessageMax = 2097152;

struct RelayMessage {
  // Control: only pings or pongs arrived within the wait. They count as
  // arrivals (the link is alive); the protocol layer answers pings itself.
  enum class Kind { None, Text, Binary, Control, Close, Failed };
  Kind kind = Kind::None;
  Bytes data;
  int close_code = 0;  // 0 when the close frame carried none
};

class RelaySocket {
 public:
  // Resolves, connects (10 s per address), performs the TLS handshake for
  // wss with the peer and host checked, and the client handshake with the
  // bearer token.
  static Result<std::unique_ptr<RelaySocket>> open(const std::string& url,
                                                   const std::string& token);
  virtual ~RelaySocket() = default;
  virtual Status send_binary(const Bytes& data) = 0;
  virtual Status send_text(std::string_view text) = 0;
  // One message, or Kind::None when none arrived within `wait`.
  virtual RelayMessage read(std::chrono::milliseconds wait) = 0;
  // A close frame without a code, failures ignored.
  virtual void close_quietly() = 0;
};

}  // namespace bramblet
