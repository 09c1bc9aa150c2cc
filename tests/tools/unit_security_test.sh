#!/usr/bin/env bash
# The package's systemd unit: the lines the server's readiness, stop and restart rest on,
# and its sandbox as systemd-analyze rates it (offline, so no running systemd is needed),
# at most 3.0. Skipped, with status 77, only where systemd-analyze is absent.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
unit=$root/tools/package/biller.service
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# shellcheck disable=SC2016 # $MAINPID is systemd's to expand
for line in 'Type=notify' 'ExecStartPre=/usr/sbin/biller --check' 'ExecStart=/usr/sbin/biller' \
  'ExecReload=/bin/kill -HUP $MAINPID' 'SuccessExitStatus=1' 'Restart=on-failure' \
  'RestartForceExitStatus=2' 'NotifyAccess=main' 'KillSignal=SIGTERM'; do
  grep -qxF -- "$line" "$unit" || fail "$unit has no line '$line'"
done
grep -qxE 'WatchdogSec=[1-9][0-9]*s?' "$unit" || fail "$unit sets no WatchdogSec"

analyze=$(command -v systemd-analyze || true)
if [[ -z $analyze ]]; then
  echo "SKIP: no systemd-analyze here (Debian package systemd); the unit's sandbox was not rated"
  exit 77
fi
# The unit's name is what systemd-analyze reports it under.
out=$("$analyze" security --offline=yes --no-pager "$unit" 2>&1) ||
  fail "systemd-analyze security failed: $out"
score=$(sed -nE 's/.*Overall exposure level for biller\.service: ([0-9]+\.[0-9]+).*/\1/p' <<<"$out")
[[ -n $score ]] || fail "no overall exposure level in: $out"
echo "systemd-analyze security: biller.service exposure $score"
awk -v s="$score" 'BEGIN { exit !(s <= 3.0) }' ||
  fail "exposure $score is above 3.0; what it holds against the unit:
$(grep '✗' <<<"$out")"
