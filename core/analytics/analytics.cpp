/*
 * Keeps the analytics state: reads and writes the JSON file holding the consent choices and queued
 * events, builds the device facts at load, and records events and transfer counters into the
 * guarded state. load_analytics builds the shared Analytics and restores the file. opt_in,
 * opt_out, record_event and count_transfer each take the state lock and change the state; where a
 * send is due they set flush_requested and notify wake so the uploader wakes. push_event and
 * flush_usage expect the caller to hold that lock already. Consent changes are saved at once
 * through save_analytics; recorded events reach the file only when a later save runs.
 */
#include "core/analytics/analytics.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "core/settings.h"
#include "core/util/random.h"
#include "core/util/saturating.h"

#ifndef BRAMBLET_ANALYTICS_URL
// A build may define this address beforehand; the default applies only when it has not.
#define BRAMBLET_ANALYTICS_URL "https://usage.bramblet.example"
#endif

namespace bramblet {

namespace fs = std::filesystem;

const char* analytics_base_url() {
  return BRAMBLET_ANALYTICS_URL;
}

namespace {

// Pushed events more than 30 minutes of wall time apart get different session ids.
constexpr int64_t kSessionGapMs = 30 * 60 * 1000;
// record_event asks for a flush only when the queue size equals this exactly, so a queue already
// past 20 does not ask again on each new event.
constexpr size_t kFlushAtQueued = 20;

// The object with its keys in ascending byte order (a std::map's order);
// the values, nested objects included, as they are.
Json sorted_object(const Json& obj) {
  return Json(obj.get<std::map<std::string, Json>>());
}

// Null for no choice, otherwise an object with ts and source: the shape read_choice accepts back.
Json choice_json(const std::optional<Choice>& c) {
  if (!c) return nullptr;
  Json o = Json::object();
  o["ts"] = c->ts;
  o["source"] = c->source;
  return o;
}

Json opt_text(const std::optional<std::string>& t) {
  return t ? Json(*t) : Json(nullptr);
}

// ------------------------------------------------------------ reading

// A choice: null, or an object with ts and source each once (other keys
// skipped). False on anything else.
bool read_choice(const Json& v, std::optional<Choice>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_object()) return false;
  Choice c;
  bool has_ts = false, has_source = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "ts") {
      auto ts = json_i64(it.value());
      if (!ts) return false;
      c.ts = *ts;
      has_ts = true;
    } else if (it.key() == "source") {
      if (!json_text(it.value(), c.source)) return false;
      has_source = true;
    }
  }
  // Both keys are required; an object missing either makes the whole file give the defaults.
  if (!has_ts || !has_source) return false;
  out = std::move(c);
  return true;
}

// Each of the five known keys sets one bit, and 31 means all five were seen, so an event missing
// any key fails, and with it the file. Unknown keys are skipped; props must be an object and is
// stored with its keys sorted.
bool read_event(const Json& v, Event& e) {
  if (!v.is_object()) return false;
  unsigned seen = 0;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Json& val = it.value();
    if (k == "event_id") {
      if (!json_text(val, e.event_id)) return false;
      seen |= 1;
    } else if (k == "name") {
      if (!json_text(val, e.name)) return false;
      seen |= 2;
    } else if (k == "ts") {
      auto ts = json_i64(val);
      if (!ts) return false;
      e.ts = *ts;
      seen |= 4;
    } else if (k == "session_id") {
      if (!json_text(val, e.session_id)) return false;
      seen |= 8;
    } else if (k == "props") {
      if (!val.is_object()) return false;
      e.props = sorted_object(val);
      seen |= 16;
    }
  }
  return seen == 31;
}

// The order of the array form and the names of the object form; read_field's case numbers follow
// this order, so inserting a key shifts every case.
constexpr const char* kFileKeys[] = {"consent",  "consent_version", "install_id",  "in_attempted",
                                     "opted_in", "pending_in",      "pending_out", "queue"};

