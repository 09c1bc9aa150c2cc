#!/usr/bin/env bash
# Prints each setting the server's sources read with a literal section and key, as
# Section:Key, one per line, sorted. The configuration check and the settings reference
# are both held against this list, so a setting added to the code cannot be missed by
# either.
#
#   tools/settings-in-code.sh [ROOT]   scans ROOT (default: this tree)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
root=${1:-$here}
mapfile -t layers < <(grep -E '^[a-z]' "$here/tools/layers.txt")

# shellcheck disable=SC2016 # the perl program's $1 and $2 are perl's, not the shell's
for layer in "${layers[@]}"; do
  [[ -d $root/$layer ]] && find "$root/$layer" -name '*.cpp' -o -name '*.h'
done | sort | xargs perl -0777 -ne '
  # A call may be split over lines by the formatter, so whitespace includes newlines.
  while (/\bGet(?:Int|Str)\s*\(\s*[A-Za-z_][A-Za-z_0-9]*\s*,\s*"([A-Za-z]+)"\s*,\s*"([A-Za-z]+)"/g) {
    print "$1:$2\n";
  }' | sort -u
