#!/bin/sh
# The whole suite under load: ROUNDS runs of `ctest -j4` (default 3) on the
# dev build (PRESET=asan: the sanitizer build) while two busy loops keep
# both cores full. A test that passes only on an idle machine fails here. Each round is bounded by ctest's own
# per-test timeouts (120 s) and by ROUND_LIMIT seconds (default 300). The
# MES tests (label broker) take their turns on one RabbitMQ node for
# minutes: they run in the dev and asan suites, not in these rounds.
#   [PRESET=asan] scripts/stress-test.sh [ROUNDS]
set -u
cd "$(dirname "$0")/.."
rounds=${1:-3}
preset=${PRESET:-dev}
round_limit=${ROUND_LIMIT:-300}

busy() { while :; do :; done; }
busy & load1=$!
busy & load2=$!
trap 'kill $load1 $load2 2>/dev/null' EXIT INT TERM

status=0
round=1
while [ "$round" -le "$rounds" ]; do
  echo "== stress round $round of $rounds (two busy loops beside ctest -j4)"
  if ! timeout "$round_limit" ctest --preset "$preset" -j4 --timeout 120 -LE broker --output-on-failure \
      >"build/stress-$round.log" 2>&1; then
    grep -E 'tests passed|tests failed|\(Failed\)|\(Timeout\)|\*\*\*' "build/stress-$round.log"
    status=1
  else
    grep -E 'tests passed' "build/stress-$round.log"
  fi
  round=$((round + 1))
done
exit $status
