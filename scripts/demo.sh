#!/usr/bin/env bash
# Installs what the demo is missing (scripts/install-deps.sh --demo: the
# host build's packages, none of the test suite's), builds what the demo
# runs, runs the demo batch on the simulated board (ends by itself in about
# 10 s), and then builds the rest of the release preset (the store, the
# station, the MES link), which the README's quick start goes on with.
# Extra arguments go to `quillbench demo`, e.g. --json demo.json.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --demo
jobs=$(nproc)

# The tests and benchmarks need the suite's packages (GoogleTest) and
# would add minutes to the build. The preset turns them back on for whoever
# configures it without these options (bench/run-all.sh).
cmake --preset release -DQB_BUILD_TESTS=OFF -DQB_BUILD_BENCH=OFF >/dev/null
cmake --build --preset release -j"$jobs" --target demo
status=0
build/release/bin/quillbench demo "$@" || status=$?
echo "demo.sh: the demo is done; building the rest (the store, the station, the MES link)"
cmake --build --preset release -j"$jobs"
exit "$status"
