#!/usr/bin/env bash
# The package's alerting rules (tools/package/biller-alerts.yml): promtool accepts them,
# their cases in biller-alerts.test.yml pass, and every alert has a case where it fires
# and one where it must not.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rules=$here/../../tools/package/biller-alerts.yml
cases=$here/biller-alerts.test.yml
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

command -v promtool >/dev/null || fail "promtool is not installed (package prometheus; test.sh installs it)"
promtool check rules "$rules" || fail "promtool check rules refused $rules"
promtool test rules "$cases" || fail "promtool test rules failed on $cases"

mapfile -t alerts < <(sed -nE 's/^ *- alert: *([A-Za-z0-9_]+) *$/\1/p' "$rules")
((${#alerts[@]} > 0)) || fail "no alert found in $rules"
# Per alert name: an expectation of none ("q") and one of some ("f").
declare -A seen=()
while read -r name kind; do
  seen[$name]+=$kind
done < <(awk '
  /^ *alertname:/ { name = $2 }
  /^ *exp_alerts: *\[\] *$/ { print name, "q"; next }
  /^ *exp_alerts: *$/ { print name, "f" }' "$cases")
for a in "${alerts[@]}"; do
  [[ ${seen[$a]:-} == *f* ]] || fail "$a has no case in $(basename "$cases") where it fires"
  [[ ${seen[$a]:-} == *q* ]] || fail "$a has no case in $(basename "$cases") where it stays quiet"
done
echo "alert rules: ${#alerts[@]} alerts, each fires and stays quiet in its cases"
