/*
 * Runs the relay thread. RelayLoop requests a session token over HTTP, opens the WebSocket with it
 * and serves frames until renewal, a settings change, a close or a failure ends the connection,
 * then waits and starts over. While connected, engine.relay_link holds the outbox that other
 * threads fill through queue_relay_message, plus the limits and token that relay_send_item uses.
 * Binary frames are unsealed and dispatched as inline transfers, acks or hellos, and text frames
 * carry presence, blob notices and errors. end_connection clears the link, the waiters and
 * presence after each connection.
 */
#include "core/relay/session.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>

#include "core/curl_request.h"
#include "core/discovery/hello.h"
#include "core/history.h"
#include "core/json.h"
#include "core/relay/http.h"
#include "core/relay/presence.h"
#include "core/relay/send.h"
#include "core/relay/websocket.h"
#include "core/settings.h"
#include "core/util/random.h"
#include "core/util/saturating.h"
#include "core/util/text.h"

namespace bramblet {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds the whole session request, passed to RelayHttp in milliseconds.
constexpr long kSessionTimeoutMs = 30000;
// Each socket read gives up after this, so the outbox, pings and the once-a-second checks keep
// running while the line is quiet.
constexpr auto kReadPoll = 250ms;
constexpr auto kPingEvery = 90s;
// A connection that lasted longer than this, counted from the session request, resets the back-off
// to its first step.
constexpr auto kResetBackoffAfter = 60s;
// Seconds to wait after a fatal session answer or a displacement (15 minutes), cut short if the
// relay settings change.
constexpr uint64_t kFatalWaitS = 900;
// A Retry-After above one hour is cut to one hour.
constexpr uint64_t kRetryAfterCapS = 3600;

const char* const kTextLongerKey = "Remote needs a longer sync key.";
const char* const kTextNotSecure = "The Bramblet Remote address is not secure.";
const char* const kTextUnreachable = "Could not reach Bramblet Remote.";
const char* const kTextUnexpected = "Bramblet Remote sent an unexpected answer.";
const char* const kTextDisplaced = "Bramblet Remote: another copy of this device connected.";

// The token goes into an Authorization header, so only visible ASCII is allowed: no spaces,
// control characters or line breaks.
bool token_usable(const std::string& t) {
  return !t.empty() &&
         std::all_of(t.begin(), t.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

}  // namespace

// Every field is required and of the right type, or the whole answer is rejected. The limits are
// clamped to the caps: a blobMax of 1073741824 becomes 536870912.
std::optional<Session> parse_session(std::string_view body) {
  std::optional<Json> j = parse_json_strict(body);
  if (!j || !j->is_object()) return std::nullopt;
  Session s;
  if (!j->contains("token") || !json_text((*j)["token"], s.token) || !token_usable(s.token))
    return std::nullopt;
  if (!j->contains("expiresAt")) return std::nullopt;
  std::optional<int64_t> exp = json_i64((*j)["expiresAt"]);
  if (!exp) return std::nullopt;
  s.expires_at = *exp;
  if (!j->contains("limits") || !(*j)["limits"].is_object()) return std::nullopt;
  const Json& limits = (*j)["limits"];
  if (!limits.contains("inlineMax") || !limits.contains("blobMax")) return std::nullopt;
  std::optional<uint64_t> inl = json_u64(limits["inlineMax"]);
  std::optional<uint64_t> blob = json_u64(limits["blobMax"]);
  if (!inl || !blob) return std::nullopt;
  s.inline_max = std::min(*inl, kRelayInlineCap);
  s.blob_max = std::min(*blob, kRelayBlobCap);
  return s;
}

// Both times are in milliseconds. With one hour left, d = 3600 and the result is min(3540, 3300) =
// 3300. With two minutes left, or an expired token, d is raised to 360 and the result is 300.
// sat_sub keeps extreme values from overflowing.
int64_t renewal_interval_s(int64_t expires_at, int64_t now) {
  int64_t d = sat_sub(expires_at, now) / 1000;
  return std::min<int64_t>(std::max<int64_t>(d, 360) - 60, 3300);
}

SessionFailure session_failure_for(long status, std::string_view body,
                                   const std::optional<std::string>& retry_after) {
  // The fallback text names the status; a known error code in the body only replaces the text,
  // never the class of failure.
  std::string text = strf("Bramblet Remote answered %ld.", status);
  if (std::optional<Json> j = parse_json_strict(body);
      j && j->is_object() && j->contains("error")) {
    std::string code;
    if (json_text((*j)["error"], code)) {
      if (code == "device_limit") text = "Bramblet Remote: 10 devices already use this sync key.";
      if (code == "rate_limited") text = "Bramblet Remote: too many requests, waiting.";
    }
  }
  // These statuses are fatal even if a Retry-After header was sent.
  if (status == 401 || status == 403 || status == 409) return session_failure::Fatal{text};
  if (retry_after) {
    // A Retry-After that does not parse falls through to the ordinary back-off.
    if (std::optional<uint64_t> s = parse_retry_after(*retry_after))
      return session_failure::RetryAfter{text, std::min(*s, kRetryAfterCapS)};
  }
  return session_failure::Backoff{text};
}

// attempt 1 gives 500 to 1000 ms, and attempt 4 gives 2000 to 4000 ms. An attempt of 0 would give
// 0, because random % 1 is 0.
uint64_t backoff_delay_ms(uint64_t attempt, uint64_t random) {
  uint64_t base = attempt * 500;
  return base + random % (base + 1);
}

// Doubles 1, 2, 4 … 128, 256, then 300, where it stays. That caps the back-off at 150 to 300
// seconds.
uint64_t next_attempt(uint64_t attempt) {
  return std::min<uint64_t>(attempt, 150) * 2;
}

bool relay_address_secure(std::string_view url) {
  // Judged by the host and port curl itself reads, as the connections do: a
  // prefix test would pass "http://localhost:@elsewhere", whose host is
  // elsewhere.
  std::optional<UrlParts> u = read_url(url);
  if (!u || u->host.empty()) return false;
  // The literal lowercase prefix is required as well as the parsed scheme, so the text and the
  // parser have to agree.
  if (u->scheme == "https") return url.rfind("https://", 0) == 0;
  if (u->scheme != "http" || url.rfind("http://", 0) != 0) return false;
  // Plain HTTP only to this machine, and only on a port given explicitly.
  if (u->login) return false;
  std::string name = ascii_lower(u->host);
  // Only these two loopback names pass, compared in lower case; any other host over plain HTTP is
  // refused.
  return (name == "127.0.0.1" || name == "localhost") && u->port.has_value();
}

std::string relay_ws_url(std::string_view base) {
  std::string out(base);
  size_t at = out.find("http");
  if (at != std::string::npos) out.replace(at, 4, "ws");
  return out + "/v1/ws";
}

// Setting the same text again emits nothing. The event is emitted only after the status lock is
// released.
void set_relay_status(Engine& engine, const std::string& text) {
  {
    auto status = engine.relay_status.lock();
    if (*status == text) return;
    *status = text;
  }
  engine.emit(ev::PeersChanged{});
}

std::string current_relay_status(Engine& engine) {
  return *engine.relay_status.lock();
}

bool relay_connected(Engine& engine) {
  return engine.relay_link.lock()->has_value();
}

// The outbox pointer is taken under the link lock and pushed to outside it. A push fails once the
// serving pass has closed that outbox.
bool queue_relay_message(Engine& engine, const DeviceIdBytes& recipient, const Bytes& sealed) {
  std::shared_ptr<RelayOutbox> out;
  {
    auto link = engine.relay_link.lock();
    if (!link->has_value()) return false;
    out = (*link)->outgoing;
  }
  return out->push(relay_envelope(recipient, sealed));
}

void handle_relay_binary(Engine& engine, const RelayContext& ctx, const Bytes& frame,
                         RelayJobQueue& inline_jobs) {
  // The first 16 bytes are the sender's device id and the rest is sealed; frames under 32 bytes
  // are dropped without unsealing.
  if (frame.size() < 32) return;
  DeviceIdBytes sender{};
  std::copy(frame.begin(), frame.begin() + 16, sender.begin());
  Bytes plain = unseal(*ctx.keys, frame.data() + 16, frame.size() - 16);
  // An empty result is dropped.
  if (plain.empty()) return;
  // A first byte equal to the stream magic marks an inline transfer, which goes to the inline job
  // queue; anything else must be a JSON object.
  if (plain[0] == static_cast<uint8_t>(kStreamMagic[0])) {
    send_relay_job(inline_jobs, relay_job::Inline{std::move(plain), sender});
    return;
  }
  if (plain[0] != '{') return;
  size_t end = plain.size();
  while (end > 0 && plain[end - 1] == 0) --end;
  std::string_view json(reinterpret_cast<const char*>(plain.data()), end);
  // Tried as an ack first, then as a hello; any other object is ignored.
  if (std::optional<Ack> ack = parse_ack(json)) {
    route_relay_ack(engine, *ctx.keys, *ack, sender);
    return;
  }
  if (std::optional<Hello> hello = parse_hello(json))
    handle_relay_hello(engine, *ctx.keys, *hello, sender);
}

void handle_relay_text(Engine& engine, const RelayContext& ctx, std::string_view text,
                       RelayJobQueue& blob_jobs) {
  std::optional<Json> j = parse_json_strict(text);
  // Only objects with a text "t" are handled, and unknown types are ignored.
  if (!j || !j->is_object() || !j->contains("t")) return;
  std::string t;
  if (!json_text((*j)["t"], t)) return;
  if (t == "join" || t == "leave" || t == "peers") {
    handle_presence_frame(engine, *ctx.keys, t, *j);
  } else if (t == "blob") {
    if (std::optional<relay_job::Blob> job = blob_job_from(*j))
      send_relay_job(blob_jobs, std::move(*job));
  } else if (t == "error") {
    route_relay_error(engine, *j);
  }
}

namespace {

// Holds the back-off step, the last fatal text and the attempt start across passes of the relay
// thread.
class RelayLoop {
 public:
  RelayLoop(EnginePtr engine, std::shared_ptr<RelayJobQueue> in,
            std::shared_ptr<RelayJobQueue> blob)
      : engine_(std::move(engine)), in_(std::move(in)), blob_(std::move(blob)) {}

  [[noreturn]] void run() {
    for (;;) pass();
  }

 private:
  Engine& engine() { return *engine_; }

  // One cycle: check the settings, request a session, serve the connection, clean up, then wait
  // according to how it ended.
  void pass() {
    std::optional<RelayContext> ctx = relay_context(engine());
    // Without a usable context, the status asks for a longer key only when the relay is wanted and
    // the key is short, and is otherwise cleared. The back-off restarts and the settings are
    // checked again after a second.
    if (!ctx) {
      Settings s = settings_snapshot(engine());
      set_relay_status(engine(), relay_wanted(s) && !is_long_key(s.sync_key) ? kTextLongerKey : "");
      attempt_ = 1;
      std::this_thread::sleep_for(1s);
      return;
    }
    std::string url = *engine().relay_url.lock();
    // An address that fails the security check is checked again each minute without any request
    // being made.
    if (!relay_address_secure(url)) {
      set_relay_status(engine(), kTextNotSecure);
      std::this_thread::sleep_for(60s);
      return;
    }
    // An existing status, such as the last failure, is left visible while retrying; "connecting"
    // appears only over an empty status.
    if (current_relay_status(engine()).empty()) set_relay_status(engine(), "connecting");
    t0_ = Clock::now();

    std::optional<Session> session = request_session(*ctx, url);
    // On failure, request_session has already set the status and waited.
    if (!session) return;

    LinkEnd end = connect_and_serve(*ctx, url, *session);
    // Runs for every kind of end before the wait, so senders and presence never outlive the
    // connection.
    end_connection();
    // A connection that stayed up two minutes restarts the back-off, so a following loss waits
    // only 500 to 1000 ms.
    if (Clock::now() - t0_ > kResetBackoffAfter) attempt_ = 1;
    switch (end) {
      // Planned ends (renewal, a settings change or close code 4001) reconnect after one second.
      case LinkEnd::Planned:
        set_relay_status(engine(), "connecting");
        interruptible_wait(*ctx, 1000);
        break;
      case LinkEnd::Lost:
        backoff(*ctx, kTextUnreachable);
        break;
      case LinkEnd::Displaced:
        set_relay_status(engine(), kTextDisplaced);
        interruptible_wait(*ctx, kFatalWaitS * 1000);
        break;
    }
  }

  // The session, or nullopt once the failure was handled (status and wait).
  std::optional<Session> request_session(const RelayContext& ctx, const std::string& url) {
    Json body = Json::object();
    body["deviceId"] = ctx.device_id;
    body["groupSecret"] = ctx.group_secret;
    std::string text = dump_compact(body);
    std::optional<SessionFailure> failure;
    std::optional<Session> session;
    try {
      RelayHttp req("POST", url + "/v1/session", kSessionTimeoutMs);
      req.add_header("Content-Type: application/json");
      req.set_body(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      Result<long> status = req.start();
      if (!status) {
        failure = session_failure::Backoff{kTextUnreachable};
      } else if (*status >= 400) {
        Result<std::string> answer = req.read_body(kRelayAnswerCap);
        failure = session_failure_for(*status, answer ? *answer : std::string(),
                                      req.header("Retry-After"));
      } else if (*status != 200) {
        failure = session_failure::Backoff{kTextUnexpected};
      } else {
        Result<std::string> answer = req.read_body(kRelayAnswerCap);
        if (!answer) {
          failure = session_failure::Backoff{kTextUnreachable};
        } else if (!(session = parse_session(*answer))) {
          failure = session_failure::Backoff{kTextUnexpected};
        }
      }
    } catch (const std::bad_alloc&) {
      failure = session_failure::Backoff{kTextUnreachable};
    }
    if (!failure) return session;
    if (auto* b = std::get_if<session_failure::Backoff>(&*failure)) {
      backoff(ctx, b->text);
    } else if (auto* r = std::get_if<session_failure::RetryAfter>(&*failure)) {
      set_relay_status(engine(), r->text);
      interruptible_wait(ctx, r->seconds * 1000);
    } else if (auto* f = std::get_if<session_failure::Fatal>(&*failure)) {
      set_relay_status(engine(), f->text);
      // A fatal text is written to history only when it differs from the previous fatal text, so
      // the same failure repeating every 15 minutes is logged once.
      if (f->text != last_fatal_) {
        append_history(engine(), "error", f->text);
        last_fatal_ = f->text;
      }
      interruptible_wait(ctx, kFatalWaitS * 1000);
    }
    return std::nullopt;
  }

  LinkEnd connect_and_serve(const RelayContext& ctx, const std::string& url, const Session& s) {
    Result<std::unique_ptr<RelaySocket>> opened = RelaySocket::open(relay_ws_url(url), s.token);
    if (!opened) return LinkEnd::Lost;
    RelaySocket& sock = **opened;
    auto outgoing = std::make_shared<RelayOutbox>();
    *engine().relay_link.lock() = RelayLink{outgoing, url, s.token, s.inline_max, s.blob_max};
    set_relay_status(engine(), "connected");
    auto now = Clock::now();
    // The interval comes from wall-clock milliseconds against expires_at, but the deadline is kept
    // on the steady clock.
    auto renew_at = now + std::chrono::seconds(renewal_interval_s(s.expires_at, now_ms()));
    auto next_ping = now + kPingEvery;
    auto last_check = now;
    auto last_received = now;
    // The queue's receiving end goes with this pass: later pushes fail.
    struct CloseOnExit {
      RelayOutbox& q;
      ~CloseOnExit() { q.close(); }
    } close_queue{*outgoing};

    for (;;) {
      // The outbox is drained before each read, and any send failure ends the connection as lost.
      while (std::optional<Bytes> msg = outgoing->try_pop())
        if (!sock.send_binary(*msg)) return LinkEnd::Lost;
      now = Clock::now();
      if (now >= next_ping) {
        next_ping = now + kPingEvery;
        // An application-level text ping every 90 seconds, separate from WebSocket control frames.
        if (!sock.send_text("ping")) return LinkEnd::Lost;
      }
      // Once a second, renewal time or any change in the relay context closes the socket and ends
      // the connection as planned.
      if (now - last_check >= 1s) {
        last_check = now;
        std::optional<RelayContext> current = relay_context(engine());
        if (now >= renew_at || !current || !current->same_as(ctx)) {
          sock.close_quietly();
          return LinkEnd::Planned;
        }
      }
      // Any frame received, control frames included, resets the silence timer; the limit comes
      // from engine.relay_limits.
      if (now - last_received > engine().relay_limits.silence) return LinkEnd::Lost;
      RelayMessage m = sock.read(kReadPoll);
      switch (m.kind) {
        case RelayMessage::Kind::None:
          // The read timed out with nothing, so the loop goes back to draining the outbox.
          continue;
        case RelayMessage::Kind::Failed:
          return LinkEnd::Lost;
        case RelayMessage::Kind::Control:
          last_received = Clock::now();
          break;
        case RelayMessage::Kind::Close:
          // Close code 4000 means another copy of this device took over, and 4001 asks for a plain
          // reconnect; every other code counts as lost.
          if (m.close_code == 4000) return LinkEnd::Displaced;
          if (m.close_code == 4001) return LinkEnd::Planned;
          return LinkEnd::Lost;
        case RelayMessage::Kind::Text:
          last_received = Clock::now();
          handle_relay_text(
              engine(), ctx,
              std::string_view(reinterpret_cast<const char*>(m.data.data()), m.data.size()),
              *blob_);
          break;
        case RelayMessage::Kind::Binary:
          last_received = Clock::now();
          // Running out of memory on one binary frame drops only that frame; the connection stays
          // up.
          try {
            handle_relay_binary(engine(), ctx, m.data, *in_);
          } catch (const std::bad_alloc&) {
          }
          break;
      }
    }
  }

  void end_connection() {
    // The link is reset first, so queue_relay_message and relay_connected see no connection before
    // the waiters are dropped.
    engine().relay_link.lock()->reset();
    // Dropping the waiters closes their channels: each sender learns at once.
    std::unordered_map<std::string, RelayWaiter> waiters;
    // The lock guard is a temporary that ends with this statement, so the waiters are destroyed by
    // clear() outside the lock.
    std::swap(waiters, *engine().relay_waiters.lock());
    waiters.clear();
    engine().relay_present.lock()->clear();
    engine().emit(ev::PeersChanged{});
  }

  void backoff(const RelayContext& ctx, const std::string& text) {
    set_relay_status(engine(), text);
    // The delay is based on the current step, and the step then doubles for the next failure.
    uint64_t delay = backoff_delay_ms(attempt_, random_u64());
    attempt_ = next_attempt(attempt_);
    interruptible_wait(ctx, delay);
  }

  // Sleeps in slices of at most 500 ms. A changed or missing relay context ends the wait early,
  // resets the back-off and clears the status.
  void interruptible_wait(const RelayContext& ctx, uint64_t ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      // The last slice is shortened to the time left, so the wait does not overshoot its deadline.
      std::this_thread::sleep_for(std::min<Clock::duration>(500ms, deadline - Clock::now()));
      std::optional<RelayContext> current = relay_context(engine());
      if (!current || !current->same_as(ctx)) {
        attempt_ = 1;
        set_relay_status(engine(), "");
        return;
      }
    }
  }

  EnginePtr engine_;
  std::shared_ptr<RelayJobQueue> in_;
  std::shared_ptr<RelayJobQueue> blob_;
  // Back-off step: 1 after any reset, doubling on each failure up to 300.
  uint64_t attempt_ = 1;
  std::string last_fatal_;
  // Start of the current attempt, set before the session request.
  Clock::time_point t0_{};
};

}  // namespace

// Blocks the calling thread for good.
void relay_loop(EnginePtr engine, std::shared_ptr<RelayJobQueue> inline_jobs,
                std::shared_ptr<RelayJobQueue> blob_jobs) {
  RelayLoop(std::move(engine), std::move(inline_jobs), std::move(blob_jobs)).run();
}

}  // namespace bramblet
