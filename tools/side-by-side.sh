#!/usr/bin/env bash
# Two clones of this repository running ./run.sh side by side on one machine, each
# answering its own zone. Clones HEAD (or --rev REV) twice into var/side-by-side/, starts
# ./run.sh in the first and, once that server listens, in the second; logs a zonesim zone
# and player into each at the port its run.sh printed; checks that each server admitted
# its own zone and player and nothing of the other's; then stops both servers and their
# private MariaDBs. BILLER_PORT, BILLER_METRICS_PORT and BILLER_ADMIN_PORT are cleared,
# so each run.sh picks its own ports.
#
#   tools/side-by-side.sh             the check; the clones are removed at the end
#   tools/side-by-side.sh --keep      keep the clones and their logs
#   tools/side-by-side.sh --rev REV   check the commit REV instead of HEAD
#
# It takes minutes (each clone builds the server and its tools with as many jobs as this
# process may use cores: `taskset -c 0-3 tools/side-by-side.sh` keeps it to four), so
# test.sh does not run it. It needs the packages run.sh installs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$root/var/side-by-side
keep=0
rev=HEAD
while (($#)); do
  case $1 in
    --keep) keep=1 ;;
    --rev)
      rev=${2:?--rev needs a commit}
      shift
      ;;
    -h | --help)
      sed -n '2,16s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "unknown argument: $1 (try --help)" >&2
      exit 2
      ;;
  esac
  shift
done
commit=$(git -C "$root" rev-parse --verify "$rev^{commit}")
unset BILLER_PORT BILLER_METRICS_PORT BILLER_ADMIN_PORT

# How long one ./run.sh may take until its server listens: a build from nothing.
run_limit=1800
clones=(a b)
declare -A run_pid

stop_all() {
  local c
  for c in "${clones[@]}"; do
    if [[ -n ${run_pid[$c]:-} ]] && kill -0 "${run_pid[$c]}" 2>/dev/null; then
      kill -TERM "${run_pid[$c]}"
      wait "${run_pid[$c]}" || true
    fi
    if [[ -x $work/$c/run.sh ]]; then "$work/$c/run.sh" --stop-db >/dev/null 2>&1 || true; fi
  done
  if ((keep)); then
    echo "kept: $work"
  else
    rm -rf "$work"
  fi
}

fail() {
  echo "side-by-side: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
trap stop_all EXIT
for c in "${clones[@]}"; do
  git -C "$work" init -q "$c"
  git -C "$work/$c" fetch -q "$root" "$commit"
  git -C "$work/$c" checkout -q --detach FETCH_HEAD
done
echo "two clones of ${commit:0:12} in $work"

# Starts ./run.sh in clone $1 and waits until its server listens.
start_clone() {
  local c=$1 log=$work/$1.log t0=$SECONDS
  (cd "$work/$c" && exec ./run.sh) </dev/null >"$log" 2>&1 &
  run_pid[$c]=$!
  until grep -q '<billing> Listening for servers on port' "$log"; do
    kill -0 "${run_pid[$c]}" 2>/dev/null || fail "./run.sh of clone $c ended; end of $log:
$(tail -n 30 "$log")"
    ((SECONDS - t0 < run_limit)) || fail "clone $c did not listen within $run_limit s"
    sleep 1
  done
  echo "clone $c, after $((SECONDS - t0)) s:"
  grep -E '^(starting|reusing) the private MariaDB|^zones connect to|^metrics and status' "$log" |
    sed 's/^/  /'
}

# The zones' port clone $1's run.sh printed.
zone_port() {
  sed -nE 's/^zones connect to 127\.0\.0\.1:([0-9]+) .*/\1/p' "$work/$1.log"
}

for c in "${clones[@]}"; do start_clone "$c"; done
[[ $(zone_port a) != "$(zone_port b)" ]] || fail "both clones listen on port $(zone_port a)"

for c in "${clones[@]}"; do
  out=$("$work/$c/build/tools/zonesim" --port "$(zone_port "$c")" --serverid 0 \
    --zonepw "pw-$c" --zonename "zone-$c" --player "player-$c:pw" --listen 1) ||
    fail "zonesim against clone $c: $out"
  echo "zonesim against clone $c (port $(zone_port "$c")):"
  printf '  %s\n' "${out//$'\n'/$'\n'  }"
  grep -q '^player .* login: [01] ' <<<"$out" || fail "clone $c did not admit player-$c"
done

for c in "${clones[@]}"; do
  other=$([[ $c == a ]] && echo b || echo a)
  log=$work/$c.log
  grep -qF "access granted for new zone [zone-$c:0]" "$log" ||
    fail "clone $c did not admit its zone; end of $log:
$(tail -n 20 "$log")"
  if grep -qE "zone-$other|player-$other" "$log"; then
    fail "clone $c saw clone $other's zone or player: $(grep -E "zone-$other|player-$other" "$log")"
  fi
  echo "clone $c: $(grep -F "access granted for new zone [zone-$c:0]" "$log")"
done
echo "side-by-side: both clones ran at once, each answering its own zone"
