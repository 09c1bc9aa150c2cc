# shellcheck shell=bash
# Sourced by test.sh and run.sh: the Debian packages the project needs, and a function
# that installs those not installed yet, so a warm machine reinstalls nothing and a fresh
# one gets everything. The lists name every package a minimal Debian root (Essential
# packages and apt, nothing else) lacks; tools/fresh-check.sh tries both scripts on one.

# shellcheck disable=SC2034 # used by the scripts that source this file
# Building the server, its tools and the tests (every find_* of CMakeLists.txt, GTest with
# GMock), and configuring: tools/package/package.cmake asks dpkg for the architecture.
biller_build_packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libmariadb-dev
  libsodium-dev libmicrohttpd-dev libsystemd-dev)
# Running it as run.sh does: the private MariaDB and the client that creates its database.
biller_run_packages=(mariadb-server mariadb-client)
# test.sh only: the format stage (git ls-files, clang-format, shellcheck, clang-tidy), the
# sanitizer and fuzz builds (clang with its runtimes; setarch is in util-linux), and what
# the tests start: Prometheus with promtool and jq (metrics_test; promtool also checks the
# alerting rules in alert_rules_test) and its Alertmanager (alerts_test), Chromium (the status
# page), dpkg-dev and file (cpack's dependency lookup in package_test), lintian (its check
# of the packages), systemd (its systemd-analyze checks the package's unit; without it that
# check is skipped), and for cluster_test galera-4, mariadb-backup, socat and iproute2 (the
# state transfer script looks for ss to see its port taken).
biller_test_packages=(git clang libclang-rt-14-dev clang-format clang-tidy shellcheck
  util-linux prometheus jq chromium dpkg-dev file lintian systemd galera-4 mariadb-backup socat
  iproute2 prometheus-alertmanager)
# What run.sh installs, and what test.sh installs.
biller_server_packages=("${biller_build_packages[@]}" "${biller_run_packages[@]}")
biller_packages=("${biller_server_packages[@]}" "${biller_test_packages[@]}")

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

# Installed packages that the named ones bring: themselves and what they depend on.
packages_with_depends() {
  apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "$@" 2>/dev/null | sed -nE 's/^<?([^ :>]+).*/\1/p' |
    sort -u
}

# check_build_packages BUILD_DIR LIST_NAME [TARGET...]: every system file that the
# targets of a finished Ninja build read (the headers in Ninja's dependency log, the
# libraries on the link lines; without targets, the whole build) must come from a package
# of the array LIST_NAME or one that those depend on. A library installed by hand for
# the build, but missing from the lists, fails here rather than on a fresh machine.
check_build_packages() {
  local build=$1 list_name=$2
  shift 2
  local -n list=$list_name
  local objs=() files=() bad=0 line owners p ok
  local -A known=()
  if (($#)); then
    mapfile -t objs < <(ninja -C "$build" -t inputs "$@" | grep -E '\.o$')
    if ((${#objs[@]} == 0)); then
      echo "check_build_packages: $* have no objects in $build" >&2
      return 1
    fi
  fi
  mapfile -t files < <({
    ninja -C "$build" -t deps "${objs[@]}" | sed -nE 's/^ +//p'
    ninja -C "$build" -t commands "$@" | tr ' ' '\n' | grep -E '\.(a|so)(\.[0-9]+)*$'
  } | grep -E '^/(usr|lib|opt)/' | xargs -r realpath -m -s | sort -u)
  if ((${#files[@]} == 0)); then
    echo "check_build_packages: no system files found in $build" >&2
    return 1
  fi
  while IFS= read -r p; do
    known[$p]=1
  done < <(packages_with_depends "${list[@]}")
  # dpkg-query -S prints "pkg[:arch][, pkg...]: path" for a file of a package.
  local -A lacking=() first=()
  while IFS= read -r line; do
    case $line in
      diversion\ *) continue ;;
      *"no path found matching pattern "*)
        echo "the build reads ${line##* }, which no package has (installed by hand?)" >&2
        bad=1
        continue
        ;;
    esac
    owners=${line%%: /*}
    ok=0
    for p in ${owners//,/ }; do
      [[ -n ${known[${p%%:*}]:-} ]] && ok=1
    done
    if ((!ok)); then
      lacking[$owners]=$((${lacking[$owners]:-0} + 1))
      [[ -n ${first[$owners]:-} ]] || first[$owners]=/${line#*: /}
    fi
  done < <(printf '%s\n' "${files[@]}" | xargs dpkg-query -S 2>&1)
  for p in "${!lacking[@]}"; do
    echo "the build reads ${lacking[$p]} files of $p (${first[$p]}, ...), which $list_name" \
      "in tools/packages.sh does not bring" >&2
    bad=1
  done
  ((bad)) || echo "packages: the ${#files[@]} system files that the build reads come from $list_name"
  return "$bad"
}
