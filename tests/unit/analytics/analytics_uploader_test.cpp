// The uploader against the usage service's stand-in over real HTTPS: what
// reaches the service byte for byte, nothing without consent, batches, the
// answers it tells apart, back-off on a clock the test steps, and the
// request's own rules (verified peer and host, no redirects, no proxy).
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/analytics/analytics.h"
#include "core/curl_request.h"
#include "support/test_support.h"
#include "support/usage_service.h"

namespace bramblet {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;

class Uploader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::UsageService::usable()) GTEST_SKIP() << "the service address is not https";
    a = loaded();
  }
  AnalyticsPtr loaded() {
    auto x = load_analytics(dir.path(), "1.0.0");
    x->clock = clock;
    return x;
  }
  void start() { run.emplace(a, clock); }
  AnalyticsState state() { return *a->state.lock(); }
  std::vector<test::UsageRequest> requests() { return service->requests(); }
  static Json body(const test::UsageRequest& r) {
    auto j = parse_json_strict(r.body);
    return j ? *j : Json();
  }

  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  AnalyticsPtr a;
  // The service goes first when the test ends, the uploader after it.
  std::optional<test::UploaderRun> run;
  std::unique_ptr<test::UsageService> service = std::make_unique<test::UsageService>();
};

TEST_F(Uploader, NothingIsSentWithoutConsent) {
  start();
  EXPECT_EQ(clock->settle(), 60s);
  record_event(*a, "screen_view", Json{{"screen", "devices"}});
  request_flush(*a);
  EXPECT_EQ(clock->settle(), 60s);
  clock->advance(60s);
  EXPECT_EQ(clock->settle(), 60s);
  // Declining at once leaves nothing to withdraw either.
  opt_out(*a, "onboarding");
  EXPECT_EQ(clock->settle(), 60s);
  clock->advance(10min);
  clock->settle();
  EXPECT_TRUE(requests().empty());
}

TEST_F(Uploader, ConsentInThenEventsThenOut) {
  opt_in(*a, "onboarding");
  record_event(*a, "screen_view", Json{{"screen", "onboarding_use"}});
  start();
  ASSERT_TRUE(service->wait_requests(2));
  EXPECT_EQ(clock->settle(), 60s);
  AnalyticsState s = state();
  std::string iid = *s.install_id;
  auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[0].path, "/v1/consent");
  EXPECT_EQ(r[0].content_type, "application/json");
  EXPECT_EQ(r[0].body, R"({"consent_version":1,"install_id":")" + iid +
                           R"(","platform":"linux","source":"onboarding","state":"in","ts":)" +
                           std::to_string(ManualClock::kStartMs) + "}");
  EXPECT_EQ(r[1].path, "/v1/events");
  EXPECT_EQ(r[1].content_type, "application/json");
  Json events = body(r[1])["events"];
  ASSERT_EQ(events.size(), 2u);
  auto event = [&](size_t i, const char* name, const char* props) {
    return R"({"event_id":")" + events[i]["event_id"].get<std::string>() + R"(","name":")" + name +
           R"(","props":)" + props + R"(,"session_id":")" + s.session_id + R"(","ts":)" +
           std::to_string(ManualClock::kStartMs) + "}";
  };
  EXPECT_EQ(r[1].body, R"({"app_version":"1.0.0","consent_version":1,"device_model":")" +
                           a->device_model + R"(","events":[)" +
                           event(0, "consent_change", R"({"source":"onboarding","state":"in"})") +
                           "," + event(1, "screen_view", R"({"screen":"onboarding_use"})") +
                           R"(],"install_id":")" + iid + R"(","os":"Linux","platform":"linux"})");
  EXPECT_TRUE(s.queue.empty());
  EXPECT_FALSE(s.pending_in);
  EXPECT_TRUE(s.in_attempted);
  EXPECT_EQ(test::read_file(dir / "analytics.json"), serialize_analytics_file(s));

  // Withdrawing sends the withdrawal alone; events recorded after it are not
  // recorded at all.
  clock->advance(2min);
  opt_out(*a, "settings");
  record_event(*a, "screen_view", Json{{"screen", "settings"}});
  ASSERT_TRUE(service->wait_requests(3));
  EXPECT_EQ(clock->settle(), 60s);
  clock->advance(5min);
  clock->settle();
  r = requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].path, "/v1/consent");
  EXPECT_EQ(r[2].body, R"({"consent_version":1,"install_id":")" + iid +
                           R"(","platform":"linux","source":"settings","state":"out","ts":)" +
                           std::to_string(ManualClock::kStartMs + 120000) + "}");
  s = state();
  EXPECT_FALSE(s.install_id);
  EXPECT_FALSE(s.in_attempted);
  EXPECT_FALSE(s.pending_out);
  EXPECT_EQ(s.consent, false);
  EXPECT_EQ(test::read_file(dir / "analytics.json"), serialize_analytics_file(s));
}

