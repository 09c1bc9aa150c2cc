# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# (fanout) one line, many listings
figure fanout 13
programs+=(fanout_bench)
step 130 fanout_figure fanout
# 2,000 players of one zone each list the same channel 125 times; one sends a line to it.
# Another zone's ?chat sent just after is timed to its answer, beside the same without.
# Then the same after a squad message to 20,000 members.
# answer_row LABEL OURS ANCHOR WORD: another zone's answer ms beside the same without
# (ANCHOR, shown with WORD); a time of -1 is an answer that never came.
answer_row() {
  if [[ -n $2 && -n $3 ]] && (($(calc "($2 > 0 && $3 > 0) ? 1 : 0"))); then
    row "$1" "$2" "$3 $4" "$(calc "sprintf(\"%.0f\", $2 / $3)")" "<50" \
      "$(calc "($2 < 50) ? \"yes\" : \"no\"")"
  else
    row "$1" failed "${3:-failed}" "-" "<50" no
  fi
}
fanout_figure() {
  echo "== one chat line to 2,000 players listing its channel 125 times"
  start_biller fanout 60
  run_program fanout_bench "$biller_port" 2000 91000
  stop_biller
  # The goal leaves the receive thread the time it takes to find the 250,000 receivers (tens of nanoseconds each); the
  # datagrams themselves are made and sent on the sending thread.
  answer_row "another zone's answer ms after a 2,000 x 125 fan-out" "$(field "$r" fanout_ms)" \
    "$(field "$r" quiet_ms)" without
  # A squad message to 20,000 members: one datagram for each, as copies of one.
  start_biller fanout-squad 60
  run_program fanout_bench "$biller_port" 20000 92000 squad
  stop_biller
  answer_row "another zone's answer ms after a squad message to 20,000" "$(field "$r" fanout_ms)" \
    "$(field "$r" quiet_ms)" without
  # 1,000 players of one zone in one channel send 10 lines each at once and then 5 a
  # second each: some 5 million datagrams a second asked for. Another zone's ?buptime
  # every 20 ms meanwhile, beside as many before the flood.
  echo "== 1,000 players of one zone chatting in one channel, 10 lines each, then 5 a second"
  groupdef_extra=$'cmd_buptime = 1\n'
  start_biller fanout-flood 60
  groupdef_extra=
  out=$("$build/bench/fanout_bench" "$biller_port" 1000 93000 flood "${FANOUT_FLOOD_SECONDS:-10}" 2>&1) || true
  indent <<<"$out"
  grep -a "fan-outs dropped" "$biller_log" | tail -n 2 | indent || true
  r=$(last_result <<<"$out")
  stop_biller
  answer_row "another zone's ?buptime p99 ms under a 1,000-player chat flood" \
    "$(field "$r" flood_p99_ms)" "$(field "$r" idle_p99_ms)" idle
}
