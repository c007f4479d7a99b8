// The usage commands through the dispatcher: consent sources, the checks on
// the page's texts, what reaches the queue, and the analytics calls of the
// other commands (snapshot, pause, Quit).
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/analytics_hooks.h"
#include "app/app_state.h"
#include "app/commands/dispatch.h"
#include "app/context.h"
#include "core/analytics/analytics.h"
#include "support/test_support.h"

namespace bramblet {
namespace {

class UsageCommands : public ::testing::Test {
 protected:
  // Config and data live under the temporary folder. The app is managed by the handle so the
  // dispatcher can find it.
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    engine = load_engine(dir / "data", log.sink());
    // No uploader: the queue stays where the test can see it.
    analytics = load_analytics(dir / "data", "1.0.0");
    shell::Builder b;
    handle = shell::build(std::move(b), generate_context());
    app = std::make_shared<App>(engine, analytics);
    handle.manage(app);
  }

  // dispatch_command must accept the name and answer before it returns. If no answer came, call
  // returns a failure outcome.
  shell::Outcome call(const std::string& name, Json args) {
    std::optional<shell::Outcome> answer;
    shell::Responder r([&](shell::Outcome o) { answer = std::move(o); });
    EXPECT_TRUE(dispatch_command(shell::PageCall{name, std::move(args), r, handle})) << name;
    EXPECT_TRUE(answer) << name;
    return answer ? *answer : shell::Outcome::failure("<no answer>");
  }
  void expect_null(const std::string& name, Json args) {
    auto o = call(name, args);
    EXPECT_TRUE(o.ok) << name << " " << args.dump();
    EXPECT_TRUE(o.value.is_null()) << name << " " << args.dump();
  }
  // Reads the queue under its lock and renders each event as its name plus its compact props.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (auto& e : analytics->state.lock()->queue)
      out.push_back(e.name + " " + dump_compact(e.props));
    return out;
  }

  test::TempDir dir;
  test::EventLog log;
  EnginePtr engine;
  AnalyticsPtr analytics;
  shell::AppHandle handle;
  AppPtr app;
};

