// Devices on a private network of namespaces: pairing, presence, a device
// with another key, and a clip and a file crossing between real host
// processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "core/settings.h"
#include "core/util/random.h"
#include "support/netns_lab.h"
#include "support/test_support.h"

namespace bramblet {
namespace {

using namespace std::chrono_literals;
using test::LabProcess;

const char* kHost = BRAMBLET_TEST_BINARY_DIR "/tests/bramblet_test_host";

// A fresh random UUID is drawn for each Device, so devices in one test, and in different tests,
// never share an id.
struct Device {
  std::string id = uuid_v4_text();
  std::string name;
  std::string key;
};

class NetnsDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::netns_usable()) GTEST_SKIP() << "needs root and ip netns";
  }

  // Writes the device's settings.json into a folder named after the device, with its download
  // folder inside, and returns that folder for the host's command line, so two devices in one test
  // must have different names.
  std::filesystem::path data_dir(const Device& d) {
    auto dir = tmp / d.name;
    Settings s = default_settings();
    s.device_id = d.id;
    s.device_name = d.name;
    s.sync_key = d.key;
    s.download_folder = (dir / "downloads").string();
    test::write_file(dir / "settings.json", serialize_settings(s));
    return dir;
  }

  // The host runs in the lab host's network namespace. PATH points at a directory that stays
  // empty, so the host finds no other programs by name. HOME is the test's temporary folder.
  std::unique_ptr<LabProcess> start(test::NetnsLab& lab, int host, const Device& d) {
    std::filesystem::create_directories(tmp / "empty-path");
    auto p = std::make_unique<LabProcess>(
        lab.host_ns(host), std::vector<std::string>{kHost, data_dir(d).string()},
        std::vector<std::string>{"PATH=" + (tmp / "empty-path").string(),
                                 "HOME=" + tmp.path().string()});
    EXPECT_TRUE(p->running());
    return p;
  }

  // rfind from position 0 matches only at the start of the line, so this is a prefix test.
  static bool started(const std::string& l) { return l.rfind("started", 0) == 0; }
  // Matches any "online " line that names the id anywhere in it, whatever other devices the line
  // lists.
  static std::function<bool(const std::string&)> online_with(const std::string& id) {
    return [id](const std::string& l) {
      return l.rfind("online ", 0) == 0 && l.find(id) != std::string::npos;
    };
  }
  // Counts exact whole-line matches, so repeated lines count as many times as they appear.
  static size_t count(LabProcess& p, const std::string& line) {
    auto lines = p.lines();
    return std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.text == line; });
  }

  // What the hosts said, for the failure message.
  static std::string transcript(LabProcess& p) {
    std::string out;
    for (auto& l : p.lines()) out += "  " + l.text + "\n";
    return out;
  }

  test::TempDir tmp;
};

