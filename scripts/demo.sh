#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs the demo
# batch on the simulated board (ends by itself in well under a minute).
# Extra arguments go to `quillbench demo`, e.g. --json demo.json.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

cmake --preset release >/dev/null
cmake --build --preset release -j"$jobs"
exec build/release/bin/quillbench demo "$@"
