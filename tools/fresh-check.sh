#!/usr/bin/env bash
# Tries the two commands of the README on a clean Debian machine. It builds a minimal
# Debian root (the Essential packages and apt, nothing else) with mmdebstrap from this
# machine's configured apt sources, copies a clean clone of HEAD into it, runs ./run.sh
# there until a zone has logged in (zonesim as ServerID 0, seen in the server's log), stops
# the server and its private MariaDB, then runs ./test.sh --quick, and prints how long
# each step took. A package that only happens to be installed on this machine is missing
# there, so the package lists of tools/packages.sh are checked for real.
#
#   tools/fresh-check.sh            the whole check; the root is removed at the end
#   tools/fresh-check.sh --keep     keep the root (look around with: chroot DIR bash)
#   tools/fresh-check.sh --dir DIR  build the root in DIR (default var/fresh-root)
#   tools/fresh-check.sh --rev REV  check the commit REV instead of HEAD
#   tools/fresh-check.sh --test-first   ./test.sh --quick first, then ./run.sh
#
# It runs as root, downloads every package from the mirrors (the root grows to about
# 3.5 GB) and takes minutes (about five on four cores): the packages, two builds, the
# format stage and the g++ tests. test.sh does not run it. The commands inside build with as many jobs as this process may use cores:
# `taskset -c 0-3 tools/fresh-check.sh` keeps it to four. The root shares this machine's
# network; run.sh there picks ports that are free and prints them, and zonesim goes to the
# one printed. Logs of each step are kept in var/fresh-check/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$(realpath -m "$root/var/fresh-root")
logs=$root/var/fresh-check
keep=0
test_first=0
rev=HEAD
args=("$@")
while (($#)); do
  case $1 in
    --keep) keep=1 ;;
    --test-first) test_first=1 ;;
    --dir)
      dir=$(realpath -m "${2:?--dir needs a folder}")
      shift
      ;;
    --rev)
      rev=${2:?--rev needs a commit}
      shift
      ;;
    -h | --help)
      sed -n '2,22s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "unknown argument: $1 (try --help)" >&2
      exit 2
      ;;
  esac
  shift
done

if [[ $(id -u) -ne 0 ]]; then
  echo "fresh-check: mmdebstrap and chroot need root" >&2
  exit 1
fi
# Every mount below is made in a mount namespace of this run's own, so none outlives it
# and none shows on the machine, even when the run is killed.
if [[ -z ${FRESH_CHECK_NS:-} ]]; then
  FRESH_CHECK_NS=1 exec unshare --mount --propagation private -- "$0" "${args[@]}"
fi

# How long ./run.sh may take until the zone's login: wide enough for a slow mirror and a
# build on two cores.
run_limit=${FRESH_RUN_LIMIT:-5400}
src=/src/biller

timings=()
step_start=0
step() {
  step_start=$SECONDS
  echo
  echo "=== $1"
}
step_done() {
  timings+=("$(printf '%6d s  %s' "$((SECONDS - step_start))" "$1")")
}
print_timings() {
  echo
  echo "=== timings"
  local t
  for t in "${timings[@]}"; do
    echo "$t"
  done
}

# Processes whose root is the fresh root: the server, its supervisor, the private MariaDB.
root_pids() {
  local p r
  for p in /proc/[0-9]*; do
    r=$(readlink "$p/root" 2>/dev/null) || continue
    [[ $r == "$dir" ]] && echo "${p#/proc/}"
  done
}

# A clean environment, as a new login's.
root_env=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
  LANG=C.UTF-8 TERM=dumb chroot "$dir")

