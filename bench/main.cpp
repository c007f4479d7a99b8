// bramblet-bench: runs one registered benchmark by name.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "bench/bench.h"

namespace bramblet::bench {

namespace {
// The map is a function-local static so it already exists when a BenchRegistrar in another file
// runs during static initialization, whatever order the files are initialized in.
std::map<std::string, BenchFn>& registry() {
  static std::map<std::string, BenchFn> r;
  return r;
}
}  // namespace

// A second registration under the same name replaces the first.
BenchRegistrar::BenchRegistrar(const char* name, BenchFn fn) {
  registry()[name] = fn;
}

}  // namespace bramblet::bench

int main(int argc, char** argv) {
  // Writes to a pipe or socket whose reader has gone then fail with an error instead of ending the
  // whole program.
  std::signal(SIGPIPE, SIG_IGN);
  auto& r = bramblet::bench::registry();
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fprintf(stderr, "usage: %s SUBCOMMAND [ARGS...]\nsubcommands:", argv[0]);
    for (auto& [name, fn] : r) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    // No subcommand exits with 2; an explicit help request exits with 0.
    return argc < 2 ? 2 : 0;
  }
  auto it = r.find(argv[1]);
  if (it == r.end()) {
    std::fprintf(stderr, "unknown subcommand: %s\n", argv[1]);
    return 2;
  }
  // The subcommand sees its own name as argv[0], so its options start at index 1.
  return it->second(argc - 1, argv + 1);
}
