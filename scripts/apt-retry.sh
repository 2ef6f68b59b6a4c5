# shellcheck shell=bash
# apt-get with retries, sourced by the scripts that install or fetch Debian
# packages (install-deps.sh, tests/target/build-image.sh, lava-test.sh).
#
# A mirror in the middle of a sync serves index files that do not match
# its Release file ("File has unexpected size ... Mirror sync in
# progress?") for a minute or so, and one download may fail on a network
# hiccup. Each command is tried QB_APT_TRIES times (3), with a pause that
# grows by QB_APT_PAUSE seconds (10) after each failure. An update that
# still fails is not fatal: apt keeps the lists it had and the ones that
# did arrive, which often still hold what is needed; the install or
# download after it says which package could not be had. Another apt-get
# holding the lock is waited for (up to 120 s) rather than failed on.
#
#   apt_update
#   apt_install PACKAGE...     apt-get install, no recommends, as root
#   apt_download PACKAGE...    apt-get download into the current directory

apt_sudo=""
[ "$(id -u)" -ne 0 ] && apt_sudo="sudo"

# apt_try WHAT COMMAND...: runs COMMAND until it succeeds or the tries run
# out; its output goes to $apt_log, shown when it fails.
apt_try() {
  local what=$1 try=1 tries=${QB_APT_TRIES:-3} pause=${QB_APT_PAUSE:-10}
  shift
  apt_log=$(mktemp)
  while :; do
    if "$@" >"$apt_log" 2>&1; then
      grep -v '^W: Download is performed unsandboxed' "$apt_log" || true
      rm -f "$apt_log"
      return 0
    fi
    [ "$try" -ge "$tries" ] && break
    echo "apt: $what failed (try $try of $tries), again in $((pause * try)) s:" >&2
    grep -E '^(E|W): ' "$apt_log" | grep -v 'unsandboxed' | head -n 5 >&2
    sleep $((pause * try))
    try=$((try + 1))
  done
  tail -n 20 "$apt_log" >&2
  return 1
}

apt_update() {
  if ! apt_try "apt-get update" $apt_sudo apt-get -o DPkg::Lock::Timeout=120 update -qq; then
    echo "apt: apt-get update kept failing; going on with the package lists as they are" >&2
    rm -f "$apt_log"
  fi
  return 0
}

# apt_missing PACKAGE...: after a failed install or download, names the
# packages that could not be had: not in the lists, or a failed fetch.
apt_missing() {
  local p list names=()
  for p in "$@"; do
    if ! apt-cache show "$p" >/dev/null 2>&1; then
      names+=("$p (not in the package lists)")
    fi
  done
  # "E: Failed to fetch http://.../NAME_VERSION_ARCH.deb  ..."
  while read -r p; do
    names+=("${p%%_*} (download failed)")
  done < <(sed -n 's|^E: Failed to fetch [^ ]*/\([^/ ]*\.deb\).*|\1|p' "$apt_log" | sort -u)
  if [ ${#names[@]} -gt 0 ]; then
    printf -v list '%s, ' "${names[@]}"
    echo "apt: could not get: ${list%, }" >&2
  else
    echo "apt: could not get one of: $*" >&2
  fi
  rm -f "$apt_log"
}

apt_install() {
  apt_try "apt-get install $*" $apt_sudo env DEBIAN_FRONTEND=noninteractive \
    apt-get -o DPkg::Lock::Timeout=120 install -y -qq --no-install-recommends "$@" && return 0
  apt_missing "$@"
  return 1
}

apt_download() {
  apt_try "apt-get download $*" apt-get download -q "$@" && return 0
  apt_missing "$@"
  return 1
}
