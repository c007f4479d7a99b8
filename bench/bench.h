// Shared pieces of the benchmark program: a registry of subcommands and the
// measurements that several benchmarks compare against.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/settings.h"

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

// A process of the benchmark's own with pipes on its standard input and
// output.
struct ChildProcess {
  pid_t pid = -1;
  int to_child = -1;           // its standard input
  FILE* from_child = nullptr;  // its standard output
};
// Starts the program at path with args (args[0] is the name it sees) in this
// process's environment. Throws "cannot start " + what when it cannot.
ChildProcess start_child(const std::string& path, const std::vector<std::string>& args,
                         const std::string& what);

// The engine of a benchmark device on settings saved into root/data: its id
// and name, the sync key, the peers it knows, downloads into root/Downloads,
// no file manager entries; its events dropped. Throws when the settings
// cannot be saved.
EnginePtr bench_engine(const std::filesystem::path& root, const std::string& id,
                       const std::string& name, const std::string& key, std::vector<Peer> peers);

}  // namespace bramblet::bench
