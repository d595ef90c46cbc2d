#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  libssl-dev openssl libboost1.81-dev libboost-url1.81-dev libexpat1-dev
  nlohmann-json3-dev libcurl4-openssl-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  libnss3-tools chromium
  wrk nginx-light socat usbmuxd libimobiledevice-utils ideviceinstaller
  python3 python3-h2 nmap procps
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Node.js comes with the machine; Debian's own packages only where it does not.
if ! command -v npm >/dev/null; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi

# Browser driver for the end-to-end tests (uses Debian's chromium, never downloads one).
# The browser tests' npm packages, exactly as the lock file names them; again when the lock changes.
e2e=tests/e2e
if [ -f $e2e/package-lock.json ] && { [ ! -f $e2e/node_modules/.package-lock.json ] ||
    [ $e2e/package-lock.json -nt $e2e/node_modules/.package-lock.json ]; }; then
  (cd $e2e && npm ci --no-audit --no-fund --silent)
fi
