# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# The periodic save under logins; its anchor runs on stored.sh's 100,000 stored players.
figure save 4
programs+=(save_bench)
step 40 save_figure save
step 160 save_in_process save
save_figure() {
  echo "== logins of names not in memory during the periodic save of 100,000 stored players"
  # WriteDelay 1: the save runs one minute after the start, then every minute.
  start_biller save 1
  run_loadgen "$biller_port" --zones 4 --players-per-zone 25000 --mode storedlogin --seconds 1 \
    --window 64 --prefix bk --setup-seconds 400 --quiet
  now=$(date +%s.%N)
  k=$(calc "int(($now - $biller_started + 2) / 60) + 1")
  due=$(calc "$biller_started + $k * 60")
  saves_before=$(grep -c "players to database" "$biller_log" || true)
  wait_s=$(calc "$due - 2 - $(date +%s.%N)")
  if [[ $(calc "($wait_s > 0 && $wait_s < 62) ? 1 : 0") != 1 ]]; then
    echo "bad wait for the save: $wait_s s" >&2
    exit 1
  fi
  nap "$wait_s"
  # Rows, not statements: the save writes up to 200 users to a statement.
  updates0=$(sql_status Innodb_rows_updated)
  "$loadgen" --port "$biller_port" --zones 4 --players-per-zone 0 --mode login --rate 50 \
    --seconds 50 --lost-ms 30000 --prefix bm --serverid 40 --quiet >"$work/save-loadgen.out" 2>&1 &
  bg_pid=$!
  saved_s=
  while kill -0 "$bg_pid" 2>/dev/null; do
    if [[ -z $saved_s ]] && (($(sql_status Innodb_rows_updated) - updates0 >= 100000)); then
      saved_s=$(calc "sprintf(\"%.1f\", $(date +%s.%N) - $due)")
    fi
    sleep 0.5
  done
  wait "$bg_pid" || true
  bg_pid=
  # The line is logged when the last batch has run.
  for ((i = 0; i < 120; i++)); do
    (($(grep -c "players to database" "$biller_log" || true) > saves_before)) && break
    if [[ -z $saved_s ]] && (($(sql_status Innodb_rows_updated) - updates0 >= 100000)); then
      saved_s=$(calc "sprintf(\"%.1f\", $(date +%s.%N) - $due)")
    fi
    sleep 0.5
  done
  sed 's/^/    /' "$work/save-loadgen.out"
  rsave=$(last_result <"$work/save-loadgen.out")
  saved=$(grep "players to database" "$biller_log" | sed -n "$((saves_before + 1))p" |
    sed -n 's/.*saved \([0-9]*\) zones and \([0-9]*\) players.*/\2/p' || true)
  echo "    save number $k: ${saved:-no save logged} players; 100,000 rows updated after ${saved_s:-more than 108} s"
  stop_biller

  if [[ -n $rsave ]]; then
    p50=$(field "$rsave" p50_ms) p99=$(field "$rsave" p99_ms)
    qp="$(field "$rquiet" p50_ms)/$(field "$rquiet" p99_ms)"
    row "login p50/p99 ms, periodic save of ${saved:-no} players (lost $(field "$rsave" lost))" \
      "$p50/$p99" "$qp no save" "$(calc "sprintf(\"%.1f\", $p99 / $(field "$rquiet" p99_ms))")" \
      "p99<100" "$(calc "($p99 < 100 && ${saved:-0} >= 100000) ? \"yes\" : \"no\"")"
    row "time until 100,000 saved rows are written (s)" "${saved_s:->108}" "-" "-" "-" "-"
  else
    row "login p50/p99 ms during the save" failed - - "p99<100" no
  fi
}

# save_bench, in process with its own private MariaDB: SAVE_RECORDS (default 1,000,000)
# stored players made through the registry and as many rows, 1 % of them changed, the
# periodic save timed from its start to its line; then all changed and the stop's save
# timed, with the memory it adds. The periodic save's anchor is what the stop's save
# takes for as many rows: a save that costs its changed rows and not its stored ones is
# near 1x of it.
save_in_process() {
  n=${SAVE_RECORDS:-1000000}
  echo "== the saves of $n stored players, in process"
  run_program save_bench "$n" 1
  p=$(field "$r" periodic_s) f=$(field "$r" final_s) written=$(field "$r" final_rows)
  anchor=
  [[ -n $f ]] && anchor=$(calc "sprintf(\"%.2f\", $f / 100)")
  ratio=-
  [[ -n $p && -n $anchor ]] && ratio=$(calc "sprintf(\"%.1f\", $p / ($f / 100))")
  row "s of the periodic save, $n stored, 1 % changed" "${p:-failed}" \
    "${anchor:-failed} final save's per 1 %" "$ratio" "<5" "$(calc "(${p:-1e9} < 5) ? \"yes\" : \"no\"")"
  row "s of the final save in process, $n stored, all changed (rows written)" \
    "${f:-failed} (${written:-?})" "-" "-" "<30, all" \
    "$(calc "(${f:-1e9} < 30 && ${written:-0} == $n) ? \"yes\" : \"no\"")"
  a=$(field "$r" rss_added_mb)
  row "RSS MB added by the final save in process, $n stored" "${a:-failed}" "-" "-" "<100" \
    "$(calc "(${a:-1e9} < 100) ? \"yes\" : \"no\"")"
}
