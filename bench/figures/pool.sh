# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# pool of connections
figure pool 8
programs+=(sql_pair)
step 60 pool_figure pool
# Both sides of a pair are counted the same way: the database's own INSERT counter over
# the same window of a run that has warmed up for a moment, so that start-up, the zones'
# logins and the tail after the last answer count on neither side. Every new player
# costs the server one SELECT and one INSERT, the anchor's pair the same two statements
# (the SELECTs and all statements per INSERT of each side are shown to prove it).
# Many short pairs rather than a few long ones: on a shared machine the rate of either
# side swings by a third within seconds, so drift must fall within a pair, and the
# median of many pairs is what stays put from run to run.
pool_warm=0.5 pool_window=2 pool_rounds=11
# counted CMD...: runs CMD, which must run for pool_warm + pool_window s and more, and
# counts over the window; leaves INSERTs/s in $counted_rate and SELECTs/statements per
# INSERT in $counted_spi, and the server's CPU time per INSERT (us) in $counted_cpu.
counted_rate='' counted_spi='' counted_cpu=''
statements() {
  "${admin[@]}" -N -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_insert', 'Com_select', 'Questions')" |
    awk '$1 == "Com_insert" { i = $2 } $1 == "Com_select" { s = $2 } $1 == "Questions" { q = $2 }
      END { print i, s, q }'
}
counted() {
  local i0 s0 q0 t0 i1 s1 q1 t1 c0 c1
  "$@" >>"$work/pool-runs.log" 2>&1 &
  bg_pid=$!
  nap "$pool_warm"
  read -r i0 s0 q0 < <(statements)
  c0=$(cpu_ticks "$biller_pid")
  t0=$(date +%s.%N)
  nap "$pool_window"
  read -r i1 s1 q1 < <(statements)
  c1=$(cpu_ticks "$biller_pid")
  t1=$(date +%s.%N)
  wait "$bg_pid" || true
  bg_pid=
  counted_rate=$(calc "sprintf(\"%.1f\", ($i1 - $i0) / ($t1 - $t0))")
  counted_cpu=$(calc "sprintf(\"%.0f\", ($c1 - $c0) * 1e6 / $clk_tck / ($i1 > $i0 ? $i1 - $i0 : 1))")
  # The second status query is one of the statements.
  counted_spi=$(calc "sprintf(\"%.2f/%.2f\", ($s1 - $s0) / ($i1 > $i0 ? $i1 - $i0 : 1), ($q1 - $q0 - 1) / ($i1 > $i0 ? $i1 - $i0 : 1))")
}
# pair_clients N PREFIX SECONDS: N plain clients, each running the pair on its own
# connection, all at once.
pair_clients() {
  local i pids=()
  for ((i = 0; i < $1; i++)); do
    "$build/bench/sql_pair" "$db_port" "$db_user" "$db_password" "$db_name" "$3" "$2$i" &
    pids+=($!)
  done
  for ((i = 0; i < $1; i++)); do wait "${pids[i]}" || true; done
}
# median_pair ROUNDS...: of "ratio ours anchor" lines, the median by ratio.
clk_tck=$(getconf CLK_TCK)

# busy_pair RATE PREFIX SECONDS SERVERID: one plain client running the pair while the
# server answers RATE stored logins a second from memory (no statement). With one
# connection every round of a statement is a wait for the database, and the load
# generator and the server's message handling on the same cores lengthen that wait for
# any client: the pair beside that load shows how much, and the server beside that
# loaded pair what is left to the server itself.
busy_pair() {
  "$loadgen" --port "$biller_port" --zones 4 --players-per-zone 250 --mode storedlogin \
    --seconds "$3" --rate "$1" --prefix bk --serverid "$4" --quiet &
  local bg=$!
  sleep 0.3
  pair_clients 1 "$2" "$3"
  wait "$bg" || true
}

