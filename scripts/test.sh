#!/usr/bin/env bash
# Builds and runs every test: a plain build (warnings are errors) and an
# AddressSanitizer + UndefinedBehaviorSanitizer build. Starts the test services
# (MariaDB, Redis) on loopback for the duration of the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" test

if [ -x "$root/tests/services.sh" ]; then
  svc_env=$(mktemp)
  "$root/tests/services.sh" start "$svc_env"
  trap '"$root/tests/services.sh" stop "$svc_env"' EXIT
  set -a; . "$svc_env"; set +a
fi

jobs=$(nproc)
for build in "plain RelWithDebInfo" "asan Asan"; do
  set -- $build
  echo "== $1 build"
  "$root/scripts/build.sh" "$root/build/$1" "$2" -DORBISCA_WERROR=ON
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build/$1" -j"$jobs" --output-on-failure --timeout 600
done

# libFuzzer targets, a bounded time each (about a minute in all).
echo "== fuzz"
"$root/fuzz/run.sh"
