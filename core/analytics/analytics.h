// Usage analytics: the consent record and the queue of usage events in
// analytics.json, recording (only while the user agrees), the transfer
// counters and the uploader thread that sends it all to the usage service.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "core/util/clock.h"
#include "core/util/threads.h"

namespace bramblet {

struct Choice {
  int64_t ts = 0;
  std::string source;
  bool operator==(const Choice&) const = default;
};

struct Event {
  std::string event_id;
  std::string name;
  int64_t ts = 0;
  std::string session_id;
  Json props = Json::object();  // keys in ascending byte order
};

struct UsageKey {
  std::string kind;
  std::string direction;
  std::string route;
  bool ok = false;
  bool operator<(const UsageKey& o) const {
    return std::tie(kind, direction, route, ok) < std::tie(o.kind, o.direction, o.route, o.ok);
  }
};

struct UsageCount {
  uint64_t count = 0;
  uint64_t bytes = 0;
};

constexpr size_t kMaxQueuedEvents = 1000;
constexpr uint64_t kMaxUsageCount = 100000;

struct AnalyticsState {
  // Stored in analytics.json.
  std::vector<Event> queue;
  std::optional<std::string> install_id;
  std::optional<Choice> opted_in;
  std::optional<Choice> pending_in;
  std::optional<Choice> pending_out;
  uint32_t consent_version = 0;
  bool in_attempted = false;
  std::optional<bool> consent;
  // This run only.
  std::string session_id;
  std::map<UsageKey, UsageCount> usage;
  int64_t last_event_at = 0;
  uint32_t failures = 0;
  bool flush_requested = false;
};

// Time as analytics sees it: the system clocks in the program; tests step a
// clock of their own to check sessions, ages and back-off without waiting.
class AnalyticsClock {
 public:
  virtual ~AnalyticsClock() = default;
  virtual int64_t wall_ms() const { return now_ms(); }
  virtual MonoTime mono() const { return mono_now(); }
  // Waits on cv (lk held) until notified or until the deadline has passed on
  // this clock; may return early.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                          MonoTime deadline) const {
    cv.wait_until(lk, deadline);
  }
};

struct Analytics {
  std::filesystem::path path;
  std::string platform;
  std::string app_version;
  std::string os;
  std::string device_model;
  Guarded<AnalyticsState> state;
  std::condition_variable wake;
  std::shared_ptr<const AnalyticsClock> clock = std::make_shared<AnalyticsClock>();
};
using AnalyticsPtr = std::shared_ptr<Analytics>;

// ------------------------------------------------------------ state and file

// The built-in base address of the usage service.
const char* analytics_base_url();

// Facts, analytics.json (by its reading rules; anything invalid gives the
// defaults) and a fresh session. The file is not written here.
AnalyticsPtr load_analytics(const std::filesystem::path& data_dir, std::string_view app_version);
// The reading rules of analytics.json; nullopt for a file that gives the
// defaults. The consent check of an unversioned opt-in is load_analytics's.
std::optional<AnalyticsState> parse_analytics_file(std::string_view bytes);
std::string serialize_analytics_file(const AnalyticsState& s);
// Keeps ASCII letters, digits and the extra characters, at most max_len of
// them, then trims; the fallback when nothing is left.
std::string sanitize_fact(std::string_view text, std::string_view extra, size_t max_len,
                          std::string_view fallback);
// With the state lock held; errors are ignored (the state in memory rules).
void save_analytics(const Analytics& a, const AnalyticsState& s);

// ------------------------------------------------------------ consent and recording

// 1 to 64 bytes of a-z, 0-9 and "_", starting with a letter.
bool is_event_name(std::string_view text);

void opt_in(Analytics& a, std::string_view source);
void opt_out(Analytics& a, std::string_view source);
std::optional<bool> consent_state(Analytics& a);
// Queued only while consent is true.
void record_event(Analytics& a, std::string_view name, Json props);
// Appends unconditionally (state lock held).
void push_event(const Analytics& a, AnalyticsState& s, std::string_view name, Json props);
void record_feature(Analytics& a, std::string_view feature);
void record_error(Analytics& a, std::string_view code, std::string_view component);
// The counters become "transfer" events (state lock held).
void flush_usage(const Analytics& a, AnalyticsState& s);
void request_flush(Analytics& a);
// One Transfer of the engine, counted only while consent is true.
void count_transfer(Analytics& a, std::string_view kind, std::string_view direction,
                    std::string_view route, uint64_t size, bool ok);
// The byte count a "transfer" event reports: 0, 1024, or the next power of
// two, at most 2^50.
uint64_t rounded_bytes(uint64_t bytes);

// ------------------------------------------------------------ uploader

// What a request to the service came back with: nothing (not sent, or no
// complete answer in time) or a status with its Retry-After in seconds.
struct AnalyticsAnswer {
  long status = 0;
  std::optional<uint64_t> retry_after;
};

// The consent record for the service; nullopt without an install id.
std::optional<Json> consent_body(const Analytics& a, const AnalyticsState& s,
                                 std::string_view state, const Choice& choice);
Json events_body(const Analytics& a, const AnalyticsState& s, const std::vector<Event>& batch);
// POST base address + path, 15 s in all, no redirects, no proxy.
std::optional<AnalyticsAnswer> post_analytics(std::string_view path, const Json& body);
// Counts the failure and gives the seconds to wait; random_byte is the
// jitter (0 to 255).
uint64_t retry_delay(AnalyticsState& s, std::optional<uint64_t> retry_after, uint8_t random_byte);
uint64_t retry_delay(AnalyticsState& s, std::optional<uint64_t> retry_after);

// Runs forever (the clock's wait may end it by throwing).
void analytics_worker(const AnalyticsPtr& a);
// Starts the uploader on a thread of its own; false when it could not start.
bool analytics_thread(const AnalyticsPtr& a);

}  // namespace bramblet
