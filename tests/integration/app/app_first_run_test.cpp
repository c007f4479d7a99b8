// A new user in the real window: the program's own start-up in this process,
// the first-run overlay of the real page answered through its controls, and
// what reaches the usage service's stand-in (HTTPS on 127.0.0.1).
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/app_state.h"
#include "app/context.h"
#include "app/shell/testing.h"
#include "app/startup.h"
#include "app/tray.h"
#include "app/window.h"
#include "core/analytics/analytics.h"
#include "core/settings.h"
#include "support/in_process_program.h"
#include "support/main_context.h"
#include "support/test_support.h"
#include "support/usage_service.h"

namespace bramblet {
namespace {

namespace fs = std::filesystem;
using test::pump_until;

// Runs the expression in the page of the window named "main" and returns its value as Json, so
// callers compare results with Json literals.
Json eval(const shell::AppHandle& h, const std::string& expr) {
  return test::page_eval(h, "main", expr);
}

// Polls a page expression until it gives want.
bool page_shows(const shell::AppHandle& h, const std::string& expr, const Json& want) {
  // Before each comparison, a nested pump_until keeps the main loop turning until 50 ms have
  // passed, so the page has time to react between evaluations; the outer pump_until decides how
  // long to keep trying.
  return pump_until([&] {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    pump_until([&] { return std::chrono::steady_clock::now() > end; });
    return eval(h, expr) == want;
  });
}

// Builds JavaScript that yields 'closed' when there is no #gate or it is hidden, the data-step of
// the first visible step section otherwise, and 'none' when every section is hidden.
std::string step_shown() {
  return "(() => { const g = document.getElementById('gate'); if (!g || g.hidden) return 'closed';"
         " const s = [...g.querySelectorAll('section[data-step]')].find((x) => !x.hidden);"
         " return s ? s.dataset.step : 'none'; })()";
}

// The selector is placed inside a single-quoted JavaScript string, so it must not contain single
// quotes; the attribute selectors below use unquoted values for that reason. Returning 1 gives
// eval a value.
void click(const shell::AppHandle& h, const std::string& selector) {
  eval(h, "(() => { document.querySelector('" + selector + "').click(); return 1; })()");
}

TEST(FirstRun, NewUserInTheRealWindow) {
  test::TempDir dir;
  ASSERT_NE(test::keep_program_in(dir.path()), 0);
  // A nonzero result from init_display is treated as no display being available.
  if (shell::init_display()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  if (!test::UsageService::usable()) GTEST_SKIP() << "the service address is not https";
  test::UsageService service;

  shell::Builder builder = make_builder();
  builder.single_instance = nullptr;  // this test process is no single instance
  shell::AppHandle handle = shell::build(std::move(builder), generate_context());

  // Checked after run_steps, so the test fails if the steps never ran instead of passing with no
  // checks made.
  bool steps_ran = false;
  // An ASSERT in this lambda leaves only the lambda, not the test; later steps are skipped but
  // run_steps still returns.
  auto steps = [&](const shell::AppHandle& h) {
    steps_ran = true;
    AppPtr app = app_state(h);
    ASSERT_TRUE(pump_until([&] { return h.has_window("main"); }));

    // The consent question comes first, its heading focused, the rest inert.
    ASSERT_TRUE(page_shows(h, step_shown(), "consent"));
    EXPECT_EQ(eval(h, "document.activeElement.textContent"), "Help improve Bramblet?");
    EXPECT_EQ(eval(h, "document.querySelector('main').inert"), true);
    // No answer has been recorded yet, so consent is still unset.
    EXPECT_EQ(consent_state(*app->analytics), std::nullopt);

    click(h, "#consent-yes");
    ASSERT_TRUE(page_shows(h, step_shown(), "use_case"));
    EXPECT_EQ(consent_state(*app->analytics), true);
    click(h, "[data-answer=files]");
    click(h, "[data-answer=copy_paste]");
    click(h, "section[data-step=use_case] .next");
    ASSERT_TRUE(page_shows(h, step_shown(), "devices"));
    click(h, "section[data-step=devices] .next");
    ASSERT_TRUE(page_shows(h, step_shown(), "network"));
    click(h, "[data-answer=same_network]");
    click(h, "section[data-step=network] .next");
    ASSERT_TRUE(page_shows(h, step_shown(), "closed"));
    EXPECT_EQ(eval(h, "document.querySelector('main').inert"), false);
    // Closing the overlay after the last step marks the user as onboarded in the settings.
    EXPECT_TRUE(settings_snapshot(*app->engine).onboarded);

    // Closing the window sends what the uploader holds.
    h.close_window("main");
    // Lists "name props" for each event in every /v1/events body, in the order the service
    // received them; bodies that are not valid JSON are skipped.
    auto names = [&] {
      std::vector<std::string> out;
      for (auto& r : service.requests()) {
        if (r.path != "/v1/events") continue;
        auto body = parse_json_strict(r.body);
        if (body)
          for (auto& e : (*body)["events"])
            out.push_back(e["name"].get<std::string>() + " " + dump_compact(e["props"]));
      }
      return out;
    };
    // The upload happens after the window closes, so the test polls for this last event before
    // comparing the whole list.
    const std::string last = R"(screen_view {"screen":"devices"})";
    ASSERT_TRUE(pump_until([&] {
      auto n = names();
      return std::find(n.begin(), n.end(), last) != n.end();
    }));
    auto reqs = service.requests();
    ASSERT_FALSE(reqs.empty());
    // The consent record reaches the service before any batch of events.
    EXPECT_EQ(reqs[0].path, "/v1/consent");
    // Nothing from before the consent: the consent screen and the Accept
    // click were dropped.
    EXPECT_EQ(names(),
              (std::vector<std::string>{
                  R"(consent_change {"source":"onboarding","state":"in"})",
                  R"(screen_view {"screen":"onboarding_use"})",
                  R"(click {"element_id":"answer_files","screen":"onboarding_use"})",
                  R"(click {"element_id":"answer_copy_paste","screen":"onboarding_use"})",
                  R"(click {"element_id":"continue","screen":"onboarding_use"})",
                  R"(onboarding_answer {"answer":["copy_paste","files"],"question_id":"use_case"})",
                  R"(screen_view {"screen":"onboarding_devices"})",
                  R"(click {"element_id":"continue","screen":"onboarding_devices"})",
                  R"(screen_view {"screen":"onboarding_network"})",
                  R"(click {"element_id":"answer_same_network","screen":"onboarding_network"})",
                  R"(click {"element_id":"continue","screen":"onboarding_network"})",
                  R"(onboarding_answer {"answer":"same_network","question_id":"network"})",
                  last,
              }));
  };

  // The steps run inside the program's own loop; a clean run ends with exit code 0.
  int code = test::run_steps(handle, steps);
  EXPECT_TRUE(steps_ran);
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace bramblet
