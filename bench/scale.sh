#!/usr/bin/env bash
# How the cost of the listing pages grows with the data, in one command. Seeds three
# SQLite databases of the same 100 users, namespaces, teams and shares: 5 lists of 20
# tasks per user (10k tasks), 10 of 40 (40k, bench/run.sh's data) and 20 of 80 (160k),
# so that both the lists per user and the tasks per list grow. For GET "/tasks" (page 1),
# GET "/namespaces" and GET "/lists/1" of user 1, and for page 2 of the first two (empty:
# what a page costs beyond the rows it shows), it measures at each size:
#   - the SQL statements per request, counted in the statement log of a server run
#     with database.showqueries=true over a known number of requests;
#   - instructions per request under callgrind, as bench/profile.sh counts them;
#   - req/s and p99 with wrk (64 connections, short runs), with the load average.
# At 40k it also runs the writes (POST and PUT task) and reads the server's peak RSS.
# It ends with the targets met or missed, with their ratios.
#
# Settings (environment): BENCH_DURATION seconds per wrk run (3), BENCH_WARMUP (1),
# BENCH_GRIND_REQUESTS callgrind requests per route at 10k and 40k (50; a quarter of
# them at 160k), BENCH_BUILD_DIR (build/bench), BENCH_KEEP=1 keeps the work directories.
# The baseline figures the targets compare with are bench/profile.sh's before the
# listing queries were rewritten (BENCH_BASE_TASKS, BENCH_BASE_NAMESPACES).
set -euo pipefail
. "$(dirname "$0")/lib.sh"

duration=${BENCH_DURATION:-3}
warmup=${BENCH_WARMUP:-1}
grind_requests=${BENCH_GRIND_REQUESTS:-50}
base_tasks=${BENCH_BASE_TASKS:-15902715}
base_namespaces=${BENCH_BASE_NAMESPACES:-6520905}
conns=64
threads=4
sizes=("10k 5 20" "40k 10 40" "160k 20 80")
routes=("GET /tasks|/api/v1/tasks" "GET /namespaces|/api/v1/namespaces" "GET /lists/:list|/api/v1/lists/1"
  "GET /tasks p.2|/api/v1/tasks?page=2" "GET /namespaces p.2|/api/v1/namespaces?page=2")
shown=3  # the first three show rows; user 1 reaches fewer than 50 lists and namespaces, so page 2 is empty

bench_install valgrind
export BENCH_START_WAIT=${BENCH_START_WAIT:-120}
echo "== release build in $bench_build"
bench_build_release
trap bench_cleanup EXIT

auth() { echo "Authorization: Bearer $bench_token"; }
# get <path> <n>: n requests on one keep-alive connection.
get() {
  local urls=() i
  for ((i = 0; i < $2; i++)); do urls+=("http://127.0.0.1:$bench_port$1"); done
  curl -sf -H "$(auth)" "${urls[@]}" >/dev/null
}
# Stops the server and forgets its pid, which bench_cleanup would signal otherwise.
stop_server() {
  kill -INT "$bench_server_pid" 2>/dev/null || true
  wait "$bench_server_pid" 2>/dev/null || true
  local keep=() p
  for p in "${bench_pids[@]}"; do [ "$p" = "$bench_server_pid" ] || keep+=("$p"); done
  bench_pids=("${keep[@]}")
}
# wrk_run <script> [VAR=value...]: prints "req/s p99_us non2xx+socket errors".
wrk_run() {
  local rps p50_us p99_us non2xx socket_errors
  read -r rps p50_us p99_us non2xx socket_errors <<<"$(bench_wrk "$threads" "$conns" "http://127.0.0.1:$bench_port" "$@")"
  echo "$rps $p99_us $((non2xx + socket_errors))"
}

