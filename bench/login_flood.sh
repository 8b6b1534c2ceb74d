#!/usr/bin/env bash
# Other requests' latency while password work floods the server: builds in release mode
# (build/bench), seeds the benchmark database, gives one account a real password (a
# cost-14 hash), then measures GET "/namespaces" with a light probe (BENCH_PROBE_CONNS
# connections, 4) first on a quiet server, then while 32 clients loop POST "/login" with a
# wrong password for that account. Prints p50/p99 of both runs, their ratio, how the
# logins were answered and whether the target is met: p99 under the flood below 3x quiet.
#
# Settings (environment): BENCH_DURATION seconds measured per probe (10), BENCH_WARMUP
# seconds before each probe (2; under the flood also the time the flood runs alone),
# BENCH_PROBE_CONNS (4), BENCH_FLOOD_CONNS (32), BENCH_BUILD_DIR (build/bench),
# BENCH_KEEP=1 keeps the work directory. Wall-clock figures move with the machine's load.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

duration=${BENCH_DURATION:-10}
warmup=${BENCH_WARMUP:-2}
probe_conns=${BENCH_PROBE_CONNS:-4}
flood_conns=${BENCH_FLOOD_CONNS:-32}
flood_user=benchuser002

bench_install
echo "== release build in $bench_build"
bench_build_release
trap bench_cleanup EXIT

echo "== seeding"
bench_prepare
(cd "$bench_work" && "$bench_build/bench/orbisca_bench_seed" password 2 "the-password")
bench_start_server
url="http://127.0.0.1:$bench_port"

# probe <label>: warm-up, then the measured GET "/namespaces" run; sets p50_<label>,
# p99_<label>, rps_<label>, err_<label>.
probe() {
  local label=$1 rps p50_us p99_us non2xx socket_errors
  read -r rps p50_us p99_us non2xx socket_errors <<<"$(bench_wrk 2 "$probe_conns" "$url" get.lua BENCH_PATH=/api/v1/namespaces)"
  printf -v "p50_$label" '%s' "$p50_us"
  printf -v "p99_$label" '%s' "$p99_us"
  printf -v "rps_$label" '%s' "$rps"
  printf -v "err_$label" '%s' "$((non2xx + socket_errors))"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "-- quiet: GET /namespaces, ${probe_conns} connections" >&2
probe quiet

echo "-- flood: ${flood_conns} clients POST /login (wrong password) while GET /namespaces is measured" >&2
flood_out="$bench_work/flood.out"
flood_secs=$((2 * warmup + duration + 1))
env BENCH_WRK_DIR="$bench_wrk_dir" BENCH_USER="$flood_user" \
  wrk -t4 -c"$flood_conns" -d"${flood_secs}s" --timeout 60s -s "$bench_wrk_dir/login.lua" "$url" >"$flood_out" &
flood_pid=$!
sleep "$warmup"
probe flood
wait "$flood_pid"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

flood_line=$(grep '^RESULT ' "$flood_out") || { cat "$flood_out" >&2; exit 1; }
flood_statuses=$(grep '^STATUSES ' "$flood_out" | sed 's/^STATUSES //')
eval "$(sed 's/^RESULT /flood_/; s/ / flood_/g' <<<"$flood_line")"

echo
printf '%-34s %9s %9s %9s %8s\n' "GET /namespaces" "req/s" "p50 ms" "p99 ms" "errors"
for label in quiet flood; do
  p50="p50_$label" p99="p99_$label" rps="rps_$label" err="err_$label"
  awk -v l="$label" -v r="${!rps}" -v a="${!p50}" -v b="${!p99}" -v e="${!err}" \
    'BEGIN { printf "%-34s %9d %9.2f %9.2f %8d\n", (l == "quiet" ? "quiet" : "during the login flood"), r, a / 1000, b / 1000, e }'
done
awk -v r="$flood_requests" -v d="$flood_duration_us" -v a="$flood_p50_us" -v b="$flood_p99_us" \
  'BEGIN { printf "login flood: %.1f answers/s, p50 %.0f ms, p99 %.0f ms\n", r / (d / 1e6), a / 1000, b / 1000 }'
echo "login answers by status: ${flood_statuses:-none} (socket errors ${flood_socket_errors})"
echo "load average before ${load_before}, after ${load_after} on $(nproc) CPUs (wall-clock figures are noisy on a shared machine)"

ratio=$(awk -v q="$p99_quiet" -v f="$p99_flood" 'BEGIN { printf "%.2f", f / (q > 0 ? q : 1) }')
met=$(awk -v r="$ratio" 'BEGIN { print (r < 3) ? "met   " : "MISSED" }')
echo
echo "target:"
echo "  $met GET /namespaces p99 during the flood below 3x quiet (x${ratio}: $(awk -v a="$p99_flood" 'BEGIN { printf "%.2f", a / 1000 }') ms against $(awk -v a="$p99_quiet" 'BEGIN { printf "%.2f", a / 1000 }') ms)"
