#!/usr/bin/env bash
# The LAVA step: a LAVA lab on this machine (Debian's lava-server and
# lava-dispatcher) runs examples/lava/qemu-job.yaml, which boots the armhf
# build on Debian's armmp kernel under QEMU and runs the test definition
# examples/lava/quillbench.yaml from a git repository of this checkout;
# the results are read back through LAVA's REST API and checked.
#   1. the packages, installed when missing (scripts/install-deps.sh --lava:
#      the whole check's and LAVA's), and the armhf preset, built when
#      missing or out of date: from a fresh clone this takes minutes
#   2. PostgreSQL, the server (gunicorn), its scheduler and one worker, on
#      127.0.0.1 only, with all their state in a new temporary directory
#   3. a user and token, the worker, device type qemu and device qemu-01
#   4. the guest's kernel and initramfs (tests/target/build-image.sh)
#   5. the job: submitted with lavacli, waited for, its results checked
#      (scripts/lava-results.py)
# Steps 2 to 5 are bounded to QB_LAVA_SECONDS (420 s); whatever happens,
# every service they started is stopped by the pids of its processes. The
# job's log and results, the services' logs and those of step 1 stay in
# build/lava.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

keep=$top/build/lava
images=$top/build/target
python=/usr/bin/python3   # Django and LAVA load under Debian's python3 only
log() { printf 'lava-test: [%3d s] %s\n' "$SECONDS" "$*"; }

# ---- 1. packages and the armhf build, before the bound ----------------------
if [ -z "${QB_LAVA_BOUNDED:-}" ]; then
  rm -rf "$keep"
  mkdir -p "$keep"
  # Without PostgreSQL running the packages' scripts leave the database
  # alone; step 2 makes its own.
  log "packages: scripts/install-deps.sh --lava (log: $keep/install.log)"
  scripts/install-deps.sh --lava >"$keep/install.log" 2>&1 || { tail -n 20 "$keep/install.log"; exit 1; }
  # As scripts/target-test.sh builds it: the same cache, so neither
  # undoes the other's configuration.
  log "building the armhf preset (up to date: seconds; from a fresh clone: minutes)"
  if ! { cmake --preset armhf && cmake --build --preset armhf -j"$(nproc)"; } >"$keep/armhf-build.log" 2>&1; then
    tail -n 40 "$keep/armhf-build.log"
    log "the armhf build failed (log: $keep/armhf-build.log)"
    exit 1
  fi
  QB_LAVA_BOUNDED=1 exec timeout -k 60 "${QB_LAVA_SECONDS:-420}" "$top/scripts/lava-test.sh" "$@"
fi

# ---- services, and their end -------------------------------------------------
state=$(mktemp -d /tmp/qb-lava.XXXXXX)
chmod 755 "$state"   # PostgreSQL runs as its own user
mkdir -p "$state"/{pg,media,devices,health-checks,dispatcher.d,worker}
chown postgres: "$state/pg"
services=()          # the services this run started, each in a session of its own

# start_service NAME COMMAND...: COMMAND in the background, in a session of
# its own (its pid is the session's id), its output in NAME-output.log.
# Being outside the step's process group, no signal of `timeout` reaches
# it before `finish` has found everything it started.
start_service() {
  local name=$1
  shift
  setsid "$@" >"$state/$name-output.log" 2>&1 &
  services+=($!)
}

descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

# A service's processes: its session (the worker's lava-run, in a process
# group of its own, stays in it) and their descendants (QEMU, which
# lava-run starts on a terminal of its own, in a session of its own).
members() {
  local pid
  for pid in $(ps -eo pid=,sid= | awk -v sid="$1" '$2 == sid {print $1}'); do
    echo "$pid"
    descendants "$pid"
  done | sort -un
}

alive() {
  local pid
  for pid; do
    case $(ps -o stat= -p "$pid" 2>/dev/null) in '' | Z*) ;; *) return 0 ;; esac
  done
  return 1
}

# stop PID...: TERM, and KILL to what is left 10 s later.
stop() {
  local i
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null || true
  for i in $(seq 50); do
    alive "$@" || return 0
    sleep 0.2
  done
  kill -KILL "$@" 2>/dev/null || true
}