# The sources apt reads here: sources.list and the .list and .sources files beside it.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -f $f ]] && grep -qE '^[[:space:]]*(deb|Types:)' "$f" && sources+=("$f")
done
if ((${#sources[@]} == 0)); then
  echo "fresh-check: no apt sources in /etc/apt" >&2
  exit 1
fi
# shellcheck source=/dev/null
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [[ -z $suite ]]; then
  echo "fresh-check: /etc/os-release names no release" >&2
  exit 1
fi

if ! commit=$(git -C "$root" rev-parse --verify -q "$rev^{commit}"); then
  echo "fresh-check: $rev is no commit here" >&2
  exit 1
fi
if [[ $rev == HEAD && -n $(git -C "$root" status --porcelain --untracked-files=no) ]]; then
  echo "fresh-check: uncommitted changes are not checked; the clone is of HEAD"
fi
if [[ -e $dir ]]; then
  echo "fresh-check: $dir exists; remove it or give another --dir" >&2
  exit 1
fi
mkdir -p "$logs"
rm -f "$logs"/*.log

mounted=()
cleanup() {
  local rc=$? pids i m
  trap - EXIT
  mapfile -t pids < <(root_pids)
  if ((${#pids[@]})); then
    kill -TERM "${pids[@]}" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
      mapfile -t pids < <(root_pids)
      ((${#pids[@]})) || break
      sleep 0.1
    done
    ((${#pids[@]} == 0)) || kill -KILL "${pids[@]}" 2>/dev/null || true
  fi
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    m=${mounted[i]}
    umount "$m" 2>/dev/null || umount -l "$m" || true
  done
  if ((keep)); then
    echo "fresh-check: the root is kept in $dir"
  elif [[ -d $dir ]]; then
    # Nothing is mounted there any more; --one-file-system all the same.
    rm -rf --one-file-system "$dir"
  fi
  print_timings
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# shellcheck source=tools/packages.sh
source "$root/tools/packages.sh"
ensure_packages mmdebstrap

step "mmdebstrap $suite (variant apt) into $dir, from ${sources[*]}"
if ! mmdebstrap --variant=apt --mode=root --format=directory "$suite" "$dir" "${sources[@]}" \
  >"$logs/mmdebstrap.log" 2>&1; then
  tail -n 30 "$logs/mmdebstrap.log" >&2
  echo "fresh-check: mmdebstrap failed; its log is $logs/mmdebstrap.log" >&2
  exit 1
fi
# Keyrings that the sources name by path and that apt's own keyring package does not bring.
sed -nE 's/^[[:space:]]*Signed-By:[[:space:]]*(\/[^[:space:]]+).*/\1/p;
  s/.*signed-by=(\/[^] ]+).*/\1/p' "${sources[@]}" | sort -u | while IFS= read -r key; do
  if [[ -f $key && ! -e $dir$key ]]; then
    mkdir -p "$(dirname "$dir$key")"
    cp "$key" "$dir$key"
  fi
done
cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
# Debian's installer writes /etc/hosts, mmdebstrap does not; mariadb-install-db refuses
# to run where not even localhost resolves.
[[ -e $dir/etc/hosts ]] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$dir/etc/hosts"
step_done "mmdebstrap: a minimal $suite root ($(du -sh --one-file-system "$dir" | cut -f1))"

# What a machine that boots offers a program: /proc, /sys, ptys and /dev/shm (Chromium
# and the fuzz targets use it). The device nodes are mmdebstrap's. /tmp stays on the
# root's disk, as on an installed bookworm.
mount_in_root() {
  local type=$1 target=$dir$2
  shift 2
  mkdir -p "$target"
  mount -t "$type" "$@" "$type" "$target"
  mounted+=("$target")
}
mount_in_root proc /proc
mount_in_root sysfs /sys -o ro
mount_in_root devpts /dev/pts -o newinstance,ptmxmode=0666,mode=0620
mount_in_root tmpfs /dev/shm -o mode=1777

step "clean clone of $rev (${commit:0:12}) into $src"
mkdir -p "$dir$src"
git -C "$dir$src" init -q
git -C "$dir$src" fetch -q "$root" "$commit"
git -C "$dir$src" checkout -q --detach FETCH_HEAD
step_done "clone"

# ./run.sh in the background until a zone has logged in, then its stop.
check_run() {
  step "./run.sh, until a zone logs in (log: $logs/run.log)"
  "${root_env[@]}" "$src/run.sh" </dev/null >"$logs/run.log" 2>&1 &
  local run_pid=$! zonesim=$dir$src/build/tools/zonesim
  local logged_in=0 started=0 port
  while ((SECONDS - step_start < run_limit)); do
    if ! kill -0 "$run_pid" 2>/dev/null; then
      wait "$run_pid" || true
      echo "fresh-check: ./run.sh ended before a zone logged in; end of its log:" >&2
      tail -n 40 "$logs/run.log" >&2
      exit 1
    fi
    if ((!started)) && grep -q '^running the server in' "$logs/run.log"; then
      started=1
      timings+=("$(printf '%6d s  %s' "$((SECONDS - step_start))" \
        "./run.sh: packages, build, database, up to the server's start")")
    fi
    port=$(sed -nE 's/^zones connect to 127\.0\.0\.1:([0-9]+) .*/\1/p' "$logs/run.log")
    if ((started)) && [[ -x $zonesim && -n $port ]]; then
      "${root_env[@]}" "$src/build/tools/zonesim" --port "$port" --serverid 0 \
        --zonepw fresh-check --zonename fresh-check --listen 1 >>"$logs/zonesim.log" 2>&1 || true
      if grep -qE '<billing> access granted for (new )?zone \[fresh-check' "$logs/run.log"; then
        logged_in=1
        break
      fi
    fi
    sleep 1
  done
  if ((!logged_in)); then
    echo "fresh-check: no zone logged in within $run_limit s; end of the server's log:" >&2
    tail -n 40 "$logs/run.log" >&2
    exit 1
  fi
  grep -E '<billing> access granted for (new )?zone' "$logs/run.log" | head -n 1
  step_done "./run.sh until the zone's login (zonesim: $(grep -m 1 '^zone ' "$logs/zonesim.log"))"

  step "stopping the server and its private MariaDB"
  kill -TERM "$run_pid"
  wait "$run_pid" || true
  tail -n 1 "$logs/run.log"
  "${root_env[@]}" "$src/run.sh" --stop-db
  step_done "stop"
}

check_test() {
  step "./test.sh --quick (log: $logs/test.log)"
  local test_rc=0
  "${root_env[@]}" "$src/test.sh" --quick </dev/null >"$logs/test.log" 2>&1 || test_rc=$?
  grep -E '^[0-9]+% tests passed' "$logs/test.log" || true
  sed -n '/^The following tests FAILED/,/^Errors while running/p' "$logs/test.log"
  sed -n '/^=== summary/,$p' "$logs/test.log"
  step_done "./test.sh --quick (status $test_rc)"
  if ((test_rc)); then
    echo "fresh-check: ./test.sh --quick failed; see $logs/test.log" >&2
    exit 1
  fi
}

if ((test_first)); then
  check_test
  check_run
else
  check_run
  check_test
fi
echo
echo "fresh-check: both commands work on a clean $suite root"
