#!/usr/bin/env bash
# The settings reference of docs/operating.md holds a row for every setting the sources
# read; and the check fails, naming the setting, on an omission planted in a copy of the
# reference and on a setting planted in a small tree of sources.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
check=$root/tools/settings-doc-check.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

out=$("$check") || fail "the settings reference lacks settings the code reads:"$'\n'"$out"
count=$("$root/tools/settings-in-code.sh" | wc -l)
((count > 30)) || fail "only $count settings found in the code"

# A row taken out of a copy of the reference.
for setting in SQL:Port Encryption:ClientKey Security:PasswordHash; do
  grep -vF "| \`$setting\` |" "$root/docs/operating.md" >"$tmp/operating.md"
  rc=0
  out=$("$check" "$root" "$tmp/operating.md") || rc=$?
  ((rc == 1)) || fail "$setting left out of the reference: status $rc: $out"
  [[ $out == "$setting is read by the code but has no row in $tmp/operating.md" ]] ||
    fail "$setting left out: $out"
done

# A reference without any row names every setting.
: >"$tmp/empty.md"
rc=0
out=$("$check" "$root" "$tmp/empty.md") || rc=$?
((rc == 1)) || fail "an empty reference: status $rc: $out"
(($(grep -c 'has no row' <<<"$out") == count)) || fail "an empty reference: $out"

# A setting the code reads that no row names, in a tree of one file; a key whose case
# differs from its row's still counts as documented.
# Every layer's folder, as in the real tree.
while read -r layer; do mkdir -p "$tmp/tree/$layer"; done < <(grep -E '^[a-z]' "$root/tools/layers.txt")
printf '%s\n' '// planted' \
  'int a = cfg->GetInt(GLOBAL, "Security",' '    "PlantedLimit", 0);' \
  'int b = cfg->GetInt(GLOBAL, "sql", "port", 0);' >"$tmp/tree/billing/planted.cpp"
rc=0
out=$("$check" "$tmp/tree") || rc=$?
((rc == 1)) || fail "a planted setting passed: status $rc: $out"
[[ $out == "Security:PlantedLimit is read by the code but has no row in $root/docs/operating.md" ]] ||
  fail "a planted setting: $out"
echo "settings reference: $count settings"
