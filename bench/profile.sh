#!/usr/bin/env bash
# Instructions per request of one route, counted by callgrind: machine load does not
# move the figure, so it is the one to compare before and after a change.
#   bench/profile.sh <route> [requests]     route: ceiling lists tasks namespaces post put
# Runs the release build (build/bench; bench/run.sh makes it) under
# valgrind --tool=callgrind on a freshly seeded database, sends 50 unmeasured requests,
# then [requests] (default 200) one after another on one keep-alive connection, and
# prints the instructions per request, and for a route with a budget whether it is met.
# With BENCH_KEEP=1 the work directory and the callgrind file stay, for callgrind_annotate;
# BENCH_GRIND_ARGS adds callgrind options (--dump-instr=yes for costs per source line with
# BENCH_BUILD_DIR=build/plain, which has debug information). BENCH_SEED="<lists per user>
# <tasks per list>" seeds another size (default "10 40"; post and put expect 40 tasks per list).
set -euo pipefail
. "$(dirname "$0")/lib.sh"

route=${1:?usage: bench/profile.sh ceiling|lists|tasks|namespaces|post|put [requests]}
count=${2:-200}
warm=50

bench_install valgrind
export BENCH_START_WAIT=${BENCH_START_WAIT:-120}  # valgrind starts slowly on a busy machine
bench_build_release
trap bench_cleanup EXIT
# shellcheck disable=SC2086  # two numbers, split on purpose
bench_prepare ${BENCH_SEED:-} >/dev/null

out=$bench_work/callgrind.out
grind=(valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=yes ${BENCH_GRIND_ARGS:-})
if [ "$route" = ceiling ]; then
  bench_ceiling_port=$(bench_free_port)
  "${grind[@]}" "$bench_build/bench/orbisca_ceiling" "127.0.0.1:$bench_ceiling_port" \
    >/dev/null 2>"$bench_work/valgrind.err" &
  pid=$!
  bench_pids+=("$pid")
  bench_wait_http "http://127.0.0.1:$bench_ceiling_port/"
  base="http://127.0.0.1:$bench_ceiling_port"
else
  bench_start_server "${grind[@]}"
  pid=$bench_server_pid
  base="http://127.0.0.1:$bench_port/api/v1"
fi

auth=(-H "Authorization: Bearer $bench_token")
json=(-H "Content-Type: application/json")
# send n: n requests of the route, in one curl process on one connection.
send() {
  local n=$1 urls=() i
  case $route in
    ceiling) for ((i = 0; i < n; i++)); do urls+=("$base/"); done
      curl -sf "${urls[@]}" >/dev/null ;;
    lists) for ((i = 0; i < n; i++)); do urls+=("$base/lists/1"); done
      curl -sf "${auth[@]}" "${urls[@]}" >/dev/null ;;
    tasks) for ((i = 0; i < n; i++)); do urls+=("$base/tasks"); done
      curl -sf "${auth[@]}" "${urls[@]}" >/dev/null ;;
    namespaces) for ((i = 0; i < n; i++)); do urls+=("$base/namespaces"); done
      curl -sf "${auth[@]}" "${urls[@]}" >/dev/null ;;
    post) for ((i = 0; i < n; i++)); do urls+=("$base/tasks/$((41 + i % 40))"); done
      curl -sf -X POST "${auth[@]}" "${json[@]}" -d '{"text":"Updated task","listID":2,"done":true}' "${urls[@]}" >/dev/null ;;
    put) for ((i = 0; i < n; i++)); do urls+=("$base/lists/10"); done
      curl -sf -X PUT "${auth[@]}" "${json[@]}" -d '{"text":"Benchmark task","dueDate":1767225600}' "${urls[@]}" >/dev/null ;;
    *) echo "unknown route $route" >&2; return 2 ;;
  esac
}

send "$warm"
callgrind_control -z "$pid" >/dev/null 2>&1
send "$count"
callgrind_control -d "$pid" >/dev/null 2>&1
dump=$(ls -t "$out"* | grep -v "^$out$" | head -n 1)
ir=$(awk '/^(summary|totals):/ { print $2; exit }' "$dump")
awk -v r="$route" -v ir="$ir" -v n="$count" 'BEGIN { printf "%s: %d requests, %.0f instructions per request\n", r, n, ir / n }'
# The route's instruction budget, where it has one: met or missed, with the ratio to it.
case $route in
  lists) budget=400000 label="GET /lists/:list <= 400,000 instructions" ;;
  *) budget="" ;;
esac
if [ -n "$budget" ]; then
  awk -v ir="$ir" -v n="$count" -v b="$budget" -v l="$label" 'BEGIN {
    per = ir / n
    printf "%s %s (%.0f, ratio %.3f)\n", (per <= b ? "met   " : "MISSED"), l, per, per / b
  }'
fi
if [ -n "${BENCH_KEEP:-}" ]; then echo "callgrind file: $dump"; fi
