#!/usr/bin/env bash
# Private test services on loopback: a MariaDB server and a Redis server, each with its
# own data in a temporary directory and a free port.
#
#   services.sh start <envfile>   starts both, waits until they answer, writes <envfile>
#   services.sh stop <envfile>    stops them and removes their directory
#
# <envfile> holds ORBISCA_TEST_MYSQL_{HOST,USER,PASSWORD,DATABASE}, ORBISCA_TEST_REDIS_{HOST,PASSWORD}
# (KEY=value lines) and the directory for "stop". Needs mariadb-server and redis-server;
# no systemd. Works as root and as a plain user.
set -euo pipefail

usage() { echo "usage: $0 start|stop <envfile>" >&2; exit 2; }
[ $# -eq 2 ] || usage
cmd=$1
envfile=$2

# A port nobody listens on now; the caller retries when a server loses the race for it.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( 20000 + RANDOM % 40000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  echo "no free port found" >&2
  return 1
}

# Waits for a pid file's process to end, then kills it hard.
stop_pid() {
  local pidfile=$1 pid
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile" 2>/dev/null || true)
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

secret() { od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }

find_bin() {
  local b
  for b in "$@"; do
    if command -v "$b" >/dev/null 2>&1; then command -v "$b"; return 0; fi
    if [ -x "/usr/sbin/$b" ]; then echo "/usr/sbin/$b"; return 0; fi
  done
  echo "none of: $* found" >&2
  return 1
}

start_mariadb() {
  local run=$1 user=$2 mysqld install admin client port
  mysqld=$(find_bin mariadbd mysqld)
  install=$(find_bin mariadb-install-db mysql_install_db)
  admin=$(find_bin mariadb-admin mysqladmin)
  client=$(find_bin mariadb mysql)

  "$install" --no-defaults --datadir="$run/mysql" --user="$user" --auth-root-authentication-method=socket \
    --skip-test-db >"$run/mysql-install.log" 2>&1 || { cat "$run/mysql-install.log" >&2; return 1; }

  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    rm -f "$run/mysqld.pid"
    setsid "$mysqld" --no-defaults --datadir="$run/mysql" --socket="$run/mysqld.sock" \
      --pid-file="$run/mysqld.pid" --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
      --user="$user" --log-error="$run/mysqld.err" --innodb-buffer-pool-size=64M </dev/null >/dev/null 2>&1 &
    local pid=$!
    for _ in $(seq 1 600); do
      if "$admin" --no-defaults --socket="$run/mysqld.sock" -u"$user" ping >/dev/null 2>&1; then
        MYSQL_PORT=$port
        # The server writes its pid file itself; keep ours in case it has not yet.
        [ -s "$run/mysqld.pid" ] || echo "$pid" >"$run/mysqld.pid"
        "$client" --no-defaults --socket="$run/mysqld.sock" -u"$user" -e "
          CREATE DATABASE orbisca_test CHARACTER SET utf8mb4;
          CREATE USER 'test'@'127.0.0.1' IDENTIFIED BY '$MYSQL_PASSWORD';
          GRANT ALL PRIVILEGES ON *.* TO 'test'@'127.0.0.1';"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break  # died, most likely the port was taken
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    echo "mariadb did not start on port $port (attempt $attempt):" >&2
    tail -n 5 "$run/mysqld.err" >&2 || true
  done
  return 1
}

start_redis() {
  local run=$1 port
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    rm -f "$run/redis.pid"
    redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no --dir "$run" --daemonize yes \
      --pidfile "$run/redis.pid" --logfile "$run/redis.log" --requirepass "$REDIS_PASSWORD" >/dev/null 2>&1 || true
    for _ in $(seq 1 100); do
      if [ "$(REDISCLI_AUTH="$REDIS_PASSWORD" redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null)" = "PONG" ]; then
        REDIS_PORT=$port
        return 0
      fi
      sleep 0.1
    done
    stop_pid "$run/redis.pid"
    echo "redis did not start on port $port (attempt $attempt)" >&2
  done
  return 1
}

case "$cmd" in
  start)
    run=$(mktemp -d "${TMPDIR:-/tmp}/orbisca-services.XXXXXX")
    chmod 755 "$run"
    echo "ORBISCA_TEST_SERVICES_DIR=$run" >"$envfile"
    MYSQL_PASSWORD=$(secret)
    REDIS_PASSWORD=$(secret)
    user=$(id -un)
    if ! start_mariadb "$run" "$user" || ! start_redis "$run"; then
      "$0" stop "$envfile"
      exit 1
    fi
    cat >>"$envfile" <<EOF
ORBISCA_TEST_MYSQL_HOST=127.0.0.1:$MYSQL_PORT
ORBISCA_TEST_MYSQL_USER=test
ORBISCA_TEST_MYSQL_PASSWORD=$MYSQL_PASSWORD
ORBISCA_TEST_MYSQL_DATABASE=orbisca_test
ORBISCA_TEST_REDIS_HOST=127.0.0.1:$REDIS_PORT
ORBISCA_TEST_REDIS_PASSWORD=$REDIS_PASSWORD
EOF
    echo "test services: mariadb on 127.0.0.1:$MYSQL_PORT, redis on 127.0.0.1:$REDIS_PORT"
    ;;
  stop)
    [ -f "$envfile" ] || exit 0
    run=$(sed -n 's/^ORBISCA_TEST_SERVICES_DIR=//p' "$envfile")
    if [ -n "$run" ] && [ -d "$run" ]; then
      stop_pid "$run/mysqld.pid"
      stop_pid "$run/redis.pid"
      case "$run" in
        */orbisca-services.*) rm -rf "$run" ;;
      esac
    fi
    ;;
  *) usage ;;
esac
