# shellcheck shell=bash
# Sourced by test.sh and run.sh: installs the Debian packages the project needs that are
# not installed yet, so a warm machine reinstalls nothing and a fresh one gets everything.

# shellcheck disable=SC2034 # used by the scripts that source this file
biller_packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libmariadb-dev
  mariadb-server mariadb-client clang-format clang-tidy shellcheck util-linux
  libmicrohttpd-dev libsodium-dev prometheus jq chromium galera-4 mariadb-backup socat)

ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "installing missing packages: ${missing[*]}"
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update
  # Without an init system the package scripts would start a system-wide MariaDB on port
  # 3306; the project always runs its own private servers, so keep the service down.
  local policy=/usr/sbin/policy-rc.d added=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
    added=1
  fi
  local rc=0
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" || rc=$?
  if ((added)); then
    "${sudo[@]}" rm -f "$policy"
  fi
  return $rc
}
