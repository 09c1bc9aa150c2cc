# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# (1) core protocol
figure core 1
programs+=(core_echo)
step 10 core_figure core
core_figure() {
  echo "== core login requests: biller vs a minimal UDP echo"
  start_biller core 60
  out=$("$build/bench/core_echo" "$biller_port" 2>&1) || true
  indent <<<"$out"
  ours=$(sed -n 's/^core login .*: \([0-9]*\) answers\/s/\1/p' <<<"$out")
  anchor=$(sed -n 's/^udp echo .*: \([0-9]*\) answers\/s/\1/p' <<<"$out")
  lost=$(sed -n 's/^datagrams lost: core \([0-9]*\),.*/\1/p' <<<"$out")
  ratio=$(calc "$ours / $anchor")
  met=$(calc "($ratio >= 0.5 && $lost == 0) ? \"yes\" : \"no\"")
  row "core logins answered/s (lost $lost)" "$ours" "$anchor echo" "$(calc "sprintf(\"%.2f\", $ratio)")" \
    ">=0.5, 0 lost" "$met"
  stop_biller
}
