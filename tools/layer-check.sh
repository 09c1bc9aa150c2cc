#!/usr/bin/env bash
# Fails when a server source includes a header of a folder above its own. The folders are
# layers, listed here from the bottom up; a file may include headers of its own folder
# and of the folders below it, so no two folders include each other.
#
#   tools/layer-check.sh [ROOT]   checks ROOT (default: this tree), prints each upward
#                                 include and their count
set -euo pipefail

# The order is this tree's tools/layers.txt, also when ROOT is another tree.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mapfile -t layers < <(grep -E '^[a-z]' "$here/tools/layers.txt")

root=${1:-$here}
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

files=0 upward=0
for layer in "${layers[@]}"; do
  [[ -d $root/$layer ]] || continue
  while IFS= read -r -d '' path; do
    file=${path#"$root"/} bad=0
    while IFS= read -r header; do
      target=${header%%/*}
      [[ $header == */* && -n ${rank[$target]:-} ]] || continue
      if ((rank[$target] > rank[$layer])); then
        echo "$file includes $header: $target/ is above $layer/"
        upward=$((upward + 1)) bad=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$path")
    files=$((files + bad))
  done < <(find "$root/$layer" -type f \( -name '*.cpp' -o -name '*.h' \) -print0)
done

if ((upward > 0)); then
  echo "layer check: $upward upward includes in $files files (order, bottom up: ${layers[*]})"
  exit 1
fi
echo "layer check: no file includes a header of a folder above its own"
