# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# (5) chat and private
figure chat 5
programs+=(relay_anchor)
step 50 chat_figure chat
chat_figure() {
  echo "== chat lines and private messages, 1,000 players on 8 zones"
  start_biller chat 60
  run_loadgen "$biller_port" --zones 8 --players-per-zone 125 --mode chat --seconds 10 \
    --window 64 --prefix bc --serverid 50 --quiet
  rchat=$result
  run_loadgen "$biller_port" --zones 8 --players-per-zone 125 --mode private --seconds 10 \
    --window 64 --prefix bp --serverid 50 --quiet
  rpriv=$result
  stop_biller
  "$build/bench/relay_anchor" "$anchor_port" 60 >"$work/relay-chat.log" 2>&1 &
  anchor_pid=$!
  sleep 0.2
  run_loadgen "$anchor_port" --zones 8 --players-per-zone 125 --mode chat --seconds 10 \
    --window 64 --prefix bc --quiet
  achat=$result
  run_loadgen "$anchor_port" --zones 8 --players-per-zone 125 --mode private --seconds 10 \
    --window 64 --prefix bp --quiet
  apriv=$result
  stop_pid "$anchor_pid" 2
  anchor_pid=

  a=$(field "$achat" delivery_rate) b=$(field "$rchat" delivery_rate)
  lost=$(($(field "$rchat" expected) - $(field "$rchat" deliveries)))
  row "chat lines delivered/s (missing $lost)" "$b" "$a relay" "$(calc "sprintf(\"%.2f\", $b / $a)")" \
    "0 missing" "$(calc "($lost == 0) ? \"yes\" : \"no\"")"
  a=$(field "$apriv" rate) b=$(field "$rpriv" rate)
  lost=$(field "$rpriv" lost)
  row "private messages delivered/s (lost $lost)" "$b" "$a relay" "$(calc "sprintf(\"%.2f\", $b / $a)")" \
    "0 lost" "$(calc "($lost == 0) ? \"yes\" : \"no\"")"
}
