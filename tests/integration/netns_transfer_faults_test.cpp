// Transfers between real host processes that go wrong on the way: the
// receiver's disk fills up, the receiver dies in the middle of a file, the
// sender dies in the middle of a file, the receiver stalls (its link goes
// down, or it stops reading). Nothing may appear under a final name unless
// it arrived whole, nothing temporary may stay behind, a stalled peer is
// given up within a minute, and the next transfer must work.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <iostream>

#include "core/settings.h"
#include "core/transfer/receive.h"
#include "core/util/random.h"
#include "support/netns_lab.h"
#include "support/test_support.h"

namespace bramblet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LabProcess;

const char* kHost = BRAMBLET_TEST_BINARY_DIR "/tests/bramblet_test_host";

// Polls until pred holds; the limit is stretched under sanitizers.
template <class P>
bool wait_until(P pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + test::scaled(limit);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct Device {
  std::string id = uuid_v4_text();
  std::string name;
};

// What a folder holds: file names with their sizes; an unreadable folder is
// empty.
std::vector<std::pair<std::string, uintmax_t>> listing(const fs::path& dir) {
  std::vector<std::pair<std::string, uintmax_t>> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    std::error_code sec;
    out.emplace_back(e.path().filename().string(), e.file_size(sec));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_part(const std::string& name) {
  return name.size() > kPartSuffix.size() &&
         name.compare(name.size() - kPartSuffix.size(), kPartSuffix.size(), kPartSuffix) == 0;
}

// The size of the temporary file being received, 0 when there is none.
uintmax_t part_size(const fs::path& dir) {
  for (auto& [name, size] : listing(dir))
    if (is_part(name)) return size;
  return 0;
}

std::string pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class TransferFaults : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "FAULTS-KEY-ABCD-2345";

  void SetUp() override {
    if (!test::netns_usable()) GTEST_SKIP() << "needs root and ip netns";
    lab = std::make_unique<test::NetnsLab>(4);
    ASSERT_TRUE(lab->ok());
    fs::create_directories(tmp / "empty-path");
    for (Device* d : {&a, &b, &c, &d}) {
      Settings s = default_settings();
      s.device_id = d->id;
      s.device_name = d->name;
      s.sync_key = kKey;
      s.download_folder = downloads(*d).string();
      test::write_file(tmp / d->name / "settings.json", serialize_settings(s));
      fs::create_directories(downloads(*d));
    }
  }
  void TearDown() override {
    ha.reset();
    hb.reset();
    hc.reset();
    hd.reset();
    lab.reset();
  }

  fs::path downloads(const Device& d) { return tmp / d.name / "downloads"; }

  // Starts a host on its lab host; with `tmpfs_mib`, its download folder is a
  // tmpfs of that size in the host's own mount namespace (which `ip netns
  // exec` makes), seen from here through /proc/PID/root.
  std::unique_ptr<LabProcess> start(int host, const Device& d, int tmpfs_mib = 0) {
    std::vector<std::string> cmd = {kHost, (tmp / d.name).string()};
    if (tmpfs_mib > 0)
      cmd = {"/bin/sh",
             "-c",
             "/bin/mount -t tmpfs -o size=" + std::to_string(tmpfs_mib) +
                 "m tmpfs \"$1\" && exec \"$2\" \"$3\"",
             "sh",
             downloads(d).string(),
             kHost,
             (tmp / d.name).string()};
    auto p = std::make_unique<LabProcess>(
        lab->host_ns(host), cmd,
        std::vector<std::string>{"PATH=" + (tmp / "empty-path").string(),
                                 "HOME=" + tmp.path().string()});
    EXPECT_TRUE(p->running());
    EXPECT_TRUE(p->wait_line([](auto& l) { return l == "started ok"; }, 20s));
    return p;
  }

  // Both hosts up and each seeing the other.
  void pair() {
    ASSERT_TRUE(ha->wait_line(online_with(b.id), 30s)) << transcript(*ha);
    ASSERT_TRUE(hb->wait_line(online_with(a.id), 30s)) << transcript(*hb);
  }

  // Slows what a host sends, so that a large file is still on its way when
  // the test acts.
  void throttle(int host) {
    ASSERT_EQ(test::run_program(
                  {"ip", "netns", "exec", lab->host_ns(host), "tc", "qdisc", "add", "dev", "eth0",
                   "root", "tbf", "rate", "40mbit", "burst", "64kb", "latency", "500ms"},
                  false),
              0);
  }

  // Both hosts up, A slowed down and a large file from A on its way to B:
  // returns once more than 2 MiB of it has arrived.
  void large_file_under_way(uint32_t seed) {
    ha = start(1, a);
    hb = start(2, b);
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(throttle(1));
    fs::path big = tmp / "outbox" / "disk.img";
    test::write_file(big, pattern(48 * 1024 * 1024, seed));
    sent_from = ha->lines().size();
    ha->send("file " + b.id + " " + big.string());
    ASSERT_TRUE(wait_until([&] { return part_size(downloads(b)) > 2 * 1024 * 1024; }, 60s))
        << "the file never started to arrive\n"
        << transcript(*ha);
  }

  // The killed host (B for the receiver, A otherwise) started again: once it
  // sees the other, a small file from A lands in B's folder whole.
  void restarted_then_sent_whole(bool receiver, uint32_t seed) {
    if (receiver) {
      hb = start(2, b);
      ASSERT_TRUE(hb->wait_line(online_with(a.id), 30s)) << transcript(*hb);
    } else {
      ha = start(1, a);
      ASSERT_TRUE(ha->wait_line(online_with(b.id), 30s)) << transcript(*ha);
    }
    std::string content = pattern(300000, seed);
    fs::path small = tmp / "outbox" / "notes.txt";
    test::write_file(small, content);
    EXPECT_EQ(send_file(small), "files-sent 1 0 ") << transcript(*ha);
    EXPECT_EQ(test::read_file(downloads(b) / "notes.txt"), content);
  }

  // Sends a file from A to B; the host's "files-sent" line.
  std::string send_file(const fs::path& file, std::chrono::milliseconds limit = 60s) {
    size_t from = ha->lines().size();
    ha->send("file " + b.id + " " + file.string());
    auto done = ha->wait_line([](auto& l) { return l.rfind("files-sent ", 0) == 0; }, limit, from);
    return done ? done->text : "(no answer)";
  }

  static std::function<bool(const std::string&)> online_with(const std::string& id) {
    return [id](const std::string& l) {
      return l.rfind("online ", 0) == 0 && l.find(id) != std::string::npos;
    };
  }
  static std::string transcript(LabProcess& p) {
    std::string out;
    for (auto& l : p.lines()) out += "  " + l.text + "\n";
    return out;
  }

  test::TempDir tmp;
  std::unique_ptr<test::NetnsLab> lab;
  Device a{.name = "Host A"}, b{.name = "Host B"}, c{.name = "Host C"}, d{.name = "Host D"};
  std::unique_ptr<LabProcess> ha, hb, hc, hd;
  size_t sent_from = 0;  // A's first line after the large file was sent
};

TEST_F(TransferFaults, FullDownloadFolderFailsCleanlyAndWorksOnceThereIsRoom) {
  ha = start(1, a);
  hb = start(2, b, 4);
  pair();
  // B's folder as B sees it.
  fs::path folder = "/proc/" + std::to_string(hb->pid()) + "/root" + downloads(b).string();
  test::write_file(folder / "filler.bin", std::string(3 * 1024 * 1024, 'x'));

  std::string content = pattern(2 * 1024 * 1024, 1);
  fs::path file = tmp / "outbox" / "photo.raw";
  test::write_file(file, content);
  std::string answer = send_file(file);
  EXPECT_EQ(answer.rfind("files-sent 0 1 ", 0), 0u) << answer;
  EXPECT_TRUE(ha->wait_line(
      [](auto& l) { return l.rfind("history error Sending photo.raw to Host B failed: ", 0) == 0; },
      10s))
      << transcript(*ha);
  using Listing = std::vector<std::pair<std::string, uintmax_t>>;
  EXPECT_TRUE(wait_until(
      [&] {
        return listing(folder) == Listing{{"filler.bin", 3145728}};
      },
      10s))
      << "left behind in B's folder: " << listing(folder).size() << " entries";
  EXPECT_EQ(test::read_file(downloads(b) / "filler.bin"), "") << "the tmpfs is B's alone";

  fs::remove(folder / "filler.bin");
  EXPECT_EQ(send_file(file), "files-sent 1 0 ") << transcript(*ha) << transcript(*hb);
  EXPECT_EQ(test::read_file(folder / "photo.raw"), content);
  EXPECT_EQ(listing(folder).size(), 1u);
}

TEST_F(TransferFaults, ReceiverKilledInTheMiddleThenStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(large_file_under_way(2));
  hb->stop();
  auto answer =
      ha->wait_line([](auto& l) { return l.rfind("files-sent ", 0) == 0; }, 90s, sent_from);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text.rfind("files-sent 0 1 ", 0), 0u) << answer->text;
  EXPECT_TRUE(ha->wait_line(
      [](auto& l) { return l.rfind("history error Sending disk.img to Host B failed: ", 0) == 0; },
      10s, sent_from));
  for (auto& [name, size] : listing(downloads(b)))
    EXPECT_TRUE(is_part(name)) << name << " appeared under a final name";

  // B comes back; the next file goes through whole.
  ASSERT_NO_FATAL_FAILURE(restarted_then_sent_whole(true, 3));
  EXPECT_FALSE(fs::exists(downloads(b) / "disk.img"));
}

