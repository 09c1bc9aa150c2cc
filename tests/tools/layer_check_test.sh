#!/usr/bin/env bash
# The layer check: it passes on this tree, and in a small tree of its own it fails on
# each include of a folder above the file's, and only on those.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
check=$root/tools/layer-check.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

out=$("$check" "$root") || fail "the tree has upward includes: $out"

# file | line | upward (1) or allowed (0)
cases=(
  'core/main.cpp|#include "util/linereader.h"|0'
  'core/main.cpp|#include "config/config.h"|1'
  'commands/cmdman.cpp|#include "proto/text.h"|0'
  'commands/cmdman.cpp|#include "messaging/privs.h"|1'
  'commands/capman.cpp|#include "billing/billing.h"|1'
  'registry/members.h|#include "registry/events.h"|0'
  'registry/members.h|  #  include "accounts/bans.h"|1'
  'db/data_sql.cpp|#include "db/sql.h"|0'
  'db/data_sql.cpp|#include "accounts/bans.h"|1'
  'messaging/chats.cpp|#include "commands/cmdman.h"|0'
  'ops/status.cpp|#include "messaging/privs.h"|0'
  'util/util.cpp|#include "ops/anything.h"|1'
  'util/util.cpp|#include <billing/billing.h>|0'
  'net/net.cpp|#include "tests/support/free_port.h"|0'
)
for c in "${cases[@]}"; do
  IFS='|' read -r file line upward <<<"$c"
  rm -rf "$tmp/tree"
  mkdir -p "$tmp/tree/$(dirname "$file")"
  printf '// planted\n%s\n' "$line" >"$tmp/tree/$file"
  rc=0
  out=$("$check" "$tmp/tree") || rc=$?
  if ((upward)); then
    ((rc != 0)) || fail "$file with '$line' passed: $out"
    [[ $out == *"$file includes "* ]] || fail "$file with '$line': the file is not named: $out"
  else
    ((rc == 0)) || fail "$file with '$line' failed: $out"
  fi
done
echo "layer check: ${#cases[@]} cases"
