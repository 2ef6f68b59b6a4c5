#!/usr/bin/env bash
# Builds the fuzz preset and runs libFuzzer targets for a bounded time.
#   scripts/fuzz.sh SECONDS          every target, SECONDS each
#   scripts/fuzz.sh TARGET SECONDS   one target, e.g. script_fetch_fuzz 30
# Corpora are kept in build/fuzz/corpus/TARGET between runs; a crash is
# written to build/fuzz/artifacts/TARGET/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 [TARGET] SECONDS" >&2
  exit 2
}
case $# in
  1) target=""; seconds=$1 ;;
  2) target=$1; seconds=$2 ;;
  *) usage ;;
esac
[[ "$seconds" =~ ^[0-9]+$ ]] || usage

build=build/fuzz
cmake --preset fuzz >/dev/null
if [ -n "$target" ]; then
  cmake --build --preset fuzz --target "$target" -j"$(nproc)"
else
  cmake --build --preset fuzz -j"$(nproc)"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

run_one() {
  local name=$1
  local corpus=$build/corpus/$name artifacts=$build/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  if [ -z "$(ls -A "$corpus")" ] && [ -x "$build/bin/${name}_seeds" ]; then
    "$build/bin/${name}_seeds" "$corpus"
  fi
  echo "== $name, $seconds s"
  "$build/bin/$name" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus"
}

if [ -n "$target" ]; then
  run_one "$target"
else
  status=0
  for bin in "$build"/bin/*_fuzz; do
    [ -x "$bin" ] || continue
    run_one "$(basename "$bin")" || status=1
  done
  exit $status
fi