// Reads the field at index i of kFileKeys into s; false makes parse_analytics_file drop the whole
// file. consent and install_id may be null, in_attempted must be a boolean, and queue must be an
// array of valid events.
bool read_field(AnalyticsState& s, int index, const Json& v) {
  switch (index) {
    case 0:
      if (v.is_null()) {
        s.consent.reset();
        return true;
      }
      if (!v.is_boolean()) return false;
      s.consent = v.get<bool>();
      return true;
    case 1: {
      auto n = json_u32(v);
      if (!n) return false;
      s.consent_version = *n;
      return true;
    }
    case 2:
      if (v.is_null()) {
        s.install_id.reset();
        return true;
      }
      // The string is made first so json_text can fill it; on failure the partly filled state is
      // discarded by the caller.
      s.install_id.emplace();
      return json_text(v, *s.install_id);
    case 3:
      if (!v.is_boolean()) return false;
      s.in_attempted = v.get<bool>();
      return true;
    case 4:
      return read_choice(v, s.opted_in);
    case 5:
      return read_choice(v, s.pending_in);
    case 6:
      return read_choice(v, s.pending_out);
    case 7:
      if (!v.is_array()) return false;
      s.queue.clear();
      for (const auto& ev : v) {
        Event e;
        if (!read_event(ev, e)) return false;
        s.queue.push_back(std::move(e));
      }
      return true;
  }
  return false;
}

// Empty when the file cannot be opened, so a missing file and an empty one look the same to the
// parser.
std::string read_small_file(const fs::path& p, size_t limit) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string out;
  char buf[4096];
  while (out.size() < limit && in.read(buf, sizeof buf).gcount() > 0)
    out.append(buf, static_cast<size_t>(in.gcount()));
  // The last 4096-byte chunk can overshoot the limit by up to 4095 bytes; the result is cut back
  // to it.
  return out.substr(0, limit);
}

}  // namespace

// Two shapes are accepted: an array of exactly eight values in kFileKeys order, or an object whose
// known keys are read and others ignored, keys it lacks keeping their defaults. Invalid JSON, any
// other type or one invalid field gives nullopt.
std::optional<AnalyticsState> parse_analytics_file(std::string_view bytes) {
  auto doc = parse_json_strict(bytes);
  if (!doc) return std::nullopt;
  AnalyticsState s;
  if (doc->is_array()) {
    if (doc->size() != std::size(kFileKeys)) return std::nullopt;
    for (size_t i = 0; i < std::size(kFileKeys); ++i)
      if (!read_field(s, static_cast<int>(i), (*doc)[i])) return std::nullopt;
    return s;
  }
  if (!doc->is_object()) return std::nullopt;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    for (size_t i = 0; i < std::size(kFileKeys); ++i) {
      if (it.key() != kFileKeys[i]) continue;
      if (!read_field(s, static_cast<int>(i), it.value())) return std::nullopt;
      break;
    }
  }
  return s;
}

// Always writes the object form with all eight keys, so a file written here reads back through the
// object branch of parse_analytics_file.
std::string serialize_analytics_file(const AnalyticsState& s) {
  Json o = Json::object();
  o["consent"] = s.consent ? Json(*s.consent) : Json(nullptr);
  o["consent_version"] = s.consent_version;
  o["install_id"] = opt_text(s.install_id);
  o["in_attempted"] = s.in_attempted;
  o["opted_in"] = choice_json(s.opted_in);
  o["pending_in"] = choice_json(s.pending_in);
  o["pending_out"] = choice_json(s.pending_out);
  Json queue = Json::array();
  for (const auto& e : s.queue) {
    Json ev = Json::object();
    ev["event_id"] = e.event_id;
    ev["name"] = e.name;
    ev["ts"] = e.ts;
    ev["session_id"] = e.session_id;
    ev["props"] = sorted_object(e.props);
    queue.push_back(std::move(ev));
  }
  o["queue"] = std::move(queue);
  return dump_compact(o);
}

// The length limit counts kept characters, checked before each one. Example: text "Linux (x86)"
// with extra " ._()-" keeps every character; with extra ".-" the space and brackets are dropped,
// giving "Linuxx86". Bytes of 0x80 and above are never kept, even if listed in extra.
std::string sanitize_fact(std::string_view text, std::string_view extra, size_t max_len,
                          std::string_view fallback) {
  std::string kept;
  for (char ch : text) {
    if (kept.size() >= max_len) break;
    unsigned char c = static_cast<unsigned char>(ch);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || (c < 0x80 && extra.find(ch) != std::string_view::npos)) kept.push_back(ch);
  }
  // Space, tab, newline, vertical tab, form feed and carriage return; only characters kept from
  // extra can be among them.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = kept.size();
  while (b < e && space(kept[b])) ++b;
  while (e > b && space(kept[e - 1])) --e;
  // Nothing kept, or only spaces: an empty or unreadable product_name gives "unknown".
  if (b == e) return std::string(fallback);
  return kept.substr(b, e - b);
}

