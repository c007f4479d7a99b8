// Clipboard latency between two real programs: each in a network namespace of
// its own with its own X display and session bus, paired by key. Each round
// puts fresh content on A's clipboard and measures until B's clipboard holds
// it: text, then a PNG of about 1 MB. Needs root.
//   bramblet-bench clipboard [--rounds N] [--program PATH]
// The last line is `clipboard_p95_ms P` (text).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/png_codec.h"
#include "app/shell/x11_clipboard.h"
#include "bench/bench.h"
#include "core/keys.h"
#include "core/settings.h"
#include "core/util/random.h"
#include "tests/support/netns_lab.h"
#include "tests/support/private_display.h"

namespace bramblet::bench {
namespace {

using namespace std::chrono_literals;
using test::LabProcess;
namespace fs = std::filesystem;

std::string default_program() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "bramblet").string();
}

// One side: an X server, a session bus and the program, in namespace ns.
struct Side {
  // The X server runs outside the namespace; the program reaches it through
  // its socket file.
  std::unique_ptr<test::PrivateDisplay> xvfb;
  std::unique_ptr<LabProcess> bus, program;
  std::string display;
  std::unique_ptr<shell::X11Clipboard> clipboard;  // the bench's own client on that display
};

bool bring_up(Side& side, const std::string& ns, const fs::path& root, const std::string& name,
              const std::string& program) {
  fs::path dir = root / name;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "empty-path");
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  Settings s = default_settings();
  s.device_id = uuid_v4_text();
  s.device_name = name;
  s.sync_key = "BENCH-CLIP-KEY-2345";
  s.download_folder = (dir / "downloads").string();
  s.first_run_done = true;
  s.onboarded = true;
  s.explorer_menu = false;
  std::ofstream(dir / "data" / "settings.json", std::ios::binary) << serialize_settings(s);

  std::vector<std::string> base_env = {"PATH=" + (dir / "empty-path").string(),
                                       "HOME=" + (dir / "home").string()};
  side.xvfb = std::make_unique<test::PrivateDisplay>();
  if (!side.xvfb->ok()) return false;
  side.display = side.xvfb->name();
  std::string bus_path = (dir / "bus").string();
  side.bus = std::make_unique<LabProcess>(
      ns,
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--print-address=1", "--address=unix:path=" + bus_path},
      base_env);
  auto address =
      side.bus->wait_line([](const std::string& l) { return l.rfind("unix:", 0) == 0; }, 20s);
  if (!address) return false;
  std::vector<std::string> env = base_env;
  env.push_back("DISPLAY=" + side.display);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address->text);
  env.push_back("BRAMBLET_DATA_DIR=" + (dir / "data").string());
  env.push_back("XDG_RUNTIME_DIR=" + (dir / "runtime").string());
  env.push_back("XDG_CONFIG_HOME=" + (dir / "home" / ".config").string());
  env.push_back("XDG_DATA_HOME=" + (dir / "home" / ".local").string());
  env.push_back("XDG_CACHE_HOME=" + (dir / "home" / ".cache").string());
  side.program =
      std::make_unique<LabProcess>(ns, std::vector<std::string>{program, "--minimized"}, env);
  side.clipboard = shell::X11Clipboard::open(side.display.c_str());
  return side.program->running() && side.clipboard != nullptr;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

using Clock = std::chrono::steady_clock;

// Offers content on A and waits until arrived() says B holds it; the time in
// ms, or a negative number after the limit.
template <class Arrived>
double one_round(Side& a, const std::string& target, Bytes content, Arrived arrived,
                 std::chrono::milliseconds limit) {
  auto start = Clock::now();
  if (!a.clipboard->offer(target, std::move(content))) return -1;
  while (Clock::now() - start < limit) {
    if (arrived()) return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::this_thread::sleep_for(2ms);
  }
  return -1;
}

