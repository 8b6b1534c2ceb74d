#!/usr/bin/env bash
# The HTTP benchmark in one command: installs what is missing (wrk, nginx, the build's
# packages), builds in release mode (build/bench), seeds a fresh SQLite database
# (100 users, 1,000 lists, 40,000 tasks, 20 teams, shares) and runs wrk at 64
# connections against, side by side:
#   - the fixed-answer server on the same HTTP layer (the layer's ceiling),
#   - nginx serving a static file of the size of the GET "/lists/:list" answer,
#   - the product's GET "/lists/:list", GET "/tasks" (page 1), GET "/namespaces",
#     POST "/tasks/:listtask" (update) and PUT "/lists/:list" (create a task).
# It prints req/s, p50/p99 latency, each route's share of the ceiling, the servers'
# peak RSS (VmHWM) and the targets met or missed; then the storage point-read benchmark.
#
# Settings (environment): BENCH_DURATION seconds measured per target (10),
# BENCH_WARMUP seconds of unmeasured load before each (2), BENCH_WRK_THREADS (4),
# BENCH_BUILD_DIR (build/bench), BENCH_KEEP=1 keeps the work directory.
# Wall-clock figures move with the machine's load: compare runs on a quiet machine,
# or use bench/profile.sh, which counts instructions.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

duration=${BENCH_DURATION:-10}
warmup=${BENCH_WARMUP:-2}
threads=${BENCH_WRK_THREADS:-4}
conns=64
wrk_dir="$bench_root/bench/wrk"

bench_install
echo "== release build in $bench_build"
bench_build_release
trap bench_cleanup EXIT

echo "== seeding"
bench_prepare
bench_start_server
bench_start_ceiling

api="http://127.0.0.1:$bench_port/api/v1"
auth=(-H "Authorization: Bearer $bench_token")
# The benchmark user (1) owns lists 1..10. GETs read list 1, updates touch the tasks
# of list 2 (ids 41..80) and creations go to list 10, after every read has run.
curl -sf "${auth[@]}" -o "$bench_work/list.json" "$api/lists/1"
bench_start_nginx "$bench_work/list.json"
answer_size=$(stat -c %s "$bench_work/list.json")
tasks_size=$(curl -sf "${auth[@]}" "$api/tasks" | wc -c)
ns_size=$(curl -sf "${auth[@]}" "$api/namespaces" | wc -c)

# run <label> <url> <script> [VAR=value...]: warm-up, then the measured run; appends
# "label|req/s|p50 µs|p99 µs|non-2xx|socket errors" to results.
results=()
run() {
  local label=$1 url=$2 script=$3
  shift 3
  echo "-- $label" >&2
  env BENCH_WRK_DIR="$wrk_dir" BENCH_TOKEN="$bench_token" "$@" \
    wrk -t"$threads" -c"$conns" -d"${warmup}s" -s "$wrk_dir/$script" "$url" >/dev/null
  local out line
  out=$(env BENCH_WRK_DIR="$wrk_dir" BENCH_TOKEN="$bench_token" "$@" \
    wrk -t"$threads" -c"$conns" -d"${duration}s" -s "$wrk_dir/$script" "$url")
  line=$(grep '^RESULT ' <<<"$out") || { echo "$out" >&2; return 1; }
  local requests duration_us p50_us p99_us non2xx socket_errors
  eval "$(sed 's/^RESULT //' <<<"$line" | tr ' ' '\n' | sed 's/^/local /')"
  local rps
  rps=$(awk -v r="$requests" -v d="$duration_us" 'BEGIN { printf "%.0f", r / (d / 1e6) }')
  results+=("$label|$rps|$p50_us|$p99_us|$non2xx|$socket_errors")
}