pool_figure() {
  echo "== new-player logins with 1 and with 4 database connections, $pool_rounds turned rounds each"
  pool_seconds=$(calc "$pool_warm + $pool_window + 0.5")
  declare -gA pool_med=() pool_all=()
  for conns in 1 4; do
    start_biller "pool$conns" 60 "$conns"
    # Warm-up of both sides: the connections, the buffer pool's pages of the index ends
    # the names go to; and the stored players of busy_pair are loaded.
    pair_clients "$conns" "bpw$conns" 2 >>"$work/pool-runs.log" 2>&1
    run_loadgen "$biller_port" --zones 4 --players-per-zone 0 --mode login --seconds 2 \
      --window 64 --prefix "bpv$conns" --serverid $((500 + conns * 100)) --quiet
    # A round: the server, the anchor, and with one connection the anchor beside the
    # server's load from memory, with four the one-connection pair; in turned order.
    sides="ours anchor other"
    if ((conns == 1)); then
      run_loadgen "$biller_port" --zones 4 --players-per-zone 250 --mode storedlogin --seconds 1 \
        --window 64 --prefix bk --serverid 590 --quiet
    fi
    pool_pairs=() pool_others=() pool_loaded=() pool_cpu=() spi="" pool_redone=0
    for ((round = 1; round <= pool_rounds; round++)); do
      order=$sides
      ((round % 2)) || order=$(tr ' ' '\n' <<<"$sides" | tac | tr '\n' ' ')
      for side in $order; do
        case $side in
          ours)
            # Every round's zones are new.
            counted "$loadgen" --port "$biller_port" --zones 4 --players-per-zone 0 --mode login \
              --seconds "$pool_seconds" --window 64 --prefix "bp$conns$round" \
              --serverid $((500 + conns * 100 + round * 5)) --quiet
            b=$counted_rate
            spi="$spi ours:$counted_spi"
            pool_cpu+=("$counted_cpu")
            ;;
          anchor)
            counted pair_clients "$conns" "bpa$conns${round}_" "$pool_seconds"
            a=$counted_rate
            spi="$spi anchor:$counted_spi"
            ;;
          other)
            if ((conns == 1)); then
              # At the rate the server reached last: the first round runs it first.
              counted busy_pair "$(calc "int($b)")" "bpb${round}_" "$pool_seconds" \
                $((800 + round * 5))
            else
              counted pair_clients 1 "bpo${round}_" "$pool_seconds"
            fi
            o=$counted_rate
            ;;
        esac
      done
      # A window without one INSERT is a stalled database (the disk is shared with other
      # work), not a rate: that round runs again, a few times at most.
      if ((pool_redone < 3)) && (($(calc "($a > 0 && $o > 0) ? 0 : 1"))); then
        echo "    $conns connection(s), round $round: a window counted no INSERT (biller $b, anchor $a, other $o); run again"
        pool_redone=$((pool_redone + 1)) round=$((round - 1))
        continue
      fi
      echo "    $conns connection(s), round $round: biller $b, anchor $a, other $o INSERTs/s ($(calc "sprintf(\"%.2f\", $b / ($a > 0 ? $a : 1))"))"
      pool_pairs+=("$(calc "$b / ($a > 0 ? $a : 1)") $b $a")
      if ((conns == 1)); then
        pool_others+=("$(calc "$o / ($a > 0 ? $a : 1)") $o $a")
        pool_loaded+=("$(calc "$b / ($o > 0 ? $o : 1)") $b $o")
      else
        pool_others+=("$(calc "$b / ($o > 0 ? $o : 1)") $b $o")
      fi
    done
    echo "    SELECTs/statements per INSERT:$spi"
    echo "    server CPU per new-player login (us): ${pool_cpu[*]}"
    pool_med[c$conns]=$(printf '%s\n' "${pool_cpu[@]}" | sort -g | sed -n "$(((${#pool_cpu[@]} + 1) / 2))p")
    pool_med[$conns]=$(median_pair "${pool_pairs[@]}")
    pool_all[$conns]=$(printf '%s\n' "${pool_pairs[@]}" | awk '{ printf "%s%.2f", (NR > 1 ? " " : ""), $1 }')
    pool_med[o$conns]=$(median_pair "${pool_others[@]}")
    pool_all[o$conns]=$(printf '%s\n' "${pool_others[@]}" | awk '{ printf "%s%.2f", (NR > 1 ? " " : ""), $1 }')
    if ((conns == 1)); then
      pool_med[l1]=$(median_pair "${pool_loaded[@]}")
      pool_all[l1]=$(printf '%s\n' "${pool_loaded[@]}" | awk '{ printf "%s%.2f", (NR > 1 ? " " : ""), $1 }')
    fi
    stop_biller
  done
  read -r exact one one_a <<<"${pool_med[1]}"
  row "new-player logins/s, 1 connection (median of $pool_rounds pairs: ${pool_all[1]})" "$one" \
    "$one_a SQL pair" "$(calc "sprintf(\"%.2f\", $exact)")" ">=0.9" \
    "$(calc "($exact >= 0.9) ? \"yes\" : \"no\"")"
  row "server CPU per new-player login (us), 1 connection (median of $pool_rounds)" \
    "${pool_med[c1]}" "-" "-" "-" "-"
  read -r exact busy alone <<<"${pool_med[o1]}"
  row "SQL pairs/s while the server answers as many logins from memory (median of $pool_rounds: ${pool_all[o1]})" \
    "$busy" "$alone alone" "$(calc "sprintf(\"%.2f\", $exact)")" "-" "-"
  read -r exact one busy <<<"${pool_med[l1]}"
  row "new-player logins/s, 1 connection, beside that loaded pair (median of $pool_rounds: ${pool_all[l1]})" \
    "$one" "$busy loaded pair" "$(calc "sprintf(\"%.2f\", $exact)")" "-" "-"
  read -r exact four four_a <<<"${pool_med[4]}"
  read -r twice _ _ <<<"${pool_med[o4]}"
  row "new-player logins/s, 4 connections (median of $pool_rounds pairs: ${pool_all[4]}; x 1 pair: ${pool_all[o4]})" \
    "$four" "$four_a 4 SQL pairs" \
    "$(calc "sprintf(\"%.2f\", $exact)"), $(calc "sprintf(\"%.1f\", $twice)")x 1 pair" \
    ">=0.8, >=2x" "$(calc "($exact >= 0.8 && $twice >= 2) ? \"yes\" : \"no\"")"
}
