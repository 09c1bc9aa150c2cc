# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# (6b) idle CPU
figure idle 2
programs+=(relay_anchor)
step 20 idle_figure idle
# idle_cpu PID PORT: % of one core that PID uses over 10 s while 8 zones ping it.
idle_cpu() {
  local pid=$1 port=$2 t0 t1 hz
  hz=$(getconf CLK_TCK)
  "$loadgen" --port "$port" --zones 8 --players-per-zone 0 --mode idle --seconds 15 \
    --ping-ms 1000 --serverid 500 >>"$work/loadgen.log" 2>&1 &
  bg_pid=$!
  sleep 3
  t0=$(cpu_ticks "$pid")
  nap 10
  t1=$(cpu_ticks "$pid")
  wait "$bg_pid" || true
  bg_pid=
  calc "sprintf(\"%.2f\", ($t1 - $t0) * 100 / $hz / 10)"
}
idle_figure() {
  echo "== idle CPU with 8 zones connected and pinging once a second"
  start_biller idle 60
  ours=$(idle_cpu "$biller_pid" "$biller_port")
  stop_biller
  "$build/bench/relay_anchor" "$anchor_port" 30 >"$work/relay-idle.log" 2>&1 &
  anchor_pid=$!
  sleep 0.2
  anchor=$(idle_cpu "$anchor_pid" "$anchor_port")
  stop_pid "$anchor_pid" 2
  anchor_pid=
  echo "    biller $ours% of a core, minimal relay $anchor%"
  row "idle CPU, 8 zones pinging (% of a core)" "$ours" "$anchor relay" "-" "<1" \
    "$(calc "($ours < 1) ? \"yes\" : \"no\"")"
}
