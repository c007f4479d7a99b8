// The real program started on state files that were cut short, emptied or
// replaced by folders: it comes up and listens every time, and the sync key
// is either still in use or kept aside where the user can find it, never
// silently gone.
#include <gtest/gtest.h>

#include "core/analytics/analytics.h"
#include "core/settings.h"
#include "core/util/random.h"
#include "support/netns_lab.h"
#include "support/private_display.h"
#include "support/program_harness.h"
#include "support/test_support.h"

namespace bramblet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LabProcess;

const char* kKey = "DAMAGED-STATE-KEY-2345";

enum class Damage { Truncated, Empty, Folder };

struct Case {
  std::string file;
  Damage damage;
  std::string name() const {
    const char* d[] = {"truncated", "empty", "a folder"};
    return file + " " + d[static_cast<int>(damage)];
  }
};

// What a whole state file of each kind holds before it is damaged.
std::string whole(const std::string& file, const Settings& s) {
  if (file == "settings.json") return serialize_settings(s);
  if (file == "history.json")
    return R"j([{"ts":1765000000000,"kind":"info","text":"Paired with Old Laptop (linux, 10.0.0.9)"}])j";
  if (file == "analytics.json") {
    // Agreed, with an event waiting to go.
    AnalyticsState a;
    a.consent = true;
    a.consent_version = 1;
    a.install_id = uuid_v4_text();
    a.opted_in = Choice{1765000000000, "onboarding"};
    a.queue.push_back(
        Event{uuid_v4_text(), "app_open", 1765000000000, uuid_v4_text(), Json::object()});
    return serialize_analytics_file(a);
  }
  return R"({"0123456789abcdef0123456789abcdef":1765000000000})";
}

// Whether the process listens on the TCP port, as its own network sees it.
bool listens(pid_t pid, uint16_t port) {
  return test::port_in_use("/proc/" + std::to_string(pid) + "/net/tcp", port, true);
}

TEST(DamagedState, ProgramStartsAndTheKeyIsNeverLostUnseen) {
  if (!test::netns_usable()) GTEST_SKIP() << "needs root and ip netns";
  test::NetnsLab lab(1);
  ASSERT_TRUE(lab.ok());
  test::PrivateDisplay display;
  ASSERT_TRUE(display.ok());
  test::TempDir tmp;

  // Whole, the usage file holds an agreement.
  test::write_file(tmp / "whole" / "analytics.json", whole("analytics.json", Settings{}));
  ASSERT_EQ(consent_state(*load_analytics(tmp / "whole", "test")), std::optional<bool>(true));

  std::vector<Case> cases;
  for (const char* f : {"settings.json", "history.json", "relay-seen.json", "analytics.json"})
    for (Damage d : {Damage::Truncated, Damage::Empty, Damage::Folder}) cases.push_back({f, d});

  // All copies at once on one host: each with its own ports and no session
  // bus, so none hands its launch to another.
  std::vector<std::unique_ptr<LabProcess>> programs;
  std::vector<fs::path> dirs;
  std::vector<std::string> damaged_bytes;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    fs::path dir = tmp / ("case" + std::to_string(i));
    Settings s =
        test::device_settings(uuid_v4_text(), "Case " + std::to_string(i), kKey, dir / "downloads");
    test::write_file(dir / "data" / "settings.json", serialize_settings(s));
    std::string bytes = whole(c.file, s);
    fs::path target = dir / "data" / c.file;
    fs::remove(target);
    if (c.damage == Damage::Truncated) bytes = bytes.substr(0, bytes.size() * 2 / 3);
    if (c.damage == Damage::Empty) bytes.clear();
    if (c.damage == Damage::Folder) {
      fs::create_directories(target / "inner");
      bytes.clear();
    } else {
      test::write_file(target, bytes);
    }
    damaged_bytes.push_back(bytes);
    dirs.push_back(dir);
    uint16_t base = static_cast<uint16_t>(47820 + 10 * i);
    auto env = test::program_env(dir, display.name(), "", dir / "data");
    env["BRAMBLET_PORT_BASE"] = std::to_string(base);
    programs.push_back(std::make_unique<LabProcess>(
        lab.host_ns(1), std::vector<std::string>{BRAMBLET_EXE, "--minimized"},
        test::env_entries(env)));
  }

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name());
    LabProcess& p = *programs[i];
    uint16_t base = static_cast<uint16_t>(47820 + 10 * i);
    EXPECT_TRUE(test::wait_for([&] { return listens(p.pid(), base + 1); }, 60s));
    fs::path data = dirs[i] / "data";
    auto stored = parse_settings(test::read_file(data / "settings.json"));
    ASSERT_TRUE(stored) << "settings.json is not valid after start-up";
    if (c.file == "analytics.json") {
      // What could not be read never counts as agreement.
      EXPECT_NE(consent_state(*load_analytics(data, "test")), std::optional<bool>(true));
    }
    if (c.file != "settings.json") {
      EXPECT_EQ(stored->sync_key, kKey);
      continue;
    }
    // Settings that could not be used are kept aside as they were; what the
    // program runs on is fresh.
    fs::path bad = data / "settings.json.bad";
    if (c.damage == Damage::Folder) {
      EXPECT_TRUE(fs::is_directory(bad / "inner"));
    } else {
      EXPECT_EQ(test::read_file(bad), damaged_bytes[i]);
      EXPECT_EQ(fs::status(bad).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(stored->sync_key, "");
  }
  // Still up a moment later: none fell over once running.
  std::this_thread::sleep_for(2s);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(waitpid(programs[i]->pid(), nullptr, WNOHANG), 0) << cases[i].name() << " ended";
}

}  // namespace
}  // namespace bramblet
