#!/usr/bin/env bash
# The server's folders are listed once, in tools/layers.txt: each folder that declares a
# module (biller_module in its CMakeLists.txt) is listed there and each listed folder
# declares one; .clang-tidy's header filter, which clang-tidy reads by itself, names the
# same folders in the same order; a test folder mirrors a listed folder or is one of the
# test tree's own.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mapfile -t layers < <(grep -E '^[a-z]' "$root/tools/layers.txt")
((${#layers[@]} > 0)) || fail "tools/layers.txt lists no folder"

declared=$(grep -lE '^[[:space:]]*biller_module\(' "$root"/*/CMakeLists.txt |
  sed -E "s|^$root/([^/]+)/CMakeLists.txt$|\1|" | sort)
listed=$(printf '%s\n' "${layers[@]}" | sort)
[[ $declared == "$listed" ]] ||
  fail "folders with modules and tools/layers.txt differ (< modules, > list):
$(diff <(echo "$declared") <(echo "$listed") | grep '^[<>]')"

joined=$(IFS='|' && echo "${layers[*]}")
want="HeaderFilterRegex: '/($joined)/[^/]+\\.h\$'"
got=$(grep -E '^HeaderFilterRegex:' "$root/.clang-tidy") || fail ".clang-tidy has no HeaderFilterRegex"
[[ $got == "$want" ]] || fail ".clang-tidy's header filter is not the list of tools/layers.txt:
  has:  $got
  want: $want"

for dir in "$root"/tests/*/; do
  name=$(basename "$dir")
  case " ${layers[*]} e2e modules support tools " in
    *" $name "*) ;;
    *) fail "tests/$name/ mirrors no folder of tools/layers.txt" ;;
  esac
done
echo "build facts: ${#layers[@]} server folders, listed once"
