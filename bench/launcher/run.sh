#!/usr/bin/env bash
# Launcher overhead against a bash loop of the same execs.
#   bench/launcher/run.sh [build-dir]   (default $QB_BUILD_DIR or build/release)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-${QB_BUILD_DIR:-build/release}}
exec "$build/bin/launcher_bench" "$build/bin/launcher" "${QB_BENCH_LAUNCHER_COUNT:-1000}" "${QB_BENCH_ROUNDS:-3}"