TEST_F(TransferFaults, SenderKilledInTheMiddleLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(large_file_under_way(4));
  ha->stop();
  // The receiving side sees the connection end, drops its temporary file and
  // gives up the connection; nothing arrived under a final name.
  EXPECT_TRUE(wait_until([&] { return listing(downloads(b)).empty(); }, 30s))
      << listing(downloads(b)).size() << " entries left in B's folder";
  EXPECT_TRUE(hb->wait_line([](auto& l) { return l.rfind("file-received", 0) == 0; }, 1s) ==
              std::nullopt);

  // A comes back and sends again: B takes the file.
  ASSERT_NO_FATAL_FAILURE(restarted_then_sent_whole(false, 5));
}

// Two receivers stall in the middle of a large file, side by side: B's link
// goes down, D stops reading (its process is stopped). Each sender gives up
// within 65 s of the stall, however many bytes the stalled side still lets
// through now and then, and B, whose sender went quiet for it, gives up too.
TEST_F(TransferFaults, StalledReceiversAreGivenUpWithinAMinute) {
  ha = start(1, a);
  hb = start(2, b);
  hc = start(3, c);
  hd = start(4, d);
  ASSERT_NO_FATAL_FAILURE(pair());
  ASSERT_TRUE(hc->wait_line(online_with(d.id), 30s)) << transcript(*hc);
  ASSERT_TRUE(hd->wait_line(online_with(c.id), 30s)) << transcript(*hd);
  ASSERT_NO_FATAL_FAILURE(throttle(1));
  ASSERT_NO_FATAL_FAILURE(throttle(3));
  fs::path big = tmp / "outbox" / "disk.img";
  test::write_file(big, pattern(64 * 1024 * 1024, 6));
  size_t a_from = ha->lines().size(), b_from = hb->lines().size(), c_from = hc->lines().size();
  ha->send("file " + b.id + " " + big.string());
  hc->send("file " + d.id + " " + big.string());
  ASSERT_TRUE(wait_until(
      [&] {
        return part_size(downloads(b)) > 2 * 1024 * 1024 &&
               part_size(downloads(d)) > 2 * 1024 * 1024;
      },
      60s))
      << "the files never started to arrive\n"
      << transcript(*ha) << transcript(*hc);

  ASSERT_TRUE(lab->set_link(2, false));
  ASSERT_EQ(kill(hd->pid(), SIGSTOP), 0);
  auto stalled = LabProcess::Clock::now();
  // What a stall may take at most: the time-out, and a little for the
  // buffers on the way to fill.
  const auto limit = 60s + test::scaled(5s);
  auto files_sent = [](auto& l) { return l.rfind("files-sent ", 0) == 0; };
  auto a_done = ha->wait_line(files_sent, 150s, a_from);
  auto c_done = hc->wait_line(files_sent, 150s, c_from);
  ASSERT_TRUE(kill(hd->pid(), SIGCONT) == 0);
  ASSERT_TRUE(a_done && c_done) << transcript(*ha) << transcript(*hc);
  auto seconds = [&](const LabProcess::Line& l) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(l.at - stalled).count() / 1000.0;
  };
  std::cout << "send to a receiver whose link went down failed after " << seconds(*a_done)
            << " s\nsend to a receiver that stopped reading failed after " << seconds(*c_done)
            << " s\n";
  EXPECT_EQ(a_done->text, "files-sent 0 1 disk.img: Host B stopped responding");
  EXPECT_EQ(c_done->text, "files-sent 0 1 disk.img: Host D stopped responding");
  EXPECT_LT(a_done->at - stalled, limit);
  EXPECT_LT(c_done->at - stalled, limit);
  EXPECT_TRUE(ha->wait_line(
      [](auto& l) {
        return l == "history error Sending disk.img to Host B failed: Host B stopped responding";
      },
      10s, a_from));

  // B gives the connection up as well, and keeps nothing of the file.
  auto b_gave_up = hb->wait_line(
      [&](auto& l) {
        return l == "history error Incoming transfer from " + lab->host_ip(1) +
                        " failed: The sender stopped responding";
      },
      30s, b_from);
  ASSERT_TRUE(b_gave_up) << transcript(*hb);
  EXPECT_LT(b_gave_up->at - stalled, limit);
  EXPECT_TRUE(wait_until([&] { return listing(downloads(b)).empty(); }, 10s))
      << listing(downloads(b)).size() << " entries left in B's folder";
}

}  // namespace
}  // namespace bramblet
