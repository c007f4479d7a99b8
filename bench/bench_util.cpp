/*
 * Measurement helpers for the benchmarks: a monotonic clock, an HMAC-SHA256 throughput baseline
 * through OpenSSL's EVP_MAC interface, and readings of /proc/self/status. It also starts child
 * processes with posix_spawn behind two pipes and builds an engine from freshly saved settings.
 * The functions share no state; restart_peak_rss and peak_rss_kib pair up to measure the peak of
 * one stretch of work.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "bench/bench.h"

extern char** environ;

namespace bramblet::bench {

double seconds_now() {
  using namespace std::chrono;
  // The steady clock's epoch is arbitrary, so only differences between two calls mean anything.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double hmac_mb_per_s(uint64_t total_bytes) {
  constexpr size_t kPiece = 262144;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kPiece]);
  // A fixed fill, so every run hashes the same bytes.
  for (size_t i = 0; i < kPiece; ++i) buf[i] = static_cast<uint8_t>(i * 131 + 7);
  uint8_t key[32];
  std::memset(key, 0x5a, sizeof key);

  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  if (!ctx) throw std::runtime_error("HMAC unavailable");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // The clock starts after the MAC is fetched and its context made, so only init, the updates and
  // final are timed.
  double start = seconds_now();
  if (EVP_MAC_init(ctx, key, sizeof key, params) != 1) throw std::runtime_error("HMAC init");
  uint64_t done = 0;
  while (done < total_bytes) {
    // The last piece may be short: 1 GiB is exactly 4096 pieces of 256 KiB, while 1,000,000 bytes
    // gives three full pieces and one of 213,568.
    size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, total_bytes - done));
    EVP_MAC_update(ctx, buf.get(), n);
    done += n;
  }
  uint8_t tag[32];
  size_t tag_len = 0;
  EVP_MAC_final(ctx, tag, &tag_len, sizeof tag);
  double secs = seconds_now() - start;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  // Divides by 10^6, so 1 GiB hashed in one second reports about 1073.7.
  return static_cast<double>(total_bytes) / 1e6 / secs;
}

uint64_t status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return 0;
  char line[256];
  uint64_t kib = 0;
  size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    // The caller's trailing colon ends the prefix, so a field name never matches a longer name
    // that starts the same way.
    if (std::strncmp(line, field, n) == 0) {
      // strtoull skips the spaces after the colon and stops at " kB"; a field that never appears
      // leaves 0.
      kib = std::strtoull(line + n, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib;
}

uint64_t peak_rss_kib() {
  return status_kib("VmHWM:");
}

ChildProcess start_child(const std::string& path, const std::vector<std::string>& args,
                         const std::string& what) {
  int in[2], out[2];
  // Both pipes are close-on-exec; adddup2 gives the child copies on 0 and 1 without that flag, so
  // the child keeps only those two ends.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // posix_spawn takes non-const char pointers, so the arguments are copied and pointers into the
  // copies are passed, ending with the null entry.
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  ChildProcess c;
  int err = posix_spawn(&c.pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes the child's ends at once, so from_child reaches end of file when the child
  // exits and the child sees end of input once to_child is closed.
  close(in[0]);
  close(out[1]);
  if (err != 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error("cannot start " + what);
  }
  c.to_child = in[1];
  c.from_child = fdopen(out[0], "r");
  return c;
}

EnginePtr bench_engine(const std::filesystem::path& root, const std::string& id,
                       const std::string& name, const std::string& key, std::vector<Peer> peers) {
  Settings s = default_settings();
  s.device_id = id;
  s.device_name = name;
  s.sync_key = key;
  s.download_folder = (root / "Downloads").string();
  s.explorer_menu = false;
  s.peers = std::move(peers);
  if (!save_settings(s, root / "data").ok()) throw std::runtime_error("cannot save settings");
  // The empty callback drops every engine event.
  return load_engine(root / "data", [](EngineEvent) {});
}

uint64_t restart_peak_rss() {
  int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!write(fd, "5", 1);
    close(fd);
  }
  return status_kib("VmRSS:");
}

}  // namespace bramblet::bench
