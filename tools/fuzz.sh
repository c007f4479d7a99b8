#!/usr/bin/env bash
# Builds the fuzz configuration (core and targets instrumented with libFuzzer,
# ASan and UBSan; clang 14) in its own build folder and runs every target for
# TIME seconds on its seeds in fuzz/corpus/<target>. Exits non-zero when a
# target finds a crash, a leak, a time-out or undefined behaviour; the input
# is kept in $build/findings/<target>/ (add it to the seeds once fixed).
#   tools/fuzz.sh [TIME]     default 60 s per target
set -euo pipefail
cd "$(dirname "$0")/.."
time=${1:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRAMBLET_FUZZ=ON -DBRAMBLET_APP=OFF -DBRAMBLET_TESTS=OFF -DBRAMBLET_BENCH=OFF \
  "${launcher[@]}" >/dev/null
targets=()
for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build "$build" -j"${JOBS:-4}" --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  log="$build/fuzz-$t.log"
  # New inputs go to the work folder; the seeds in the tree stay as they are.
  if "$build/fuzz/$t" -max_total_time="$time" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$findings/" -print_final_stats=1 "$work" "fuzz/corpus/$t" \
      >"$log" 2>&1; then
    result=ok
  else
    result=FINDING
    status=1
  fi
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
  runs=$(grep -Eo 'stat::number_of_executed_units: [0-9]+' "$log" | grep -Eo '[0-9]+$' || true)
  echo "$t: $result, ${cov:-no coverage line}, ${runs:-?} runs (log $log)"
  if [ "$result" = FINDING ]; then
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -20 || true
  fi
done
exit $status
