// Engine events reach the page as UI events once the app handle is stored.
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/context.h"
#include "app/engine_events.h"
#include "app/shell/testing.h"
#include "core/history.h"
#include "support/test_support.h"

namespace bramblet {
namespace {

TEST(EngineEvents, BecomeUiEventsOnceTheHandleIsStored) {
  test::TempDir dir;
  // The engine is given on_engine_event as its event callback, so every emit below passes through
  // it.
  EnginePtr engine = load_engine(dir / "data", on_engine_event);
  shell::AppHandle handle = shell::build(shell::Builder{}, generate_context());
  handle.manage(std::make_shared<App>(engine, nullptr));
  std::vector<std::pair<std::string, std::string>> seen;
  shell::testing::observe_events(
      handle, [&](const std::string& target, const std::string& event, const Json& p) {
        EXPECT_EQ(target, "");  // to every window
        seen.push_back({event, dump_compact(p)});
      });

  // Before the setup step stores the handle, events are dropped.
  append_history(*engine, "info", "too early");
  EXPECT_TRUE(seen.empty());

  set_app_handle(handle);
  // The optional path argument reaches the payload as "path".
  append_history(*engine, "received", "photo.png from Laptop", std::string("/dl/photo.png"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "history");
  Json entry = *parse_json_strict(seen[0].second);
  EXPECT_EQ(entry["kind"], "received");
  EXPECT_EQ(entry["text"], "photo.png from Laptop");
  EXPECT_EQ(entry["path"], "/dl/photo.png");

  engine->settings.lock()->peers = {
      {"11111111-1111-4111-8111-111111111111", "Laptop", "linux", "10.0.0.2", 47821}};
  *engine->relay_status.lock() = "connected";
  // One PeersChanged gives two UI events, "peers" and then "relay", taken from the settings and
  // relay status at that moment.
  engine->emit(ev::PeersChanged{});
  ASSERT_EQ(seen.size(), 3u);
  // The peer list uses lowercase keys, leaves out the port, and shows the device offline because
  // no presence was recorded.
  EXPECT_EQ(
      seen[1],
      (std::pair<std::string, std::string>{
          "peers",
          R"([{"id":"11111111-1111-4111-8111-111111111111","name":"Laptop","platform":"linux","ip":"10.0.0.2","online":false}])"}));
  EXPECT_EQ(seen[2], (std::pair<std::string, std::string>{"relay", R"("connected")"}));

  engine->settings.lock()->peers.clear();
  engine->emit(ev::PeersChanged{});
  // An empty peer list still goes out, as "[]", and the relay status follows it again.
  EXPECT_EQ(seen[3].second, "[]");
  EXPECT_EQ(seen[4].first, "relay");

  // The payload keeps the fields in the order label, done, total and finished; 4194304 of 10485760
  // bytes is 4 of 10 MiB.
  engine->emit(ev::Progress{"big.iso", 4194304, 10485760, false});
  EXPECT_EQ(
      seen.back(),
      (std::pair<std::string, std::string>{
          "progress", R"({"label":"big.iso","done":4194304,"total":10485760,"finished":false})"}));
}

}  // namespace
}  // namespace bramblet
