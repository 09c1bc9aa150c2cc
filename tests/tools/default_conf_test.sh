#!/usr/bin/env bash
# The configuration that run.sh writes: conf.example/ with a secret of its own in place
# of each @secret@, readable by its owner only; a file that exists is left as it is.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tools/default-conf.sh
source "$root/tools/default-conf.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

write_default_conf "$tmp/a" run >/dev/null
write_default_conf "$tmp/b" run >/dev/null
for f in "${default_conf_files[@]}"; do
  [[ $(stat -c %a "$tmp/a/$f") == 600 ]] || fail "$f is not readable by its owner only"
  sed -E 's/^(Password = |sysop = |Tokens = ops:sysop:)[0-9a-f]{36}$/\1@secret@/' "$tmp/a/$f" >"$tmp/back"
  cmp -s "$tmp/back" "$root/conf.example/$f" ||
    fail "$f is not conf.example/$f with its secrets: $(diff "$tmp/back" "$root/conf.example/$f")"
done
if grep -q @secret@ "$tmp"/a/*; then fail "a placeholder was left"; fi

db_a=$(grep '^Password = ' "$tmp/a/global.conf")
db_b=$(grep '^Password = ' "$tmp/b/global.conf")
sysop_a=$(grep '^sysop = ' "$tmp/a/staff.conf")
[[ $db_a != "$db_b" ]] || fail "two folders got the same database password"
[[ ${db_a#Password = } != "${sysop_a#sysop = }" ]] || fail "one secret serves twice"

echo "; edited" >"$tmp/a/modules.conf"
rm "$tmp/a/staff.conf"
write_default_conf "$tmp/a" run >"$tmp/out"
[[ $(<"$tmp/a/modules.conf") == "; edited" ]] || fail "an existing file was written"
[[ $(<"$tmp/out") == "writing $tmp/a/staff.conf (the sysop group password is in it)" ]] ||
  fail "unexpected output: $(<"$tmp/out")"
[[ $(grep '^Password = ' "$tmp/a/global.conf") == "$db_a" ]] || fail "global.conf changed"
echo "the configuration of run.sh is conf.example/ with its secrets"