echo "== wrk: ${conns} connections, ${threads} threads, ${duration}s per target after ${warmup}s warm-up"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
run "ceiling GET /" "http://127.0.0.1:$bench_ceiling_port" get.lua BENCH_PATH=/
run "nginx static ${answer_size} B" "http://127.0.0.1:$bench_nginx_port" get.lua BENCH_PATH=/static.json
run "GET /lists/:list" "http://127.0.0.1:$bench_port" get.lua BENCH_PATH=/api/v1/lists/1
run "GET /tasks" "http://127.0.0.1:$bench_port" get.lua BENCH_PATH=/api/v1/tasks
run "GET /namespaces" "http://127.0.0.1:$bench_port" get.lua BENCH_PATH=/api/v1/namespaces
run "POST task (update)" "http://127.0.0.1:$bench_port" post_task.lua BENCH_LIST=2 BENCH_FIRST_TASK=41 BENCH_LAST_TASK=80
run "PUT task (create)" "http://127.0.0.1:$bench_port" put_task.lua BENCH_LIST=10
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

hwm() { awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
server_rss=$(hwm "$bench_server_pid")
ceiling_rss=$(hwm "$bench_ceiling_pid")

ceiling_rps=$(cut -d'|' -f2 <<<"${results[0]}")
echo
printf '%-26s %10s %9s %9s %11s %8s %8s\n' "target" "req/s" "p50 ms" "p99 ms" "of ceiling" "non-2xx" "sock err"
declare -A rps_of p99_of
for r in "${results[@]}"; do
  IFS='|' read -r label rps p50 p99 non2xx sockerr <<<"$r"
  rps_of[$label]=$rps
  p99_of[$label]=$p99
  awk -v l="$label" -v r="$rps" -v a="$p50" -v b="$p99" -v c="$ceiling_rps" -v e="$non2xx" -v s="$sockerr" \
    'BEGIN { printf "%-26s %10d %9.2f %9.2f %10.1f%% %8d %8d\n", l, r, a / 1000, b / 1000, 100 * r / c, e, s }'
done
echo
echo "answer sizes: GET /lists/:list ${answer_size} B, GET /tasks ${tasks_size} B, GET /namespaces ${ns_size} B"
echo "peak RSS (VmHWM): orbisca ${server_rss} MB, ceiling ${ceiling_rss} MB"
echo "load average before ${load_before}, after ${load_after} on $(nproc) CPUs (wall-clock figures are noisy on a shared machine)"

echo
echo "targets:"
verdict() { if [ "$1" = 1 ]; then echo "met   "; else echo "MISSED"; fi; }
check() { awk "BEGIN { exit !($1) }" && echo 1 || echo 0; }
l=${rps_of["GET /lists/:list"]}; lp=${p99_of["GET /lists/:list"]}
echo "  $(verdict "$(check "$l >= 0.4 * $ceiling_rps")") GET /lists/:list >= 40 % of the ceiling ($(awk -v a="$l" -v c="$ceiling_rps" 'BEGIN { printf "%.1f", 100 * a / c }') %)"
echo "  $(verdict "$(check "$lp < 10000")") GET /lists/:list p99 < 10 ms ($(awk -v a="$lp" 'BEGIN { printf "%.2f", a / 1000 }') ms)"
tp=${p99_of["GET /tasks"]}
echo "  $(verdict "$(check "$tp < 20000")") GET /tasks p99 < 20 ms ($(awk -v a="$tp" 'BEGIN { printf "%.2f", a / 1000 }') ms)"
p=${rps_of["PUT task (create)"]}
echo "  $(verdict "$(check "$p >= 5000")") PUT task >= 5,000/s on SQLite ($p/s)"
echo "  $(verdict "$(check "$server_rss < 60")") peak RSS < 60 MB (${server_rss} MB)"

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
  if [ -n "$mapper" ] && [ -n "$bare" ]; then
    echo "  $(verdict "$(check "$mapper <= 1.3 * $bare")") point read through the mapper within 1.3x bare sqlite3" \
      "($(awk -v a="$mapper" -v b="$bare" 'BEGIN { printf "%.2fx", a / b }'))"
  fi
fi
