// Transfers between two engines in two processes over 127.0.0.1:
//   transfer --size-mib N [--rounds R] [--dir BASE] [--disk]  one file of N MiB, best of R rounds
//   files --count C --size-kib K [--dir BASE] [--disk]        a folder of C files of K KiB
// Everything (download folders, data folders, the source) lives in a fresh
// folder under BASE, /dev/shm by default, so the disk does not set the pace.
// With --disk the receiver's folders (downloads and data) are on the real
// disk instead, under /var/tmp, so its fsyncs cost what they cost there.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "core/engine.h"
#include "core/io.h"
#include "core/settings.h"
#include "core/transfer/incoming.h"
#include "core/transfer/send.h"

namespace bramblet::bench {
namespace {

namespace fs = std::filesystem;

// Both processes use this key, and the fixed receiver id makes the sender's peer entry match the
// receiver process.
constexpr const char* kKey = "BENCH-KEY-ABCD-EFGH";
constexpr const char* kReceiverId = "00000000-0000-4000-8000-0000000000b0";

// User plus system CPU seconds of this whole process.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Seconds and microseconds are added separately; a microsecond sum above 1e6 is still correct
  // after the division.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Returns the word after the first match: with "--rounds 5" it gives "5"; a name given as the last
// argument has no value and yields the fallback.
const char* arg_value(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return fallback;
}

// ------------------------------------------------------------ receiver side

// The receiving process: prints "port P", receives until its standard input
// closes, then prints "rss_growth_kib G".
int run_receiver(int argc, char** argv) {
  // start_receiver always passes --root; without it the root is empty.
  fs::path root = arg_value(argc, argv, "--root", "");
  EnginePtr engine = bench_engine(root, kReceiverId, "Receiver", kKey, {});

  // Loopback with port 0, so the kernel picks a free port, and getsockname reads it back for the
  // parent.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(fd, 128) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  // Failing here ends the child before "port" is printed, so the parent's read of the port fails
  // and throws.
  if (!spawn_thread("tcp", 1 << 20, [engine, fd] { tcp_accept_loop(engine, Fd(fd)); })) return 1;

  // The baseline is taken after the engine is built, so the growth reported later covers only the
  // receiving.
  uint64_t base = restart_peak_rss();
  double cpu0 = cpu_seconds();
  std::printf("port %u\n", ntohs(sa.sin_port));
  // stdout is a pipe here, so without the flush the parent would wait on a buffered line.
  std::fflush(stdout);
  char c;
  // Blocks until the parent closes this process's standard input (stop_receiver does), or a read
  // fails.
  while (read(0, &c, 1) > 0) {
  }
  while (engine->active_receives.load() != 0) usleep(1000);
  uint64_t peak = status_kib("VmHWM:");
  // Growth is 0 when the peak did not rise above the baseline, which keeps the unsigned
  // subtraction from wrapping.
  std::printf("rss_growth_kib %llu cpu_s %.3f\n",
              static_cast<unsigned long long>(peak > base ? peak - base : 0), cpu_seconds() - cpu0);
  std::fflush(stdout);
  // Ends the process without destructors while the accept thread is still running.
  std::_Exit(0);
}

struct Receiver : ChildProcess {
  uint16_t port = 0;
};

// Runs this same program again as "transfer-receiver", so the receiver has its own memory and CPU
// counts in a separate process.
Receiver start_receiver(const fs::path& root) {
  Receiver r{
      start_child("/proc/self/exe",
                  {"bramblet-bench", "transfer-receiver", "--root", root.string()}, "the receiver"),
      0};
  unsigned port = 0;
  // The child prints this line before it accepts anything, so once it is read the sender can
  // connect.
  if (std::fscanf(r.from_child, "port %u", &port) != 1)
    throw std::runtime_error("no port from the receiver");
  r.port = static_cast<uint16_t>(port);
  return r;
}

// What one side used while the items travelled.
struct Usage {
  uint64_t rss_growth_kib = 0;
  double cpu_s = 0;
};

Usage stop_receiver(Receiver& r) {
  // Closing the child's input is the signal that makes run_receiver finish and print its usage
  // line.
  close(r.to_child);
  unsigned long long growth = 0;
  double cpu = 0;
  // The leading space skips the newline left after "port P"; if the line cannot be parsed, the
  // growth reported is 0.
  if (std::fscanf(r.from_child, " rss_growth_kib %llu cpu_s %lf", &growth, &cpu) != 2) growth = 0;
  std::fclose(r.from_child);
  r.from_child = nullptr;
  int status = 0;
  waitpid(r.pid, &status, 0);
  return Usage{growth, cpu};
}

// ------------------------------------------------------------ sender side

constexpr const char* kDiskBase = "/var/tmp";

fs::path make_temp_folder(const char* base) {
  // mkdtemp fills in the XXXXXX in place, so tmpl then holds the name of the folder it created.
  std::string tmpl = std::string(base) + "/bramblet-bench-XXXXXX";
  if (!mkdtemp(tmpl.data()))
    throw std::runtime_error("cannot create a folder under " + std::string(base));
  return tmpl;
}

bool has_flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return true;
  return false;
}

// One bench setup: the folders, the receiver process and the sender engine, all cleaned up by the
// destructor.
struct Run {
  fs::path root;
  fs::path receiver_root;
  Receiver receiver;
  EnginePtr sender;

