/*
 * Tests how peer addresses are picked from tailscale status JSON and how the client is run. The
 * table test passes literal documents through parse_json_strict and tailscale_peer_ips. The
 * fixture puts a fake client alone on PATH and tells it, through environment variables, where the
 * status text is, where to list pids and which mode to use. After each run, process_gone checks
 * that every listed pid has ended. TearDown restores PATH and clears the other variables, which
 * all tests in the process share.
 */
#include "core/discovery/tailscale.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/test_support.h"

namespace bramblet {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

// A parse failure fails the test without stopping it and yields an empty list, so the comparison
// still runs.
V ips_of(const std::string& text) {
  auto j = parse_json_strict(text);
  EXPECT_TRUE(j) << text;
  return j ? tailscale_peer_ips(*j) : V{};
}

TEST(TailscalePeerIps, Table) {
  struct Case {
    const char* what;
    std::string status;
    V expected;
  };
  const std::string peer =
      R"("UserID":12345,"Online":true,"TailscaleIPs":["100.101.102.103","fd7a:115c:a1e0::1"])";
  const Case cases[] = {
      {"own online peer",
       R"({"Self":{"UserID":12345},"Peer":{"k":{)" + peer + "}}}",
       {"100.101.102.103"}},
      {"offline",
       R"({"Self":{"UserID":12345},"Peer":{"k":{"UserID":12345,"Online":false,"TailscaleIPs":["100.64.0.1"]}}})",
       {}},
      {"other user",
       R"({"Self":{"UserID":12345},"Peer":{"k":{"UserID":67890,"Online":true,"TailscaleIPs":["100.64.0.1"]}}})",
       {}},
      {"float user id",
       R"({"Self":{"UserID":12345},"Peer":{"k":{"UserID":12345.0,"Online":true,"TailscaleIPs":["100.64.0.1"]}}})",
       {}},
      {"float own id", R"({"Self":{"UserID":12345.0},"Peer":{"k":{)" + peer + "}}}", {}},
      {"negative ids match",
       R"({"Self":{"UserID":-7},"Peer":{"k":{"UserID":-7,"Online":true,"TailscaleIPs":["100.64.0.1"]}}})",
       {"100.64.0.1"}},
      {"online as text",
       R"({"Self":{"UserID":1},"Peer":{"k":{"UserID":1,"Online":"true","TailscaleIPs":["100.64.0.1"]}}})",
       {}},
      {"outside 100.64/10 and junk skipped",
       R"({"Self":{"UserID":1},"Peer":{"k":{"UserID":1,"Online":true,"TailscaleIPs":["100.128.0.1","100.63.0.1",7,null,"100.64.0.01","100.127.0.9"]}}})",
       {"100.127.0.9"}},
      {"peers in key order, duplicates kept",
       R"({"Self":{"UserID":1},"Peer":{"zz":{"UserID":1,"Online":true,"TailscaleIPs":["100.64.0.3"]},"aa":{"UserID":1,"Online":true,"TailscaleIPs":["100.64.0.2","100.64.0.3"]},"mm":{"UserID":1,"Online":true}}})",
       {"100.64.0.2", "100.64.0.3", "100.64.0.3"}},
      {"no Self", R"({"Peer":{"k":{)" + peer + "}}}", {}},
      {"Peer not an object", R"({"Self":{"UserID":12345},"Peer":[{)" + peer + "}]}", {}},
      {"not an object", "[1,2]", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ips_of(c.status), c.expected) << c.what;
}

// Polls up to 100 times, 20 ms apart. ESRCH from signal 0 means there is no such process.
// Otherwise a 'Z' state, two characters past the last ')' in /proc/<pid>/stat, means the process
// has exited and is waiting to be reaped. The last ')' is used because the command name in
// parentheses may itself hold one.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
      return true;  // ended; waiting for its reaper
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class FakeTailscale : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", BRAMBLET_TEST_FAKES "/tailscale", 1);
    setenv("FAKE_TAILSCALE_STATUS", (dir / "status.json").c_str(), 1);
    setenv("FAKE_TAILSCALE_PIDS", (dir / "pids").c_str(), 1);
    unsetenv("FAKE_TAILSCALE_MODE");
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("FAKE_TAILSCALE_STATUS");
    unsetenv("FAKE_TAILSCALE_PIDS");
    unsetenv("FAKE_TAILSCALE_MODE");
  }
  void status(const std::string& text) { test::write_file(dir / "status.json", text); }
  // A missing pids file gives no pids, so a loop over pids() then checks nothing.
  std::vector<pid_t> pids() {
    std::vector<pid_t> out;
    std::ifstream in(dir / "pids");
    pid_t p;
    while (in >> p) out.push_back(p);
    return out;
  }

