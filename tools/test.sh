#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test under a
# virtual display and a private session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh --test
# Test-only: the browser that the page tests drive, and their node packages.
if ! command -v chromium >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends chromium
fi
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
