#!/usr/bin/env bash
# Installs the Debian packages quillbench needs, in three nested sets;
# packages already present are left alone.
#
#   scripts/install-deps.sh --demo   the host build and the README's quick start (scripts/demo.sh)
#   scripts/install-deps.sh          that, and what the whole check needs (scripts/test.sh, CI)
#   scripts/install-deps.sh --lava   all that, and the LAVA lab (scripts/lava-test.sh)
#
# Each package is listed once, in the first set that needs it. The demo's
# set is kept to what its build and run need: a newcomer's first command
# waits for every package in it.
set -euo pipefail

demo=(
  g++ make                  # the host build (g++ brings gcc and the C library's headers)
  cmake                     # every build; configuring needs the headers below
  libtomlplusplus-dev       # the front end reads plans (header-only)
  nlohmann-json3-dev        # the front end's reports and events (header-only)
  libsqlite3-dev libpq-dev  # the results store; without both the build leaves it out, and with it --store, stats and history
  libcpp-httplib-dev        # the station's live page: quillbench links the station, so the build stops without it
  pkg-config                # how the build finds cpp-httplib
  libqpid-proton-cpp12-dev zlib1g-dev   # the MES link (AMQP 1.0): the station links it, so the build stops without it
)

suite=(
  googletest                # GoogleTest's sources, which the armhf build compiles for the board's unit tests
  libgtest-dev libgmock-dev # the host test suite
  clang libclang-rt-14-dev  # the fuzz preset: libFuzzer with ASan and UBSan
  g++-arm-linux-gnueabihf   # the armhf presets, and the runtime libraries the guest image carries
  qemu-user-static          # the armhf unit tests (ctest --preset armhf)
  libxml2-utils             # xmllint: the JUnit report checked against its schema
  busybox-static            # the front end's test on a busybox-only userland
  util-linux coreutils      # setpriv, setsid, runuser, timeout: the test scripts (both essential, listed for them)
  chromium                  # renders the HTML report in its test
  chromium-driver python3-selenium   # the station's page in a real browser
  postgresql                # the store's tests and the LAVA lab each start a private server
  f3                        # the storage bench's anchor (f3write, f3read)
  python3-pandas python3-psycopg2   # the store benches' hand-written anchor, which reads SQLite and PostgreSQL
  labgrid python3-pytest    # the target suite (tests/target)
  qemu-system-arm           # boots the armhf guest, for the target suite and the LAVA job
  cpio kmod file            # tests/target/build-image.sh: the initramfs, its modules, telling ARM programs from scripts
  rabbitmq-server python3-qpid-proton   # the MES tests start a private AMQP 1.0 broker and read what reaches it
  openssl                   # the test broker's TLS certificate
  debootstrap               # scripts/package-test.sh: the clean Debian 12 the host packages install on
)

lava=(
  lava-server lava-dispatcher lavacli   # the lab: server, scheduler and worker; submitting the job
  git                       # the job takes the test definition from a git repository of the checkout
  curl                      # waits for the server to answer
)

packages=("${demo[@]}")
case ${1:-} in
  --demo) ;;
  "") packages+=("${suite[@]}") ;;
  --lava) packages+=("${suite[@]}" "${lava[@]}") ;;
  *) echo "usage: $0 [--demo | --lava]" >&2; exit 2 ;;
esac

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
