// Usage analytics without the network: analytics.json and its reading rules,
// the device facts, consent in and out, recording and the transfer counters.
#include "core/analytics/analytics.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/usage_service.h"

namespace bramblet {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets a fresh folder and a ManualClock, so every timestamp below is kStartMs plus what
// the test advanced; load() builds the analytics object for that folder with app version "1.0.0"
// and points it at that clock.
class AnalyticsTest : public ::testing::Test {
 protected:
  // Tests that write analytics.json call load() again, which replaces a with an object that reads
  // the new file.
  void SetUp() override { load(); }
  void load() {
    a = load_analytics(dir.path(), "1.0.0");
    a->clock = clock;
  }
  // Copies the state out under its lock, so checks work on a snapshot and hold no lock while they
  // call record_event, opt_in and the like.
  AnalyticsState state() { return *a->state.lock(); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : state().queue) out.push_back(e.name);
    return out;
  }
  // Replaces analytics.json in the fixture folder; it is read only at the next load().
  void write(const std::string& bytes) { test::write_file(dir / "analytics.json", bytes); }

  test::TempDir dir;
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  AnalyticsPtr a;
};

// Each case is a whole file's text and whether parse_analytics_file must accept it: unknown keys
// at the top, in a choice or in an event are accepted; repeated keys, wrong types, null for a
// required value, fractions, numbers past their range (4294967296 for the version,
// 9223372036854775808 for a ts) and trailing text are rejected. The array form is accepted only
// with eight elements.
TEST_F(AnalyticsTest, FileReadingRules) {
  const std::string uuid = "\"0b7c3a2e-1f4d-4c8e-9a6b-2d5e8f1a3c7b\"";
  const std::string event =
      R"({"event_id":"e1","name":"click","ts":5,"session_id":"s","props":{}})";
  struct Case {
    const char* what;
    std::string file;
    bool valid;
  } cases[] = {
      {"empty object", "{}", true},
      {"white space only", " \t\r\n", false},
      {"an unknown key", R"({"consent":false,"whatever":[1,{"x":2}]})", true},
      {"consent twice", R"({"consent":false,"consent":false})", false},
      {"consent as text", R"({"consent":"true"})", false},
      {"version out of range", R"({"consent_version":4294967296})", false},
      {"version as a fraction", R"({"consent_version":1.0})", false},
      {"negative version", R"({"consent_version":-1})", false},
      {"install id as a number", R"({"install_id":5})", false},
      {"null in_attempted", R"({"in_attempted":null})", false},
      {"choice without source", R"({"opted_in":{"ts":1}})", false},
      {"choice with ts twice", R"({"opted_in":{"ts":1,"ts":2,"source":"x"}})", false},
      {"choice with another key", R"({"opted_in":{"ts":1,"source":"x","y":0}})", true},
      {"choice ts beyond 64 bits", R"({"pending_in":{"ts":9223372036854775808,"source":"x"}})",
       false},
      {"null queue", R"({"queue":null})", false},
      {"event without props", R"({"queue":[{"event_id":"e","name":"n","ts":1,"session_id":"s"}]})",
       false},
      {"props not an object",
       R"({"queue":[{"event_id":"e","name":"n","ts":1,"session_id":"s","props":[]}]})", false},
      {"event with another key",
       R"({"queue":[{"event_id":"e","name":"n","ts":1,"session_id":"s","props":{},"z":1}]})", true},
      {"array of eight", "[false,1," + uuid + ",true,null,null,null,[" + event + "]]", true},
      {"array of seven", "[false,1," + uuid + ",true,null,null,null]", false},
      {"trailing text", "{} x", false},
      {"cut short", R"({"consent":true,"consent_version":1,"queue":[)", false},
      {"not an object", "42", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(parse_analytics_file(c.file).has_value(), c.valid) << c.what << ": " << c.file;
}

// Every top-level key is written in a fixed order with absent choices as null, a negative ts is
// kept, and the props keys come out sorted (element_id before screen although screen was given
// first).
TEST_F(AnalyticsTest, FileRoundTripsInItsKeyOrder) {
  AnalyticsState s;
  s.consent = true;
  s.consent_version = 1;
  s.install_id = "id";
  s.in_attempted = true;
  s.opted_in = Choice{7, "onboarding"};
  s.pending_out = Choice{-8, "settings"};
  s.queue.push_back(Event{"e1", "click", 9, "s1", Json{{"screen", "x"}, {"element_id", "y"}}});
  std::string file = serialize_analytics_file(s);
  EXPECT_EQ(
      file,
      R"({"consent":true,"consent_version":1,"install_id":"id","in_attempted":true,)"
      R"("opted_in":{"ts":7,"source":"onboarding"},"pending_in":null,)"
      R"("pending_out":{"ts":-8,"source":"settings"},"queue":[{"event_id":"e1",)"
      R"("name":"click","ts":9,"session_id":"s1","props":{"element_id":"y","screen":"x"}}]})");
  // Reading the written file and writing it again must give the same bytes.
  auto back = parse_analytics_file(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(serialize_analytics_file(*back), file);
}

// The props' own keys go in byte order (upper case first); what they hold,
// nested objects included, keeps its order.
TEST_F(AnalyticsTest, PropsKeysSortedByByteValuesKeptAsTheyAre) {
  // "B" is byte 0x42 and "a" 0x61, so B goes first; the nested object keeps b before a and the
  // array keeps 3 before 1.
  const std::string props = R"({"z":{"b":1,"a":2},"a":[3,1],"B":null})";
  const std::string want = R"({"B":null,"a":[3,1],"z":{"b":1,"a":2}})";
  AnalyticsState s;
  s.queue.push_back(Event{"e1", "click", 9, "s1", *parse_json_strict(props)});
  std::string file = serialize_analytics_file(s);
  EXPECT_NE(file.find(R"("props":)" + want), std::string::npos) << file;
  // Props read from a file come out sorted the same way, so a file's props in any order end up in
  // want's order.
  auto back = parse_analytics_file(
      R"({"queue":[{"event_id":"e","name":"n","ts":1,"session_id":"s","props":)" + props + "}]}");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->queue.size(), 1u);
  EXPECT_EQ(dump_compact(back->queue[0].props), want);
}

TEST_F(AnalyticsTest, DamagedFileNeverBringsConsentBack) {
  const std::string good =
      R"({"consent":true,"consent_version":1,"install_id":"iid","in_attempted":true,)"
      R"("opted_in":{"ts":1,"source":"settings"},"pending_in":null,"pending_out":null,)"
      R"("queue":[{"event_id":"e","name":"click","ts":1,"session_id":"s","props":{}}]})";
  // The good file loads with consent on and its one queued event.
  write(good);
  load();
  EXPECT_EQ(consent_state(*a), true);
  EXPECT_EQ(state().queue.size(), 1u);

  // Cut anywhere, or with a repeated key, the whole file counts as absent.
  for (std::string bad : {good.substr(0, good.size() - 1), good.substr(0, 40),
                          good.substr(0, good.size() - 1) + ",\"consent\":true}"}) {
    // Three damages: the last byte cut, only the first 40 bytes, and a second "consent" key
    // appended; each gives unknown consent, an empty queue and no install id.
    write(bad);
    load();
    EXPECT_EQ(consent_state(*a), std::nullopt) << bad;
    EXPECT_TRUE(state().queue.empty());
    EXPECT_FALSE(state().install_id);
    // Untouched until the next save replaces it.
    EXPECT_EQ(test::read_file(dir / "analytics.json"), bad);
  }

  // An opt-in without a consent version is asked again; its queue and
  // pending opt-in are dropped, the rest stays.
  write(R"({"consent":true,"consent_version":0,"install_id":"iid","in_attempted":true,)"
        R"("opted_in":{"ts":1,"source":"settings"},"pending_in":{"ts":1,"source":"settings"},)"
        R"("queue":[{"event_id":"e","name":"click","ts":1,"session_id":"s","props":{}}]})");
  // consent true with consent_version 0 loads as unanswered: consent and the pending opt-in and
  // queue go, while the recorded opt-in, install id and in_attempted are kept.
  load();
  AnalyticsState s = state();
  EXPECT_EQ(s.consent, std::nullopt);
  EXPECT_TRUE(s.queue.empty());
  EXPECT_FALSE(s.pending_in);
  EXPECT_EQ(s.opted_in, (Choice{1, "settings"}));
  EXPECT_EQ(s.install_id, "iid");
  EXPECT_TRUE(s.in_attempted);
  // Recording stays off until the user answers again.
  record_event(*a, "screen_view", Json{{"screen", "devices"}});
  // With consent unknown, record_event queues nothing.
  EXPECT_TRUE(state().queue.empty());
}

// sanitize_fact keeps letters and digits plus the characters in extra, drops the rest (non-ASCII
// bytes, a space when extra lacks one), cuts at max kept characters, then trims; an empty result
// gives the fallback. For 63 a's and "  b" the cut at 64 leaves 63 a's and a space, and trimming
// removes the space.
TEST_F(AnalyticsTest, FactsAreCleaned) {
  struct Case {
    std::string text, extra;
    size_t max;
    std::string fallback, want;
  } cases[] = {
      {"ThinkPad X1 Carbon (Gen 9), 20XW", " ._()+,-", 64, "unknown",
       "ThinkPad X1 Carbon (Gen 9), 20XW"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", " ._()+,-", 64, "unknown", "unknown"},
      // The limit counts kept characters; trimming comes after the cut.
      {std::string(60, 'a') + "  bcdefghij", " ._()+,-", 64, "unknown",
       std::string(60, 'a') + "  bc"},
      {std::string(63, 'a') + "  b", " ._()+,-", 64, "unknown", std::string(63, 'a')},
      {"1.0.0-beta+exp_2", ".+_-", 32, "0", "1.0.0-beta+exp_2"},
      {"1.0 .0", ".+_-", 32, "0", "1.0.0"},
      {"  \t ", " ._()-", 48, "unknown", "unknown"},
      {"x\xC3\xA9y", " ", 64, "unknown", "xy"},
      {"", ".+_-", 32, "0", "0"},
  };
  for (auto& c : cases)
    EXPECT_EQ(sanitize_fact(c.text, c.extra, c.max, c.fallback), c.want) << c.text;
  // The facts the loaded object found on this Linux host, with the version load() passed in.
  EXPECT_EQ(a->platform, "linux");
  EXPECT_EQ(a->os, "Linux");
  EXPECT_EQ(a->app_version, "1.0.0");
  EXPECT_FALSE(a->device_model.empty());
}

// Every kind of recording is tried both before any answer and after an opt-out.
TEST_F(AnalyticsTest, NothingIsRecordedWithoutConsent) {
  auto record_all = [&] {
    record_event(*a, "screen_view", Json{{"screen", "devices"}});
    record_feature(*a, "key_saved");
    record_error(*a, "listen_failed", "engine");
    count_transfer(*a, "file", "send", "lan", 10, true);
  };
  record_all();
  EXPECT_TRUE(state().queue.empty());
  EXPECT_TRUE(state().usage.empty());
  // Recording without consent does not even create the file.
  EXPECT_FALSE(fs::exists(dir / "analytics.json"));

  // The opt-out comes before in_attempted is ever set, so nothing is queued for withdrawal and the
  // install id is dropped.
  opt_in(*a, "settings");
  opt_out(*a, "settings");
  record_all();
  AnalyticsState s = state();
  EXPECT_TRUE(s.queue.empty());
  EXPECT_TRUE(s.usage.empty());
  EXPECT_EQ(s.consent, false);
  // The opt-in never reached the service: nothing to withdraw, no id kept.
  EXPECT_FALSE(s.install_id);
  EXPECT_FALSE(s.pending_out);
  // The opt-out still saves the file, with exactly the serialized state.
  EXPECT_EQ(test::read_file(dir / "analytics.json"), serialize_analytics_file(s));
}

// Sources with upper case, a space, a leading digit, a non-ASCII letter or no text are refused,
// leaving consent unknown and no file.
TEST_F(AnalyticsTest, ConsentChanges) {
  // Sources must be event names.
  for (const char* bad : {"", "Settings", "on boarding", "9lives", "über"}) {
    opt_in(*a, bad);
    EXPECT_EQ(consent_state(*a), std::nullopt) << bad;
  }
  EXPECT_FALSE(fs::exists(dir / "analytics.json"));

  // A first opt-in sets consent and version 1, makes a 36-character install id, stamps opted_in
  // and pending_in with the clock's time, asks for a flush, queues one consent_change in the
  // current session, and saves.
  opt_in(*a, "onboarding");
  AnalyticsState s = state();
  EXPECT_EQ(s.consent, true);
  EXPECT_EQ(s.consent_version, 1u);
  ASSERT_TRUE(s.install_id);
  EXPECT_EQ(s.install_id->size(), 36u);
  Choice c{test::ManualClock::kStartMs, "onboarding"};
  EXPECT_EQ(s.opted_in, c);
  EXPECT_EQ(s.pending_in, c);
  EXPECT_TRUE(s.flush_requested);
  ASSERT_EQ(s.queue.size(), 1u);
  EXPECT_EQ(s.queue[0].name, "consent_change");
  EXPECT_EQ(dump_compact(s.queue[0].props), R"({"source":"onboarding","state":"in"})");
  EXPECT_EQ(s.queue[0].session_id, s.session_id);
  EXPECT_EQ(test::read_file(dir / "analytics.json"), serialize_analytics_file(s));

  // A second opt-in changes nothing.
  clock->advance(5s);
  // Five seconds later, a second opt-in with another source keeps the first choice and queues
  // nothing.
  opt_in(*a, "settings");
  EXPECT_EQ(state().queue.size(), 1u);
  EXPECT_EQ(state().opted_in, c);

  // After an opt-in that was sent, an opt-out leaves one withdrawal; a second
  // one does not replace it.
  a->state.lock()->in_attempted = true;
  // A counter made before the opt-out shows that the opt-out also empties usage.
  count_transfer(*a, "file", "send", "lan", 10, true);
  // With in_attempted set, the opt-out keeps the install id and records the withdrawal at kStartMs
  // + 5000, the time after the earlier 5 s step.
  opt_out(*a, "settings");
  s = state();
  EXPECT_EQ(s.consent, false);
  EXPECT_TRUE(s.queue.empty());
  EXPECT_TRUE(s.usage.empty());
  EXPECT_FALSE(s.opted_in);
  EXPECT_FALSE(s.pending_in);
  Choice out{test::ManualClock::kStartMs + 5000, "settings"};
  EXPECT_EQ(s.pending_out, out);
  EXPECT_TRUE(s.install_id);
  clock->advance(5s);
  // Five more seconds on, a second opt-out leaves the first withdrawal's ts as it was.
  opt_out(*a, "onboarding");
  EXPECT_EQ(state().pending_out, out);

  // Opting in again keeps the install id and drops the withdrawal.
  std::string id = *state().install_id;
  opt_in(*a, "settings");
  EXPECT_EQ(state().install_id, id);
  EXPECT_FALSE(state().pending_out);
}

// The session gap is measured from the last event: 29 min and then exactly 30 min stay in the
// first session, 30 min + 1 ms starts a new one. The queue holds the consent_change plus three
// views, and the last ts is kStartMs + 89 min + 1 ms.
TEST_F(AnalyticsTest, SessionsAndTheQueueBound) {
  opt_in(*a, "settings");
  std::string first = state().session_id;
  clock->advance(29min);
  record_event(*a, "screen_view", Json{{"screen", "a"}});
  clock->advance(30min);  // exactly 30 minutes: the same session
  record_event(*a, "screen_view", Json{{"screen", "b"}});
  clock->advance(30min + 1ms);
  record_event(*a, "screen_view", Json{{"screen", "c"}});
  auto q = state().queue;
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0].session_id, first);
  EXPECT_EQ(q[1].session_id, first);
  EXPECT_EQ(q[2].session_id, first);
  EXPECT_NE(q[3].session_id, first);
  EXPECT_EQ(q[3].ts, test::ManualClock::kStartMs + 89 * 60 * 1000 + 1);

  // The flush is asked for when the queue reaches 20, not after.
  for (int i = 0; i < 15; i++) record_event(*a, "click", Json{{"element_id", "x"}});
  a->state.lock()->flush_requested = false;
  record_event(*a, "click", Json{{"element_id", "x"}});
  EXPECT_TRUE(state().flush_requested);
  a->state.lock()->flush_requested = false;
  record_event(*a, "click", Json{{"element_id", "x"}});
  EXPECT_FALSE(state().flush_requested);

  // The loop starts at 21 and records until 1001 events have been queued; the bound of 1000 drops
  // only the oldest, so the former second entry comes first.
  std::string oldest_kept = state().queue[1].event_id;
  for (size_t i = state().queue.size(); i < 1001; i++) record_event(*a, "click", Json::object());
  q = state().queue;
  ASSERT_EQ(q.size(), 1000u);
  EXPECT_EQ(q[0].event_id, oldest_kept);
}

TEST_F(AnalyticsTest, TransferCountersBecomeEvents) {
  // rounded_bytes keeps 0, otherwise rounds up to a power of two of at least 1024 (1025 and 1500
  // give 2048, 2^40 + 1 gives 2^41) and stops at 2^50.
  EXPECT_EQ(rounded_bytes(0), 0u);
  EXPECT_EQ(rounded_bytes(1), 1024u);
  EXPECT_EQ(rounded_bytes(700), 1024u);
  EXPECT_EQ(rounded_bytes(1024), 1024u);
  EXPECT_EQ(rounded_bytes(1025), 2048u);
  EXPECT_EQ(rounded_bytes(1500), 2048u);
  EXPECT_EQ(rounded_bytes((1ull << 40) + 1), 1ull << 41);
  EXPECT_EQ(rounded_bytes(UINT64_MAX), 1ull << 50);

  opt_in(*a, "settings");
  // 100001 one-byte receives and one of UINT64_MAX bytes fall into one counter, whose count stops
  // at 100000 and whose bytes round to 2^50 = 1125899906842624.
  for (int i = 0; i < 100001; i++) count_transfer(*a, "file", "receive", "lan", 1, true);
  count_transfer(*a, "file", "receive", "lan", UINT64_MAX, true);
  count_transfer(*a, "clipboard_text", "send", "remote", 0, false);
  // Equal kind, direction and route but a different result keep separate counters: 700 and 800
  // bytes each round to 1024.
  count_transfer(*a, "clipboard_text", "send", "lan", 700, true);
  count_transfer(*a, "clipboard_text", "send", "lan", 800, false);
  {
    auto g = a->state.lock();
    // flush_usage runs with the state already locked, turning each counter into a transfer event
    // and emptying usage.
    flush_usage(*a, *g);
    EXPECT_TRUE(g->usage.empty());
  }
  auto q = state().queue;
  // The consent_change of the opt-in is first, followed by the four transfer events.
  ASSERT_EQ(q.size(), 5u);
  std::vector<std::string> props;
  for (size_t i = 1; i < q.size(); i++) {
    EXPECT_EQ(q[i].name, "transfer");
    props.push_back(dump_compact(q[i].props));
  }
  // In key order: kind, direction, route (byte order), then fail before ok.
  EXPECT_EQ(
      props,
      (std::vector<std::string>{
          R"({"bytes":1024,"count":1,"direction":"send","kind":"clipboard_text","result":"fail","route":"lan"})",
          R"({"bytes":1024,"count":1,"direction":"send","kind":"clipboard_text","result":"ok","route":"lan"})",
          R"({"bytes":0,"count":1,"direction":"send","kind":"clipboard_text","result":"fail","route":"remote"})",
          R"({"bytes":1125899906842624,"count":100000,"direction":"receive","kind":"file","result":"ok","route":"lan"})",
      }));
}

}  // namespace
}  // namespace bramblet
