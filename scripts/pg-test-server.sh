#!/usr/bin/env bash
# A private PostgreSQL server for the store's tests, started once per ctest
# run (a CTest fixture) and stopped after it:
#   scripts/pg-test-server.sh start DIR [durable]
#   scripts/pg-test-server.sh stop DIR
#   scripts/pg-test-server.sh halt DIR     the server stops, its data stays
#   scripts/pg-test-server.sh resume DIR   and starts again, as it was
# The cluster lives in DIR and listens only on a unix socket there
# (listen_addresses is empty), so it never meets a system cluster on 5432.
# PostgreSQL refuses to run as root: as root the server runs as nobody.
# `start` writes DIR/state: "ready", or "none: REASON" when this machine has
# no PostgreSQL server (the tests then skip with the reason; under CI=true
# that is a failure). A server left in DIR by a killed run is ours and is
# stopped first. The tests' server does not sync to disk; `durable` keeps
# PostgreSQL's own settings (for the store bench).
set -uo pipefail
what=${1:-} dir=${2:-} durable=${3:-}
if [ -z "$what" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop|halt|resume DIR" >&2
  exit 2
fi
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
as_server=()
[ "$(id -u)" -eq 0 ] && as_server=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)

stop() {
  if [ -n "$bin" ] && [ -f "$dir/data/postmaster.pid" ]; then
    (cd "$dir" && "${as_server[@]}" "$bin/pg_ctl" -D "$dir/data" stop -m fast -w -t 30 >/dev/null 2>&1) ||
      (cd "$dir" && "${as_server[@]}" "$bin/pg_ctl" -D "$dir/data" stop -m immediate -w -t 30 >/dev/null 2>&1)
  fi
  rm -rf "$dir"
}

# pg_ctl as the server's user, from DIR.
pg_ctl() {
  (cd "$dir" && "${as_server[@]}" "$bin/pg_ctl" -D "$dir/data" "$@")
}

case $what in
stop)
  stop
  ;;
halt)
  pg_ctl stop -m fast -w -t 30 >/dev/null
  ;;
resume)
  pg_ctl -l "$dir/server.log" -w -t 60 -o "$(cat "$dir/settings")" start >/dev/null
  ;;
start)
  stop
  mkdir -p "$dir" || exit 1
  if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
    reason="no PostgreSQL server on this machine (scripts/install-deps.sh installs postgresql)"
    echo "none: $reason" >"$dir/state"
    echo "$reason"
    [ "${CI:-}" = true ] && exit 1
    exit 0
  fi
  [ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$dir"
  chmod 0755 "$dir"
  cd "$dir" || exit 1
  if ! "${as_server[@]}" "$bin/initdb" -D "$dir/data" -U quillbench -A trust -E UTF8 --no-locale --no-sync \
      >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log"
    echo "none: initdb failed (see above)" >"$dir/state"
    exit 1
  fi
  settings="-c listen_addresses='' -c unix_socket_directories='$dir' -c max_connections=200"
  [ "$durable" = durable ] || settings+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  echo "$settings" >"$dir/settings"
  if ! "${as_server[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$settings" start >/dev/null; then
    cat "$dir/server.log"
    echo "none: the server did not start (see above)" >"$dir/state"
    exit 1
  fi
  echo ready >"$dir/state"
  echo "PostgreSQL for the tests: socket in $dir"
  ;;
*)
  echo "usage: $0 start|stop|halt|resume DIR" >&2
  exit 2
  ;;
esac
