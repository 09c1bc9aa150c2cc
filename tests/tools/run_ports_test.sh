#!/usr/bin/env bash
# The ports run.sh keeps for a clone (tools/private-db.sh): a port some socket of this
# machine holds is seen as taken, for UDP and for TCP listeners; a recorded port is kept
# while it is free and replaced, in its file too, once something else holds it; a range
# with nothing free fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tools/private-db.sh
source "$root/tools/private-db.sh"
tmp=$(mktemp -d)
holders=()
cleanup() {
  local pid
  for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# hold PROTO PORT: a socat holding the port on 127.0.0.1 until the end, once it is bound.
hold() {
  local addr=TCP-LISTEN:$2,bind=127.0.0.1,reuseaddr
  [[ $1 == udp ]] && addr=UDP-RECV:$2,bind=127.0.0.1
  socat -u "$addr" /dev/null &
  holders+=("$!")
  local i
  for ((i = 0; i < 500; i++)); do
    port_taken "$1" "$2" && return 0
    sleep 0.01
  done
  fail "$1 port $2 held by socat is not seen as taken"
}

for proto in udp tcp; do
  file=$tmp/$proto-port
  # A range above the kernel's ephemeral ports (net.ipv4.ip_local_port_range, 32768-60999
  # by default), where the other tests' sockets, bound to port 0, never land.
  lowest=$(($(awk '{ print $2 }' /proc/sys/net/ipv4/ip_local_port_range) + 1))
  first=$((lowest + RANDOM % (65400 - lowest)))
  p=$(recorded_port "$file" "$proto" "$first" "$((first + 50))") || fail "no free $proto port"
  [[ $(<"$file") == "$p" ]] || fail "$proto: port $p not recorded"
  port_taken "$proto" "$p" && fail "$proto: the free port $p is seen as taken"
  [[ $(recorded_port "$file" "$proto" "$first" "$((first + 50))") == "$p" ]] ||
    fail "$proto: the recorded port $p was not kept while free"
  hold "$proto" "$p"
  q=$(recorded_port "$file" "$proto" "$p" "$((p + 50))") || fail "no other free $proto port"
  [[ $q != "$p" && $(<"$file") == "$q" ]] ||
    fail "$proto: port $p is held, yet $q was chosen (file: $(<"$file"))"
  if recorded_port "$tmp/none" "$proto" "$p" "$p" >/dev/null; then
    fail "$proto: a range whose one port is held gave a port"
  fi
done
# A UDP socket does not make the TCP port taken, nor a TCP listener the UDP port.
port_taken tcp "$p" && port_taken udp "$p" && fail "port $p is seen taken for both protocols"
echo "run.sh's ports: taken ones are seen and skipped, a free recorded one is kept"
