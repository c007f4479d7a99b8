// One file through the fake relay service between two engines, against the
// same file over the LAN path in the same run:
//   relay --size-mib N [--dir BASE]
// Prints MB/s for both and, last, "relay_ratio_to_lan R". Needs python3 with
// aiohttp (the test service in tests/fakes/relay); everything stays on
// 127.0.0.1, and no LAN discovery runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "core/engine.h"
#include "core/network.h"
#include "core/relay/presence.h"
#include "core/relay/session.h"
#include "core/settings.h"
#include "core/transfer/incoming.h"
#include "core/transfer/send.h"

namespace {
// Empty until start_fake reads the service's authority path.
std::string bench_ca_file;
}  // namespace

// The bench trusts the fake service's own authority, as the tests do.
extern "C" const char* bramblet_test_relay_ca_file() {
  // Gives nullptr until the fake service has reported its authority file.
  return bench_ca_file.empty() ? nullptr : bench_ca_file.c_str();
}

namespace bramblet::bench {
namespace {

namespace fs = std::filesystem;
// Fixed ids, so the peer entries and the relay lookup all name the receiver in the same way.
constexpr const char* kSenderId = "00000000-0000-4000-8000-0000000000a1";
constexpr const char* kReceiverId = "00000000-0000-4000-8000-0000000000b1";

struct FakeService : ChildProcess {
  std::string url;
};

FakeService start_fake(const fs::path& state) {
  // The service keeps its test authority and certificates there.
  fs::create_directories(state);
  FakeService f{
      start_child("/usr/bin/python3",
                  {"/usr/bin/python3", BRAMBLET_FAKES "/relay/fake_relay.py", state.string()},
                  "the relay service"),
      {}};
  unsigned port = 0;
  char ca[4096] = {};
  // The service must first print its port and then its authority path; the path is read as one
  // word of at most 4095 characters, and anything else throws.
  if (std::fscanf(f.from_child, "listening %u\nca %4095s", &port, ca) != 2)
    throw std::runtime_error("no address from the relay service");
  // The handshake is done, so the read end is closed and cleared here and the cleanup at the end
  // only has to handle to_child.
  std::fclose(f.from_child);
  f.from_child = nullptr;
  f.url = "https://127.0.0.1:" + std::to_string(port);
  // From here on the hook above returns this path, so both engines accept the fake's certificates.
  bench_ca_file = ca;
  return f;
}

// Only send_item is timed, not opening the file or building the header; a send that failed or was
// only queued throws.
double send_file(Engine& engine, const Peer& peer, const fs::path& file, uint64_t size) {
  KeySetPtr keys = current_keys(engine);
  Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  FdReader source(fd.get());
  Header h = new_header(engine, "file");
  h.name = file.filename().string();
  double t0 = seconds_now();
  SendOutcome out = send_item(engine, *keys, peer, h, source, size, [](uint64_t) {});
  double t = seconds_now() - t0;
  if (!out.ok || out.queued)
    throw std::runtime_error("send failed: " + (out.queued ? std::string("queued") : out.error));
  return t;
}

int run_relay(int argc, char** argv) {
  // Defaults are 256 MiB under /dev/shm; options are read in pairs, so unknown words are skipped
  // and a trailing option with no value is ignored.
  uint64_t mib = 256;
  const char* base = "/dev/shm";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--size-mib") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
  }
  // The process id in the name keeps two runs at the same time apart.
  fs::path root = fs::path(base) / ("bramblet-relay-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  // Declared outside the try so the cleanup below can still stop the service after a throw.
  FakeService fake;
  int rc = 0;
  try {
    fake = start_fake(root / "service");
    // 256 MiB is 256 << 20 = 268,435,456 bytes.
    uint64_t size = mib << 20;
    fs::path file = root / "source.bin";
    {
      Fd out(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      Bytes piece(1 << 20);
      for (uint64_t i = 0; i < mib; ++i) {
        // Byte j of MiB i is (i * 7 + j * 13) mod 256, so consecutive MiB differ.
        for (size_t j = 0; j < piece.size(); ++j) piece[j] = static_cast<uint8_t>(i * 7 + j * 13);
        if (!FdWriter(out.get(), false).write_all(piece.data(), piece.size()))
          throw std::runtime_error("cannot write the source file");
      }
    }
    std::string key = generate_long_key();

    // The LAN path: the receiver listens on loopback.
    EnginePtr receiver = bench_engine(root / "receiver", kReceiverId, "Receiver", key, {});
    // Binding loopback with port 0 lets the kernel choose a free port, which getsockname then
    // reads back into sa.
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 16) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("cannot listen");
    // The accept loop runs on its own thread and takes over lfd through Fd.
    spawn_thread("tcp", 1 << 20, [receiver, lfd] { tcp_accept_loop(receiver, Fd(lfd)); });
    Peer lan_peer{kReceiverId, "Receiver", "linux", "127.0.0.1", ntohs(sa.sin_port)};
    // Same device as lan_peer but with no address and port 0, which is the only difference between
    // the two sends.
    Peer relay_peer{kReceiverId, "Receiver", "linux", "", 0};
    EnginePtr sender = bench_engine(root / "sender", kSenderId, "Sender", key, {lan_peer});

    double lan_s = send_file(*sender, lan_peer, file, size);
    // Removes the first copy before the relay send, so the second file does not land beside it.
    fs::remove_all(root / "receiver" / "Downloads");

    *sender->relay_url.lock() = fake.url;
    *receiver->relay_url.lock() = fake.url;
    // Both relay URLs are set before either relay is started.
    start_relay(sender);
    start_relay(receiver);
    double deadline = seconds_now() + 60;
    // Polls every 20 ms, for up to 60 s, until the sender sees the receiver through the relay, so
    // the timed send does not begin before the relay link exists.
    while (!relay_knows_device(*sender, kReceiverId)) {
      if (seconds_now() > deadline) throw std::runtime_error("the relay did not connect");
      usleep(20000);
    }
    double relay_s = send_file(*sender, relay_peer, file, size);

    double mb = static_cast<double>(size) / 1e6;
    std::printf("lan_mb_per_s %.1f\n", mb / lan_s);
    std::printf("relay_mb_per_s %.1f\n", mb / relay_s);
    // lan_s / relay_s equals the relay rate over the LAN rate: 2 s over the LAN and 5 s over the
    // relay give 0.400.
    std::printf("relay_ratio_to_lan %.3f\n", lan_s / relay_s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay bench: %s\n", e.what());
    rc = 1;
  }
  // If the service was started: close its input, send SIGTERM, then reap it so no zombie is left.
  if (fake.pid > 0) {
    close(fake.to_child);
    kill(fake.pid, SIGTERM);
    waitpid(fake.pid, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  std::fflush(stdout);
  // _Exit runs no destructors or atexit handlers, so the engines and their threads are not torn
  // down; stdout is flushed just before because _Exit does not flush it.
  std::_Exit(rc);
}

BenchRegistrar reg("relay", run_relay);

}  // namespace
}  // namespace bramblet::bench
