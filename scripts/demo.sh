#!/usr/bin/env bash
# Installs what the demo is missing (scripts/install-deps.sh --demo: the
# host build's packages, none of the test suite's), builds the release
# preset and runs the demo batch on the simulated board (ends by itself in
# about 10 s). Extra arguments go to `quillbench demo`, e.g. --json demo.json.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --demo
jobs=$(nproc)

# The tests and benchmarks need the suite's packages (GoogleTest) and
# would add minutes to the build. The preset turns them back on for whoever
# configures it without these options (bench/run-all.sh).
cmake --preset release -DQB_BUILD_TESTS=OFF -DQB_BUILD_BENCH=OFF >/dev/null
cmake --build --preset release -j"$jobs"
exec build/release/bin/quillbench demo "$@"
