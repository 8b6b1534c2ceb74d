#!/usr/bin/env bash
# The HTTP benchmark in one command: installs what is missing (wrk, nginx, the build's
# packages), builds in release mode (build/bench), seeds a fresh SQLite database
# (100 users, 1,000 lists, 40,000 tasks, 20 teams, shares) and runs wrk against, side
# by side:
#   - the fixed-answer server on the same HTTP layer (the layer's ceiling) and nginx
#     serving a file of that answer's size, at 64 and at 256 connections,
#   - nginx serving a static file of the size of the GET "/lists/:list" answer,
#   - the product's GET "/lists/:list", GET "/tasks" (page 1), GET "/namespaces",
#     POST "/tasks/:listtask" (update) and PUT "/lists/:list" (create a task), at 64,
#   - load isolation: GET "/lists/:list" on a light probe (4 connections) during a login
#     flood (32 clients, wrong password: bcrypt) and during a PUT-task load (32 clients),
#     each against the probe quiet just before.
# It prints req/s, p50/p99 latency, each route's share of the ceiling, the servers'
# peak RSS (VmHWM), the storage point-read benchmark, then every target met or missed.
#
# Settings (environment): BENCH_DURATION seconds measured per target (10),
# BENCH_WARMUP seconds of unmeasured load before each (2), BENCH_WRK_THREADS (8; fewer
# leave wrk the bottleneck on the small answers),
# BENCH_BUILD_DIR (build/bench), BENCH_KEEP=1 keeps the work directory.
# Wall-clock figures move with the machine's load: compare runs on a quiet machine,
# or use bench/profile.sh, which counts instructions.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

duration=${BENCH_DURATION:-10}
warmup=${BENCH_WARMUP:-2}
threads=${BENCH_WRK_THREADS:-8}

bench_install
echo "== release build in $bench_build"
bench_build_release
trap bench_cleanup EXIT

echo "== seeding"
bench_prepare
# An account with a real password (a cost-14 hash) for the login flood.
(cd "$bench_work" && "$bench_build/bench/orbisca_bench_seed" password 2 "the-password")
bench_start_server
bench_start_ceiling

api="http://127.0.0.1:$bench_port/api/v1"
auth=(-H "Authorization: Bearer $bench_token")
# The benchmark user (1) owns lists 1..10. GETs read list 1, updates touch the tasks
# of list 2 (ids 41..80) and creations go to list 10, after every read has run.
curl -sf "${auth[@]}" -o "$bench_work/list.json" "$api/lists/1"
curl -sf -o "$bench_work/fixed.json" "http://127.0.0.1:$bench_ceiling_port/"
bench_start_nginx static.json "$bench_work/list.json" fixed.json "$bench_work/fixed.json"
answer_size=$(stat -c %s "$bench_work/list.json")
fixed_size=$(stat -c %s "$bench_work/fixed.json")
tasks_size=$(curl -sf "${auth[@]}" "$api/tasks" | wc -c)
ns_size=$(curl -sf "${auth[@]}" "$api/namespaces" | wc -c)

# run <label> <connections> <url> <script> [VAR=value...]: warm-up, then the measured
# run; appends "label|connections|req/s|p50 µs|p99 µs|non-2xx|socket errors" to results.
results=()
run() {
  local label=$1 c=$2 url=$3 script=$4 t=$threads
  shift 4
  [ "$c" -lt "$t" ] && t=$c
  echo "-- $label, $c connections" >&2
  local rps p50_us p99_us non2xx socket_errors
  read -r rps p50_us p99_us non2xx socket_errors <<<"$(bench_wrk "$t" "$c" "$url" "$script" "$@")"
  results+=("$label|$c|$rps|$p50_us|$p99_us|$non2xx|$socket_errors")
}

# background <connections> <seconds> <script> [VAR=value...]: a load running while a
# probe is measured; its wrk output goes to $bench_work/load.out. Sets load_pid.
background() {
  local c=$1 secs=$2 script=$3
  shift 3
  env BENCH_WRK_DIR="$bench_wrk_dir" BENCH_TOKEN="$bench_token" "$@" \
    wrk -t2 -c"$c" -d"${secs}s" --timeout 60s -s "$bench_wrk_dir/$script" "http://127.0.0.1:$bench_port" \
    >"$bench_work/load.out" &
  load_pid=$!
}

