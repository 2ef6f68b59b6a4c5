#!/bin/sh
# lava-cases.sh [--dry-run] OUTPUT
# Records every test of a `quillbench run --plain` run as a LAVA test case,
# from the summary at the end of OUTPUT (the run's standard output):
#   lava-test-case ID-NAME --result pass|fail
# With --dry-run it prints the calls instead. POSIX sh and awk only, so it
# runs on a busybox board. NAME is the summary's 20-column name field (a
# longer name is cut there); characters other than letters, digits, '.',
# '_' and '-' become '_'.
dry=""
if [ "$1" = "--dry-run" ]; then
  dry=echo
  shift
fi
[ $# -eq 1 ] || { echo "usage: lava-cases.sh [--dry-run] OUTPUT" >&2; exit 2; }
[ -r "$1" ] || { echo "lava-cases.sh: can't read $1" >&2; exit 2; }
awk '
  /^Summary: / { summary = 1; next }
  summary && ($1 == "PASS" || $1 == "FAIL") {
    # "  PASS    12 name-in-20-columns    reason"
    rest = substr($0, index($0, " " $2 " ") + length($2) + 2)
    name = substr(rest, 1, 20)
    sub(/ +$/, "", name)
    gsub(/[^A-Za-z0-9._-]/, "_", name)
    print $2 "-" name, ($1 == "PASS" ? "pass" : "fail")
    found = 1
  }
  END { exit found ? 0 : 1 }
' "$1" >/tmp/lava-cases.$$ || { rm -f /tmp/lava-cases.$$; echo "lava-cases.sh: no summary in $1" >&2; exit 1; }
status=0
while read -r name result; do
  $dry lava-test-case "$name" --result "$result" || status=1
done </tmp/lava-cases.$$
rm -f /tmp/lava-cases.$$
exit $status
