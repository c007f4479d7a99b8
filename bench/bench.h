// Shared pieces of the benchmark program: a registry of subcommands and the
// measurements that several benchmarks compare against.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bramblet::bench {

using BenchFn = int (*)(int argc, char** argv);

// A file-scope instance adds a subcommand:
//   static BenchRegistrar reg("stream", run_stream);
// The function receives the arguments after the subcommand's name
// (argv[0] is the name itself).
struct BenchRegistrar {
  BenchRegistrar(const char* name, BenchFn fn);
};

// OpenSSL's HMAC-SHA256 alone, fed 256 KiB buffers, in MB/s (10^6 bytes):
// the single-core ceiling the stream format is measured against.
double hmac_mb_per_s(uint64_t total_bytes = uint64_t{1} << 30);

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), 0 when unknown.
uint64_t status_kib(const char* field);
// Peak resident set of this process in KiB (VmHWM), 0 when unknown.
uint64_t peak_rss_kib();
// Starts a fresh peak (VmHWM) at the current resident set and returns that.
uint64_t restart_peak_rss();

// Seconds on the monotonic clock.
double seconds_now();

}  // namespace bramblet::bench