declare -A bytes sql ir rps p99 errs
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for size in "${sizes[@]}"; do
  read -r name lists tasks <<<"$size"
  echo "== $name tasks: $lists lists of $tasks tasks per user"
  bench_prepare "$lists" "$tasks" >/dev/null

  # Statements: the log holds one "[SQL] " line per statement.
  BENCH_SERVER_OUT="$bench_work/sql.log" ORBISCA_DATABASE_SHOWQUERIES=true bench_start_server
  for r in "${routes[@]}"; do
    label=${r%%|*} path=${r#*|}
    get "$path" 2  # the statements of a first request may differ (cache, schema)
    before=$(grep -c '^\[SQL\] ' "$bench_work/sql.log" || true)
    get "$path" 10
    after=$(grep -c '^\[SQL\] ' "$bench_work/sql.log" || true)
    sql[$name|$label]=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.1f", (a - b) / 10 }')
    bytes[$name|$label]=$(curl -sf -H "$(auth)" "http://127.0.0.1:$bench_port$path" | wc -c)
  done
  stop_server

  # Wall clock.
  bench_start_server
  for r in "${routes[@]}"; do
    label=${r%%|*} path=${r#*|}
    read -r a b c <<<"$(wrk_run get.lua BENCH_PATH="$path")"
    rps[$name|$label]=$a p99[$name|$label]=$b errs[$name|$label]=$c
  done
  if [ "$name" = 40k ]; then
    read -r post_rps _ post_errs <<<"$(wrk_run post_task.lua BENCH_LIST=2 BENCH_FIRST_TASK=41 BENCH_LAST_TASK=80)"
    read -r put_rps _ put_errs <<<"$(wrk_run put_task.lua BENCH_LIST=10)"
    rss=$(awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$bench_server_pid/status")
  fi
  stop_server

  # Instructions, on a fresh copy of the database (the writes above added tasks).
  if [ "$name" = 40k ]; then
    bench_cleanup
    bench_prepare "$lists" "$tasks" >/dev/null
  fi
  n=$grind_requests
  [ "$name" = 160k ] && n=$(((grind_requests + 3) / 4))
  out=$bench_work/callgrind.out
  bench_start_server valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=yes
  for r in "${routes[@]}"; do
    label=${r%%|*} path=${r#*|}
    get "$path" 10
    callgrind_control -z "$bench_server_pid" >/dev/null 2>&1
    get "$path" "$n"
    callgrind_control -d "$bench_server_pid" >/dev/null 2>&1
    dump=$(ls -t "$out"* | grep -v "^$out$" | head -n 1)
    total=$(awk '/^(summary|totals):/ { print $2; exit }' "$dump")
    ir[$name|$label]=$(awk -v t="$total" -v n="$n" 'BEGIN { printf "%.0f", t / n }')
    rm -f "$dump"
  done
  bench_cleanup
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo
printf '%-20s %5s %9s %8s %13s %9s %8s %8s %8s\n' route tasks "answer B" "SQL/req" "instr/req" "instr/B" "req/s" "p99 ms" errors
for r in "${routes[@]}"; do
  label=${r%%|*}
  for size in "${sizes[@]}"; do
    read -r name _ <<<"$size"
    k="$name|$label"
    awk -v l="$label" -v s="$name" -v b="${bytes[$k]}" -v q="${sql[$k]}" -v i="${ir[$k]}" -v r="${rps[$k]}" \
      -v p="${p99[$k]}" -v e="${errs[$k]}" \
      'BEGIN { printf "%-20s %5s %9d %8s %13d %9.1f %8d %8.2f %8d\n", l, s, b, q, i, i / b, r, p / 1000, e }'
  done
done
echo
echo "writes at 40k: POST task ${post_rps}/s, PUT task ${put_rps}/s (${post_errs} and ${put_errs} errors)"
echo "peak RSS (VmHWM) at 40k after reads and writes: ${rss} MB"
echo "load average before ${load_before}, after ${load_after} on $(nproc) CPUs (wall-clock figures move with it)"

echo
echo "targets:"
verdict() { if awk "BEGIN { exit !($1) }"; then echo "met   "; else echo "MISSED"; fi; }
t=${ir[40k|GET /tasks]} ns=${ir[40k|GET /namespaces]}
echo "  $(verdict "$t <= $base_tasks * 2 / 3") GET /tasks instructions down by a third at 40k: $t from $base_tasks ($(awk -v a="$t" -v b="$base_tasks" 'BEGIN { printf "%.2f", a / b }') of it)"
echo "  $(verdict "$ns <= $base_namespaces * 2 / 3") GET /namespaces instructions down by a third at 40k: $ns from $base_namespaces ($(awk -v a="$ns" -v b="$base_namespaces" 'BEGIN { printf "%.2f", a / b }') of it)"
load_note="load ${load_after%% *} on $(nproc) CPUs"
if awk -v l="${load_after%% *}" -v n="$(nproc)" 'BEGIN { exit !(l >= n) }'; then
  load_note="$load_note: not below the CPU count, rerun on a quieter machine"
fi
for label in "GET /tasks" "GET /namespaces"; do
  p=${p99[40k|$label]}
  echo "  $(verdict "$p < 20000") $label p99 < 20 ms at 64 connections, 40k: $(awk -v a="$p" 'BEGIN { printf "%.2f", a / 1000 }') ms ($load_note)"
done
# A page whose cost follows what it shows spends no more per answer byte as the data
# grows, with the same statements; an empty page costs the same at every size.
for i in "${!routes[@]}"; do
  label=${routes[$i]%%|*}
  small=${ir[10k|$label]} big=${ir[160k|$label]}
  sql_note="SQL ${sql[10k|$label]} and ${sql[160k|$label]} per request"
  same_sql=$([ "${sql[10k|$label]}" = "${sql[160k|$label]}" ] && echo 1 || echo 0)
  if [ "$i" -lt "$shown" ]; then
    ratio=$(awk -v i="$big" -v b="${bytes[160k|$label]}" -v j="$small" -v c="${bytes[10k|$label]}" \
      'BEGIN { printf "%.2f", (i / b) / (j / c) }')
    echo "  $(verdict "$ratio <= 1.5 && $same_sql == 1") $label cost grows no faster than its answer: instructions per answer byte at 160k ${ratio}x those at 10k (at most 1.5x), $sql_note"
  else
    ratio=$(awk -v a="$big" -v b="$small" 'BEGIN { printf "%.2f", a / b }')
    echo "  $(verdict "$ratio <= 1.5 && $same_sql == 1") $label (empty) costs the same at every size: instructions at 160k ${ratio}x those at 10k (at most 1.5x), $sql_note"
  fi
done
echo "  $(verdict "${rss} < 60") peak RSS < 60 MB at 40k (${rss} MB)"
echo "  $(verdict "${post_rps} >= 10000 && ${put_rps} >= 10000") writes >= 10,000/s on SQLite (POST $(awk -v a="$post_rps" 'BEGIN { printf "%.2f", a / 10000 }')x, PUT $(awk -v a="$put_rps" 'BEGIN { printf "%.2f", a / 10000 }')x)"
