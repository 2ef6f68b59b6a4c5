#!/usr/bin/env bash
# Times scripts/demo.sh as a newcomer meets it: a fresh Debian 12
# (debootstrap --variant=minbase bookworm), a git clone of this checkout's
# HEAD in it (committed work only), and scripts/demo.sh run there as root
# from start to end, its package installs included. The demo's output is
# shown with the seconds since its start; the run ends with the total and
# its parts.
#
#   scripts/fresh-demo.sh [REPOSITORY]      default: this checkout
#
# Root only. Needs debootstrap (installed when missing) and a Debian mirror
# (QB_FRESH_MIRROR, default http://deb.debian.org/debian). Making the
# system (about a minute) is not part of the figure. The whole run is
# bounded to QB_FRESH_SECONDS (900 s). Every mount is made in a mount
# namespace of the run's own: it ends with the run however the run ends,
# and is never seen outside it. The tree, under /var/tmp, is removed at the
# end unless QB_FRESH_KEEP=1; the stamped output stays in
# build/fresh-demo.log.
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/fresh-demo.sh

case ${1:-} in
  --root)
    # ---- in a mount namespace of its own: the fresh system becomes its root ----
    # Not a chroot: a program that makes a namespace of its own and then
    # reads /proc/self/exe (quillbench demo does, to find the programs
    # beside it) is given the path from the machine's root, outside the
    # chroot; and making its mounts private fails (EINVAL) where / is no
    # mount point. pivot_root into a bind mount of the tree gives it a root
    # as a machine's.
    root=$2
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    cd "$root"
    pivot_root . mnt
    exec chroot . /bin/sh -c 'umount -l /mnt && cd /root/quillbench &&
      exec env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin scripts/demo.sh' </dev/null
    ;;
  --run)
    # ---- under the time bound ----------------------------------------------------
    root=$2 repo=$3 log=$4
    mirror=${QB_FRESH_MIRROR:-http://deb.debian.org/debian}
    echo "fresh-demo: debootstrap --variant=minbase bookworm into $root"
    # debootstrap mounts /proc and /sys in the tree while it works.
    unshare --mount --propagation private \
      debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
      { tail -n 20 "$root.debootstrap.log"; exit 1; }
    # A newcomer clones: through git's transport, not a copy of this
    # checkout's object files.
    git clone -q --no-local "$repo" "$root/root/quillbench"
    echo "fresh-demo: cloned $repo at $(git -C "$root/root/quillbench" log -1 --format='%h %s')"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"

    echo "fresh-demo: load before the demo: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
    start=${EPOCHREALTIME/./}
    set +e
    unshare --mount --propagation private "$self" --root "$root" 2>&1 |
      while IFS= read -r line; do
        now=${EPOCHREALTIME/./}
        printf '[%4d.%d s] %s\n' $(((now - start) / 1000000)) $(((now - start) / 100000 % 10)) "$line"
      done | tee "$log"
    status=${PIPESTATUS[0]}
    set -e
    end=${EPOCHREALTIME/./}
    total=$(((end - start) / 100000))

    # The parts, from the stamps: packages and configure up to the first
    # build line, the demo's build up to the demo's first line, the demo up
    # to its summary, then the rest of the build.
    stamp() { sed -n "s/^\[ *\([0-9.]*\) s\] $1.*/\1/p" "$log" | sed -n "$2"; }
    first=$(stamp '\[ *[0-9]*%\]' '1p')
    began=$(stamp 'quillbench: demo on a simulated board' '1p')
    shown=$(stamp 'Summary:' '1p')
    echo
    echo "fresh-demo: the demo's summary came after ${shown:-?} s (packages and configure until ${first:-?} s," \
      "the demo's build until ${began:-?} s, then the demo); scripts/demo.sh exited $status after" \
      "$((total / 10)).$((total % 10)) s, with the rest of the build"
    exit "$status"
    ;;
esac

# ---- outside: the bound, and the cleanup whatever happens ---------------------
[ "$(id -u)" -eq 0 ] || { echo "fresh-demo: run as root (debootstrap, mounts)" >&2; exit 1; }
top=$(cd "$(dirname "$0")/.." && pwd)
repo=$(cd "${1:-$top}" && pwd)
if ! command -v debootstrap >/dev/null; then
  . "$top/scripts/apt-retry.sh"
  apt_update
  apt_install debootstrap
fi
mkdir -p "$top/build"
root=$(mktemp -d /var/tmp/qb-fresh.XXXXXX)

cleanup() {
  local status=$?
  if [ -n "${QB_FRESH_KEEP:-}" ]; then
    echo "fresh-demo: the system stays in $root"
  elif grep -q " ${root}[/ ]" /proc/self/mountinfo; then
    # None of this script's mounts shows here; someone else's must not be
    # emptied by rm.
    echo "fresh-demo: something is mounted under $root; it stays" >&2
  else
    rm -rf --one-file-system "$root" "$root.debootstrap.log"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# timeout signals its own process group, which this shell is not in: the
# cleanup above runs after a timeout too.
timeout -k 20 "${QB_FRESH_SECONDS:-900}" "$self" --run "$root" "$repo" "$top/build/fresh-demo.log"
