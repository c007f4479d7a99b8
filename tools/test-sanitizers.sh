#!/usr/bin/env bash
# Builds the suite with clang under AddressSanitizer + UndefinedBehaviorSanitizer
# and under ThreadSanitizer and runs it, then runs every fuzz target for a short
# fixed time on the corpus kept in fuzz/corpus. Any finding fails the run.
# FUZZ_SECONDS sets the time per fuzz target (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
export CC=clang-14 CXX=clang++-14

run_suite() {  # build-dir, ctest arguments...
  local dir=$1
  shift
  (cd "$dir" && xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
    ctest --output-on-failure -j"$jobs" "$@")
}

for kind in asan tsan; do
  dir=${BUILD_PREFIX:-build}-$kind
  flag=BRAMBLET_$(echo "$kind" | tr a-z A-Z)
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -D"$flag"=ON -DBRAMBLET_BENCH=OFF >/dev/null
  cmake --build "$dir" -j"$jobs"
done

# The desktop libraries keep some allocations for the life of the process.
LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0" \
  ASAN_OPTIONS="detect_stack_use_after_return=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  run_suite "${BUILD_PREFIX:-build}-asan" -E "^page_"
# The desktop program's tests are left out under ThreadSanitizer: GLib
# synchronises its main loop and workers with futexes that the sanitizer
# cannot see, so every hand-over to the GUI thread reads as a race.
TSAN_OPTIONS="suppressions=$root/tests/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1" \
  run_suite "${BUILD_PREFIX:-build}-tsan" -E "_app_|^page_"


if [ -x tools/fuzz.sh ]; then
  tools/fuzz.sh "${FUZZ_SECONDS:-20}"
fi
