#!/usr/bin/env bash
# fillverify against its floor (a dd write and read-back of the same size)
# and against f3write + f3read, all on one fresh tmpfs of that size, in the
# same run; prints the medians and the ratios fillverify/floor and
# fillverify/f3.
#   bench/storage/run.sh [build-dir]   (default $QB_BUILD_DIR or build/release;
#   a relative build-dir is taken from the top of the repository)
#   QB_BENCH_ROUNDS (default 7), QB_BENCH_STORAGE_MB (default 256)
# Mounting needs root; otherwise the script re-runs itself under unshare -rm.
#
# Each tool starts on an empty mount, and the mount is emptied after it,
# outside its time: no tool pays for freeing another's pages. The order of
# the three rotates from round to round, and a first round that warms the
# binaries and the page allocator is not counted. Times come from bash's
# `time` of the tool's own processes: wall (real) and CPU (user + system).
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/../.."
build=${1:-${QB_BUILD_DIR:-build/release}}
rounds=${QB_BENCH_ROUNDS:-7}
mb=${QB_BENCH_STORAGE_MB:-256}
fillverify=$(realpath "$build/bin/fillverify")

for tool in f3write f3read dd unshare mount; do
  command -v "$tool" >/dev/null || { echo "storage bench: $tool missing (scripts/install-deps.sh installs f3)" >&2; exit 2; }
done

if [ "${QB_BENCH_IN_NS:-}" != 1 ]; then
  flags=(-m --propagation private)
  [ "$(id -u)" -ne 0 ] && flags=(-r "${flags[@]}")
  QB_BENCH_IN_NS=1 exec unshare "${flags[@]}" "$self" "$build"
fi

work=$(mktemp -d)
trap 'umount "$work/mnt" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/mnt"
mount -t tmpfs -o "size=${mb}m" tmpfs "$work/mnt"
mnt=$work/mnt
bytes=$((mb * 1048576))
if [ $((mb % 4)) -eq 0 ]; then dd_bs=4M dd_count=$((mb / 4)); else dd_bs=1M dd_count=$mb; fi

run_fillverify() { "$fillverify" "$mnt/test.bin" "$mb"; }
check_fillverify() { [ "$(stat -c %s "$mnt/test.bin")" -eq "$bytes" ] || { echo "storage bench: short test file" >&2; return 1; }; }
run_f3() { f3write "$mnt" >/dev/null && f3read "$mnt" >"$work/f3read.log"; }
check_f3() {
  grep -q 'Data LOST: 0.00 Byte' "$work/f3read.log" || { echo "storage bench: f3read saw lost data" >&2; cat "$work/f3read.log" >&2; return 1; }
  f3_bytes=$(du -sb "$mnt" | cut -f1)
}
run_floor() {
  dd if=/dev/zero of="$mnt/floor.bin" bs="$dd_bs" count="$dd_count" 2>/dev/null && dd if="$mnt/floor.bin" of=/dev/null bs="$dd_bs" 2>/dev/null
}
check_floor() { [ "$(stat -c %s "$mnt/floor.bin")" -eq "$bytes" ] || { echo "storage bench: short dd file" >&2; return 1; }; }

# timed NAME: runs run_NAME on the empty mount, checks it, empties the
# mount and sets wall_ms and cpu_ms.
timed() {
  local t
  TIMEFORMAT='%3R %3U %3S'
  t=$( { time "run_$1" 2>"$work/stderr"; } 2>&1 ) || { echo "storage bench: $1 failed" >&2; cat "$work/stderr" >&2; return 1; }
  "check_$1" || return 1
  rm -f "$mnt"/*
  read -r real user sys <<<"$t"
  wall_ms=$(awk -v r="$real" 'BEGIN { printf "%d", r * 1000 + 0.5 }')
  cpu_ms=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%d", (u + s) * 1000 + 0.5 }')
}

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

tools=(fillverify f3 floor)
declare -A wall cpu
for ((i = 0; i <= rounds; i++)); do
  line="round $i:"
  [ "$i" -eq 0 ] && line="warm-up:"
  for ((k = 0; k < 3; k++)); do
    tool=${tools[(i + k) % 3]}
    timed "$tool"
    line+=" $tool ${wall_ms} ms (cpu ${cpu_ms})"
    if [ "$i" -gt 0 ]; then
      wall[$tool]+=" $wall_ms"
      cpu[$tool]+=" $cpu_ms"
    fi
  done
  echo "$line"
done

declare -A wall_median cpu_median
for tool in "${tools[@]}"; do
  # shellcheck disable=SC2086 # the lists are numbers separated by spaces
  wall_median[$tool]=$(median ${wall[$tool]})
  # shellcheck disable=SC2086
  cpu_median[$tool]=$(median ${cpu[$tool]})
done
echo "medians of $rounds rounds on a ${mb} MiB tmpfs, wall (cpu = user + system of the tool's processes):"
echo "  fillverify ${mb} MiB write + verify:   ${wall_median[fillverify]} ms (cpu ${cpu_median[fillverify]})"
echo "  floor, dd write + read-back:       ${wall_median[floor]} ms (cpu ${cpu_median[floor]})"
echo "  f3write + f3read ($((f3_bytes / 1048576)) MiB written):  ${wall_median[f3]} ms (cpu ${cpu_median[f3]})"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "  cpu ratios: fillverify/floor $(ratio "${cpu_median[fillverify]}" "${cpu_median[floor]}"), fillverify/f3 $(ratio "${cpu_median[fillverify]}" "${cpu_median[f3]}")"
echo "  floor/f3 $(ratio "${wall_median[floor]}" "${wall_median[f3]}"): no fillverify goes below that against f3 on this mount"
# Rows of the summary table: figure | anchor | ratio | aim.
echo "row: fillverify ${mb} MiB: ${wall_median[fillverify]} ms | floor, dd write + read-back: ${wall_median[floor]} ms | $(ratio "${wall_median[fillverify]}" "${wall_median[floor]}") | <= 1.25"
echo "row: fillverify ${mb} MiB: ${wall_median[fillverify]} ms | f3write + f3read: ${wall_median[f3]} ms | $(ratio "${wall_median[fillverify]}" "${wall_median[f3]}") | <= 0.50"
