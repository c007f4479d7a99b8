#!/usr/bin/env bash
# Installs the Debian 12 packages that building and running Bramblet need;
# with --tests also those that only the test suite needs (compilers for the
# sanitizer and fuzzing builds, a virtual display, clipboard and notification
# tools, a browser and node for the page tests). Only what is missing is
# installed. --list prints the selection instead of installing it.
set -euo pipefail
tests=0
list=0
for a in "$@"; do
  case "$a" in
    --tests) tests=1 ;;
    --list) list=1 ;;
    *) echo "usage: $0 [--tests] [--list]" >&2; exit 2 ;;
  esac
done
pkgs=(build-essential cmake pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libayatana-appindicator3-dev libayatana-appindicator3-1
  libx11-dev libxfixes-dev libssl-dev libcurl4-openssl-dev libboost1.81-dev
  nlohmann-json3-dev libbrotli-dev brotli libpng-dev libgtest-dev
  bubblewrap xdg-dbus-proxy)
test_pkgs=(clang-14 libclang-rt-14-dev
  xvfb xauth xclip xsel xdotool dunst dbus-daemon dbus-bin dbus-x11 imagemagick socat
  iproute2 procps python3-gi python3-aiohttp python3-cryptography chromium nodejs npm weston)
[ "$tests" = 1 ] && pkgs+=("${test_pkgs[@]}")
if [ "$list" = 1 ]; then
  printf '%s\n' "${pkgs[@]}"
  exit 0
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian's npm is not needed where node already ships its own.
want=()
for p in "${missing[@]}"; do
  if [ "$p" = npm ] || [ "$p" = nodejs ]; then
    command -v npm >/dev/null 2>&1 && continue
  fi
  want+=("$p")
done
if [ ${#want[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${want[@]}"
fi
