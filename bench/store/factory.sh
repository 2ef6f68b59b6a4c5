#!/usr/bin/env bash
# The results store at factory scale: a year of three stations' runs of the
# board plan (bench/store/gen_year.py: a million runs, about 4 % failing
# first runs, retests, a meter offset at one station and a drift of the
# line's accelerometers), imported into SQLite and into PostgreSQL a folder
# at a time; then `quillbench stats --json` and `stats --control --json`
# over each store, timed with their peak RSS, side by side with the pandas
# anchor (bench/store/pandas_stats.py) computing the same figures from the
# same database. The figures must agree: between the stores exactly, with
# pandas to 1e-9 (bench/store/same_figures.py). Also the peak RSS of stats
# over the year's first 2,000 and 20,000 runs: it must not grow with them.
#   bench/store/factory.sh [build-dir]      (default $QB_BUILD_DIR or build/release)
#   QB_BENCH_FACTORY_RUNS (default 1000000), QB_BENCH_ROUNDS (default 3: the
#   timings of stats; pandas runs once per store and question)
#   QB_BENCH_FACTORY_DIR=DIR keeps the stores there and uses them again when
#   they hold the runs asked for (making them takes most of an hour on two
#   cores; the stores of a million runs take about 20 GB).
# Not part of bench/run-all.sh: it runs for long.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/../.."
build=${1:-${QB_BUILD_DIR:-build/release}}
count=${QB_BENCH_FACTORY_RUNS:-1000000}
rounds=${QB_BENCH_ROUNDS:-3}
qb=$(realpath "$build/bin/quillbench")
python=/usr/bin/python3
$python -c 'import numpy, pandas, psycopg2' 2>/dev/null ||
  { echo "factory bench: $python lacks numpy, pandas or psycopg2 (scripts/install-deps.sh installs them)" >&2; exit 2; }

# Under /var/tmp: the PostgreSQL server, which runs as nobody when we are
# root, must reach it. The reports on their way wait in memory when there
# is a /dev/shm.
if [ -n "${QB_BENCH_FACTORY_DIR:-}" ]; then
  work=$QB_BENCH_FACTORY_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d /var/tmp/qb-factory-bench.XXXXXX)
fi
chmod 0755 "$work"
reports=$(mktemp -d "$([ -d /dev/shm ] && echo /dev/shm || echo "$work")/qb-year.XXXXXX")
generator=""
cleanup() {
  [ -n "$generator" ] && kill "$generator" 2>/dev/null
  rm -rf "$reports"
  if [ -n "${QB_BENCH_FACTORY_DIR:-}" ]; then
    scripts/pg-test-server.sh halt "$work/pg" >/dev/null 2>&1 || true
  else
    scripts/pg-test-server.sh stop "$work/pg" >/dev/null 2>&1 || true
    rm -rf "$work"
  fi
}
trap cleanup EXIT

lite=$work/year.db small=$work/first-2000.db medium=$work/first-20000.db
pg_url="postgresql:///year?host=$work/pg&user=quillbench"
made=$(cat "$work/made" 2>/dev/null || true)
if [ "$made" = "$count" ]; then
  scripts/pg-test-server.sh resume "$work/pg"
  echo "factory bench: the stores of $count runs in $work, made before"