echo "== wrk: ${threads} threads, ${duration}s per target after ${warmup}s warm-up"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
ceiling="http://127.0.0.1:$bench_ceiling_port"
nginx="http://127.0.0.1:$bench_nginx_port"
product="http://127.0.0.1:$bench_port"
# The fixed answer against nginx twice at each count, in the order A B B A, so a load
# that drifts during the run favours neither; the better of the two runs counts.
for c in 64 256; do
  run "ceiling GET /" "$c" "$ceiling" get.lua BENCH_PATH=/
  run "nginx static ${fixed_size} B" "$c" "$nginx" get.lua BENCH_PATH=/fixed.json
  run "nginx static ${fixed_size} B" "$c" "$nginx" get.lua BENCH_PATH=/fixed.json
  run "ceiling GET /" "$c" "$ceiling" get.lua BENCH_PATH=/
done
run "nginx static ${answer_size} B" 64 "$nginx" get.lua BENCH_PATH=/static.json
run "GET /lists/:list" 64 "$product" get.lua BENCH_PATH=/api/v1/lists/1
run "GET /tasks" 64 "$product" get.lua BENCH_PATH=/api/v1/tasks
run "GET /namespaces" 64 "$product" get.lua BENCH_PATH=/api/v1/namespaces
run "POST task (update)" 64 "$product" post_task.lua BENCH_LIST=2 BENCH_FIRST_TASK=41 BENCH_LAST_TASK=80
run "PUT task (create)" 64 "$product" put_task.lua BENCH_LIST=10

