// Launch arguments: the three forms, how paths are resolved and which are
// kept, and how a batch is named.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "app/command_line.h"
#include "app/shell/testing.h"
#include "support/app_harness.h"

namespace bramblet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests how launch arguments become paths, a batch name and either staged files or queued sends,
// using a well-formed lowercase device id. resolve_path and launch_paths turn raw arguments into
// paths against a base folder, and batch_description names a list of them. handle_args either
// stages paths in app->staged, emitting a "staged" event for each call, or queues them per device
// in pending_sends for batch threads to collect later. Its result is false for --minimized and for
// a valid --send-to, and true in the other cases shown.
const std::string kId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

TEST(CommandLine, ResolvePath) {
  struct Case {
    const char* base;
    const char* arg;
    const char* want;
  };
  // An absolute argument ignores the base, an empty one yields the base, ".." is not collapsed,
  // and an empty base leaves the argument as given: "/home/u" + "../x" gives "/home/u/../x".
  for (auto& c : std::vector<Case>{{"/home/u", "report.pdf", "/home/u/report.pdf"},
                                   {"/home/u", "/etc/hosts", "/etc/hosts"},
                                   {"/home/u", "", "/home/u"},
                                   {"/home/u", "../x", "/home/u/../x"},
                                   {"", "report.pdf", "report.pdf"},
                                   {"", "", ""},
                                   {"", "/abs", "/abs"}})
    EXPECT_EQ(resolve_path(c.base, c.arg), fs::path(c.want)) << c.base << " + " << c.arg;
}

TEST(CommandLine, LaunchPathsKeepWhatExistsInOrder) {
  test::TempDir dir;
  const fs::path d = dir.path();
  test::write_file(d / "a b.txt", "x");
  test::write_file(d / "it's.txt", "x");
  fs::create_directory(d / "folder");
  fs::create_symlink(d / "a b.txt", d / "link");
  fs::create_symlink(d / "gone", d / "dangling");
  test::write_file(d / "\xff.bin", "x");  // exists, but no UTF-8 name
  // Dropped: options and "missing" (nothing by that name), "dangling" (its target is gone), and
  // the non-UTF-8 name even though the file exists. The empty argument resolves to the base folder
  // itself, and the survivors keep their argument order.
  std::vector<std::string> args = {"--send-to", "folder",   "missing",
                                   "a b.txt",   "-x",       "dangling",
                                   "link",      "\xff.bin", (d / "it's.txt").string(),
                                   ""};
  EXPECT_EQ(launch_paths(args, d.string()),
            (std::vector<fs::path>{d / "folder", d / "a b.txt", d / "link", d / "it's.txt", d}));

  // Relative to the process's own folder when there is no base.
  fs::path cwd = fs::current_path();
  // The working folder is process-wide, so it is restored right after, and the kept path stays
  // relative.
  fs::current_path(d);
  EXPECT_EQ(launch_paths({"a b.txt", "missing"}, ""), (std::vector<fs::path>{"a b.txt"}));
  fs::current_path(cwd);
}

TEST(CommandLine, BatchDescription) {
  struct Case {
    std::vector<fs::path> paths;
    const char* want;
  };
  // One path gives its last component (a trailing slash is ignored) with invalid UTF-8 replaced by
  // U+FFFD; "/" and "a/.." are kept whole; several or none give a count.
  for (auto& c : std::vector<Case>{{{"/home/u/report.pdf"}, "report.pdf"},
                                   {{"/home/u/Photos/"}, "Photos"},
                                   {{"/home/u/\xff.txt"}, "\xEF\xBF\xBD.txt"},
                                   {{"/"}, "/"},
                                   {{"a/.."}, "a/.."},
                                   {{"/a", "/b", "/c"}, "3 items"},
                                   {{}, "0 items"}})
    EXPECT_EQ(batch_description(c.paths), c.want);
}

// dir must stay declared before h, because h is built from dir / "data" and members are built in
// declaration order.
class Launch : public ::testing::Test {
 protected:
  Launch() : h(dir / "data") {
    // Events may arrive on other threads, hence the mutex; each is stored as "name:payload-json".
    shell::testing::observe_events(
        h.handle, [this](const std::string&, const std::string& event, const Json& p) {
          std::lock_guard lk(mu);
          events.push_back(event + ":" + p.dump());
        });
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return events;
  }
  std::vector<fs::path> staged() { return *h.app->staged.lock(); }

  test::TempDir dir;
  test::AppHarness h;
  std::mutex mu;
  std::vector<std::string> events;
};

// Neither an empty list, a missing file, nor --minimized stages anything or emits an event.
TEST_F(Launch, PathsAreStagedAndOptionsKeepTheWindowShut) {
  test::write_file(dir / "report.pdf", "x");
  const std::string base = dir.path().string();

  EXPECT_TRUE(handle_args(h.handle, {}, base));
  EXPECT_TRUE(handle_args(h.handle, {"missing"}, base));
  EXPECT_FALSE(handle_args(h.handle, {"--minimized", "report.pdf"}, base));
  EXPECT_TRUE(staged().empty());
  EXPECT_TRUE(seen().empty());

  // Not a device id, or too few arguments: everything is taken as paths.
  EXPECT_TRUE(handle_args(h.handle, {"--send-to", "not-an-id", "report.pdf"}, base));
  EXPECT_TRUE(handle_args(h.handle, {"--send-to", "report.pdf"}, base));
  EXPECT_TRUE(handle_args(h.handle, {"report.pdf", "\xff"}, base));
  // Each of the three calls staged only report.pdf: "--send-to", the bad id and "\xff" name
  // nothing that exists.
  EXPECT_EQ(staged(), std::vector<fs::path>(3, dir / "report.pdf"));
  EXPECT_EQ(seen(), std::vector<std::string>(3, "staged:null"));
}

TEST_F(Launch, SendToQueuesOneBatchPerDevice) {
  const std::string base = dir.path().string();
  std::string upper = kId;
  for (auto& c : upper) c = char(toupper(c));
  // Only the one argument after the id is queued ("ignored" is not), and it is not checked for
  // existence; the second call adds to the same list.
  EXPECT_FALSE(handle_args(h.handle, {"--send-to", kId, "one", "ignored"}, base));
  EXPECT_FALSE(handle_args(h.handle, {"--send-to", kId, "/abs/two"}, base));
  // Ids are not case-folded: the uppercase id gets its own entry, and with no base "three" stays
  // relative.
  EXPECT_FALSE(handle_args(h.handle, {"--send-to", upper, "three"}, ""));
  {
    auto pending = h.app->pending_sends.lock();
    EXPECT_EQ((*pending)[kId], (std::vector<fs::path>{dir / "one", "/abs/two"}));
    EXPECT_EQ((*pending)[upper], (std::vector<fs::path>{"three"}));
  }
  EXPECT_TRUE(staged().empty());
  // The batch threads take their lists after the quiet time (and, with no
  // such device paired, send nothing).
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Polls every 50 ms for up to 30 s until the batch threads have taken every list.
  while (!h.app->pending_sends.lock()->empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(h.app->pending_sends.lock()->empty());
  // Each device's lock is free again once its batch has ended.
  auto locks = *h.app->send_locks.lock();
  EXPECT_EQ(locks.size(), 2u);
  // Locking each device's mutex waits for its batch to release it; a lock still held would hang
  // here rather than fail.
  for (auto& [id, lock] : locks) std::lock_guard done(*lock);
}

}  // namespace
}  // namespace bramblet
