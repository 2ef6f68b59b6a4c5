#!/usr/bin/env bash
# Front-end cost per result line against splitting and keeping the lines;
# then its peak memory under hostile loads and its time per test against a
# shell loop.
#   bench/frontend/run.sh [build-dir]   (default $QB_BUILD_DIR or build/release)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-${QB_BUILD_DIR:-build/release}}
"$build/bin/frontend_bench" "${QB_BENCH_FRONTEND_LINES:-1800000}" "${QB_BENCH_ROUNDS:-3}"
"$build/bin/frontend_load_bench" "$build/bin" "${QB_BENCH_ROUNDS:-3}"
