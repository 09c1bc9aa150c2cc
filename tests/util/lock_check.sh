#!/usr/bin/env bash
# clang's thread-safety analysis refuses each fault planted in lock_faults.cpp, with
# the finding that names it, and accepts the same code done right: the annotations of
# util/mutex.h and of the server's locks are read, not only written.
set -euo pipefail

cxx=${1:?usage: lock_check.sh CLANG++ SOURCE_DIR}
root=${2:?usage: lock_check.sh CLANG++ SOURCE_DIR}
src=$root/tests/util/lock_faults.cpp

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

compile() {
  "$cxx" -std=c++20 -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror \
    -I"$root" -DPLANT="$1" "$src" 2>&1
}

out=$(compile 0) || fail "the correct uses are refused: $out"

# PLANT | the finding clang must report
cases=(
  "1|writing variable 'counted' requires holding mutex 'a'"
  "2|mutex 'a' must be acquired before 'b'"
  "3|calling function 'bump' requires holding mutex 'a'"
  "4|cannot call function 'take_a' while mutex 'a' is held"
  "5|writing variable 'counted' requires holding mutex 'a'"
  "6|requires holding mutex 'reg->plock'"
  "7|mutex 'blockmtx' must be acquired before 'plock'"
  "8|calling function 'reg_yield' requires holding mutex 'reg->plock'"
  "9|writing variable 'changed' requires holding mutex 'cf->lock'"
  "10|reading variable 'connected_at' requires holding mutex 'bmtx'"
  "11|mutex 'bmtx' must be acquired before 'inflightmtx'"
  "12|calling function 'want_sender' requires holding mutex 'sendmtx'"
  "13|reading variable 'retries' requires holding mutex 'retrymtx'"
)
for c in "${cases[@]}"; do
  plant=${c%%|*}
  want=${c#*|}
  if out=$(compile "$plant"); then
    fail "planted fault $plant compiled: expected \"$want\""
  fi
  grep -qF -- "$want" <<<"$out" || fail "planted fault $plant: expected \"$want\", got: $out"
done
echo "lock_check: ${#cases[@]} planted faults refused"
