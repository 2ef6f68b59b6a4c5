#!/usr/bin/env bash
# The six-axis stream tester's own user-space cost, counted by callgrind:
# imustreamcheck reads RECORDS records (default 100000) from a FIFO that
# stands for its buffer node, then prints the instructions per record and
# the functions that take them.
#   bench/iio/profile.sh [build-dir] [RECORDS]   (needs valgrind and python3)
# Mounting needs root; otherwise the script re-runs itself under unshare -rm.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/../.."
build=$(realpath "${1:-${QB_BUILD_DIR:-build/release}}")
records=${2:-100000}
for tool in valgrind callgrind_annotate /usr/bin/python3 unshare; do
  command -v "$tool" >/dev/null || { echo "iio profile: $tool missing" >&2; exit 2; }
done

if [ "${QB_BENCH_IN_NS:-}" != 1 ]; then
  flags=(-m --propagation private)
  [ "$(id -u)" -ne 0 ] && flags=(-r "${flags[@]}")
  QB_BENCH_IN_NS=1 exec unshare "${flags[@]}" "$self" "$build" "$records"
fi

# A private /sys with the device, and a private /tmp for the result channel;
# the node and the records live on a tmpfs of their own outside both.
work=$(mktemp -d /var/tmp/qb-iio-profile.XXXXXX)
# shellcheck disable=SC2046 # one pid a word
trap 'kill $(jobs -p) 2>/dev/null || true; wait; umount "$work" 2>/dev/null || true; rm -rf "$work"' EXIT
mount -t tmpfs tmpfs "$work"
/usr/bin/python3 - "$work/records.bin" "$records" <<'EOF'
import struct, sys
with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[2])):
        v = (i * 100 - 3000 + 32768) % 65536 - 32768
        f.write(struct.pack("<6h4xq", *([v] * 6), i * 1000000))
EOF
mkfifo "$work/node"
# A copy of the tester, reachable when the build lives under /tmp.
cp "$build/bin/imustreamcheck" "$work/"
mount -t tmpfs tmpfs /sys
dev=/sys/bus/iio/devices/iio:device0
mkdir -p "$dev/buffer" "$dev/scan_elements"
echo mpu6500 >"$dev/name"
mount -t tmpfs tmpfs /tmp
mkfifo /tmp/cmd_pipe
: >"$work/results"
cat /tmp/cmd_pipe >>"$work/results" &

# The node name is taken under /dev/, so a relative one reaches the FIFO.
# This shell holds the FIFO open for writing to the end: at end of file the
# tester would count empty reads as records.
exec 3<>"$work/node"
valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
  "$work/imustreamcheck" 0 0 1 mpu6500 "../$work/node" >"$work/console" 2>&1 &
tester=$!
cat "$work/records.bin" >&3 &

# Every tenth record gives a result line; when the last is in, all are read.
want=$((records / 10))
for ((waited = 0; $(wc -l <"$work/results") < want; waited++)); do
  [ -e "/proc/$tester" ] || { echo "iio profile: the tester ended early" >&2; cat "$work/console" >&2; exit 1; }
  [ $waited -lt 6000 ] || { echo "iio profile: not all records read after 600 s" >&2; exit 1; }
  sleep 0.1
done
kill -TERM "$tester" # callgrind writes its counts as the tester ends
wait "$tester" || true
exec 3>&-

callgrind_annotate --inclusive=yes "$work/callgrind.out" >"$work/annotated"
total=$(awk '/stream_scan_records/ { gsub(",", "", $1); print $1; exit }' "$work/annotated")
echo "imustreamcheck, $records records from a FIFO node, user-space instructions (callgrind):"
awk -v t="$total" -v n="$records" 'BEGIN { printf "  streaming loop: %.0f per record\n", t / n }'
echo "  inclusive counts of the loop and what it calls:"
sed -n '/stream_scan_records/,$p' "$work/annotated" | grep -v '^$' | sed 12q