TEST_F(Uploader, BatchesOfFiftyAndARestartKeepsTheQueue) {
  // Recorded and saved before the program ended (as the tray's Quit does).
  opt_in(*a, "settings");
  for (int i = 1; i < 119; i++)
    record_event(*a, "click", Json{{"element_id", "e" + std::to_string(i)}});
  count_transfer(*a, "file", "send", "lan", 5000, true);
  {
    auto g = a->state.lock();
    flush_usage(*a, *g);
    save_analytics(*a, *g);
  }
  std::vector<std::string> ids;
  for (auto& e : state().queue) ids.push_back(e.event_id);
  ASSERT_EQ(ids.size(), 120u);

  a = loaded();
  EXPECT_EQ(consent_state(*a), true);
  start();
  ASSERT_TRUE(service->wait_requests(4));
  EXPECT_EQ(clock->settle(), 60s);
  auto r = requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].path, "/v1/consent");
  std::vector<std::string> sent;
  std::vector<size_t> sizes;
  for (size_t i = 1; i < 4; i++) {
    EXPECT_EQ(r[i].path, "/v1/events");
    Json events = body(r[i])["events"];
    sizes.push_back(events.size());
    for (auto& e : events) sent.push_back(e["event_id"].get<std::string>());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
  EXPECT_EQ(sent, ids);
  EXPECT_EQ(body(r[3])["events"][19]["props"]["bytes"], 8192);
  EXPECT_TRUE(state().queue.empty());
}

TEST_F(Uploader, AnswersAndBackOff) {
  opt_in(*a, "settings");
  service->answer({{"status", 500}, {"retry_after", "600"}}, "/v1/events");
  service->answer({{"status", 503}, {"retry_after", "+200000"}}, "/v1/events");
  service->answer({{"status", 204}}, "/v1/events");
  start();
  ASSERT_TRUE(service->wait_requests(2));
  // Retry-After outweighs the 30 s base.
  EXPECT_EQ(clock->settle(), 600s);
  clock->advance(599s);
  EXPECT_EQ(clock->settle(), 1s);
  // A flush during back-off waits for it, unless a consent change reset the
  // failures.
  request_flush(*a);
  EXPECT_EQ(clock->settle(), 1s);
  EXPECT_EQ(requests().size(), 2u);
  clock->advance(1s);
  ASSERT_TRUE(service->wait_requests(3));
  // Cut to one day.
  EXPECT_EQ(clock->settle(), 86400s);
  clock->advance(86400s);
  ASSERT_TRUE(service->wait_requests(4));
  // A 204 is not a delivery: third failure, base 120 s plus jitter.
  auto wait = clock->settle();
  EXPECT_GE(wait, 120s);
  EXPECT_LE(wait, 149s);
  EXPECT_EQ(state().failures, 3u);
  EXPECT_EQ(state().queue.size(), 1u);
  clock->advance(wait);
  ASSERT_TRUE(service->wait_requests(5));
  EXPECT_EQ(clock->settle(), 60s);
  auto r = requests();
  for (size_t i = 1; i < 5; i++) EXPECT_EQ(r[i].body, r[1].body) << i;
  EXPECT_TRUE(state().queue.empty());
  EXPECT_EQ(state().failures, 0u);
}

TEST_F(Uploader, RefusedBatchesAreDroppedAndConflictsResendConsent) {
  opt_in(*a, "settings");
  service->answer({{"status", 413}}, "/v1/events");
  start();
  ASSERT_TRUE(service->wait_requests(2));
  EXPECT_EQ(clock->settle(), 60s);
  EXPECT_TRUE(state().queue.empty());

  // 409: the consent again at once, then the events; a second 409 in a row
  // waits at least 120 s.
  service->answer({{"status", 409}}, "/v1/events");
  service->answer({{"status", 409}}, "/v1/events");
  record_event(*a, "click", Json{{"element_id", "clip_all"}});
  request_flush(*a);
  ASSERT_TRUE(service->wait_requests(5));
  auto wait = clock->settle();
  EXPECT_GE(wait, 120s);
  EXPECT_LE(wait, 149s);
  auto r = requests();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[2].path, "/v1/events");
  EXPECT_EQ(r[3].path, "/v1/consent");
  EXPECT_EQ(r[3].body, r[0].body);
  EXPECT_EQ(r[4].path, "/v1/events");
  EXPECT_EQ(r[4].body, r[2].body);
  clock->advance(wait);
  // The consent is sent once more before the events go through.
  ASSERT_TRUE(service->wait_requests(7));
  EXPECT_EQ(clock->settle(), 60s);
  r = requests();
  EXPECT_EQ(r[5].path, "/v1/consent");
  EXPECT_EQ(r[6].path, "/v1/events");
  EXPECT_TRUE(state().queue.empty());
}

