// The thread "relay": the session request, the WebSocket connection and its
// message loop, renewal, back-off, and what other threads use of the live
// connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/engine.h"
#include "core/relay/context.h"
#include "core/relay/receive.h"

namespace bramblet {

inline constexpr uint64_t kRelayInlineCap = 1048576;
inline constexpr uint64_t kRelayBlobCap = 536870912;
// Session and error answers are small; anything longer is cut here.
inline constexpr size_t kRelayAnswerCap = 65536;

struct Session {
  std::string token;
  int64_t expires_at = 0;
  uint64_t inline_max = 0;
  uint64_t blob_max = 0;
};
std::optional<Session> parse_session(std::string_view body);
// Seconds until renewal: min(max(d, 360) - 60, 3300), d the whole seconds
// left of the token.
int64_t renewal_interval_s(int64_t expires_at, int64_t now);

namespace session_failure {
struct Backoff {
  std::string text;
};
struct RetryAfter {
  std::string text;
  uint64_t seconds = 0;
};
struct Fatal {
  std::string text;
};
}  // namespace session_failure
using SessionFailure =
    std::variant<session_failure::Backoff, session_failure::RetryAfter, session_failure::Fatal>;

// How an error answer (status 400 or above) is handled.
SessionFailure session_failure_for(long status, std::string_view body,
                                   const std::optional<std::string>& retry_after);
// attempt * 500 + uniform(0 ..= attempt * 500) milliseconds.
uint64_t backoff_delay_ms(uint64_t attempt, uint64_t random);
uint64_t next_attempt(uint64_t attempt);
// https://, or plain http to the loopback with an explicit port.
bool relay_address_secure(std::string_view url);
std::string relay_ws_url(std::string_view base);

enum class LinkEnd { Planned, Lost, Displaced };

void set_relay_status(Engine& engine, const std::string& text);
std::string current_relay_status(Engine& engine);
bool relay_connected(Engine& engine);
// Queues one envelope for the live connection; false when there is none or it
// has ended. True means queued, not delivered.
bool queue_relay_message(Engine& engine, const DeviceIdBytes& recipient, const Bytes& sealed);

// Body of the thread "relay"; never returns.
[[noreturn]] void relay_loop(EnginePtr engine, std::shared_ptr<RelayJobQueue> inline_jobs,
                             std::shared_ptr<RelayJobQueue> blob_jobs);

// What the loop does with one binary frame (exposed for tests).
void handle_relay_binary(Engine& engine, const RelayContext& ctx, const Bytes& frame,
                         RelayJobQueue& inline_jobs);
// What the loop does with one text frame (exposed for tests).
void handle_relay_text(Engine& engine, const RelayContext& ctx, std::string_view text,
                       RelayJobQueue& blob_jobs);

}  // namespace bramblet
