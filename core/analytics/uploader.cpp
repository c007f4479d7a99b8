// The uploader: a pending withdrawal first, then (while the user agrees) a
// pending opt-in, then the queued events in batches, with back-off.
#include <algorithm>
#include <set>
#include <thread>

#include "core/analytics/analytics.h"
#include "core/curl_request.h"
#include "core/https_client.h"
#include "core/util/random.h"
#include "core/util/saturating.h"

namespace bramblet {

namespace {

// Events sent in one request, at most.
constexpr size_t kBatch = 50;
// Queued events older than seven days are dropped unsent.
constexpr int64_t kMaxEventAgeMs = 7LL * 24 * 60 * 60 * 1000;
constexpr uint64_t kIdleSeconds = 60;
// A Retry-After is honoured up to one day.
constexpr uint64_t kMaxRetryAfter = 86400;

using StateGuard = Guarded<AnalyticsState>::Guard;

// The request runs without the state lock, so recording never waits for the
// network.
std::optional<AnalyticsAnswer> post_unlocked(StateGuard& g, std::string_view path,
                                             const Json& body) {
  // Other threads may change the state while it is unlocked, so callers compare it afterwards with
  // what they sent rather than trusting their copy.
  g.unique_lock().unlock();
  auto answer = post_analytics(path, body);
  g.unique_lock().lock();
  return answer;
}

Json event_json(const Event& e) {
  Json o = Json::object();
  o["event_id"] = e.event_id;
  o["name"] = e.name;
  o["props"] = e.props;
  o["session_id"] = e.session_id;
  o["ts"] = e.ts;
  return o;
}

// How a pass ended: at once into the next pass, or into a wait.
struct PassEnd {
  // Seconds to wait; with backoff set, a flush request ends the wait early only once failures is
  // back to zero.
  uint64_t delay = 0;
  bool backoff = false;
};

PassEnd wait_idle() {
  return {kIdleSeconds, false};
}
PassEnd back_off(AnalyticsState& s, const std::optional<AnalyticsAnswer>& answer) {
  return {retry_delay(s, answer ? answer->retry_after : std::nullopt), true};
}

// nullopt means start another pass at once; a PassEnd means wait. Each pass makes at most one
// request.
std::optional<PassEnd> run_pass(Analytics& a, int64_t now) {
  auto g = a.state.lock();

  if (g->pending_out) {
    Choice sent = *g->pending_out;
    auto body = consent_body(a, *g, "out", sent);
    // Without an install id the withdrawal can never be sent, so it is dropped.
    if (!body) {
      g->pending_out.reset();
      return std::nullopt;
    }
    auto answer = post_unlocked(g, "/v1/consent", *body);
    if (answer && answer->status == 200) {
      g->failures = 0;
      // Only if the withdrawal is unchanged: an opt_in during the request resets pending_out, and
      // then the install id is kept for the new opt-in.
      if (g->pending_out == sent) {
        g->pending_out.reset();
        g->install_id.reset();
        g->in_attempted = false;
        save_analytics(a, *g);
      }
      return std::nullopt;
    }
    return back_off(*g, answer);
  }

  if (g->consent != true) return wait_idle();

  if (g->pending_in) {
    Choice sent = *g->pending_in;
    auto body = consent_body(a, *g, "in", sent);
    // Waits without counting a failure; the opt-in stays pending.
    if (!body) return wait_idle();
    // Saved before sending, so after any later opt_out the program still knows the service may
    // have seen this install id.
    g->in_attempted = true;
    save_analytics(a, *g);
    auto answer = post_unlocked(g, "/v1/consent", *body);
    if (answer && answer->status == 200) {
      // A newer opt-in made during the request stays pending and is sent on the next pass.
      if (g->pending_in == sent) {
        g->pending_in.reset();
        save_analytics(a, *g);
      }
      return std::nullopt;
    }
    return back_off(*g, answer);
  }

  flush_usage(a, *g);
  if (g->queue.empty()) return wait_idle();
  // now is fixed when the worker's wake-up began. Example: an event at ts 0 is dropped once now
  // exceeds 604,800,000.
  std::erase_if(g->queue, [&](const Event& e) { return sat_sub(now, e.ts) > kMaxEventAgeMs; });
  if (g->queue.empty()) return wait_idle();

  std::vector<Event> batch(g->queue.begin(),
                           g->queue.begin() + static_cast<long>(std::min(g->queue.size(), kBatch)));
  if (!g->install_id) return wait_idle();
  Json body = events_body(a, *g, batch);
  // Persists the events made from counters and the age pruning before the request.
  save_analytics(a, *g);
  auto answer = post_unlocked(g, "/v1/events", body);
  if (!answer) return back_off(*g, answer);
  long st = answer->status;
  if (st == 200 || st == 400 || st == 403 || st == 413 || st == 415) {
    // 4xx here means the service will never take this batch: sending it
    // again would only repeat the refusal.
    g->failures = 0;
    std::set<std::string> sent;
    for (const auto& e : batch) sent.insert(e.event_id);
    // Removal goes by event id, not position, since the queue may have been trimmed or cleared
    // while unlocked.
    std::erase_if(g->queue, [&](const Event& e) { return sent.count(e.event_id) > 0; });
    save_analytics(a, *g);
    return std::nullopt;
  }
  if (st == 409) {
    // The service does not know this install's consent: send it again first.
    if (g->consent == true) g->pending_in = g->opted_in;
    // Only while failures was zero does a 409 go straight into a pass that resends the opt-in;
    // further ones back off.
    if (g->failures < UINT32_MAX) g->failures++;
    if (g->failures == 1) return std::nullopt;
    return back_off(*g, answer);
  }
  return back_off(*g, answer);
}

}  // namespace

std::optional<Json> consent_body(const Analytics& a, const AnalyticsState& s,
                                 std::string_view state, const Choice& choice) {
  // No install id, no body: the service identifies the consent by it.
  if (!s.install_id) return std::nullopt;
  Json o = Json::object();
  o["consent_version"] = 1;
  o["install_id"] = *s.install_id;
  o["platform"] = a.platform;
  o["source"] = choice.source;
  o["state"] = std::string(state);
  o["ts"] = choice.ts;
  return o;
}

Json events_body(const Analytics& a, const AnalyticsState& s, const std::vector<Event>& batch) {
  Json events = Json::array();
  for (const auto& e : batch) events.push_back(event_json(e));
  Json o = Json::object();
  o["app_version"] = a.app_version;
  o["consent_version"] = 1;
  o["device_model"] = a.device_model;
  o["events"] = std::move(events);
  o["install_id"] = s.install_id ? Json(*s.install_id) : Json(nullptr);
  o["os"] = a.os;
  o["platform"] = a.platform;
  return o;
}

std::optional<AnalyticsAnswer> post_analytics(std::string_view path, const Json& body) {
  try {
    HttpsRequest r;
    r.method = "POST";
    r.url = std::string(analytics_base_url()) + std::string(path);
    r.headers.push_back("Content-Type: application/json");
    r.body = dump_compact(body);
    r.timeout = std::chrono::seconds(15);
    auto answer = https_request(r);
    // No complete answer; the caller backs off.
    if (!answer) return std::nullopt;
    AnalyticsAnswer out;
    out.status = answer->status;
    // An unparseable Retry-After is left absent.
    if (auto v = answer->header("retry-after")) out.retry_after = parse_retry_after(*v);
    return out;
  } catch (const Fatal&) {
    // Fatal passes through and ends the worker; any other exception counts as no answer.
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Example: the first failure gives base 30; r of 255 adds 7650/1024, 7, for 37 seconds. The third
// gives 120; from the seventh the base is capped at 3600. Jitter adds under a quarter of base.
// Retry-After can raise the delay, up to a day, never lower it.
uint64_t retry_delay(AnalyticsState& s, std::optional<uint64_t> retry_after, uint8_t r) {
  if (s.failures < UINT32_MAX) s.failures++;
  uint64_t base = std::min<uint64_t>(30ULL << std::min<uint32_t>(s.failures - 1, 7), 3600);
  uint64_t delay = base + (uint64_t(r) * base) / 1024;
  if (retry_after) delay = std::max(delay, std::min(*retry_after, kMaxRetryAfter));
  return delay;
}

uint64_t retry_delay(AnalyticsState& s, std::optional<uint64_t> retry_after) {
  uint8_t r;
  random_fill(&r, 1);
  return retry_delay(s, retry_after, r);
}

void analytics_worker(const AnalyticsPtr& ap) {
  Analytics& a = *ap;
  uint64_t delay = 0;
  bool backoff = false;
  for (;;) {
    {
      auto g = a.state.lock();
      MonoTime start = a.clock->mono();
      // Starts at 0, so the first pass runs at once.
      MonoTime deadline = start + std::chrono::seconds(delay);
      for (;;) {
        // In back-off only a reset failure count, as opt_in and opt_out make, lets a flush request
        // cut the wait short.
        if (g->flush_requested && (!backoff || g->failures == 0)) break;
        if (a.clock->mono() >= deadline) break;
        a.clock->wait_until(a.wake, g.unique_lock(), deadline);
      }
    }
    // Cleared before the passes, so a request made during them is still set and ends the next
    // wait.
    a.state.lock()->flush_requested = false;
    int64_t now = a.clock->wall_ms();
    for (;;) {
      auto end = run_pass(a, now);
      // Passes repeat until one ends in a wait.
      if (!end) continue;
      delay = end->delay;
      backoff = end->backoff;
      break;
    }
  }
}

bool analytics_thread(const AnalyticsPtr& a) {
  // libcurl's global setup happens here, on the starting thread, before any request.
  curl_global_once();
  try {
    // Unnamed, default stack; it runs for the life of the process.
    std::thread([a] { run_thread_body([&] { analytics_worker(a); }); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace bramblet