TEST_F(NetnsDiscovery, PairOnFirstSightNoteAnotherKeyAndGoOfflineAfterSilence) {
  test::NetnsLab lab(3);
  ASSERT_TRUE(lab.ok());
  // A and B write the same key with different case and separators, and they are still expected to
  // pair. C's key really differs.
  Device a{.name = "Host A", .key = "SAME-KEY-ABCD-EFGH"};
  Device b{.name = "Host B", .key = "same key abcd efgh"};
  Device c{.name = "Host C", .key = "ANOTHER-KEY-2345"};

  auto ha = start(lab, 1, a);
  auto up = ha->wait_line(started, 10s);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->text, "started ok");

  // The newcomer's first announcement is answered at once, so both sides
  // see each other well before the second cycle, 8 s later.
  auto hb = start(lab, 2, b);
  auto a_sees_b = ha->wait_line(online_with(b.id), 8s);
  auto b_sees_a = hb->wait_line(online_with(a.id), 8s);
  ASSERT_TRUE(a_sees_b && b_sees_a);
  // Measured from B's start to the later of the two sightings, so it covers both directions of the
  // pairing.
  auto paired_after = std::max(a_sees_b->at, b_sees_a->at) - hb->started_at;
  std::cout << "pairing took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(paired_after).count()
            << " ms\n";
  EXPECT_EQ(count(*ha, "history info Paired with Host B (linux, " + lab.host_ip(2) + ")"), 1u);
  EXPECT_EQ(count(*hb, "history info Paired with Host A (linux, " + lab.host_ip(1) + ")"), 1u);

  auto hc = start(lab, 3, c);
  const std::string found =
      "history info Found \"Host C\" at " + lab.host_ip(3) + ", but it uses a different sync key.";
  // C was seen but not paired, because its key does not match.
  EXPECT_TRUE(ha->wait_line([&](auto& l) { return l == found; }, 8s));

  // B stops; A reports it offline once its last hello is 30 s old, which
  // comes in the first cycle after that: within 38 s of its last hello.
  size_t seen = ha->lines().size();
  hb->stop();
  auto killed = LabProcess::Clock::now();
  // The search starts at `seen`, so "online" lines from before the stop that still list B cannot
  // match. The 40 s wait covers the 38 s bound plus slack.
  auto gone = ha->wait_line(
      [&](const std::string& l) {
        return l.rfind("online", 0) == 0 && l.find(b.id) == std::string::npos;
      },
      40s, seen);
  ASSERT_TRUE(gone) << "B still online";
  // B's last hello can come up to one 8 s cycle before the stop, so 30 s minus 8 s leaves 22 s,
  // and a second of slack gives 21 s.
  EXPECT_GE(gone->at - killed, 21s) << "offline before its last hello was 30 s old";

  // C has announced several times by now; its foreign key was noted once.
  EXPECT_EQ(count(*ha, found), 1u);

  // A's saved settings must hold B alone, with the port shown here. C, whose key differs, is never
  // stored as a peer.
  auto stored = parse_settings(test::read_file(tmp / "Host A" / "settings.json"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->peers.size(), 1u);
  EXPECT_EQ(stored->peers[0], (Peer{b.id, "Host B", "linux", lab.host_ip(2), 47821}));
}

TEST_F(NetnsDiscovery, ClipAndFileCrossBetweenPairedHosts) {
  test::NetnsLab lab(2);
  ASSERT_TRUE(lab.ok());
  Device a{.name = "Host A", .key = "CROSS-KEY-ABCD-EFGH"};
  Device b{.name = "Host B", .key = "CROSS-KEY-ABCD-EFGH"};
  auto ha = start(lab, 1, a);
  ASSERT_TRUE(ha->wait_line(started, 10s));
  auto hb = start(lab, 2, b);
  ASSERT_TRUE(ha->wait_line(online_with(b.id), 8s));
  ASSERT_TRUE(hb->wait_line(online_with(a.id), 8s));

  ha->send("clip hello over the veth");
  // On failure, both hosts' transcripts are printed.
  EXPECT_TRUE(hb->wait_line(
      [](auto& l) { return l == "clip-received Host A|text/plain|hello over the veth"; }, 10s))
      << "A:\n"
      << transcript(*ha) << "B:\n"
      << transcript(*hb);
  EXPECT_TRUE(ha->wait_line([](auto& l) { return l == "clip-sent 1"; }, 10s));

  // Big enough to take several pieces of the stream.
  std::string content;
  // Multiples of 7919, one per line, are appended until the content reaches at least 700000 bytes.
  for (int i = 0; content.size() < 700000; ++i) content += std::to_string(i * 7919) + "\n";
  auto file = tmp / "outbox" / "report.txt";
  test::write_file(file, content);
  ha->send("file " + b.id + " " + file.string());
  EXPECT_TRUE(ha->wait_line([](auto& l) { return l == "files-sent 1 0 "; }, 20s));
  auto got = hb->wait_line([](auto& l) { return l.rfind("file-received Host A|", 0) == 0; }, 20s);
  ASSERT_TRUE(got);
  // Everything after the prefix is the path where B stored the file. It must keep the sent name
  // inside B's download folder, and its bytes must match the sent content.
  std::filesystem::path stored = got->text.substr(std::string("file-received Host A|").size());
  EXPECT_EQ(stored, tmp / "Host B" / "downloads" / "report.txt");
  EXPECT_EQ(test::read_file(stored), content);
}

}  // namespace
}  // namespace bramblet
