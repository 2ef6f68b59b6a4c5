#!/usr/bin/env bash
# Builds what the target suite boots: Debian's armhf kernel (armmp, 6.1) and
# an initramfs with busybox, the armhf C and C++ runtime of the cross
# toolchain, the kernel modules the tests need and the armhf build.
#
#   tests/target/build-image.sh [ARMHF_BUILD_DIR] [OUT_DIR]
#
# ARMHF_BUILD_DIR defaults to build/armhf (cmake --preset armhf), OUT_DIR to
# build/target. The Debian packages are fetched once with apt-get download
# (the armhf architecture is added to dpkg when missing) and kept in
# OUT_DIR/cache; later runs only rebuild the initramfs. apt-get is retried
# (scripts/apt-retry.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build/armhf}" && pwd)
out=${2:-$top/build/target}
mkdir -p "$out/cache"
out=$(cd "$out" && pwd)
sysroot=/usr/arm-linux-gnueabihf

# ---- fetch -----------------------------------------------------------------
fetch() {
  local cache=$out/cache
  if ls "$cache"/linux-image-*-armmp_*.deb "$cache"/busybox-static_*.deb >/dev/null 2>&1; then
    return 0
  fi
  . "$top/scripts/apt-retry.sh"
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $apt_sudo dpkg --add-architecture armhf
    apt_update
  fi
  # linux-image-armmp only depends on the versioned image package.
  local image
  image=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}')
  if [ -z "$image" ]; then
    apt_update
    image=$(apt-cache depends linux-image-armmp:armhf | awk '/Depends: linux-image-/ {print $2; exit}')
  fi
  [ -n "$image" ] || { echo "build-image: no linux-image-armmp for armhf in the apt lists" >&2; return 1; }
  case $image in *:armhf) ;; *) image=$image:armhf ;; esac
  echo "build-image: fetching $image and busybox-static:armhf"
  (cd "$cache" && apt_download "$image" busybox-static:armhf)
  ls "$cache"/linux-image-*-armmp_*.deb "$cache"/busybox-static_*.deb >/dev/null
}

unpack() {
  local cache=$out/cache
  if [ ! -d "$cache/kernel/boot" ]; then
    rm -rf "$cache/kernel" "$cache/busybox"
    dpkg-deb -x "$(ls "$cache"/linux-image-*-armmp_*.deb | head -n 1)" "$cache/kernel"
    dpkg-deb -x "$(ls "$cache"/busybox-static_*.deb | head -n 1)" "$cache/busybox"
  fi
  cp "$(ls "$cache"/kernel/boot/vmlinuz-* | head -n 1)" "$out/zImage"
}

# ---- modules ---------------------------------------------------------------
# The drivers the tests use, loaded in this order by /init; their
# dependencies come along.
modules=(
  uinput evdev
  uhid hid-sensor-hub hid-sensor-gyro-3d hid-sensor-accel-3d hid-sensor-magn-3d
  virtio_mmio virtio_blk crc32c_generic ext4 vfat nls_cp437 nls_iso8859-1 nls_ascii
  nandsim
)

copy_modules() {
  local src=$1 dst=$2 kver=$3
  declare -A done_mod=()
  local index
  index=$(mktemp)
  find "$src/lib/modules/$kver/kernel" -name '*.ko*' >"$index"
  add() {
    local name=${1//-/_} path dep
    [ -n "${done_mod[$name]:-}" ] && return 0
    done_mod[$name]=1
    path=$(grep -E "/(${name//_/[-_]})\.ko(\.xz)?$" "$index" | head -n 1 || true)
    if [ -z "$path" ]; then
      grep -qE "/${name//_/[-_]}\.ko$" "$src/lib/modules/$kver/modules.builtin" && return 0
      echo "build-image: module $1 not found" >&2
      return 1
    fi
    for dep in $(/sbin/modinfo -F depends "$path" | tr ',' ' '); do add "$dep"; done
    mkdir -p "$dst/lib/modules/$kver/$(dirname "${path#"$src/lib/modules/$kver/"}")"
    cp "$path" "$dst/lib/modules/$kver/${path#"$src/lib/modules/$kver/"}"
  }
  local m
  for m in "${modules[@]}"; do add "$m"; done
  rm -f "$index"
  cp "$src/lib/modules/$kver"/modules.{builtin,builtin.modinfo,order} "$dst/lib/modules/$kver/"
  /sbin/depmod -b "$dst" "$kver"
}

# ---- the initramfs ---------------------------------------------------------
build_root() {
  local root=$out/root kver
  rm -rf "$root"
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,lib,etc,proc,sys,dev,tmp,mnt,root,opt/quillbench/bin,opt/qbt/bin}
  cp "$out/cache/busybox/bin/busybox" "$root/bin/busybox"
  ln -s busybox "$root/bin/sh"    # for /init; /init installs the other applets
  for lib in ld-linux-armhf.so.3 libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1; do
    cp -L "$sysroot/lib/$lib" "$root/lib/$lib"
  done
  # The board programs, the front end and the test suite's guest programs.
  local n=0 f
  for f in "$build"/bin/*; do
    [ -f "$f" ] && [ -x "$f" ] || continue
    file -b "$f" | grep -q 'ARM' || continue
    case $(basename "$f") in
      *_test | *_unit_test | qbt_case) continue ;;
      qbt-*) cp "$f" "$root/opt/qbt/bin/" ;;
      *) cp "$f" "$root/opt/quillbench/bin/"; n=$((n + 1)) ;;
    esac
  done
  [ "$n" -ge 11 ] || { echo "build-image: $build/bin holds $n armhf programs, expected the eleven" >&2; return 1; }
  [ -x "$root/opt/qbt/bin/qbt-feeder" ] || { echo "build-image: $build/bin/qbt-feeder missing" >&2; return 1; }
  cp "$here"/guest/bin/* "$root/opt/qbt/bin/"
  cp "$here/guest/init" "$root/init"
  chmod 755 "$root/init" "$root"/opt/qbt/bin/*
  printf '%s\n' "${modules[@]}" >"$root/etc/qbt-modules"
  kver=$(basename "$(ls -d "$out"/cache/kernel/lib/modules/* | head -n 1)")
  copy_modules "$out/cache/kernel" "$root" "$kver"
  # The kernel opens /dev/console before it runs /init.
  if [ "$(id -u)" -eq 0 ]; then mknod -m 600 "$root/dev/console" c 5 1; fi
  (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 >"$out/initramfs.cpio.gz"
}

fetch
unpack
build_root
echo "build-image: $out/zImage, $out/initramfs.cpio.gz ($(du -k "$out/initramfs.cpio.gz" | cut -f1) KB)"