  test::TempDir dir;
  const std::string good_ =
      R"({"Self":{"UserID":5},"Peer":{"n1":{"UserID":5,"Online":true,"TailscaleIPs":["100.70.1.2"]}}})";

 private:
  std::string saved_path_;
};

TEST_F(FakeTailscale, OutputCountsNotExitStatus) {
  status(good_);
  EXPECT_EQ(run_tailscale_status("tailscale"), V{"100.70.1.2"});
  // Checked only when no client sits at /usr/bin/tailscale, so a client installed on the machine
  // cannot change the answer.
  if (::access("/usr/bin/tailscale", F_OK) != 0) {
    EXPECT_EQ(query_tailscale(), V{"100.70.1.2"});
  }
  for (pid_t p : pids()) EXPECT_TRUE(process_gone(p));
}

TEST_F(FakeTailscale, UnusableOutputGivesEmptyList) {
  // Text that is not JSON, empty output and invalid UTF-8 each give an engaged but empty list, not
  // the nullopt of a missing program.
  for (std::string text : {std::string("not json"), std::string(""),
                           std::string("{\"Self\":{\"UserID\":5},\"x\":\"\xff\"}")}) {
    status(text);
    auto r = run_tailscale_status("tailscale");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
}

TEST_F(FakeTailscale, HangingClientIsKilledAtTheDeadlineAndItsOutputUsed) {
  status(good_);
  setenv("FAKE_TAILSCALE_MODE", "hang", 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_tailscale_status("tailscale"), V{"100.70.1.2"});
  // Killed at the 5 s deadline rather than left to its 120 s sleep.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  auto started = pids();
  ASSERT_EQ(started.size(), 2u);  // the client and what it was waiting on
  for (pid_t p : started) EXPECT_TRUE(process_gone(p)) << p;
}

TEST_F(FakeTailscale, CutOffOutputOfAKilledClientGivesEmptyList) {
  // Half the JSON is written, then the 300 ms deadline kills the client; the cut-off text does not
  // parse, so the list is empty.
  status(good_.substr(0, good_.size() / 2));
  setenv("FAKE_TAILSCALE_MODE", "hang", 1);
  auto r = run_tailscale_status("tailscale", 300ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  for (pid_t p : pids()) EXPECT_TRUE(process_gone(p)) << p;
}

TEST_F(FakeTailscale, MissingProgramIsNotFoundOtherStartFailuresAreEmpty) {
  setenv("PATH", dir.path().c_str(), 1);
  EXPECT_EQ(run_tailscale_status("tailscale"), std::nullopt);
  EXPECT_EQ(run_tailscale_status((dir / "nowhere" / "tailscale").string()), std::nullopt);
  if (::access("/usr/bin/tailscale", F_OK) != 0) {
    EXPECT_EQ(query_tailscale(), std::nullopt);
  }

  // The script exists but has no execute permission, so it cannot be started; that failure gives
  // an empty list, not nullopt.
  test::write_file(dir / "tailscale", "#!/bin/sh\necho {}\n");
  chmod((dir / "tailscale").c_str(), 0644);
  EXPECT_EQ(run_tailscale_status((dir / "tailscale").string()), V{});
}

}  // namespace
}  // namespace bramblet
