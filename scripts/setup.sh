#!/usr/bin/env bash
# Installs the Debian packages the build (and, with "test", the test suite) needs.
# Idempotent: only what is missing goes to apt-get.
set -euo pipefail

build_pkgs=(g++ cmake ninja-build pkg-config libboost-dev nlohmann-json3-dev libsqlite3-dev
  libmariadb-dev libhiredis-dev libcurl4-openssl-dev libssl-dev libcrypt-dev libyaml-cpp-dev
  libtomlplusplus-dev libpugixml-dev libkainjow-mustache-dev)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev mariadb-server redis-server openssl
  python3-aiosmtpd python3-icalendar python3 curl chromium clang-14 libclang-rt-14-dev llvm-14)

want=("${build_pkgs[@]}")
if [ "${1:-}" = "test" ]; then want+=("${test_pkgs[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The viewer's assets come from the npm registry; use the machine's npm when it has one.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
