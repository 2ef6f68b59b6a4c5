#!/usr/bin/env bash
# The results store: `quillbench store import` of COUNT generated reports of
# the board plan into SQLite and into PostgreSQL (runs per second),
# `quillbench stats --json` and `stats --control --json` over them (wall
# time, and the peak RSS of stats), and the anchor, a pandas script
# (Debian's python3-pandas) that computes the same figures from the same
# SQLite store, over all runs and over the later half (whose boards stand
# for their first runs, before it). The figures must agree.
# bench/store/factory.sh does the same over a factory's year of runs.
#   bench/store/run.sh [build-dir]   (default $QB_BUILD_DIR or build/release)
#   QB_BENCH_STORE_RUNS (default 10000), QB_BENCH_ROUNDS (default 3)
# PostgreSQL is a private server (scripts/pg-test-server.sh, with its own
# durable settings) on a unix socket in the bench's directory; the import
# into SQLite runs with the store's own settings (WAL, synchronous=NORMAL).
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/../.."
build=${1:-${QB_BUILD_DIR:-build/release}}
count=${QB_BENCH_STORE_RUNS:-10000}
rounds=${QB_BENCH_ROUNDS:-3}
qb=$(realpath "$build/bin/quillbench")
python=/usr/bin/python3
$python -c 'import pandas' 2>/dev/null || { echo "store bench: $python has no pandas (scripts/install-deps.sh installs python3-pandas)" >&2; exit 2; }

