# Shared by bench/run.sh and bench/profile.sh (sourced, not run): installing what the
# benchmark needs, the release build, the seeded database and starting the servers.
# Every server started here is stopped by bench_cleanup, by its own process id.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_build=${BENCH_BUILD_DIR:-$bench_root/build/bench}
bench_pids=()
bench_work=""

# The Debian packages beyond the build's own (scripts/setup.sh installs those).
bench_install() {
  "$bench_root/scripts/setup.sh"
  local want=(wrk nginx curl libbenchmark-dev "$@") missing=() p
  for p in "${want[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then missing+=("$p"); fi
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  # The benchmark runs nginx itself on a port of its own: the package must not start
  # the system's nginx on port 80 (a policy-rc.d answering 101 forbids that).
  local policy=/usr/sbin/policy-rc.d own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    own_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" || { [ "$own_policy" = 1 ] && $sudo rm -f "$policy"; return 1; }
  if [ "$own_policy" = 1 ]; then $sudo rm -f "$policy"; fi
}

bench_build_release() {
  "$bench_root/scripts/build.sh" "$bench_build" Release -DORBISCA_TESTS=OFF >/dev/null
  for f in orbisca bench/orbisca_ceiling bench/orbisca_bench_seed; do
    [ -x "$bench_build/$f" ] || { echo "missing $bench_build/$f" >&2; return 1; }
  done
}

# A loopback port that nothing listens on.
bench_free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

# Waits until url answers at all (any status), up to BENCH_START_WAIT seconds (15).
bench_wait_http() {
  local url=$1
  for _ in $(seq $((${BENCH_START_WAIT:-15} * 10))); do
    if curl -s -o /dev/null "$url"; then return 0; fi
    sleep 0.1
  done
  echo "no answer from $url" >&2
  return 1
}

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do
    kill -INT "$pid" 2>/dev/null || true
  done
  for pid in "${bench_pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  bench_pids=()
  if [ -n "$bench_work" ] && [ -z "${BENCH_KEEP:-}" ]; then rm -rf "$bench_work"; fi
}

# A work directory with the server's configuration (a fresh random JWT secret, an
# SQLite file inside it, a free port) and the seeded database; sets bench_work,
# bench_port and bench_token (a token of user 1). Arguments go to the seed command
# (lists per user, tasks per list; 10 and 40 when none).
bench_prepare() {
  bench_work=$(mktemp -d /tmp/orbisca-bench.XXXXXX)
  chmod 755 "$bench_work"
  bench_port=$(bench_free_port)
  local secret
  secret=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  cat >"$bench_work/config.yaml" <<EOF
service:
  JWTSecret: "$secret"
  interface: "127.0.0.1:$bench_port"
database:
  type: "sqlite"
  path: "$bench_work/orbisca.db"
EOF
  (cd "$bench_work" && "$bench_build/bench/orbisca_bench_seed" seed "$@")
  bench_token=$(cd "$bench_work" && "$bench_build/bench/orbisca_bench_seed" token 1 | tail -n 1)
}

# Starts the product in the work directory, optionally under a wrapper command
# (valgrind ...). Its request log (standard output) goes to BENCH_SERVER_OUT (/dev/null).
# Sets bench_server_pid.
bench_start_server() {
  (cd "$bench_work" && exec "$@" "$bench_build/orbisca" >"${BENCH_SERVER_OUT:-/dev/null}" 2>"$bench_work/server.err") &
  bench_server_pid=$!
  bench_pids+=("$bench_server_pid")
  bench_wait_http "http://127.0.0.1:$bench_port/api/v1/login"
}

bench_start_ceiling() {
  bench_ceiling_port=$(bench_free_port)
  "$bench_build/bench/orbisca_ceiling" "127.0.0.1:$bench_ceiling_port" >/dev/null 2>&1 &
  bench_ceiling_pid=$!
  bench_pids+=("$bench_ceiling_pid")
  bench_wait_http "http://127.0.0.1:$bench_ceiling_port/"
}

# The network threads the product and the ceiling run with by default (ServerOptions::
# network_threads on SQLite with the memory cache: one per CPU, as they run the handlers
# of the routes that only compute). nginx gets as many workers.
bench_network_threads() { nproc; }

# nginx serving files, given as pairs of the name to serve (/<name>) and the file to copy
# there, with bench_network_threads workers, keep-alive without a request limit; waits
# for the first name.
bench_start_nginx() {
  local workers
  workers=$(bench_network_threads)
  bench_nginx_port=$(bench_free_port)
  local d="$bench_work/nginx"
  mkdir -p "$d/www" "$d/tmp"
  chmod 755 "$d" "$d/www"
  local first=$1
  while [ "$#" -ge 2 ]; do
    cp "$2" "$d/www/$1"
    chmod 644 "$d/www/$1"
    shift 2
  done
  cat >"$d/nginx.conf" <<EOF
daemon off;
worker_processes $workers;
pid $d/nginx.pid;
error_log $d/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path $d/tmp/body;
  proxy_temp_path $d/tmp/proxy;
  fastcgi_temp_path $d/tmp/fastcgi;
  uwsgi_temp_path $d/tmp/uwsgi;
  scgi_temp_path $d/tmp/scgi;
  types { application/json json; }
  server {
    listen 127.0.0.1:$bench_nginx_port;
    root $d/www;
  }
}
EOF
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  "$nginx_bin" -p "$d" -c "$d/nginx.conf" &
  bench_nginx_pid=$!
  bench_pids+=("$bench_nginx_pid")
  bench_wait_http "http://127.0.0.1:$bench_nginx_port/$first"
}

bench_wrk_dir=$bench_root/bench/wrk

# bench_figures <RESULT line of bench/wrk/report.lua>: prints
# "req/s p50_us p99_us non2xx socket_errors".
bench_figures() {
  awk -v l="${1#RESULT }" 'BEGIN { n = split(l, f, /[ =]/); for (i = 1; i < n; i += 2) v[f[i]] = f[i + 1];
    printf "%.0f %d %d %d %d\n", v["requests"] / (v["duration_us"] / 1e6), v["p50_us"], v["p99_us"], v["non2xx"],
      v["socket_errors"] }'
}

# bench_wrk <threads> <connections> <url> <script> [VAR=value...]: an unmeasured warm-up of
# $warmup seconds, then the measured run of $duration seconds, of a script of bench/wrk with
# the variables given (and BENCH_TOKEN, the benchmark user's token); prints its figures
# as bench_figures does.
bench_wrk() {
  local t=$1 c=$2 url=$3 script=$4 out line
  shift 4
  env BENCH_WRK_DIR="$bench_wrk_dir" BENCH_TOKEN="$bench_token" "$@" \
    wrk -t"$t" -c"$c" -d"${warmup}s" --timeout 10s -s "$bench_wrk_dir/$script" "$url" >/dev/null
  out=$(env BENCH_WRK_DIR="$bench_wrk_dir" BENCH_TOKEN="$bench_token" "$@" \
    wrk -t"$t" -c"$c" -d"${duration}s" --timeout 10s -s "$bench_wrk_dir/$script" "$url")
  line=$(grep '^RESULT ' <<<"$out") || { echo "$out" >&2; return 1; }
  bench_figures "$line"
}