# Peak RSS under the table's loads (the isolation loads below add tasks of their own).
hwm() { awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
server_rss=$(hwm "$bench_server_pid")
ceiling_rss=$(hwm "$bench_ceiling_pid")

# Load isolation: a light probe of GET "/lists/:list" beside loads of requests that wait
# (a password hash, the database's writer), each against a quiet probe just before it,
# so the machine's own load moves both alike.
probe=(get.lua BENCH_PATH=/api/v1/lists/1)
load_secs=$((2 * warmup + duration + 1))
run "probe quiet" 4 "$product" "${probe[@]}"
background 32 "$load_secs" login.lua BENCH_USER=benchuser002
sleep "$warmup"
run "probe login flood" 4 "$product" "${probe[@]}"
wait "$load_pid"
login_statuses=$(grep '^STATUSES ' "$bench_work/load.out" | sed 's/^STATUSES //') || true
run "probe quiet again" 4 "$product" "${probe[@]}"
background 32 "$load_secs" put_task.lua BENCH_LIST=9
sleep "$warmup"
run "probe PUT-task load" 4 "$product" "${probe[@]}"
wait "$load_pid"
put_line=$(grep '^RESULT ' "$bench_work/load.out") || true
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo
printf '%-26s %5s %10s %9s %9s %11s %8s %8s\n' "target" "conns" "req/s" "p50 ms" "p99 ms" "of ceiling" "non-2xx" "sock err"
# Keyed "label@connections"; of a target run twice, the run with more req/s.
declare -A rps_of p99_of
for r in "${results[@]}"; do
  IFS='|' read -r label c rps p50 p99 non2xx sockerr <<<"$r"
  if [ "$rps" -gt "${rps_of[$label@$c]:-0}" ]; then
    rps_of[$label@$c]=$rps
    p99_of[$label@$c]=$p99
  fi
done
ceiling_rps=${rps_of["ceiling GET /@64"]}
for r in "${results[@]}"; do
  IFS='|' read -r label c rps p50 p99 non2xx sockerr <<<"$r"
  awk -v l="$label" -v n="$c" -v r="$rps" -v a="$p50" -v b="$p99" -v cr="$ceiling_rps" -v e="$non2xx" -v s="$sockerr" \
    'BEGIN { printf "%-26s %5d %10d %9.2f %9.2f %10.1f%% %8d %8d\n", l, n, r, a / 1000, b / 1000, 100 * r / cr, e, s }'
done
echo
echo "answer sizes: ceiling ${fixed_size} B, GET /lists/:list ${answer_size} B, GET /tasks ${tasks_size} B, GET /namespaces ${ns_size} B"
echo "network threads (nginx workers): $(bench_network_threads)"
echo "during the login flood, logins answered by status: ${login_statuses:-none}"
if [ -n "$put_line" ]; then
  echo "PUT-task load beside the probe: $(bench_figures "$put_line" | cut -d' ' -f1)/s"
fi
echo "peak RSS (VmHWM): orbisca ${server_rss} MB, ceiling ${ceiling_rss} MB"
echo "load average before ${load_before}, after ${load_after} on $(nproc) CPUs (wall-clock figures are noisy on a shared machine)"

mapper="" bare=""
if [ -x "$bench_build/bench/orbisca_db_bench" ]; then
  echo
  echo "== point read by id: storage layer against the bare sqlite3 statement (9 interleaved runs)"
  # Interleaved repetitions and their medians: a loaded machine moves single runs by 30 %.
  db_out=$("$bench_build/bench/orbisca_db_bench" --benchmark_min_time=0.2 --benchmark_repetitions=9 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true 2>&1 |
    grep -E '^(BM_|Benchmark|-)')
  echo "$db_out"
  # CPU time of the medians, both in the same unit.
  mapper=$(awk '$1 == "BM_MapperGetByID_median" { print $4 }' <<<"$db_out")
  bare=$(awk '$1 == "BM_BareSqliteGetByID_median" { print $4 }' <<<"$db_out")
fi

echo
echo "targets:"
# target <awk condition> <text> [name=value...]: one verdict line; the condition sees the
# variables given as name=value.
target() {
  local cond=$1 text=$2 args=() v
  shift 2
  for v in "$@"; do args+=(-v "$v"); done
  if awk "${args[@]}" "BEGIN { exit !($cond) }" </dev/null; then echo "  met    $text"; else echo "  MISSED $text"; fi
}
pct() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", 100 * a / b }'; }
ms() { awk -v a="$1" 'BEGIN { printf "%.2f", a / 1000 }'; }
for c in 64 256; do
  f=${rps_of["ceiling GET /@$c"]} n=${rps_of["nginx static ${fixed_size} B@$c"]}
  target "f >= 0.7 * n" "fixed answer >= 70 % of nginx same-size static at $c connections ($(pct "$f" "$n") %: $f against $n req/s)" f="$f" n="$n"
done
for pair in "login flood|probe quiet" "PUT-task load|probe quiet again"; do
  load=${pair%%|*}
  q=${p99_of["${pair#*|}@4"]} p=${p99_of["probe $load@4"]}
  target "p <= 3 * q" "GET /lists/:list p99 during the $load within 3x quiet (x$(awk -v p="$p" -v q="$q" 'BEGIN { printf "%.2f", p / (q > 0 ? q : 1) }'): $(ms "$p") ms against $(ms "$q") ms)" p="$p" q="$q"
done
l=${rps_of["GET /lists/:list@64"]} s=${rps_of["nginx static ${answer_size} B@64"]}
target "l >= 0.35 * s" "GET /lists/:list >= 35 % of nginx same-size static ($(pct "$l" "$s") %: $l against $s req/s)" l="$l" s="$s"
lp=${p99_of["GET /lists/:list@64"]}
target "lp < 10000" "GET /lists/:list p99 < 10 ms ($(ms "$lp") ms)" lp="$lp"
for route in "GET /tasks" "GET /namespaces"; do
  tp=${p99_of["$route@64"]}
  target "tp < 20000" "$route p99 < 20 ms at 64 connections ($(ms "$tp") ms; load average ${load_after%% *} on $(nproc) CPUs)" tp="$tp"
done
w=${rps_of["POST task (update)@64"]} p=${rps_of["PUT task (create)@64"]}
target "w >= 10000 && p >= 10000" "writes >= 10,000/s on SQLite (POST update $w/s, PUT create $p/s)" w="$w" p="$p"
target "r < 60" "peak RSS < 60 MB at 40k tasks (${server_rss} MB)" r="$server_rss"
if [ -n "$mapper" ] && [ -n "$bare" ]; then
  target "m <= 1.3 * b" "point read through the mapper within 1.3x bare sqlite3 ($(awk -v a="$mapper" -v b="$bare" 'BEGIN { printf "%.2fx", a / b }'): $mapper against $bare ns)" m="$mapper" b="$bare"
fi
echo "(instructions per request: bench/profile.sh lists; GET /tasks, GET /namespaces and the scaling table: bench/scale.sh)"
