#!/usr/bin/env bash
# Runs every benchmark (bench/*/run.sh) against one optimised build and ends
# with one table: each figure, its anchor, the ratio and the aim.
#
#   bench/run-all.sh              builds the `release` preset first
#   QB_BUILD_DIR=build/x bench/run-all.sh   uses an existing build as it is
#
# Each run.sh finds the build in $QB_BUILD_DIR and prints its rows of the
# table as lines "row: FIGURE | ANCHOR | RATIO | AIM", where AIM is
# "< N", "<= N" or "none set". Exit status 1 when a benchmark failed; an aim
# not met is shown in the table, not in the status.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

if [ -z "${QB_BUILD_DIR:-}" ]; then
  cmake --preset release >/dev/null || exit 1
  cmake --build --preset release -j"$(nproc)" >/dev/null || { echo "bench: release build failed"; exit 1; }
  export QB_BUILD_DIR=$PWD/build/release
fi
QB_BUILD_DIR=$(realpath "$QB_BUILD_DIR")
export QB_BUILD_DIR

status=0
rows=()
for run in bench/*/run.sh; do
  [ -x "$run" ] || continue
  name=$(basename "$(dirname "$run")")
  printf '\n==== bench: %s ====\n' "$name"
  out=$(mktemp)
  if "$run" 2>&1 | tee "$out"; then
    while IFS= read -r line; do rows+=("$name | ${line#row: }"); done < <(grep '^row: ' "$out")
  else
    rows+=("$name | FAILED | - | - | -")
    status=1
  fi
  rm -f "$out"
done

printf '\n==== bench: summary (%s, %s cores) ====\n' "$(uname -m)" "$(nproc)"
if [ ${#rows[@]} -eq 0 ]; then
  echo "no benchmarks found"
else
  printf '%s\n' "${rows[@]}" | awk -F' [|] ' '
    function met(ratio, aim,   op, n) {
      if (ratio == "-" || aim == "-" || aim == "none set") return "-"
      split(aim, op, " "); n = op[2] + 0
      if (op[1] == "<") return ratio + 0 < n ? "yes" : "NO"
      if (op[1] == "<=") return ratio + 0 <= n ? "yes" : "NO"
      return "?"
    }
    {
      for (i = 1; i <= 5; i++) { gsub(/^ +| +$/, "", $i); cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) }
      cell[NR, 6] = met($4, $5)
    }
    END {
      split("bench|figure|anchor|ratio|aim|met", head, "|")
      for (i = 1; i <= 6; i++) { if (length(head[i]) > w[i]) w[i] = length(head[i]); printf "%-*s%s", w[i], head[i], i < 6 ? "  " : "\n" }
      for (r = 1; r <= NR; r++)
        for (i = 1; i <= 6; i++) printf "%-*s%s", i < 6 ? w[i] : 0, cell[r, i], i < 6 ? "  " : "\n"
    }'
fi
exit $status
