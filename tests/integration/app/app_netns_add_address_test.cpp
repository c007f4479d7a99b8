// add_address on a private network: a device whose broadcasts do not reach
// us is paired by announcing straight to its address, and an address where
// nothing with our key runs gets the sentence after the whole probe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/discovery/lan.h"
#include "core/discovery/presence.h"
#include "core/settings.h"
#include "core/util/random.h"
#include "support/command_calls.h"
#include "support/netns_lab.h"

namespace bramblet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::show;

const char* kHost = BRAMBLET_TEST_BINARY_DIR "/tests/bramblet_test_host";

fs::path write_data_dir(const fs::path& dir, const std::string& id, const std::string& name,
                        const std::string& key) {
  Settings s = default_settings();
  s.device_id = id;
  s.device_name = name;
  s.sync_key = key;
  s.download_folder = (dir / "downloads").string();
  test::write_file(dir / "settings.json", serialize_settings(s));
  return dir;
}

TEST(NetnsAddAddress, AnAnsweringDeviceIsPairedAndSilenceIsReported) {
  if (!test::netns_usable()) GTEST_SKIP() << "needs root and ip netns";
  test::TempDir tmp;
  test::NetnsLab lab(3);
  ASSERT_TRUE(lab.ok());

  const std::string host_id = uuid_v4_text(), our_id = uuid_v4_text();
  fs::create_directories(tmp / "empty-path");
  test::LabProcess host(
      lab.host_ns(2),
      {kHost, write_data_dir(tmp / "host", host_id, "Laptop", "same key abcd efgh").string()},
      {"PATH=" + (tmp / "empty-path").string(), "HOME=" + tmp.path().string()});
  ASSERT_TRUE(host.wait_line([](const std::string& l) { return l == "started ok"; }, 20s));

  // From here on this process lives in the first host's namespace: every
  // socket and thread of our engine is made there.
  test::JoinedNetns joined(lab.host_ns(1));
  ASSERT_TRUE(joined.ok());
  test::CommandDriver cmd;
  cmd.start(write_data_dir(tmp / "us", our_id, "Desk", "SAME-KEY-ABCD-EFGH"));
  // Bound to our own address, the socket takes no broadcasts: only the probe
  // can bring the other device to us.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kDiscoveryPort);
  inet_pton(AF_INET, lab.host_ip(1).c_str(), &sa.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  *cmd.engine->udp_socket.lock() = std::make_shared<Fd>(fd);
  int receive_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  ASSERT_TRUE(spawn_thread("udp", 256 * 1024,
                           [e = cmd.engine, receive_fd] { udp_loop(e, Fd(receive_fd)); }));

  EXPECT_TRUE(list_peers(*cmd.engine).empty());
  EXPECT_EQ(show(cmd.call("add_address", Json{{"address", " " + lab.host_ip(2) + "\t"}})),
            "ok null");
  auto peers = list_peers(*cmd.engine);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, host_id);
  EXPECT_EQ(peers[0].name, "Laptop");
  EXPECT_EQ(peers[0].ip, lab.host_ip(2));
  EXPECT_TRUE(peers[0].online);
  EXPECT_TRUE(host.wait_line(
      [&](const std::string& l) { return l.rfind("online ", 0) == 0 && l.find(our_id) != l.npos; },
      20s));

  // The third namespace has the address but nothing of ours: six unanswered
  // announcements, half a second apart.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(show(cmd.call("add_address", Json{{"address", lab.host_ip(3)}})),
            "error No Bramblet with your sync key answered at " + lab.host_ip(3) + ".");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
  EXPECT_EQ(list_peers(*cmd.engine).size(), 1u);
}

}  // namespace
}  // namespace bramblet
