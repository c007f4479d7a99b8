#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test under a
# virtual display and a private session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh --test
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
  ctest --output-on-failure -j"$(nproc)" "$@"
