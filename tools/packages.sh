# shellcheck shell=bash
# Sourced by test.sh and run.sh: the Debian packages the project needs, and a function
# that installs those not installed yet, so a warm machine reinstalls nothing and a fresh
# one gets everything. The lists name every package a minimal Debian root (Essential
# packages and apt, nothing else) lacks; tools/fresh-check.sh tries both scripts on one.

# shellcheck disable=SC2034 # used by the scripts that source this file
# Building the server, its tools and the tests (every find_* of CMakeLists.txt, GTest with
# GMock), and configuring: tools/package/package.cmake asks dpkg for the architecture.
biller_build_packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libmariadb-dev
  libsodium-dev libmicrohttpd-dev)
# Running it as run.sh does: the private MariaDB and the client that creates its database.
biller_run_packages=(mariadb-server mariadb-client)
# test.sh only: the format stage (git ls-files, clang-format, shellcheck, clang-tidy), the
# sanitizer and fuzz builds (clang with its runtimes; setarch is in util-linux), and what
# the tests start: Prometheus with promtool and jq (metrics_test), Chromium (the status
# page), dpkg-dev and file (cpack's dependency lookup in package_test), systemd (its
# systemd-analyze checks the package's unit; without it that check is skipped), and for
# cluster_test galera-4, mariadb-backup, socat and iproute2 (the state transfer script
# looks for ss to see its port taken).
biller_test_packages=(git clang libclang-rt-14-dev clang-format clang-tidy shellcheck
  util-linux prometheus jq chromium dpkg-dev file systemd galera-4 mariadb-backup socat
  iproute2)
biller_packages=("${biller_build_packages[@]}" "${biller_run_packages[@]}"
  "${biller_test_packages[@]}")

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
