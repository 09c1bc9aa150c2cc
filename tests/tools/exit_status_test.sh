#!/usr/bin/env bash
# The exit statuses: tools/supervise.sh carries the numbers util/exit_status.h names, the
# same names with the same values, and the server's sources pass names, not numbers, to
# Error() and KillML().
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

header=$(sed -nE 's/^inline constexpr int (EXIT_[A-Z_]+) = ([0-9]+);.*/\1=\2/p' \
  "$root/util/exit_status.h" | sort)
script=$(grep -E '^EXIT_[A-Z_]+=[0-9]+$' "$root/tools/supervise.sh" | sort)
[[ $(wc -l <<<"$header") -ge 4 ]] || fail "util/exit_status.h names fewer than 4 statuses: $header"
[[ $header == "$script" ]] ||
  fail "tools/supervise.sh and util/exit_status.h differ: $(diff <(echo "$header") <(echo "$script"))"
[[ $header == *"EXIT_RESTART=2"* ]] || fail "the restart status is not 2: $header"

mapfile -t specs < <(sed -nE 's|^([a-z].*)|\1/*|p' "$root/tools/layers.txt")
((${#specs[@]} > 0)) || fail "tools/layers.txt lists no folder"
literal=$(git -C "$root" grep -nE '\b(Error|KillML)\([0-9]' -- "${specs[@]}") || true
[[ -z $literal ]] || fail "exit statuses written as numbers: $literal"
echo "exit statuses: $(tr '\n' ' ' <<<"$header")"
