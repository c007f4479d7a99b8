// Pairing time: two test hosts with the same key in a private network of
// namespaces; the time from starting the second until each lists the other
// online. Needs root; reports every run and the median.
//   bramblet-bench pairing [RUNS] [HOST_PROGRAM]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "core/settings.h"
#include "core/util/random.h"
#include "tests/support/netns_lab.h"

namespace bramblet::bench {
namespace {

using namespace std::chrono_literals;
using test::LabProcess;

// Goes two folders up from the running program, e.g. /b/bench/bramblet-bench gives
// /b/tests/bramblet_test_host; if the link cannot be read, ec is set and the result is the
// relative path tests/bramblet_test_host.
std::string default_host_program() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "tests" / "bramblet_test_host").string();
}

// Each host gets its own id, name and download folder but the same sync key, and that shared key
// is what the two have to pair on.
std::filesystem::path make_data_dir(const std::filesystem::path& root, const std::string& name,
                                    const std::string& id) {
  auto dir = root / name;
  std::filesystem::create_directories(dir);
  Settings s = default_settings();
  s.device_id = id;
  s.device_name = name;
  s.sync_key = "BENCH-PAIR-KEY-2345";
  s.download_folder = (dir / "downloads").string();
  std::ofstream(dir / "settings.json", std::ios::binary) << serialize_settings(s);
  return dir;
}

int run_pairing(int argc, char** argv) {
  // A RUNS value below 1 or not a number (atoi gives 0) becomes 1; with no argument, 10 runs are
  // done.
  int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  std::string host = argc > 2 ? argv[2] : default_host_program();
  if (!test::netns_usable()) {
    std::fprintf(stderr, "pairing: needs root and ip netns\n");
    return 2;
  }
  if (access(host.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "pairing: no test host at %s (build the tests)\n", host.c_str());
    return 2;
  }
  char tmpl[] = "/tmp/bramblet-pairing-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  std::filesystem::path root = tmpl;
  std::filesystem::create_directories(root / "empty-path");
  // PATH names an empty folder, so a program lookup through PATH by a host finds nothing; HOME is
  // the temporary root.
  std::vector<std::string> env = {"PATH=" + (root / "empty-path").string(),
                                  "HOME=" + root.string()};

  std::vector<double> ms;
  {
    // The namespaces are built once and reused by every run, and they are torn down when lab
    // leaves this block.
    test::NetnsLab lab(2);
    if (!lab.ok()) {
      std::fprintf(stderr, "pairing: could not build the namespaces\n");
      return 2;
    }
    for (int run = 0; run < runs; ++run) {
      // Fresh ids and a separate run folder each time, so no run starts from state left by an
      // earlier one.
      std::string id_a = uuid_v4_text(), id_b = uuid_v4_text();
      auto run_dir = root / ("run" + std::to_string(run));
      LabProcess a(lab.host_ns(1), {host, make_data_dir(run_dir, "A", id_a).string()}, env);
      // B starts only once A reports "started ok", so the time measured from B's start does not
      // include A's startup.
      if (!a.wait_line([](auto& l) { return l == "started ok"; }, 10s)) {
        std::fprintf(stderr, "pairing: first host did not start\n");
        return 1;
      }
      LabProcess b(lab.host_ns(2), {host, make_data_dir(run_dir, "B", id_b).string()}, env);
      // Matches a line that starts with "online " and contains the other host's id anywhere.
      auto sees = [](const std::string& id) {
        return [id](const std::string& l) {
          return l.rfind("online ", 0) == 0 && l.find(id) != std::string::npos;
        };
      };
      auto ab = a.wait_line(sees(id_b), 30s);
      auto ba = b.wait_line(sees(id_a), 30s);
      if (!ab || !ba) {
        std::fprintf(stderr, "pairing: run %d did not pair within 30 s\n", run + 1);
        return 1;
      }
      // Pairing counts as done when the later side sees the other: A at 180 ms and B at 210 ms
      // after B started give 210 ms.
      double t = std::chrono::duration<double, std::milli>(std::max(ab->at, ba->at) - b.started_at)
                     .count();
      ms.push_back(t);
      std::printf("run %2d: %.1f ms\n", run + 1, t);
    }
  }
  std::filesystem::remove_all(root);
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  size_t n = sorted.size();
  // An even count averages the middle two: sorted {5, 7, 9, 20} gives (7 + 9) / 2 = 8.
  double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  std::printf("pairing: median %.1f ms over %zu runs (min %.1f, max %.1f)\n", median, n,
              sorted.front(), sorted.back());
  return 0;
}

BenchRegistrar reg("pairing", run_pairing);

}  // namespace
}  // namespace bramblet::bench