TEST_F(Uploader, ConsentNeedsExactly200AndOldEventsAreDropped) {
  opt_in(*a, "settings");
  service->answer({{"status", 201}}, "/v1/consent");
  start();
  ASSERT_TRUE(service->wait_requests(1));
  auto wait = clock->settle();
  EXPECT_GE(wait, 30s);
  EXPECT_LE(wait, 37s);
  EXPECT_TRUE(state().pending_in);
  // Eight days later the queued consent_change is too old to send.
  clock->advance(8 * 24h);
  ASSERT_TRUE(service->wait_requests(2));
  EXPECT_EQ(clock->settle(), 60s);
  clock->advance(60s);
  clock->settle();
  auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].path, "/v1/consent");
  EXPECT_FALSE(state().pending_in);
  EXPECT_TRUE(state().queue.empty());
}

TEST_F(Uploader, SilenceIsNoAnswer) {
  opt_in(*a, "settings");
  service->answer({{"mode", "silent"}}, "/v1/consent");
  start();
  // The request's own 15 s limit ends it.
  ASSERT_TRUE(service->wait_requests(1));
  auto wait = clock->settle();
  EXPECT_GE(wait, 30s);
  EXPECT_LE(wait, 37s);
  clock->advance(wait);
  ASSERT_TRUE(service->wait_requests(3));
  EXPECT_EQ(clock->settle(), 60s);
}

TEST_F(Uploader, ADeliveryAnsweredAtLengthIsNotSentAgain) {
  opt_in(*a, "settings");
  service->answer({{"mode", "huge"}, {"status", 200}}, "/v1/events");
  start();
  ASSERT_TRUE(service->wait_requests(2));
  EXPECT_EQ(clock->settle(), 60s) << "no back-off: the batch was delivered";
  EXPECT_TRUE(state().queue.empty());
  EXPECT_EQ(state().failures, 0u);
  clock->advance(60s);
  clock->settle();
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(Uploader, RequestRules) {
  Json body = {{"x", 1}};
  auto ok = post_analytics("/v1/events", body);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_FALSE(ok->retry_after);

  // A redirect is an answer like any other and is not followed.
  service->answer({{"status", 307}, {"mode", "redirect"}});
  auto moved = post_analytics("/v1/events", body);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 307);

  // A body longer than anything read (even one without end) is cut: its
  // status and Retry-After still make the answer, in bounded memory.
  service->answer({{"mode", "huge"}, {"status", 503}, {"retry_after", "120"}});
  auto long_answer = post_analytics("/v1/events", body);
  ASSERT_TRUE(long_answer);
  EXPECT_EQ(long_answer->status, 503);
  EXPECT_EQ(long_answer->retry_after, std::optional<uint64_t>(120));

  // Proxies named in the environment are not used.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    setenv(v, "http://127.0.0.1:1", 1);
  auto direct = post_analytics("/v1/events", body);
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 200);

  // The service's note of a request can reach us after its answer.
  ASSERT_TRUE(service->wait_requests(4));
  auto r = requests();
  ASSERT_EQ(r.size(), 4u);
  for (auto& q : r) EXPECT_EQ(q.path, "/v1/events");

  // Retry-After: decimal seconds with an optional "+", nothing else.
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {{"600", 600},
               {"+600", 600},
               {"0", 0},
               {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", std::nullopt},
               {"", std::nullopt},
               {"+", std::nullopt},
               {"-5", std::nullopt},
               {"5s", std::nullopt},
               {" 5", std::nullopt},
               {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}};
  for (auto& c : cases) EXPECT_EQ(parse_retry_after(c.text), c.want) << c.text;
}

TEST(UploaderTls, AnotherHostsCertificateIsRefused) {
  if (!test::UsageService::usable()) GTEST_SKIP() << "the service address is not https";
  test::UsageService wrong("other.example");
  EXPECT_FALSE(post_analytics("/v1/events", Json{{"x", 1}}));
  EXPECT_TRUE(wrong.requests().empty());
}

TEST(RetryDelay, GrowsAndHonoursRetryAfter) {
  struct Case {
    uint32_t failures_before;
    uint8_t r;
    std::optional<uint64_t> retry_after;
    uint64_t want;
  } cases[] = {
      {0, 0, {}, 30},    {0, 255, {}, 37},   {1, 255, {}, 74},      {2, 0, {}, 120},
      {3, 255, {}, 299}, {4, 255, {}, 599},  {5, 255, {}, 1199},    {6, 255, {}, 2398},
      {7, 0, {}, 3600},  {7, 255, {}, 4496}, {100, 255, {}, 4496},  {UINT32_MAX, 0, {}, 3600},
      {0, 0, 600, 600},  {0, 255, 31, 37},   {0, 0, 200000, 86400},
  };
  for (auto& c : cases) {
    AnalyticsState s;
    s.failures = c.failures_before;
    EXPECT_EQ(retry_delay(s, c.retry_after, c.r), c.want) << c.failures_before << " " << int(c.r);
    EXPECT_EQ(s.failures, c.failures_before == UINT32_MAX ? UINT32_MAX : c.failures_before + 1);
  }
}

}  // namespace
}  // namespace bramblet
