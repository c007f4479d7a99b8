#!/usr/bin/env bash
# Installs what building and running need (nothing that only the tests use),
# builds Bramblet and starts it. Arguments go to the program (for example
# --minimized, or files to stage for sending).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target bramblet -j"$(nproc)"
exec "$build/bramblet" "$@"
