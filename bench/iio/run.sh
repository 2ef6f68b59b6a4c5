#!/usr/bin/env bash
# Stream tester CPU per record against the 10 kHz / 5% budget.
#   bench/iio/run.sh [build-dir]   (default $QB_BUILD_DIR or build/release)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-${QB_BUILD_DIR:-build/release}}
exec "$build/bin/iio_bench" "$(cd "$build/bin" && pwd)" "${QB_BENCH_IIO_SECONDS:-3}"