  Run(const char* base, bool disk) {
    root = make_temp_folder(base);
    // With --disk the receiver gets a "receiver" folder inside a fresh folder under /var/tmp;
    // otherwise it lives inside root.
    receiver_root = disk ? make_temp_folder(kDiskBase) / "receiver" : root / "receiver";
    // The receiver must start first, since the sender's peer entry needs the port it reports.
    receiver = start_receiver(receiver_root);
    sender = bench_engine(root / "sender", "00000000-0000-4000-8000-0000000000a0", "Sender", kKey,
                          {Peer{kReceiverId, "Receiver", "linux", "127.0.0.1", receiver.port}});
  }
  ~Run() {
    // from_child is still set only if stop_receiver has not run yet, so a throw still stops and
    // reaps the child.
    if (receiver.from_child) stop_receiver(receiver);
    std::error_code ec;
    fs::remove_all(root, ec);
    // This removes the parent of receiver_root: with --disk that is the /var/tmp folder; otherwise
    // it is root, which is already gone, and ec takes the error.
    if (!receiver_root.empty()) fs::remove_all(receiver_root.parent_path(), ec);
  }
  // Sends and returns the seconds it took, with what the sender used.
  double send(const fs::path& path, size_t expect, Usage* usage) {
    // The sender is measured the same way as the receiver process: peak RSS growth over a fresh
    // baseline, plus CPU time.
    uint64_t base = restart_peak_rss();
    double cpu0 = cpu_seconds();
    double start = seconds_now();
    SendFilesResult r = send_paths_to_peer(*sender, {path}, kReceiverId);
    double secs = seconds_now() - start;
    uint64_t peak = status_kib("VmHWM:");
    *usage = Usage{peak > base ? peak - base : 0, cpu_seconds() - cpu0};
    // expect is the number of items that must arrive: 1 for a single file, count for a folder.
    if (r.sent != expect || r.failed != 0)
      throw std::runtime_error("send failed: " + r.first_error.value_or("?"));
    return secs;
  }
};

void write_pattern_file(const fs::path& path, uint64_t bytes) {
  // The chunk is at most 1 MiB: a 4 KiB file gets a 4096-byte chunk that is written once, and 0
  // bytes gives an empty file.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(bytes, 1 << 20)));
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  Fd guard(fd);
  FdWriter w(fd, false);
  for (uint64_t done = 0; done < bytes;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - done));
    if (!w.write_all(chunk.data(), n).ok())
      throw std::runtime_error("cannot write " + path.string());
    done += n;
  }
}

