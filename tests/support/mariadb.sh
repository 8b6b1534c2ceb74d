#!/usr/bin/env bash
# A private MariaDB server for one test, which the test may stop and start again: its own
# data directory, socket and port below <dir>. The same way of starting the server as
# tests/services.sh.
#
#   mariadb.sh start <dir>   the first time: makes the data directory, picks a free port,
#                            creates the database "orbisca" and the user "test"@"127.0.0.1"
#                            with a random password; later: the same server again, on the
#                            same port. Prints HOST=, USER=, PASSWORD=, DATABASE= lines.
#   mariadb.sh stop <dir>    stops the server and waits until it has ended.
#   mariadb.sh kill <dir>    ends it at once (the data is not needed any more).
#
# Needs mariadb-server; no systemd. Works as root and as a plain user.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 start|stop|kill <dir>" >&2; exit 2; }
cmd=$1
dir=$2

find_bin() {
  local b
  for b in "$@"; do
    if command -v "$b" >/dev/null 2>&1; then command -v "$b"; return 0; fi
    if [ -x "/usr/sbin/$b" ]; then echo "/usr/sbin/$b"; return 0; fi
  done
  echo "none of: $* found" >&2
  return 1
}

# Below the kernel's ephemeral range: a port taken from there by another test's client or
# server (bound to port 0) could take ours while this server is down for a restart.
free_port() {
  local p low
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 12000 ] || low=32768
  for _ in $(seq 1 200); do
    p=$(( 10000 + RANDOM % (low - 10000) ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  echo "no free port found" >&2
  return 1
}

user=$(id -un)

start() {
  local mysqld install admin client pid fresh=0
  mysqld=$(find_bin mariadbd mysqld)
  install=$(find_bin mariadb-install-db mysql_install_db)
  admin=$(find_bin mariadb-admin mysqladmin)
  client=$(find_bin mariadb mysql)
  mkdir -p "$dir"
  if [ ! -d "$dir/data/mysql" ]; then
    fresh=1
    "$install" --no-defaults --datadir="$dir/data" --user="$user" --auth-root-authentication-method=socket \
      --skip-test-db >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; return 1; }
    od -An -N12 -tx1 /dev/urandom | tr -d ' \n' >"$dir/password"
  fi
  for attempt in 1 2 3 4 5; do
    # A new server takes a new port; one started again keeps its port, as a database
    # server that comes back does.
    if [ ! -s "$dir/port" ] || { [ "$fresh" = 1 ] && [ "$attempt" -gt 1 ]; }; then free_port >"$dir/port"; fi
    rm -f "$dir/mysqld.pid"
    setsid "$mysqld" --no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" \
      --pid-file="$dir/mysqld.pid" --port="$(cat "$dir/port")" --bind-address=127.0.0.1 --skip-name-resolve \
      --user="$user" --log-error="$dir/mysqld.err" --innodb-buffer-pool-size=16M --innodb-buffer-pool-dump-at-shutdown=0 \
      --innodb-buffer-pool-load-at-startup=0 </dev/null >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 1 600); do
      if "$admin" --no-defaults --socket="$dir/mysqld.sock" -u"$user" ping >/dev/null 2>&1; then
        [ -s "$dir/mysqld.pid" ] || echo "$pid" >"$dir/mysqld.pid"
        if [ "$fresh" = 1 ]; then
          "$client" --no-defaults --socket="$dir/mysqld.sock" -u"$user" -e "
            CREATE DATABASE orbisca CHARACTER SET utf8mb4;
            CREATE USER 'test'@'127.0.0.1' IDENTIFIED BY '$(cat "$dir/password")';
            GRANT ALL PRIVILEGES ON *.* TO 'test'@'127.0.0.1';"
        fi
        echo "HOST=127.0.0.1:$(cat "$dir/port")"
        echo "USER=test"
        echo "PASSWORD=$(cat "$dir/password")"
        echo "DATABASE=orbisca"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break  # ended, most likely the port was taken
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    echo "mariadb did not start on port $(cat "$dir/port") (attempt $attempt):" >&2
    tail -n 5 "$dir/mysqld.err" >&2 || true
    sleep 1
  done
  return 1
}

stop() {
  local pid signal=${1:-TERM}
  [ -f "$dir/mysqld.pid" ] || return 0
  pid=$(cat "$dir/mysqld.pid" 2>/dev/null || true)
  [ -n "$pid" ] || return 0
  kill -s "$signal" "$pid" 2>/dev/null || return 0
  [ "$signal" = KILL ] && { rm -f "$dir/mysqld.pid"; return 0; }
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$dir/mysqld.pid"; return 0; }
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/mysqld.pid"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  kill) stop KILL ;;
  *) echo "usage: $0 start|stop|kill <dir>" >&2; exit 2 ;;
esac
