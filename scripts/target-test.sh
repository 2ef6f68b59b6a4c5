#!/usr/bin/env bash
# The target suite: the armhf build on Debian's real armhf kernel (QEMU
# `virt`, Cortex-A15), driven by labgrid and pytest (tests/target/).
#   1. the armhf preset, built when anything changed
#   2. the kernel and initramfs (tests/target/build-image.sh; the Debian
#      packages are fetched once and kept in build/target/cache)
#   3. the suite, bounded to QB_TARGET_SECONDS (300 s) as a whole
# Extra arguments go to pytest (-k spincheck, -x, ...).
set -euo pipefail
cd "$(dirname "$0")/.."

out=$PWD/build/target
limit=${QB_TARGET_SECONDS:-300}

mkdir -p "$out"
if ! { cmake --preset armhf && cmake --build --preset armhf -j"$(nproc)"; } >"$out/armhf-build.log" 2>&1; then
  tail -n 40 "$out/armhf-build.log"
  echo "target-test: the armhf build failed (log: $out/armhf-build.log)" >&2
  exit 1
fi
tests/target/build-image.sh build/armhf "$out"

export LG_QB_TARGET_DIR=$out PYTHONDONTWRITEBYTECODE=1
# Debian's labgrid loads under Debian's python3 only.
timeout -k 10 "$limit" /usr/bin/python3 -m pytest -p no:cacheprovider -rs \
  --lg-env tests/target/qemu.yaml --junitxml="$out/report.xml" tests/target "$@"
