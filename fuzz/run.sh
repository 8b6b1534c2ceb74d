#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build/fuzz and runs them side by
# side for a bounded time, about a minute in all. Fails when any target crashes, leaks,
# hangs or runs out of memory; the input that did it is kept in build/fuzz/artifacts/.
#
#   fuzz/run.sh                  every target, FUZZ_SECONDS (default 50) each
#   fuzz/run.sh config token     only these
#   FUZZ_SECONDS=600 fuzz/run.sh a longer run by hand
#
# Each target starts from its seed corpus fuzz/corpus/<target>/, which it only reads; what it
# finds on the way is kept in build/fuzz/corpus/<target>/ for the next run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds=${FUZZ_SECONDS:-50}
all=(body_binder validator config token basic_auth ical)
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then targets=("${all[@]}"); fi

cxx=$(command -v clang++-14 || command -v clang++ || true)
cc=$(command -v clang-14 || command -v clang || true)
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "fuzz: clang not found (scripts/setup.sh test installs it)" >&2
  exit 1
fi
if ! "$cxx" -print-file-name=libclang_rt.fuzzer-x86_64.a | grep -q /; then
  echo "fuzz: the libFuzzer runtime is missing (libclang-rt-14-dev)" >&2
  exit 1
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root/fuzz" -B "$build" -G Ninja \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
fi
cmake --build "$build" --target fuzzers

symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || echo /usr/lib/llvm-14/bin/llvm-symbolizer)
if [ -x "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH="$symbolizer"; fi
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

pids=()
for t in "${targets[@]}"; do
  [ -x "$build/fuzz_$t" ] || { echo "fuzz: no target $t" >&2; exit 1; }
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  "$build/fuzz_$t" "$build/corpus/$t" "$root/fuzz/corpus/$t" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -artifact_prefix="$build/artifacts/$t/" -print_final_stats=1 >"$build/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log")
    echo "fuzz: $t ok, ${runs:-?} runs in ${seconds}s"
  else
    failed=1
    echo "fuzz: $t FAILED; log $build/$t.log, inputs in $build/artifacts/$t/" >&2
    grep -E -A40 '^==[0-9]+==ERROR|runtime error|^[a-z_]+: ' "$build/$t.log" | head -60 >&2 || tail -40 "$build/$t.log" >&2
  fi
done
exit "$failed"
