#!/usr/bin/env bash
# The whole check, as CI runs it (.ci/run calls nothing else):
#   1. install what is missing (scripts/install-deps.sh)
#   2. host build `dev`, warnings as errors
#   3. host build `asan` and the whole suite under ASan and UBSan
#   4. cross build `armhf` (dynamic and static), its unit tests under
#      qemu-arm-static, the tarball and the Debian package, the target suite
#      on an armhf kernel, and the LAVA job on it (scripts/lava-test.sh)
#   5. footprint of the eleven programs (stripped armhf sizes)
#   6. the host packages installed with apt on a clean Debian 12, the
#      station's unit verified and run there (scripts/package-test.sh)
#   7. every fuzz target for 30 s (QB_FUZZ_SECONDS)
#   8. the whole suite on the `dev` build, then three times more under load
#      (scripts/stress-test.sh)
# Every step runs even when an earlier one failed (unless it needs that
# one's build); the run ends with a summary and ctest's summary line of the
# dev suite, and exits non-zero when any step failed.
set -uo pipefail
cd "$(dirname "$0")/.."

export QB_WERROR=ON
jobs=$(nproc)
fuzz_seconds=${QB_FUZZ_SECONDS:-30}
results=()
failed=0
dev_log=$(mktemp)
trap 'rm -f "$dev_log"' EXIT

section() { printf '\n======== %s ========\n' "$*"; }

# step NAME COMMAND...: runs one step, records its outcome and duration.
step() {
  local name=$1 start=$SECONDS
  shift
  section "$name"
  if "$@"; then
    results+=("ok      $name ($((SECONDS - start)) s)")
    return 0
  fi
  results+=("FAILED  $name ($((SECONDS - start)) s)")
  failed=1
  return 1
}
skip() { results+=("skipped $1 (needs $2)"); }

build_preset() {
  cmake --preset "$1" "${@:2}" >/dev/null && cmake --build --preset "$1" -j"$jobs"
}

# The package carries the programs beside quillbench, the example plan
# (which names no `bin`, so it runs from there) and the manual page.
armhf_package() {
  cmake --build --preset armhf --target package >/dev/null &&
    ls -l build/armhf/quillbench*.tar.gz build/armhf/quillbench*.deb || return 1
  local content
  content=$(dpkg-deb -c build/armhf/quillbench*.deb) || return 1
  for f in usr/bin/quillbench usr/bin/launcher usr/share/quillbench/examples/board.toml usr/share/man/man1/quillbench.1; do
    grep -q " \./$f\$" <<<"$content" || { echo "the package lacks /$f"; return 1; }
  done
}

armhf_static() {
  cmake --preset armhf-static -DQB_BUILD_TESTS=OFF >/dev/null &&
    cmake --build --preset armhf-static -j"$jobs" >/dev/null &&
    scripts/footprint.sh build/armhf-static
}

# libFuzzer reports every new coverage point; the log keeps them, the
# console gets each target's outcome (and the end of the log on failure).
fuzz_all() {
  local log=build/fuzz-ci.log status
  mkdir -p build
  scripts/fuzz.sh "$fuzz_seconds" >"$log" 2>&1
  status=$?
  grep -E '^== |^Done [0-9]+ runs|stat::number_of_executed_units|ERROR|SUMMARY|Test unit written' "$log"
  [ $status -eq 0 ] || tail -n 60 "$log"
  return $status
}

# suite PRESET [LOG]: the whole suite of a host build. Every package a test
# needs was installed above, so a test that skipped (no PostgreSQL server,
# no Chromium) fails the step: it proved nothing.
suite() {
  local log=${2:-$(mktemp)} status
  ctest --preset "$1" -j"$((jobs * 2))" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  if grep -q '^The following tests did not run:' "$log"; then
    echo "the $1 suite skipped tests (above): CI runs them all"
    status=1
  fi
  [ -n "${2:-}" ] || rm -f "$log"
  return "$status"
}

start_all=$SECONDS
step "dependencies" scripts/install-deps.sh || { echo "cannot install the dependencies"; exit 1; }

dev_ok=0
step "dev build (warnings are errors)" build_preset dev && dev_ok=1

if step "asan build" build_preset asan; then
  step "asan suite (ASan + UBSan)" suite asan
else
  skip "asan suite" "the asan build"
fi

if step "armhf build (dynamic)" build_preset armhf; then
  step "armhf unit tests under qemu-arm-static" ctest --preset armhf -j"$jobs"
  step "armhf packages (tarball, .deb)" armhf_package
  step "footprint (stripped armhf, dynamic)" scripts/footprint.sh build/armhf --require-all
  step "target suite (labgrid, armhf kernel on QEMU)" scripts/target-test.sh
  step "LAVA job (quillbench.yaml on the armhf kernel)" scripts/lava-test.sh
else
  skip "armhf unit tests" "the armhf build"
  skip "footprint" "the armhf build"
  skip "target suite" "the armhf build"
  skip "LAVA job" "the armhf build"
fi
step "armhf build (static) and its footprint" armhf_static
step "host packages on a clean Debian 12 (apt, the station's unit)" scripts/package-test.sh

step "fuzzing, ${fuzz_seconds} s per target" fuzz_all

if [ $dev_ok -eq 1 ]; then
  step "dev suite" suite dev "$dev_log"
  step "dev suite under load, 3 rounds" scripts/stress-test.sh 3
else
  skip "dev suite" "the dev build"
  skip "dev suite under load" "the dev build"
fi

section "summary ($((SECONDS - start_all)) s)"
printf '%s\n' "${results[@]}"
# ctest's own closing lines of the dev suite end the run.
grep -E 'tests passed|tests failed|Total Test time' "$dev_log" || echo "the dev suite did not run"
exit $failed
