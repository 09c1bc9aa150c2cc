# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# (flood) one player's commands
figure flood 14
programs+=(flood_bench)
step 140 flood_figure flood
# One player sends ?buptime as fast as it can for 10 s while another zone logs new
# players in one at a time, beside the same logins without the flood: once with the
# built-in default (no bound) and once with MaxCommandsPerSecond = 5, as run.sh sets.
flood_figure() {
  for bound in 0 5; do
    echo "== one player's ?buptime flood, MaxCommandsPerSecond = $bound"
    max_commands=$bound
    start_biller "flood$bound" 60
    max_commands=0
    run_program flood_bench "$biller_port" 10 $((95000 + bound * 10))
    stop_biller
    row "other zone's login p50/p99 ms (lost) under a command flood, bound $bound" \
      "$(field "$r" flood_p50_ms)/$(field "$r" flood_p99_ms) ($(field "$r" flood_lost))" \
      "$(field "$r" quiet_p50_ms)/$(field "$r" quiet_p99_ms) ($(field "$r" quiet_lost)) without" "-" \
      "-" "-"
  done
}
