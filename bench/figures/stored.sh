# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# (2, 6a, 3, 4) stored players
figure stored 3
programs+=(sql_pair record_size)
# The 100,000 stored players serve the save figure too (its anchor, bench/figures/save.sh).
step 30 stored_figure stored save

# new_players PREFIX SERVERID: new-player logins from four zones for 10 s against the
# running server, counted until the last INSERT is done (an answer goes out before its
# INSERT has run); leaves loadgen's RESULT in $rnew and the rate in $new_rate.
rnew='' new_rate=''
new_players() {
  local inserts0 new_t0 want i new_s
  inserts0=$(sql_status Com_insert)
  new_t0=$(date +%s.%N)
  run_loadgen "$biller_port" --zones 4 --players-per-zone 0 --mode login --seconds 10 \
    --window 64 --prefix "$1" --serverid "$2" --quiet
  rnew=$result
  # Four rows more: the zones of this run are new as well.
  want=$(($(field "$rnew" answered) + 4))
  for ((i = 0; i < 600; i++)); do
    (($(sql_status Com_insert) - inserts0 >= want)) && break
    sleep 0.1
  done
  new_s=$(calc "$(date +%s.%N) - $new_t0")
  new_rate=$(calc "sprintf(\"%.1f\", $(field "$rnew" answered) / $new_s)")
  echo "    $(field "$rnew" answered) new players answered and inserted in $new_s s"
}

stored_figure() {
if wanted stored; then
  echo "== stored-player logins with 1,000 stored players"
  start_biller stored1k 60
  run_loadgen "$biller_port" --zones 4 --players-per-zone 250 --mode storedlogin --seconds 10 \
    --window 64 --prefix bk --quiet
  r1k=$result
  stop_biller
fi

  echo "== 100,000 stored players: logins, memory, new players, logins during the save"
  start_biller stored100k 60
  sleep 1
  rss0=$(rss_kb "$biller_pid")
  t0=$(date +%s.%N)
  # The set-up loads bks0-bks99999 from the database; the timed phase logs them in again.
  run_loadgen "$biller_port" --zones 4 --players-per-zone 25000 --mode storedlogin --seconds 10 \
    --window 64 --prefix bk --setup-seconds 400 --quiet
  r100k=$result
  fill_s=$(field "$r100k" setup_s)
  sleep 2
  rss1=$(rss_kb "$biller_pid")

  if wanted stored; then
    # A new player's answer goes out before its INSERT has run, so the figure counts
    # until the last INSERT is done. The anchor runs just before and just after, as the
    # commit time of the disk drifts.
    out=$("$build/bench/sql_pair" "$db_port" "$db_user" "$db_password" "$db_name" 5 bqa 2>&1) ||
      true
    indent <<<"$out"
    rpair1=$(last_result <<<"$out")
    new_players bq 20
    out=$("$build/bench/sql_pair" "$db_port" "$db_user" "$db_password" "$db_name" 5 bqb 2>&1) ||
      true
    indent <<<"$out"
    rpair2=$(last_result <<<"$out")
  fi

  if wanted save; then
    # The anchor of the save figure: the same logins on the same 100,000 stored players
    # with no save running (WriteDelay 60 has not passed). Names in the database but not
    # in memory, paced.
    run_loadgen "$biller_port" --zones 4 --players-per-zone 0 --mode login --rate 50 \
      --seconds 8 --lost-ms 30000 --prefix bl --serverid 30 --quiet
    rquiet=$result
  fi
  stop_biller

if wanted stored; then
  a=$(field "$r1k" rate) b=$(field "$r100k" rate)
  lost=$(($(field "$r1k" lost) + $(field "$r100k" lost)))
  if [[ -n $a && -n $b ]]; then
    exact=$(calc "$b / $a")
    ratio=$(calc "sprintf(\"%.2f\", $exact)")
    row "stored logins/s, 100,000 vs 1,000 stored (lost $lost)" "$b" "$a" "$ratio" "0.8-1.2" \
      "$(calc "($exact >= 0.8 && $exact <= 1.2) ? \"yes\" : \"no\"")"
  else
    row "stored logins/s, 100,000 vs 1,000 stored" "${b:-failed}" "${a:-failed}" "-" "0.8-1.2" no
  fi
  row "time to load 100,000 stored players (s)" "${fill_s:-failed}" "-" "-" "-" "-"

  size=$("$build/bench/record_size" | awk '{ print $2 }')
  per=$(calc "sprintf(\"%.0f\", ($rss1 - $rss0) * 1024 / 100000)")
  want=$((per_player_bytes + size))
  exact=$(calc "$per / $want")
  ratio=$(calc "sprintf(\"%.2f\", $exact)")
  row "resident bytes per stored player" "$per" "$want (PerPlayerBytes+record)" "$ratio" \
    "0.9-1.1" "$(calc "($exact >= 0.9 && $exact <= 1.1) ? \"yes\" : \"no\"")"

  a=$(calc "sprintf(\"%.1f\", ($(field "$rpair1" rate) + $(field "$rpair2" rate)) / 2)")
  b=$new_rate
  if [[ -n $a && -n $b ]]; then
    exact=$(calc "$b / $a")
    ratio=$(calc "sprintf(\"%.2f\", $exact)")
    row "new-player logins/s (lost $(field "$rnew" lost))" "$b" "$a SQL pair" "$ratio" ">=0.9" \
      "$(calc "($exact >= 0.9) ? \"yes\" : \"no\"")"
  else
    row "new-player logins/s" "${b:-failed}" "${a:-failed} SQL pair" "-" ">=0.9" no
  fi
fi
}
