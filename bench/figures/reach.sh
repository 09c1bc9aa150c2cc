# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# (reach) lines to few
figure reach 18
programs+=(reach_bench)
step 170 reach_figure reach
# reach_bench, in process: a chat line and a squad message to one receiver with
# REACH_RECORDS (default 1,000,000) stored players beside the same with 1,000, and a chat
# line to 12,800 listeners on 64 zones with as many stored: another zone's answer after it.
reach_figure() {
  n=${REACH_RECORDS:-1000000}
  echo "== chat lines and squad messages to one receiver among $n stored players, in process"
  run_program reach_bench "$n"
  for kind in chat squad; do
    b=$(field "$r" "${kind}_ms") a=$(field "$r" "${kind}1k_ms") ratio="" met=no
    [[ -n $a && -n $b ]] && ratio=$(calc "sprintf(\"%.2f\", $b / $a)") &&
      met=$(calc "($b <= 2 * $a) ? \"yes\" : \"no\"")
    what="chat line"
    [[ $kind == squad ]] && what="squad message"
    row "ms of a $what to one receiver, $n stored" "${b:-failed}" "${a:-failed} at 1,000" \
      "${ratio:-failed}" "<=2x" "$met"
  done
  b=$(field "$r" answer_ms) w=$(field "$r" wide_chat_ms)
  row "ms until another zone's answer after a chat line to 12,800 listeners, $n stored" \
    "${b:-failed}" "${w:-failed} receive thread held" "-" "<30" "$(calc "(${b:-1e9} < 30) ? \"yes\" : \"no\"")"
}
