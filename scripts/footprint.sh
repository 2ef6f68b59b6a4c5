#!/usr/bin/env bash
# Prints the stripped size of each of the eleven board programs of a build
# (default build/armhf) and their total against the 250 KB budget
# (256000 bytes, dynamically linked), and checks that none of them pulls in
# iostreams.
#
#   scripts/footprint.sh [build-dir] [--require-all]
#
# Exit status: 1 when a program uses iostreams, or when one is missing and
# --require-all is given; 0 otherwise (the budget is a target, reported).
set -euo pipefail

build=""
require_all=0
for arg in "$@"; do
  case "$arg" in
    --require-all) require_all=1 ;;
    *) build=$(realpath "$arg") ;;
  esac
done
cd "$(dirname "$0")/.."
build=${build:-build/armhf}
budget=256000
programs=(launcher modemcheck imustreamcheck magstreamcheck spincheck tiltcheck
          nearcheck headingcheck lumcheck fillverify flashpoke)

# The binutils that match the build: the cross ones for an ARM build.
prefix=""
if [ -x "$build/bin/launcher" ] && file -b "$build/bin/launcher" | grep -q 'ARM'; then
  prefix=arm-linux-gnueabihf-
fi
strip_tool=${STRIP:-${prefix}strip}
nm_tool=${NM:-${prefix}nm}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

total=0
missing=0
iostreams=0
static=0
printf '%-16s %10s  %s\n' program bytes notes
for p in "${programs[@]}"; do
  bin="$build/bin/$p"
  if [ ! -f "$bin" ]; then
    printf '%-16s %10s  %s\n' "$p" "-" "missing"
    missing=$((missing + 1))
    continue
  fi
  cp "$bin" "$work/$p"
  "$strip_tool" --strip-all "$work/$p"
  size=$(stat -c %s "$work/$p")
  total=$((total + size))
  notes=""
  # Dynamic programs name what they use from libstdc++; static ones carry
  # the symbols themselves (checked on the unstripped file).
  symbols=$({ "$nm_tool" -D "$bin" 2>/dev/null || true; "$nm_tool" "$bin" 2>/dev/null || true; })
  if grep -Eq '_ZNSt8ios_base4Init|_ZSt4cout|_ZSt4cerr|_ZSt3cin|basic_ostream|basic_istream' <<<"$symbols"; then
    notes="uses iostreams"
    iostreams=$((iostreams + 1))
  fi
  linkage=$(file -b "$bin" | grep -Eo 'dynamically linked|statically linked|static-pie linked' || true)
  [ "$linkage" = "dynamically linked" ] || static=$((static + 1))
  printf '%-16s %10d  %s\n' "$p" "$size" "${linkage}${notes:+, $notes}"
done
if [ "$static" -gt 0 ]; then
  printf '%-16s %10d  (statically linked: the 250 KB budget is for the dynamic build)\n' total "$total"
else
  printf '%-16s %10d  budget %d bytes (250 KB): %s\n' total "$total" "$budget" \
    "$([ "$total" -le "$budget" ] && echo within || echo OVER)"
fi
[ "$missing" -gt 0 ] && echo "footprint: $missing of ${#programs[@]} programs missing in $build/bin"
[ "$iostreams" -gt 0 ] && { echo "footprint: $iostreams programs use iostreams"; exit 1; }
[ "$missing" -gt 0 ] && [ "$require_all" -eq 1 ] && exit 1
exit 0