AnalyticsPtr load_analytics(const fs::path& data_dir, std::string_view app_version) {
  auto a = std::make_shared<Analytics>();
  a->path = data_dir / "analytics.json";
  a->platform = "linux";
  a->app_version = sanitize_fact(app_version, ".+_-", 32, "0");
  a->os = sanitize_fact("Linux", " ._()-", 48, "unknown");
  // Missing or unreadable on some systems; the empty result then falls back to "unknown".
  std::string model = read_small_file("/sys/class/dmi/id/product_name", 4096);
  a->device_model = sanitize_fact(model, " ._()+,-", 64, "unknown");

  // The file is small by design (1000 events at most); a larger one is not
  // ours and gives the defaults without being read whole.
  constexpr size_t kMaxFile = 64 * 1024 * 1024;
  std::error_code ec;
  // A missing file sets ec, so loaded stays empty and the defaults apply.
  auto size = fs::file_size(a->path, ec);
  std::optional<AnalyticsState> loaded;
  if (!ec && size <= kMaxFile) loaded = parse_analytics_file(read_small_file(a->path, kMaxFile));

  // The lock is held for the rest of the load, so every adjustment below lands before any other
  // thread sees the state.
  auto g = a->state.lock();
  if (loaded) *g = std::move(*loaded);
  // An opt-in without a consent version was not made by this program's
  // consent question: ask again, and send nothing recorded under it.
  if (g->consent == true && g->consent_version == 0) {
    g->consent.reset();
    g->queue.clear();
    g->pending_in.reset();
  }
  // Keeps the newest 1000 events, dropping the oldest at the front.
  if (g->queue.size() > kMaxQueuedEvents)
    g->queue.erase(g->queue.begin(), g->queue.end() - kMaxQueuedEvents);
  // Each run starts a fresh session and empty run-only fields, whatever the file held.
  g->session_id = uuid_v4_text();
  g->usage.clear();
  g->last_event_at = 0;
  g->failures = 0;
  g->flush_requested = false;
  return a;
}

void save_analytics(const Analytics& a, const AnalyticsState& s) {
  try {
    (void)write_file_atomically(a.path, serialize_analytics_file(s));
  } catch (const std::exception&) {
    // The state in memory is the reference; the next save tries again.
  }
}

// ------------------------------------------------------------ consent and recording

