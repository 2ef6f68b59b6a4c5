#!/usr/bin/env bash
# What publishing to the MES costs the station: the simulated station of
# eight slots through a fixed number of runs, without the MES and with it
# (a private RabbitMQ node, scripts/rabbitmq-test-server.sh), taking turns;
# the station's own CPU per run and as a share of a core, and what the MES
# adds. Fails unless the broker got the three messages of every run and the
# outbox is empty afterwards.
#   bench/mes/run.sh [build-dir]   (default $QB_BUILD_DIR or build/release)
#   QB_BENCH_MES_ROUNDS (rounds of eight runs a turn, default 2),
#   QB_BENCH_ROUNDS (turns on each side, default 6)
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/../.."
build=${1:-${QB_BUILD_DIR:-build/release}}
qb=$(realpath "$build/bin/quillbench")
[ -x "$(dirname "$qb")/quillbench-station" ] || { echo "mes bench: no quillbench-station in $build/bin" >&2; exit 2; }

# Under /var/tmp: the node runs as the rabbitmq user, which must reach it.
work=$(mktemp -d /var/tmp/qb-mes-bench.XXXXXX)
chmod 0755 "$work"
cleanup() { scripts/rabbitmq-test-server.sh stop "$work/rmq" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT

scripts/rabbitmq-test-server.sh start "$work/rmq" mes.bench=cfx.bench >"$work/rmq.log" 2>&1 || true
if ! grep -q '^ready' "$work/rmq/state" 2>/dev/null; then
  cat "$work/rmq.log" >&2
  echo "mes bench: no RabbitMQ node for the bench" >&2
  exit 1
fi
/usr/bin/python3 bench/mes/mes_bench.py "$qb" "$work/rmq" mes.bench cfx.bench
