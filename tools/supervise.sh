#!/usr/bin/env bash
# Runs the billing server in the current folder and starts it again each time it exits
# with status 2 (the restart command). Any other status ends the supervisor with that
# status: 1 after the shutdown command, 4 for a failed start-up, 5 for memory exhaustion.
#
#   tools/supervise.sh [path/to/biller]     (default: build/biller beside this folder)
#
# INT, TERM and HUP are passed on to the server as TERM, which stops it for good.
set -uo pipefail

# The server's exit statuses, as util/exit_status.h names them (tests/tools/
# exit_status_test.sh checks that the two agree). The supervisor acts on two of them.
# shellcheck disable=SC2034
EXIT_STOP=1
EXIT_RESTART=2
EXIT_STARTUP_FAILED=4
# shellcheck disable=SC2034
EXIT_OUT_OF_MEMORY=5
# Of biller --check and --version, and of an argument the server does not take; the
# supervisor starts the server without arguments.
# shellcheck disable=SC2034
EXIT_OK=0
# shellcheck disable=SC2034
EXIT_CHECK_FAILED=1
# shellcheck disable=SC2034
EXIT_USAGE=2

bin=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/biller}
if [[ ! -x $bin ]]; then
  echo "supervise: $bin is not an executable; build the server first" >&2
  exit "$EXIT_STARTUP_FAILED"
fi

child=0
stopping=0
stop_child() {
  stopping=1
  if ((child)); then
    kill -TERM "$child" 2>/dev/null
  fi
}
trap stop_child INT TERM HUP

while :; do
  # At exit the server waits for a key when its input is a terminal; a restart must not.
  "$bin" </dev/null &
  child=$!
  while :; do
    wait "$child"
    status=$?
    # wait also returns when a trapped signal arrives; the server may still be running.
    kill -0 "$child" 2>/dev/null || break
  done
  child=0
  if ((status == EXIT_RESTART && !stopping)); then
    echo "supervise: restart requested (status $EXIT_RESTART), starting the server again"
    continue
  fi
  echo "supervise: server exited with status $status"
  exit "$status"
done