bool is_event_name(std::string_view t) {
  if (t.empty() || t.size() > 64) return false;
  // The first byte must be a lowercase letter, so "_x" and "1a" are refused even though their
  // later bytes would pass.
  if (t[0] < 'a' || t[0] > 'z') return false;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Does nothing when consent is already true, so a second opt-in queues no second consent_change,
// or when source is not an event name. The choice is stored twice: opted_in as the standing
// record, pending_in for the uploader to send and clear. A withdrawal not yet sent is dropped.
// Resetting failures lets a flush request end a back-off wait at once.
void opt_in(Analytics& a, std::string_view source) {
  auto g = a.state.lock();
  if (g->consent == true || !is_event_name(source)) return;
  int64_t now = a.clock->wall_ms();
  g->consent = true;
  g->consent_version = 1;
  // An install id survives later opt-ins; a new one is made only when none is kept.
  if (!g->install_id) g->install_id = uuid_v4_text();
  Choice c{now, std::string(source)};
  g->opted_in = c;
  g->pending_in = c;
  g->pending_out.reset();
  Json props = Json::object();
  props["source"] = std::string(source);
  props["state"] = "in";
  push_event(a, *g, "consent_change", std::move(props));
  g->flush_requested = true;
  g->failures = 0;
  save_analytics(a, *g);
  a.wake.notify_all();
}

// Runs even when consent is already false, clearing the queue, counters and in-choices. If an
// opt-in was ever attempted the service may know the install id, so a withdrawal is queued and the
// id kept to send it; an already pending withdrawal keeps its own time and source. Never
// attempted: the id is dropped at once. With an attempt but an invalid source, no withdrawal is
// queued yet the id stays.
void opt_out(Analytics& a, std::string_view source) {
  auto g = a.state.lock();
  g->usage.clear();
  bool attempted = g->in_attempted;
  bool had_pending_out = g->pending_out.has_value();
  g->consent = false;
  g->consent_version = 1;
  g->queue.clear();
  g->pending_in.reset();
  g->opted_in.reset();
  if (attempted && !had_pending_out && is_event_name(source)) {
    g->pending_out = Choice{a.clock->wall_ms(), std::string(source)};
  } else if (!attempted) {
    g->install_id.reset();
  }
  g->flush_requested = true;
  g->failures = 0;
  save_analytics(a, *g);
  a.wake.notify_all();
}

std::optional<bool> consent_state(Analytics& a) {
  return a.state.lock()->consent;
}

// last_event_at is 0 at load, so the first event of a run keeps the session id from load. Example:
// last at 1,000,000 ms and now 2,800,001 gives a gap of 1,800,001, over the limit, so a new id
// starts. sat_sub keeps a clock jump from overflowing.
void push_event(const Analytics& a, AnalyticsState& s, std::string_view name, Json props) {
  int64_t now = a.clock->wall_ms();
  if (s.last_event_at != 0 && sat_sub(now, s.last_event_at) > kSessionGapMs)
    s.session_id = uuid_v4_text();
  s.last_event_at = now;
  Event e;
  e.event_id = uuid_v4_text();
  e.name = std::string(name);
  e.ts = now;
  e.session_id = s.session_id;
  // Non-object props become an empty object rather than failing.
  e.props = props.is_object() ? sorted_object(props) : Json::object();
  s.queue.push_back(std::move(e));
  if (s.queue.size() > kMaxQueuedEvents)
    s.queue.erase(s.queue.begin(), s.queue.end() - kMaxQueuedEvents);
}

void record_event(Analytics& a, std::string_view name, Json props) {
  auto g = a.state.lock();
  // The name is not checked here; record_feature and record_error check theirs before calling.
  if (g->consent != true) return;
  push_event(a, *g, name, std::move(props));
  if (g->queue.size() == kFlushAtQueued) {
    g->flush_requested = true;
    a.wake.notify_all();
  }
}

void record_feature(Analytics& a, std::string_view feature) {
  // Invalid names are dropped silently, with nothing recorded.
  if (!is_event_name(feature)) return;
  record_event(a, "feature_used", Json{{"feature", std::string(feature)}});
}

void record_error(Analytics& a, std::string_view code, std::string_view component) {
  if (!is_event_name(code) || !is_event_name(component)) return;
  Json props = Json::object();
  props["code"] = std::string(code);
  props["component"] = std::string(component);
  record_event(a, "error", std::move(props));
}

void request_flush(Analytics& a) {
  auto g = a.state.lock();
  g->flush_requested = true;
  a.wake.notify_all();
}

// One counter per distinct kind, direction, route and result. The strings are not checked.
void count_transfer(Analytics& a, std::string_view kind, std::string_view direction,
                    std::string_view route, uint64_t size, bool ok) {
  auto g = a.state.lock();
  if (g->consent != true) return;
  UsageCount& c =
      g->usage[UsageKey{std::string(kind), std::string(direction), std::string(route), ok}];
  // count stops at 100000 and bytes saturate, so neither wraps around.
  c.count = std::min(c.count + 1, kMaxUsageCount);
  c.bytes = sat_add_u(c.bytes, size);
}

// Example: 1 gives 1024, 1025 gives 2048, 3000 gives 4096 and 4096 stays 4096, since the loop
// stops once p is no longer below bytes. The loop always ends because bytes is below 2^50 by then.
uint64_t rounded_bytes(uint64_t bytes) {
  constexpr uint64_t kCap = uint64_t(1) << 50;
  if (bytes == 0) return 0;
  if (bytes <= 1024) return 1024;
  if (bytes >= kCap) return kCap;
  uint64_t p = 2048;
  while (p < bytes) p <<= 1;
  return p;
}

// Each counter becomes one transfer event, in UsageKey order, with its bytes rounded. Events are
// pushed whatever the consent; run_pass calls this only after checking consent is true.
void flush_usage(const Analytics& a, AnalyticsState& s) {
  auto usage = std::move(s.usage);
  // Makes sure counting starts again from an empty map.
  s.usage.clear();
  for (const auto& [key, count] : usage) {
    Json props = Json::object();
    props["bytes"] = rounded_bytes(count.bytes);
    props["count"] = count.count;
    props["direction"] = key.direction;
    props["kind"] = key.kind;
    props["result"] = key.ok ? "ok" : "fail";
    props["route"] = key.route;
    push_event(a, s, "transfer", std::move(props));
  }
}

}  // namespace bramblet
