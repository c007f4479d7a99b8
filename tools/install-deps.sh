#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# Only what is missing is installed; --test adds what only the tests need.
set -euo pipefail
pkgs=(build-essential cmake pkg-config clang-14 libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libayatana-appindicator3-dev libayatana-appindicator3-1
  libx11-dev libxfixes-dev libssl-dev libcurl4-openssl-dev libboost1.81-dev
  nlohmann-json3-dev libbrotli-dev brotli libpng-dev libgtest-dev
  xvfb xauth xclip xsel xdotool dunst dbus-daemon dbus-bin dbus-x11 imagemagick socat
  iproute2 procps python3-gi nodejs npm)
# Only the tests need these (tools/test.sh asks with --test): the stand-in
# usage service.
if [ "${1:-}" = "--test" ]; then
  pkgs+=(python3-aiohttp python3-cryptography)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian's npm is not needed where node already ships its own.
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm/}")
  missing=("${missing[@]/nodejs/}")
fi
# Drop empty entries left by the removals above.
want=()
for p in "${missing[@]}"; do [ -n "$p" ] && want+=("$p"); done
if [ ${#want[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${want[@]}"
fi
