// Page commands: usage analytics. The page's texts are checked here and
// handed over; whether anything is recorded is the analytics' rule (only
// with consent).
#include "app/commands/dispatch.h"
#include "core/analytics/analytics.h"

namespace bramblet {

namespace {

// The most answers one onboarding question may carry.
constexpr size_t kMaxAnswers = 20;

shell::Outcome refused(CommandCall& c) {
  return shell::Outcome::failure(c.args.refusal());
}
shell::Outcome done() {
  return shell::Outcome::success(nullptr);
}

// With no analytics object the event is dropped silently.
void record(CommandCall& c, std::string_view name, Json props) {
  AppPtr app = app_state(c.app);
  if (app->analytics) record_event(*app->analytics, name, std::move(props));
}

// Argument refusals come first, then an unknown source. With no analytics object a valid call
// succeeds and changes nothing.
shell::Outcome cmd_set_analytics(CommandCall& c) {
  bool on = c.args.boolean("on");
  std::string source = c.args.text("source");
  if (c.args.failed()) return refused(c);
  if (source != "settings" && source != "onboarding")
    return shell::Outcome::failure("Unknown source.");
  AppPtr app = app_state(c.app);
  if (app->analytics) {
    if (on)
      opt_in(*app->analytics, source);
    else
      opt_out(*app->analytics, source);
  }
  return done();
}

shell::Outcome cmd_track_screen(CommandCall& c) {
  std::string screen = c.args.text("screen");
  if (c.args.failed()) return refused(c);
  // A screen name that is not a valid event name is dropped, and the answer is still success.
  if (is_event_name(screen)) record(c, "screen_view", Json{{"screen", screen}});
  return done();
}

shell::Outcome cmd_track_click(CommandCall& c) {
  std::string element = c.args.text("element");
  std::optional<std::string> screen = c.args.optional_text("screen");
  if (c.args.failed()) return refused(c);
  // A click with a bad screen is dropped whole, not sent without it.
  if (!is_event_name(element) || (screen && !is_event_name(*screen))) return done();
  Json props = Json::object();
  props["element_id"] = element;
  if (screen) props["screen"] = *screen;
  record(c, "click", std::move(props));
  return done();
}

shell::Outcome cmd_track_answer(CommandCall& c) {
  std::string question = c.args.text("question");
  std::vector<std::string> answers = c.args.texts("answer");
  if (c.args.failed()) return refused(c);
  // An empty list, more than 20 answers, or any invalid name drops the whole answer without error.
  // For example, 21 answers record nothing.
  if (answers.empty() || answers.size() > kMaxAnswers || !is_event_name(question)) return done();
  for (const auto& a : answers)
    if (!is_event_name(a)) return done();
  Json props = Json::object();
  // A single answer is sent as a string, several as an array.
  props["answer"] = answers.size() == 1 ? Json(answers[0]) : Json(answers);
  props["question_id"] = question;
  record(c, "onboarding_answer", std::move(props));
  return done();
}

}  // namespace

std::span<const CommandEntry> usage_commands() {
  static const CommandEntry table[] = {
      {"set_analytics", cmd_set_analytics, nullptr},
      {"track_screen", cmd_track_screen, nullptr},
      {"track_click", cmd_track_click, nullptr},
      {"track_answer", cmd_track_answer, nullptr},
  };
  return table;
}

}  // namespace bramblet