int run_transfer(int argc, char** argv) {
  // A value that is not a number gives 0 MiB.
  uint64_t mib = std::strtoull(arg_value(argc, argv, "--size-mib", "1024"), nullptr, 10);
  int rounds = std::max(1, std::atoi(arg_value(argc, argv, "--rounds", "3")));
  const char* base = arg_value(argc, argv, "--dir", "/dev/shm");
  try {
    bool disk = has_flag(argc, argv, "--disk");
    Run run(base, disk);
    fs::path source = run.root / "source.bin";
    fs::path received = run.receiver_root / "Downloads" / "source.bin";
    // The default of 1024 MiB is 1,073,741,824 bytes.
    write_pattern_file(source, mib << 20);
    // Best of a few rounds, for both the transfer and the HMAC it is compared
    // with: other work on a shared machine only ever slows a round down.
    double hmac = 0, secs = 0;
    Usage sender;
    for (int round = 0; round < rounds; ++round) {
      hmac = std::max(hmac, hmac_mb_per_s());
      Usage used;
      double s = run.send(source, 1, &used);
      std::error_code ec;
      // On an error, file_size with ec returns (uintmax_t)-1, which never matches, so a missing
      // file also throws.
      if (fs::file_size(received, ec) != (mib << 20))
        throw std::runtime_error("the received file has the wrong size");
      // The copy is removed so each round writes a new file with the same name.
      fs::remove(received, ec);
      // Keeps the fastest round's time together with that round's CPU, while RSS growth keeps the
      // largest seen across rounds.
      if (round == 0 || s < secs) {
        secs = s;
        sender.cpu_s = used.cpu_s;
      }
      sender.rss_growth_kib = std::max(sender.rss_growth_kib, used.rss_growth_kib);
    }
    // The receiver's figures cover every round, hence the division by rounds below.
    Usage receiver = stop_receiver(run.receiver);

    // For example, 1024 MiB in 2 s gives 1,073,741,824 / 1e6 / 2 = 536.9 MB/s.
    double mbps = static_cast<double>(mib << 20) / 1e6 / secs;
    std::printf("size_mib %llu\n", static_cast<unsigned long long>(mib));
    std::printf("receiver_under %s\n", disk ? kDiskBase : base);
    std::printf("rounds %d (best)\n", rounds);
    std::printf("seconds %.3f\n", secs);
    std::printf("transfer_mb_per_s %.1f\n", mbps);
    std::printf("hmac_mb_per_s %.1f\n", hmac);
    std::printf("sender_cpu_s %.3f\n", sender.cpu_s);
    std::printf("receiver_cpu_s_per_round %.3f\n", receiver.cpu_s / rounds);
    std::printf("sender_rss_growth_kib %llu\n",
                static_cast<unsigned long long>(sender.rss_growth_kib));
    std::printf("receiver_rss_growth_kib %llu\n",
                static_cast<unsigned long long>(receiver.rss_growth_kib));
    // Above 1 means the transfer ran faster than HMAC-SHA256 alone was measured to run.
    std::printf("transfer_ratio_to_hmac %.3f\n", mbps / hmac);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transfer: %s\n", e.what());
    return 1;
  }
}

int run_files(int argc, char** argv) {
  // Defaults are 1000 files of 4 KiB each.
  size_t count = std::strtoull(arg_value(argc, argv, "--count", "1000"), nullptr, 10);
  uint64_t kib = std::strtoull(arg_value(argc, argv, "--size-kib", "4"), nullptr, 10);
  const char* base = arg_value(argc, argv, "--dir", "/dev/shm");
  try {
    bool disk = has_flag(argc, argv, "--disk");
    Run run(base, disk);
    fs::path folder = run.root / "batch";
    fs::create_directories(folder);
    for (size_t i = 0; i < count; ++i)
      write_pattern_file(folder / ("f" + std::to_string(i) + ".bin"), kib << 10);
    Usage sender;
    // The whole folder goes in one send, which must report count items sent.
    double secs = run.send(folder, count, &sender);
    std::printf("files %zu\n", count);
    std::printf("receiver_under %s\n", disk ? kDiskBase : base);
    std::printf("size_kib %llu\n", static_cast<unsigned long long>(kib));
    std::printf("seconds %.3f\n", secs);
    std::printf("files_per_second %.1f\n", static_cast<double>(count) / secs);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "files: %s\n", e.what());
    return 1;
  }
}

BenchRegistrar transfer_reg("transfer", run_transfer);
BenchRegistrar files_reg("files", run_files);
// The parent starts this subcommand itself, through start_receiver.
BenchRegistrar receiver_reg("transfer-receiver", run_receiver);

}  // namespace
}  // namespace bramblet::bench
