#!/usr/bin/env bash
# Installs the Debian packages that building, testing, benchmarking and the
# cross build need. Packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  g++-arm-linux-gnueabihf qemu-user-static
  libtomlplusplus-dev nlohmann-json3-dev libxml2-utils
  f3 util-linux coreutils file
  busybox-static
  chromium                      # renders the HTML report in its test
  libsqlite3-dev libpq-dev      # the station's results store
  postgresql                    # the store's tests start a private server
  python3-pandas                # the store bench's hand-written anchor
  libcpp-httplib-dev            # the station's live page
  chromium-driver python3-selenium   # the station's page in a real browser
  labgrid python3-pytest qemu-system-arm cpio kmod
  libqpid-proton-cpp12-dev zlib1g-dev   # the MES link (AMQP 1.0)
  rabbitmq-server python3-qpid-proton   # the MES tests start a private broker and read it
  openssl                               # the test broker's TLS certificate
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

. "$(dirname "$0")/apt-retry.sh"
echo "installing: ${missing[*]}"
# Packages that bring a service (rabbitmq-server, postgresql) must not
# start the system's own: the tests start private ones. A policy-rc.d that
# refuses every start is put in place for the install when there is none,
# and taken away after it.
policy=/usr/sbin/policy-rc.d
added_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | ${apt_sudo} tee "$policy" >/dev/null
  ${apt_sudo} chmod 0755 "$policy"
  added_policy=yes
fi
trap '[ -n "$added_policy" ] && ${apt_sudo} rm -f "$policy"' EXIT
apt_update
apt_install "${missing[@]}"
