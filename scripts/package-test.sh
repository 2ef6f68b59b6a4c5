#!/usr/bin/env bash
# The host packages as a line engineer installs them, on a clean Debian 12:
#   1. the release preset's package target makes quillbench and
#      quillbench-line (here in build/package-test/release);
#   2. their dependencies cover every shared library their programs link
#      (ldd, and the package that owns each library);
#   3. on a clean Debian 12 made with `debootstrap --variant=minbase
#      bookworm`, `apt install ./quillbench*.deb` succeeds, `quillbench
#      --version` works, and `quillbench station --demo 2 --start --once`
#      runs as the user quillbench that the package made;
#   4. systemd-analyze verifies the unit as installed there and rates its
#      exposure 2.5 or lower;
#   5. the unit's ExecStart, run as that user with the unit's environment,
#      serves a simulated station's page on loopback, and SIGTERM ends it
#      within 10 s with nothing of it left.
#
#   scripts/package-test.sh
#
# Needs root (debootstrap, mounts) and Debian's mirror; bounded to
# QB_PACKAGE_SECONDS (600 s) after the build. The fresh system is kept as
# a tarball in build/package-test/, so that a second run only unpacks it.
# It becomes the root of a mount namespace of the test's own (pivot_root,
# not a chroot: the simulated boards make namespaces of their own, which
# the kernel refuses in a chroot); its mounts end with the test.
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/package-test.sh

fail() {
  echo "package-test: $*" >&2
  exit 1
}

case ${1:-} in
  --root)
    # In the test's own mount namespace: the fresh system becomes its root.
    root=$2
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    cd "$root"
    pivot_root . mnt
    exec chroot . /bin/sh -c 'umount -l /mnt && exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
      bash /tmp/package-test.sh --inside' </dev/null
    ;;
  --inside)
    # ---- 3. on the clean system, the packages installed from files as apt takes them
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/debs/*.deb >/tmp/apt.log 2>&1 ||
      { tail -n 20 /tmp/apt.log; fail "apt install of the packages failed on a clean bookworm"; }
    quillbench --version
    getent passwd quillbench >/dev/null || fail "the package made no user quillbench"
    as_station() { setpriv --reuid=quillbench --regid=quillbench --init-groups -- env HOME=/var/lib/quillbench "$@"; }
    as_station quillbench station --demo 2 --duration 2 --start --once --state /var/lib/quillbench >/tmp/demo.log 2>&1 ||
      { cat /tmp/demo.log; fail "the simulated station did not pass as quillbench"; }
    echo "station --demo 2 --start --once as quillbench: every slot passed"

    # ---- 4. the unit as installed, with systemd there to read it
    unit=/lib/systemd/system/quillbench-station@.service
    [ -f "$unit" ] || fail "quillbench-line installs no $unit"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq systemd >>/tmp/apt.log 2>&1 || fail "systemd did not install"
    systemd-analyze verify --man=no quillbench-station@sim.service || fail "systemd-analyze verify refuses the unit"
    exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' || fail "the unit's exposure is $exposure, above 2.5"
    echo "systemd-analyze: the unit verifies; its exposure is $exposure"

    # ---- 5. the unit's ExecStart, as the unit runs it, for a simulated station
    cat >/etc/quillbench/stations/sim.toml <<'TOML'
name = "sim"
plan = "demo"
listen = "127.0.0.1:18087"

[[slot]]
name = "A"
command = ["quillbench", "demo", "--events", "-", "--plain", "--duration", "30", "--serial", "{serial}"]
TOML
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit" | sed 's/%i/sim/g')
    environment=$(sed -n 's/^Environment=//p' "$unit")
    [ -n "$exec_start" ] || fail "no ExecStart in $unit"
    setpriv --reuid=quillbench --regid=quillbench --init-groups -- env $environment QB_PACKAGE_TEST=1 $exec_start \
      >/tmp/unit.log 2>&1 &
    station=$!
    for _ in $(seq 100); do
      (exec 3<>/dev/tcp/127.0.0.1/18087) 2>/dev/null && break
      sleep 0.2
    done
    page=$(exec 3<>/dev/tcp/127.0.0.1/18087; printf 'GET /state HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3; cat <&3) || true
    grep -q '"station":"sim"' <<<"$page" || { cat /tmp/unit.log; fail "the unit's station serves no page on loopback"; }
    echo "the unit's ExecStart serves its page on 127.0.0.1:18087"
    start=$SECONDS
    kill -TERM "$station"
    wait "$station" || true
    took=$((SECONDS - start))
    [ "$took" -lt 10 ] || fail "the station took ${took} s to end after SIGTERM"
    left=$(grep -l 'QB_PACKAGE_TEST=1' /proc/[0-9]*/environ 2>/dev/null || true)
    [ -z "$left" ] || fail "processes of the station are left: $left"
    echo "SIGTERM ended it in ${took} s, nothing left"
    exit 0
    ;;
