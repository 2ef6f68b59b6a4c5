#!/usr/bin/env bash
# Builds quillbench and runs the whole test suite (warnings are errors).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export QB_WERROR=ON
jobs=$(nproc)

cmake --preset dev >/dev/null
cmake --build --preset dev -j"$jobs"
ctest --preset dev -j"$((jobs * 2))"
