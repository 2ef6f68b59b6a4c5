#!/usr/bin/env bash
# fillverify against f3write + f3read, each on a fresh 256 MiB tmpfs, in the
# same run; prints the medians and their ratio (fillverify / f3).
#   bench/storage/run.sh [build-dir]   (default $QB_BUILD_DIR or build/release;
#   a relative build-dir is taken from the top of the repository)
#   QB_BENCH_ROUNDS (default 7), QB_BENCH_STORAGE_MB (default 256)
# Mounting needs root; otherwise the script re-runs itself under unshare -rm.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/../.."
build=${1:-${QB_BUILD_DIR:-build/release}}
rounds=${QB_BENCH_ROUNDS:-7}
mb=${QB_BENCH_STORAGE_MB:-256}
fillverify=$(realpath "$build/bin/fillverify")

for tool in f3write f3read unshare mount; do
  command -v "$tool" >/dev/null || { echo "storage bench: $tool missing (scripts/install-deps.sh installs f3)" >&2; exit 2; }
done

if [ "${QB_BENCH_IN_NS:-}" != 1 ]; then
  flags=(-m --propagation private)
  [ "$(id -u)" -ne 0 ] && flags=(-r "${flags[@]}")
  QB_BENCH_IN_NS=1 exec unshare "${flags[@]}" "$self" "$build"
fi

work=$(mktemp -d)
trap 'umount "$work/fv" "$work/f3" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/fv" "$work/f3"
mount -t tmpfs -o "size=${mb}m" tmpfs "$work/fv"
mount -t tmpfs -o "size=${mb}m" tmpfs "$work/f3"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

fv_times=()
f3_times=()
for ((i = 1; i <= rounds; i++)); do
  rm -f "$work"/fv/* "$work"/f3/*

  t0=$(now_ms)
  "$fillverify" "$work/fv/test.bin" "$mb"
  t1=$(now_ms)
  fv_times+=($((t1 - t0)))
  [ "$(stat -c %s "$work/fv/test.bin")" -eq $((mb * 1048576)) ] || { echo "storage bench: short test file" >&2; exit 1; }

  t0=$(now_ms)
  f3write "$work/f3" >/dev/null
  f3read "$work/f3" >"$work/f3read.log"
  t1=$(now_ms)
  f3_times+=($((t1 - t0)))
  grep -q 'Data LOST: 0.00 Byte' "$work/f3read.log" || { echo "storage bench: f3read saw lost data" >&2; cat "$work/f3read.log" >&2; exit 1; }
  f3_bytes=$(du -sb "$work/f3" | cut -f1)

  echo "round $i: fillverify ${fv_times[-1]} ms, f3write+f3read ${f3_times[-1]} ms"
done

fv=$(median "${fv_times[@]}")
f3=$(median "${f3_times[@]}")
echo "fillverify ${mb} MiB: median ${fv} ms"
echo "f3write+f3read on ${mb} MiB tmpfs ($((f3_bytes / 1048576)) MiB written): median ${f3} ms"
awk -v a="$fv" -v b="$f3" 'BEGIN { printf "ratio fillverify/f3: %.2f (aim: 0.50 or less)\n", a / b }'
