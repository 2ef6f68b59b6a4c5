#!/usr/bin/env bash
# Runs every benchmark (bench/*/run.sh) against one optimised build and
# prints their ratios at the end.
#
#   bench/run-all.sh              builds the `release` preset first
#   QB_BUILD_DIR=build/x bench/run-all.sh   uses an existing build as it is
#
# Each run.sh finds the build in $QB_BUILD_DIR and prints its ratios on
# lines that start with "ratio".
set -uo pipefail
cd "$(dirname "$0")/.."

if [ -z "${QB_BUILD_DIR:-}" ]; then
  cmake --preset release >/dev/null || exit 1
  cmake --build --preset release -j"$(nproc)" >/dev/null || { echo "bench: release build failed"; exit 1; }
  export QB_BUILD_DIR=$PWD/build/release
fi
export QB_BUILD_DIR

status=0
summary=()
for run in bench/*/run.sh; do
  [ -x "$run" ] || continue
  name=$(basename "$(dirname "$run")")
  printf '\n==== bench: %s ====\n' "$name"
  out=$(mktemp)
  if "$run" 2>&1 | tee "$out"; then
    while IFS= read -r line; do summary+=("$name: $line"); done < <(grep -i '^ratio' "$out")
  else
    summary+=("$name: FAILED")
    status=1
  fi
  rm -f "$out"
done

printf '\n==== bench: ratios ====\n'
if [ ${#summary[@]} -eq 0 ]; then
  echo "no benchmarks found"
else
  printf '%s\n' "${summary[@]}"
fi
exit $status