esac
cd "$(dirname "$0")/.."

mirror=${QB_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=build/package-test

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap and chroot)"

# The release preset in a folder of its own, without the tests and
# benchmarks. GCC 12 misreads some string concatenations at -O2
# (-Wrestrict); the dev and asan builds hold the warnings as errors.
build=build/package-test/release
mkdir -p "$cache"
{ cmake --preset release -B "$build" -DQB_WERROR=OFF -DQB_BUILD_TESTS=OFF -DQB_BUILD_BENCH=OFF &&
  cmake --build "$build" -j"$(nproc)"; } >"$cache/build.log" 2>&1 || { tail -n 40 "$cache/build.log"; fail "the release build failed"; }
rm -f "$build"/quillbench*.deb
(cd "$build" && cpack -G DEB >/dev/null 2>&1)
debs=("$build"/quillbench_*.deb "$build"/quillbench-line_*.deb)
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || fail "no package $deb"
done
echo "packages: ${debs[*]}"

# Package names of a Depends field, and of what they depend on in turn as
# this machine has them installed.
dependency_closure() {
  local todo seen=() name more
  todo=$(tr ',|' '\n\n' <<<"$1" | sed 's/(.*//; s/ //g; s/:.*//')
  while [ -n "$todo" ]; do
    name=$(head -n 1 <<<"$todo")
    todo=$(tail -n +2 <<<"$todo")
    [ -n "$name" ] || continue
    printf '%s\n' "${seen[@]}" | grep -qxF "$name" && continue
    seen+=("$name")
    more=$(dpkg-query -W -f='${Depends},${Pre-Depends}' "$name" 2>/dev/null | tr ',|' '\n\n' | sed 's/(.*//; s/ //g; s/:.*//')
    todo=$(printf '%s\n%s' "$todo" "$more")
  done
  printf '%s\n' "${seen[@]}"
}

# 2. Every library a program links belongs to a package its own package
# depends on, or one that comes with those.
for deb in "${debs[@]}"; do
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "$(dpkg-deb -f "$deb" Package): Depends: $depends"
  # The packages it depends on, directly or through them (as apt installs
  # them), without their versions: one a line.
  names=$(dependency_closure "$depends")
  unpacked=$(mktemp -d)
  dpkg-deb -x "$deb" "$unpacked"
  for program in "$unpacked"/usr/bin/*; do
    while read -r lib; do
      owner=$(dpkg -S "$(realpath "$lib")" 2>/dev/null | head -n 1 | cut -d: -f1) ||
        owner=$(dpkg -S "$lib" 2>/dev/null | head -n 1 | cut -d: -f1) || true
      [ -n "$owner" ] || fail "$(basename "$program") links $lib, which no package owns"
      grep -qxF "$owner" <<<"$names" ||
        fail "$(basename "$program") links $lib of $owner, which $(dpkg-deb -f "$deb" Package) does not depend on"
    done < <(ldd "$program" | awk '$3 ~ /^\// {print $3}')
  done
  rm -rf "$unpacked"
done

# 3 to 5. A clean Debian 12, made once and kept as a tarball.
if [ ! -f "$cache/bookworm-minbase.tar" ]; then
  command -v debootstrap >/dev/null || { . scripts/apt-retry.sh && apt_update && apt_install debootstrap; } >/dev/null
  base=$(mktemp -d /var/tmp/qb-bookworm.XXXXXX)
  # debootstrap mounts /proc and /sys in the tree while it works.
  timeout 900 unshare --mount --propagation private debootstrap --variant=minbase bookworm "$base" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 || { tail -n 20 "$cache/debootstrap.log"; rm -rf --one-file-system "$base"; fail "debootstrap failed"; }
  tar -C "$base" -cf "$cache/bookworm-minbase.tar" .
  rm -rf --one-file-system "$base"
fi
root=$(mktemp -d /var/tmp/qb-package.XXXXXX)
cleanup() {
  if grep -q " ${root}[/ ]" /proc/self/mountinfo; then
    echo "package-test: something is mounted under $root; it stays" >&2
  else
    rm -rf --one-file-system "$root"
  fi
}
trap cleanup EXIT
tar -C "$root" -xf "$cache/bookworm-minbase.tar"
chmod 0755 "$root" # mktemp made it 0700: "/" of the system, for every user
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
# The packages' own services are not started here.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
mkdir -p "$root/tmp/debs"
cp "${debs[@]}" "$root/tmp/debs/"
cp "$self" "$root/tmp/package-test.sh"
timeout -k 10 "${QB_PACKAGE_SECONDS:-600}" unshare --mount --propagation private "$self" --root "$root"
echo "package-test: ok"
