#!/usr/bin/env bash
# The station with eight simulated boards at once: its own CPU (its
# process only, not the boards' quillbench demos) and how long an event
# takes to reach the page, measured in the browser.
#   bench/station/run.sh [build-dir]   (default $QB_BUILD_DIR or build/release)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-${QB_BUILD_DIR:-build/release}}
exec /usr/bin/python3 bench/station/station_bench.py "$build/bin/quillbench" "${QB_BENCH_STATION_SECONDS:-20}"