TEST_F(UsageCommands, ConsentSources) {
  // Only exact lower-case known sources pass. Other case, trailing whitespace, empty or other
  // names get "Unknown source.", and consent stays unset.
  for (const char* source : {"Settings", "onboarding ", "", "privacy", "settings\n"}) {
    auto o = call("set_analytics", Json{{"on", true}, {"source", source}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, "Unknown source.") << source;
  }
  EXPECT_EQ(consent_state(*analytics), std::nullopt);
  // Arguments are decoded first, `on` before `source`.
  auto o = call("set_analytics", Json{{"source", 5}});
  EXPECT_EQ(o.value,
            "invalid args `on` for command `set_analytics`: command set_analytics missing "
            "required key on");
  o = call("set_analytics", Json{{"on", "yes"}, {"source", "settings"}});
  EXPECT_EQ(o.value,
            "invalid args `on` for command `set_analytics`: invalid type: string \"yes\", "
            "expected a boolean");

  // Opting in queues one consent_change with state "in". Opting out sets consent to false and
  // leaves the queue empty.
  expect_null("set_analytics", Json{{"on", true}, {"source", "onboarding"}});
  EXPECT_EQ(consent_state(*analytics), true);
  EXPECT_EQ(queued(),
            (std::vector<std::string>{R"(consent_change {"source":"onboarding","state":"in"})"}));
  expect_null("set_analytics", Json{{"on", false}, {"source", "settings"}});
  EXPECT_EQ(consent_state(*analytics), false);
  EXPECT_TRUE(queued().empty());
  // The snapshot reports it.
  EXPECT_EQ(snapshot(handle)["analytics_consent"], false);
}

TEST_F(UsageCommands, TrackingChecksThePagesTexts) {
  auto all = [&] {
    // Every track command answers null, whether or not it records anything. Only the queue shows
    // what was kept.
    expect_null("track_screen", Json{{"screen", "devices"}});
    expect_null("track_click", Json{{"element", "clip_all"}, {"screen", "devices"}});
    expect_null("track_answer", Json{{"question", "network"}, {"answer", {"unsure"}}});
  };
  // Without consent every command answers null and nothing is kept.
  all();
  EXPECT_TRUE(queued().empty());
  ASSERT_TRUE(call("set_analytics", Json{{"on", true}, {"source", "settings"}}).ok);

  std::string long_name(65, 'a');
  std::vector<std::string> twenty(20, "files");
  std::vector<std::string> too_many(21, "files");
  // The cases show the rules: names of lower-case letters and underscores, at most 64 characters,
  // not starting with _. A null screen counts as absent, while an empty one refuses the click. One
  // answer is stored as a string, and several as an array keeping order and repeats, with 1 to 20
  // items.
  struct Case {
    const char* cmd;
    Json args;
    std::optional<std::string> recorded;
  } cases[] = {
      {"track_screen", {{"screen", "devices"}}, R"(screen_view {"screen":"devices"})"},
      {"track_screen", {{"screen", "on-boarding"}}, std::nullopt},
      {"track_screen", {{"screen", "Devices"}}, std::nullopt},
      {"track_screen", {{"screen", long_name}}, std::nullopt},
      {"track_screen",
       {{"screen", std::string(64, 'a')}},
       "screen_view {\"screen\":\"" + std::string(64, 'a') + "\"}"},
      {"track_click", {{"element", "nav_send"}}, R"(click {"element_id":"nav_send"})"},
      {"track_click",
       {{"element", "nav_send"}, {"screen", nullptr}},
       R"(click {"element_id":"nav_send"})"},
      {"track_click",
       {{"element", "nav_send"}, {"screen", "devices"}},
       R"(click {"element_id":"nav_send","screen":"devices"})"},
      {"track_click", {{"element", "nav_send"}, {"screen", ""}}, std::nullopt},
      {"track_click", {{"element", "nav_send"}, {"screen", "De"}}, std::nullopt},
      {"track_click", {{"element", "_x"}, {"screen", "devices"}}, std::nullopt},
      {"track_answer",
       {{"question", "use_case"}, {"answer", {"files"}}},
       R"(onboarding_answer {"answer":"files","question_id":"use_case"})"},
      {"track_answer",
       {{"question", "use_case"}, {"answer", {"work", "files", "work"}}},
       R"(onboarding_answer {"answer":["work","files","work"],"question_id":"use_case"})"},
      {"track_answer",
       {{"question", "use_case"}, {"answer", twenty}},
       "onboarding_answer {\"answer\":" + Json(twenty).dump() + ",\"question_id\":\"use_case\"}"},
      {"track_answer", {{"question", "use_case"}, {"answer", too_many}}, std::nullopt},
      {"track_answer", {{"question", "use_case"}, {"answer", Json::array()}}, std::nullopt},
      {"track_answer", {{"question", "use_case"}, {"answer", {"files", "Work"}}}, std::nullopt},
      {"track_answer", {{"question", "use case"}, {"answer", {"files"}}}, std::nullopt},
  };
  // A recorded case adds exactly one event equal to the expected text. A refused case adds
  // nothing.
  for (auto& c : cases) {
    size_t before = queued().size();
    expect_null(c.cmd, c.args);
    auto q = queued();
    if (c.recorded) {
      ASSERT_EQ(q.size(), before + 1) << c.args.dump();
      EXPECT_EQ(q.back(), *c.recorded);
    } else {
      EXPECT_EQ(q.size(), before) << c.cmd << " " << c.args.dump();
    }
  }

  // Argument kinds are refused with the contract's texts.
  auto o = call("track_click", Json{{"element", "x"}, {"screen", 3}});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.value,
            "invalid args `screen` for command `track_click`: invalid type: integer `3`, "
            "expected a string");
  o = call("track_answer", Json{{"question", "network"}, {"answer", "unsure"}});
  EXPECT_EQ(o.value,
            "invalid args `answer` for command `track_answer`: invalid type: string "
            "\"unsure\", expected a sequence");
}

TEST_F(UsageCommands, OtherCallsIntoAnalytics) {
  // Pausing is a feature; Quit turns the counters into events and saves.
  auto pause = [&] {
    return call("change", Json{{"option", {{"name", "paused"}, {"value", true}}}});
  };
  ASSERT_TRUE(pause().ok);
  record_transfer(*app, ev::Transfer{"file", "send", "lan", 3000, true});
  flush_usage_on_quit(*app);
  EXPECT_TRUE(queued().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "analytics.json"));

  // After opting in, q[0] is the consent event. The "Bad" error code is dropped. The transfer's
  // 3000 bytes are reported as 4096, and success becomes "ok".
  ASSERT_TRUE(call("set_analytics", Json{{"on", true}, {"source", "settings"}}).ok);
  ASSERT_TRUE(pause().ok);
  record_error(*app, "clipboard_write_failed", "clipboard");
  record_error(*app, "Bad", "clipboard");
  record_transfer(*app, ev::Transfer{"file", "send", "lan", 3000, true});
  flush_usage_on_quit(*app);
  auto q = queued();
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[1], R"(feature_used {"feature":"clipboard_paused"})");
  EXPECT_EQ(q[2], R"(error {"code":"clipboard_write_failed","component":"clipboard"})");
  EXPECT_EQ(
      q[3],
      R"(transfer {"bytes":4096,"count":1,"direction":"send","kind":"file","result":"ok","route":"lan"})");
  // The quit flush also saved the same four events to analytics.json.
  auto saved = parse_analytics_file(test::read_file(dir / "data" / "analytics.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->queue.size(), 4u);
}

}  // namespace
}  // namespace bramblet