int run_clipboard(int argc, char** argv) {
  int rounds = 30;
  std::string program = default_program();
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
      rounds = std::max(1, atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--program") && i + 1 < argc)
      program = argv[++i];
  }
  if (!test::netns_usable()) {
    std::fprintf(stderr, "clipboard: needs root and ip netns\n");
    return 2;
  }
  if (access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "clipboard: no program at %s (build it)\n", program.c_str());
    return 2;
  }
  shell::init_x_threads();
  char tmpl[] = "/tmp/bramblet-clipbench-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  fs::path root = tmpl;
  int rc = 0;
  std::vector<double> text_ms, png_ms;
  {
    test::NetnsLab lab(2);
    Side a, b;
    if (!lab.ok() || !bring_up(a, lab.host_ns(1), root, "A", program) ||
        !bring_up(b, lab.host_ns(2), root, "B", program)) {
      std::fprintf(stderr, "clipboard: could not start both sides\n");
      rc = 2;
    }
    if (rc == 0) std::printf("displays: A %s, B %s\n", a.display.c_str(), b.display.c_str());
    std::mt19937 rng(12345);
    auto text_round = [&](const std::string& text, std::chrono::milliseconds limit) {
      return one_round(
          a, "UTF8_STRING", Bytes(text.begin(), text.end()),
          [&] {
            auto got = b.clipboard->request("UTF8_STRING", 1 << 20);
            return got && std::string(got->begin(), got->end()) == text;
          },
          limit);
    };
    // The first copy also waits for the two to find and pair with each other.
    if (rc == 0) {
      bool paired = false;
      for (int i = 0; i < 20 && !paired; ++i)
        paired = text_round("warm-up " + std::to_string(i), 3000ms) >= 0;
      if (!paired) {
        std::fprintf(stderr, "clipboard: the two programs never exchanged a clip\n");
        rc = 1;
      }
    }
    for (int r = 0; rc == 0 && r < rounds; ++r) {
      // Rounds start at random points of the watcher's pass.
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 500));
      std::string text = "round " + std::to_string(r) + " " + std::to_string(rng());
      double ms = text_round(text, 10000ms);
      if (ms < 0) {
        std::fprintf(stderr, "clipboard: text round %d did not arrive\n", r + 1);
        rc = 1;
        break;
      }
      text_ms.push_back(ms);
      std::printf("text  %2d: %.1f ms\n", r + 1, ms);
    }
    // Noise does not compress: each picture's PNG is about 1 MB.
    for (int r = 0; rc == 0 && r < rounds; ++r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 500));
      RgbaImage im{512, 488, Bytes(size_t{512} * 488 * 4)};
      for (auto& px : im.pixels) px = static_cast<uint8_t>(rng());
      auto png = encode_png(im);
      if (!png) return 1;
      if (r == 0) std::printf("png size %zu bytes\n", png->size());
      auto want = sha256(im.pixels.data(), im.pixels.size());
      Bytes last_seen;
      double ms = one_round(
          a, "image/png", std::move(*png),
          [&] {
            auto got = b.clipboard->request("image/png", 64 << 20);
            if (!got || *got == last_seen) return false;
            last_seen = *got;
            auto back = decode_png(got->data(), got->size());
            return back && sha256(back->pixels.data(), back->pixels.size()) == want;
          },
          15000ms);
      if (ms < 0) {
        std::fprintf(stderr, "clipboard: image round %d did not arrive\n", r + 1);
        rc = 1;
        break;
      }
      png_ms.push_back(ms);
      std::printf("png   %2d: %.1f ms\n", r + 1, ms);
    }
    a.clipboard.reset();
    b.clipboard.reset();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (rc != 0) return rc;
  std::printf("png 1 MB: p50 %.1f ms, p95 %.1f ms over %zu rounds\n", percentile(png_ms, 0.5),
              percentile(png_ms, 0.95), png_ms.size());
  std::printf("text: p50 %.1f ms, p95 %.1f ms over %zu rounds\n", percentile(text_ms, 0.5),
              percentile(text_ms, 0.95), text_ms.size());
  std::printf("clipboard_p95_ms %.1f\n", percentile(text_ms, 0.95));
  return 0;
}

BenchRegistrar reg("clipboard", run_clipboard);

}  // namespace
}  // namespace bramblet::bench