# Under /var/tmp: the PostgreSQL server, which runs as nobody when we are
# root, must reach it.
work=$(mktemp -d /var/tmp/qb-store-bench.XXXXXX)
chmod 0755 "$work"
cleanup() { scripts/pg-test-server.sh stop "$work/pg" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT

$python bench/store/gen_reports.py "$work/reports" "$count" 23
reports=("$work"/reports/*.json)

# ms COMMAND...: runs it (output to $work/out) and prints its wall time in
# ms; its CPU time (user + system, its threads and children) goes to
# $work/cpu, its peak RSS in KB to $work/rss.
ms() {
  local t
  TIMEFORMAT='%3R %3U %3S'
  t=$( { time /usr/bin/time -f %M -o "$work/rss" "$@" >"$work/out" 2>&1; } 2>&1 ) || { cat "$work/out" >&2; return 1; }
  awk '{ printf "%d\n", ($2 + $3) * 1000 }' <<<"$t" >"$work/cpu"
  awk '{ printf "%d\n", $1 * 1000 }' <<<"$t"
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

sqlite_import=() pg_import=() sqlite_stats=() pg_stats=() pandas=()
sqlite_import_cpu=() sqlite_stats_cpu=() pandas_cpu=()
sqlite_rss=() pg_rss=() sqlite_control=() pg_control=()
scripts/pg-test-server.sh start "$work/pg" durable >/dev/null
pg_admin() { psql -q -h "$work/pg" -U quillbench -d postgres -c "$1" >/dev/null; }
pg_url="postgresql:///bench?host=$work/pg&user=quillbench"
for round in $(seq "$rounds"); do
  rm -f "$work"/runs.db*
  sqlite_import+=("$(ms "$qb" store import --store "sqlite:$work/runs.db" "${reports[@]}")")
  sqlite_import_cpu+=("$(cat "$work/cpu")")
  pg_admin "DROP DATABASE IF EXISTS bench" && pg_admin "CREATE DATABASE bench"
  pg_import+=("$(ms "$qb" store import --store "$pg_url" "${reports[@]}")")
  for _ in 1 2 3; do
    sqlite_stats+=("$(ms "$qb" stats --store "sqlite:$work/runs.db" --json "$work/stats-sqlite.json")")
    sqlite_stats_cpu+=("$(cat "$work/cpu")")
    sqlite_rss+=("$(cat "$work/rss")")
    pg_stats+=("$(ms "$qb" stats --store "$pg_url" --json "$work/stats-pg.json")")
    pg_rss+=("$(cat "$work/rss")")
    sqlite_control+=("$(ms "$qb" stats --control --store "sqlite:$work/runs.db" --json "$work/control-sqlite.json")")
    pg_control+=("$(ms "$qb" stats --control --store "$pg_url" --json "$work/control-pg.json")")
  done
  pandas+=("$(ms $python bench/store/pandas_stats.py "$work/runs.db")")
  pandas_cpu+=("$(cat "$work/cpu")")
  cp "$work/out" "$work/pandas.json"
done
# The later half of the runs: a board retested in it stands for its first
# run, before it.
since=$($python - "$work/reports" <<'PY'
import glob, json, sys
times = sorted(json.load(open(p))["started"] for p in glob.glob(sys.argv[1] + "/*.json"))
print(times[len(times) // 2][:19] + ".000Z")
PY
)
"$qb" stats --store "sqlite:$work/runs.db" --since "$since" --json "$work/since-sqlite.json" >/dev/null
"$qb" stats --store "$pg_url" --since "$since" --json "$work/since-pg.json" >/dev/null
$python bench/store/pandas_stats.py "$work/runs.db" --since "$since" >"$work/since-pandas.json"
$python bench/store/pandas_stats.py "$work/runs.db" --control >"$work/control-pandas.json"

grep -q "^quillbench: $count runs stored" <(
  rm -f "$work/check.db"
  "$qb" store import --store "sqlite:$work/check.db" "${reports[@]}"
) || { echo "store bench: not every report was stored" >&2; exit 1; }

# Both stores and the pandas script must give the same figures.
same=yes
$python - "$work" <<'PY' || same=NO
import json, sys
w = sys.argv[1]
for name in ("stats", "control", "since"):
    a, b = (json.load(open(f"{w}/{name}-{s}.json")) for s in ("sqlite", "pg"))
    a.pop("store"), b.pop("store")
    if a != b:
        sys.exit(f"{name}: SQLite and PostgreSQL differ")
PY
$python bench/store/same_figures.py "all runs" "$work/stats-sqlite.json" "$work/pandas.json" || same=NO
$python bench/store/same_figures.py "later half" "$work/since-sqlite.json" "$work/since-pandas.json" || same=NO
$python bench/store/same_figures.py "control charts" "$work/control-sqlite.json" "$work/control-pandas.json" || same=NO

si=$(median "${sqlite_import[@]}") pi=$(median "${pg_import[@]}")
ss=$(median "${sqlite_stats[@]}") ps=$(median "${pg_stats[@]}") pa=$(median "${pandas[@]}")
sic=$(median "${sqlite_import_cpu[@]}") ssc=$(median "${sqlite_stats_cpu[@]}") pac=$(median "${pandas_cpu[@]}")
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "store import, $count reports: SQLite ${sqlite_import[*]} ms (CPU ${sqlite_import_cpu[*]} ms), PostgreSQL ${pg_import[*]} ms"
echo "stats --json: SQLite ${sqlite_stats[*]} ms (CPU ${sqlite_stats_cpu[*]} ms), PostgreSQL ${pg_stats[*]} ms"
echo "stats --control --json: SQLite ${sqlite_control[*]} ms, PostgreSQL ${pg_control[*]} ms"
echo "peak RSS of stats --json: SQLite ${sqlite_rss[*]} KB, PostgreSQL ${pg_rss[*]} KB"
echo "pandas script: ${pandas[*]} ms (CPU ${pandas_cpu[*]} ms)"
echo "same figures in SQLite, PostgreSQL and pandas, over all runs, the later half and the control charts: $same"
rate() { awk -v n="$count" -v ms="$1" 'BEGIN { printf "%.0f", n / (ms / 1000) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
echo "row: import into SQLite: $(rate "$si") runs/s (CPU: $(rate "$sic")) | aim 2000 runs/s | $(ratio 2000 "$(rate "$si")") | <= 1"
echo "row: import into PostgreSQL: $(rate "$pi") runs/s | aim 5000 runs/s | $(ratio 5000 "$(rate "$pi")") | <= 1"
echo "row: stats --json over $count runs, SQLite: $ss ms (CPU $ssc ms; PostgreSQL $ps ms) | budget 500 ms | $(ratio "$ss" 500) | <= 1"
echo "row: peak RSS of stats --json over $count runs, SQLite: $(median "${sqlite_rss[@]}") KB | budget 131072 KB | $(ratio "$(median "${sqlite_rss[@]}")" 131072) | <= 1"
echo "row: stats --json, same figures ($same): $ss ms (CPU $ssc ms) | pandas script: $pa ms (CPU $pac ms) | $(ratio "$ss" "$pa") | <= 0.1"
[ "$same" = yes ]