finish() {
  local status=$? i pid pids
  trap - EXIT INT TERM
  # Newest first: the worker's job still reaches the server as it ends.
  for ((i = ${#services[@]} - 1; i >= 0; i--)); do
    mapfile -t pids < <(members "${services[$i]}")
    stop "${pids[@]}"
  done
  # PostgreSQL's postmaster is a daemon of its own; INT is its fast shutdown.
  if [ -f "$state/pg/data/postmaster.pid" ]; then
    pid=$(head -n 1 "$state/pg/data/postmaster.pid")
    kill -INT "$pid" 2>/dev/null || true
    for i in $(seq 50); do alive "$pid" || break; sleep 0.2; done
    mapfile -t pids < <(members "$pid")
    alive "$pid" && stop "${pids[@]}"
  fi
  cp "$state"/*.log "$state"/pg/*.log "$keep/" 2>/dev/null || true
  rm -rf "$state"
  [ "$status" -eq 0 ] || log "failed ($status); logs in $keep"
  exit "$status"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# ---- 2. PostgreSQL and LAVA's settings ----------------------------------------
log "starting PostgreSQL"
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$pg_bin" ] || { log "no PostgreSQL server programs under /usr/lib/postgresql"; exit 1; }
runuser -u postgres -- "$pg_bin/initdb" -D "$state/pg/data" -A trust -U lava -E UTF8 --no-sync >"$state/initdb.log"
runuser -u postgres -- "$pg_bin/pg_ctl" -D "$state/pg/data" -l "$state/pg/postgresql.log" -w \
  -o "-c listen_addresses='' -k $state/pg -c fsync=off" start >/dev/null
runuser -u postgres -- "$pg_bin/createdb" -h "$state/pg" -U lava lavaserver

# LAVA reads these instead of /etc/lava-server (lava_server/settings/prod.py).
export DATABASE_URL="postgres://lava@/lavaserver?host=$state/pg"
SECRET_KEY=$(head -c 32 /dev/urandom | base64)
export SECRET_KEY
export LAVA_SETTINGS_MEDIA_ROOT=$state/media
export LAVA_SETTINGS_DEVICES_PATH=$state/devices
export LAVA_SETTINGS_HEALTH_CHECKS_PATH=$state/health-checks
export LAVA_SETTINGS_DISPATCHER_CONFIG_PATH=$state/dispatcher.d
export LAVA_SETTINGS_DJANGO_LOGFILE=$state/django.log
manage() { "$python" /usr/bin/lava-server manage "$@"; }

log "creating LAVA's database"
manage migrate --noinput >"$state/migrate.log"

# ---- 3. user, worker, device ---------------------------------------------------
token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
manage users add ci --superuser --passwd "$token" >/dev/null
manage tokens add --user ci --secret "$token" >/dev/null
worker_token=$(manage workers add qb-worker | sed -n 's/^Token: //p')
manage device-types add qemu
echo "{% extends 'qemu.jinja2' %}" >"$state/devices/qemu-01.jinja2"
manage devices add --device-type qemu --worker qb-worker qemu-01

# ---- the server, the worker, the scheduler ------------------------------------
port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
url=http://127.0.0.1:$port
log "starting the server on $url and the worker"
start_service gunicorn gunicorn3 lava_server.wsgi --bind "127.0.0.1:$port" \
  --worker-class eventlet --workers 2 --log-file "$state/gunicorn.log"
for i in $(seq 60); do
  curl -sf -o /dev/null "$url/api/v0.2/" && break
  alive "${services[0]}" || { tail -n 20 "$state/gunicorn.log"; exit 1; }
  sleep 0.5
done
start_service worker lava-worker --name qb-worker --url "$url/" --token "$worker_token" \
  --worker-dir "$state/worker" --ping-interval 2 --log-file "$state/worker.log" --level DEBUG

# ---- 4. the guest --------------------------------------------------------------
log "building the guest's kernel and initramfs"
tests/target/build-image.sh build/armhf "$images"

# ---- 5. the job ----------------------------------------------------------------
# The test definition comes from git, as a lab's job takes it: a repository
# of examples/lava as it is in this checkout, committed or not.
repo=$state/quillbench.git
git init -q --bare "$repo"
git --git-dir="$repo" --work-tree="$top" add examples/lava
git --git-dir="$repo" --work-tree="$top" -c user.name=ci -c user.email=ci@localhost commit -q -m "quillbench's LAVA files"
sed -e "s|@IMAGES@|$images|g" -e "s|@REPOSITORY@|file://$repo|g" examples/lava/qemu-job.yaml >"$state/job.yaml"

lavacli=(lavacli --uri "http://ci:$token@127.0.0.1:$port/RPC2")
job=$("${lavacli[@]}" jobs submit "$state/job.yaml")
log "job $job submitted"
# Without LAVA's event publisher the scheduler looks for jobs to start every
# 20 s; started now, its first look finds this one.
start_service scheduler "$python" /usr/bin/lava-server manage lava-scheduler \
  --event-url "ipc://$state/events" --log-file "$state/scheduler.log"
"${lavacli[@]}" jobs wait "$job" --polling 2 --timeout 330 || true
"${lavacli[@]}" jobs logs --no-follow "$job" >"$keep/job-$job.log" 2>&1 || true
"${lavacli[@]}" results "$job" --yaml >"$keep/lavacli-results-$job.yaml" 2>&1 || true
"$python" scripts/lava-results.py "$url" "$token" "$job" examples/lava/qemu-plan.toml \
  --fail storage-unmeetable --json "$keep/results-$job.json"