else
  rm -rf "$work"/*.db* "$work/made"
  scripts/pg-test-server.sh start "$work/pg" durable >/dev/null
  psql -q -h "$work/pg" -U quillbench -d postgres -c "CREATE DATABASE year" >/dev/null
  lite_ms=0 pg_ms=0 stored=0 start=$SECONDS
  # The generator writes a folder while the last one is imported.
  exec 3< <($python bench/store/gen_year.py "$reports" "$count" 25000 23)
  generator=$!
  while read -r folder <&3; do
    files=("$folder"/*.json)
    if [ ! -e "$small" ]; then
      "$qb" store import --store "sqlite:$small" "${files[@]:0:2000}" >/dev/null
      "$qb" store import --store "sqlite:$medium" "${files[@]:0:20000}" >/dev/null
    fi
    t=$(date +%s%N)
    "$qb" store import --store "sqlite:$lite" "${files[@]}" >/dev/null
    u=$(date +%s%N)
    "$qb" store import --store "$pg_url" "${files[@]}" >/dev/null
    v=$(date +%s%N)
    lite_ms=$((lite_ms + (u - t) / 1000000)) pg_ms=$((pg_ms + (v - u) / 1000000))
    rm -rf "$folder"
    stored=$((stored + ${#files[@]}))
    echo "factory bench: $stored of $count runs stored ($((SECONDS - start)) s)" >&2
  done
  wait "$generator"
  generator=""
  echo "$count" >"$work/made"
  echo "$lite_ms $pg_ms" >"$work/import-ms"
fi
read -r lite_ms pg_ms <"$work/import-ms"

# ms COMMAND...: runs it (output to $work/out) and prints its wall time in
# ms; its peak RSS in KB goes to $work/rss.
ms() {
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f %M -o "$work/rss" "$@" >"$work/out" 2>&1 || { cat "$work/out" >&2; return 1; }
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A took rss
for round in $(seq "$rounds"); do
  for store in lite pg; do
    url=$([ $store = lite ] && echo "sqlite:$lite" || echo "$pg_url")
    took[$store-stats]+="$(ms "$qb" stats --store "$url" --json "$work/$store-stats.json") "
    rss[$store-stats]+="$(cat "$work/rss") "
    took[$store-control]+="$(ms "$qb" stats --control --store "$url" --json "$work/$store-control.json") "
    rss[$store-control]+="$(cat "$work/rss") "
  done
done
for store in lite pg; do
  url=$([ $store = lite ] && echo "$lite" || echo "$pg_url")
  took[$store-pandas]=$(ms $python bench/store/pandas_stats.py "$url")
  cp "$work/out" "$work/$store-pandas.json"
  took[$store-pandas-control]=$(ms $python bench/store/pandas_stats.py "$url" --control)
  cp "$work/out" "$work/$store-pandas-control.json"
done
for db in small medium; do
  "$qb" stats --store "sqlite:${!db}" --json "$work/$db.json" >/dev/null
  /usr/bin/time -f %M -o "$work/rss" "$qb" stats --store "sqlite:${!db}" --json "$work/$db.json" >/dev/null
  rss[$db]=$(cat "$work/rss")
done

same=yes
$python - "$work" <<'PY' || same=NO
import json, sys
w = sys.argv[1]
for name in ("stats", "control"):
    a, b = (json.load(open(f"{w}/{s}-{name}.json")) for s in ("lite", "pg"))
    a.pop("store"), b.pop("store")
    if a != b:
        sys.exit(f"stats --json{' --control' if name == 'control' else ''}: SQLite and PostgreSQL differ")
PY
for store in lite pg; do
  $python bench/store/same_figures.py "$store stats" "$work/$store-stats.json" "$work/$store-pandas.json" || same=NO
  $python bench/store/same_figures.py "$store stats --control" "$work/$store-control.json" "$work/$store-pandas-control.json" || same=NO
done

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "runs: $count; import, beside the generator: SQLite $lite_ms ms, PostgreSQL $pg_ms ms"
for k in lite-stats lite-control pg-stats pg-control; do echo "$k: ${took[$k]}ms, peak RSS ${rss[$k]}KB"; done
echo "pandas: SQLite ${took[lite-pandas]} ms (--control ${took[lite-pandas-control]} ms), PostgreSQL ${took[pg-pandas]} ms (--control ${took[pg-pandas-control]} ms)"
echo "peak RSS of stats over the first 2,000 runs: ${rss[small]} KB, over 20,000: ${rss[medium]} KB"
echo "same figures in SQLite, PostgreSQL and pandas: $same"
rate() { awk -v n="$count" -v ms="$1" 'BEGIN { printf "%.0f", n / (ms / 1000) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
n=$(printf "%'d" "$count")
ls=$(median ${took[lite-stats]}) ps=$(median ${took[pg-stats]}) lc=$(median ${took[lite-control]}) pc=$(median ${took[pg-control]})
top=$(printf '%s\n' ${rss[lite-stats]} ${rss[pg-stats]} | sort -n | tail -n 1)
echo "row: import of $n runs into SQLite, beside the generator: $(rate "$lite_ms") runs/s | - | - | none set"
echo "row: import of $n runs into PostgreSQL, beside the generator: $(rate "$pg_ms") runs/s | - | - | none set"
echo "row: stats --json over $n runs, PostgreSQL: $ps ms | budget 2000 ms | $(ratio "$ps" 2000) | <= 1"
echo "row: stats --json over $n runs, SQLite: $ls ms | budget 4000 ms | $(ratio "$ls" 4000) | <= 1"
echo "row: peak RSS of stats --json over $n runs: $top KB | budget 131072 KB | $(ratio "$top" 131072) | <= 1"
echo "row: peak RSS of stats --json over 20,000 runs: ${rss[medium]} KB | over 2,000 + 8 MB: $((rss[small] + 8192)) KB | $(ratio "${rss[medium]}" $((rss[small] + 8192))) | <= 1"
echo "row: stats --json over $n runs, PostgreSQL, same figures ($same): $ps ms | pandas script: ${took[pg-pandas]} ms | $(ratio "$ps" "${took[pg-pandas]}") | <= 0.1"
echo "row: stats --json over $n runs, SQLite, same figures ($same): $ls ms | pandas script: ${took[lite-pandas]} ms | $(ratio "$ls" "${took[lite-pandas]}") | <= 0.1"
echo "row: stats --control --json over $n runs, PostgreSQL ($same): $pc ms | pandas script: ${took[pg-pandas-control]} ms | $(ratio "$pc" "${took[pg-pandas-control]}") | none set"
echo "row: stats --control --json over $n runs, SQLite ($same): $lc ms | pandas script: ${took[lite-pandas-control]} ms | $(ratio "$lc" "${took[lite-pandas-control]}") | none set"
[ "$same" = yes ]
