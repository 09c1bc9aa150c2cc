#!/usr/bin/env bash
# Fails, naming each one, when a setting the sources read (tools/settings-in-code.sh) has
# no row "| `Section:Key` | default | meaning |" in the settings reference.
#
#   tools/settings-doc-check.sh [ROOT [DOC]]   sources of ROOT (default: this tree),
#                                              DOC (default: docs/operating.md of this tree)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
root=${1:-$here}
doc=${2:-$here/docs/operating.md}
[[ -r $doc ]] || {
  echo "no settings reference: $doc" >&2
  exit 2
}

read_by_code=$("$here/tools/settings-in-code.sh" "$root") || {
  echo "tools/settings-in-code.sh failed on $root" >&2
  exit 2
}
# Sections and keys compare without regard to case, as the server reads them.
# shellcheck disable=SC2016 # the backquotes are the table's, not a command
documented=$({ grep -oE '^\| *`[A-Za-z]+:[A-Za-z]+`' "$doc" || true; } | tr -d '|` ' | tr '[:upper:]' '[:lower:]' | sort -u)
missing=0
while read -r setting; do
  [[ -n $setting ]] || continue
  if ! grep -qxF "${setting,,}" <<<"$documented"; then
    echo "$setting is read by the code but has no row in $doc"
    missing=1
  fi
done <<<"$read_by_code"
exit "$missing"
