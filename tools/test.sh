#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test under a
# virtual display and a private session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh --tests
# Test-only: the node packages of the page tests (playwright-core).
npm ci --prefix tests/page --no-audit --no-fund --loglevel=error
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
(cd "$build" && xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
  ctest --output-on-failure -j"$(nproc)" "$@")
# The sanitizer builds and the fuzz targets; BRAMBLET_QUICK=1 skips them.
if [ "${BRAMBLET_QUICK:-0}" != 1 ]; then
  tools/test-sanitizers.sh
fi
