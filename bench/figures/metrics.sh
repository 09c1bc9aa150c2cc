# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# (6) the metrics module
figure metrics 6
step 80 metrics_figure metrics
# A scrape a second, as a Prometheus server would take.
scrape_once() {
  { exec 3<>"/dev/tcp/127.0.0.1/$metrics_port" &&
    printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 && cat <&3 >/dev/null; } 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
}
scrape_loop() {
  while :; do
    scrape_once
    sleep 1
  done
}
# The median, least and greatest of numbers on stdin, one a line.
spread() {
  sort -g | awk '{ v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.15g %.15g %.15g\n", m, v[1], v[NR] }'
}
# steal_ticks: the ticks a virtual machine's host took from the CPUs this script may run
# on, and all their ticks (the steal and total columns of /proc/stat).
steal_ticks() {
  awk -v list="$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)" '
    BEGIN {
      n = split(list, parts, ",")
      for (i = 1; i <= n; i++) {
        if (split(parts[i], r, "-") == 1) r[2] = r[1]
        for (c = r[1]; c <= r[2]; c++) mine["cpu" c] = 1
      }
    }
    $1 in mine { steal += $9; for (i = 2; i <= 9; i++) total += $i }
    END { print steal, total }' /proc/stat
}
# Instructions of a callgrind dump.
callgrind_ir() { awk '/^totals:/ { print $2; exit }' "$1"; }
# cg_phase NAME: loadgen's phase hook that zeroes the server's callgrind counts at the
# start and dumps them at the end, into var/bench/cg-NAME.out.<n>.
cg_phase() {
  local hook=$work/cg-hook
  cat >"$hook" <<'EOF'
#!/bin/sh
if [ "$2" = start ]; then
  exec callgrind_control -z "$1" >/dev/null 2>&1
fi
exec callgrind_control -d "$1" >/dev/null 2>&1
EOF
  chmod +x "$hook"
  echo "$hook $biller_pid"
}
# The latest dump of the running callgrind server.
cg_last() { find "$work" -maxdepth 1 -name "cg-$1.out.*" | sort -V | tail -n 1; }
metrics_figure() {
  echo "== stored logins and chat without and with the metrics module (scraped every second)"
  # Turned pairs (the order reversed every round) of one server each, a warm-up before
  # each window, and the median of the pairs' ratios with the spread: drift and a
  # database that warms up favour neither side, and one disturbed pair does not decide.
  # Beside the rates, the server's CPU time (utime + stime) per answered login and per
  # delivered line at a fixed rate: that is the module's cost even where other load on
  # the machine moves the rates. Run it on cores of its own for a figure that resolves a
  # few per cent: taskset -c 13-14 bench/run --only metrics.
  rounds=${METRICS_ROUNDS:-10}
  login_pace=${METRICS_LOGIN_RATE:-12000} chat_pace=${METRICS_CHAT_RATE:-1500}
  declare -gA got=()
  read -r steal0 total0 < <(steal_ticks)
  for ((round = 1; round <= rounds; round++)); do
    order="0 1"
    ((round % 2)) || order="1 0"
    for with_metrics in $order; do
      start_biller "metrics$with_metrics-$round" 60
      if ((with_metrics)); then
        scrape_loop &
        bg_pid=$!
      fi
      k=$with_metrics-$round
      # A warm-up, the rate as fast as the window allows, then the CPU time at a fixed
      # rate below it: at a fixed rate both sides do the same work a second, batched
      # alike.
      run_loadgen "$biller_port" --zones 4 --players-per-zone 250 --mode storedlogin --seconds 1 \
        --window 64 --prefix bk --quiet
      run_loadgen "$biller_port" --zones 4 --players-per-zone 250 --mode storedlogin --seconds 4 \
        --window 64 --prefix bk --quiet
      got[login$k]=$(field "$result" rate)
      run_loadgen "$biller_port" --zones 4 --players-per-zone 250 --mode storedlogin --seconds 4 \
        --rate "$login_pace" --prefix bk --quiet --cpu-pid "$biller_pid"
      got[logincpu$k]=$(calc "$(field "$result" cpu_s) * 1e6 / $(field "$result" answered)")
      run_loadgen "$biller_port" --zones 8 --players-per-zone 125 --mode chat --seconds 1 \
        --window 64 --prefix bc --serverid 50 --quiet
      run_loadgen "$biller_port" --zones 8 --players-per-zone 125 --mode chat --seconds 4 \
        --window 64 --prefix bc --serverid 50 --quiet
      got[chat$k]=$(field "$result" delivery_rate)
      run_loadgen "$biller_port" --zones 8 --players-per-zone 125 --mode chat --seconds 4 \
        --rate "$chat_pace" --prefix bc --serverid 50 --quiet --cpu-pid "$biller_pid"
      got[chatcpu$k]=$(calc "$(field "$result" cpu_s) * 1e6 / $(field "$result" deliveries)")
      if ((with_metrics)); then
        grep -q "<metrics> serving" "$biller_log" || {
          echo "the metrics module did not load; see $biller_log" >&2
          exit 1
        }
        stop_pid "$bg_pid" 2
        bg_pid=
      fi
      stop_biller
    done
  done
  with_metrics=0
  read -r steal1 total1 < <(steal_ticks)
  # metrics_row LABEL KEY LOW HIGH: the medians of KEY with and without the module, the
  # median of the pairs' ratios with/without (the goal: LOW <= it <= HIGH, no HIGH when
  # -1) and their spread over all pairs.
  metrics_row() {
    local label=$1 key=$2 low=$3 high=$4 ratios=() round m lo hi b a goal
    for ((round = 1; round <= rounds; round++)); do
      b=${got[${key}1-$round]} a=${got[${key}0-$round]}
      ratios+=("$(calc "$b / $a") $b $a")
    done
    echo "    $label, with/without per pair:" \
      "$(printf '%s\n' "${ratios[@]}" | awk '{ printf "%.3f ", $1 }')"
    read -r m lo hi < <(printf '%s\n' "${ratios[@]}" | awk '{ print $1 }' | spread)
    read -r b _ < <(printf '%s\n' "${ratios[@]}" | awk '{ print $2 }' | spread)
    read -r a _ < <(printf '%s\n' "${ratios[@]}" | awk '{ print $3 }' | spread)
    goal=">=$low"
    [[ $high != -1 ]] && goal="<=$high"
    row "$label (median of $rounds pairs, ratios $(calc "sprintf(\"%.3f-%.3f\", $lo, $hi)"))" \
      "$(calc "sprintf(\"%.2f\", $b)")" "$(calc "sprintf(\"%.2f\", $a)") without" \
      "$(calc "sprintf(\"%.3f\", $m)")" "$goal" \
      "$(calc "($m >= $low && ($high == -1 || $m <= $high)) ? \"yes\" : \"no\"")"
  }
  metrics_row "stored logins/s (1,000 stored) with the metrics module" login 0.95 -1
  metrics_row "chat lines delivered/s with the metrics module" chat 0.95 -1
  metrics_row "server CPU us per stored login at $login_pace/s with the metrics module" \
    logincpu 0 1.05
  metrics_row "server CPU us per chat delivery at $chat_pace lines/s with the metrics module" \
    chatcpu 0 1.05
  # What a virtual machine's host took from these CPUs meanwhile, and so from the rates.
  steal=$(calc "($steal1 - $steal0) * 100 / ($total1 > $total0 ? $total1 - $total0 : 1)")
  row "% of this run's CPUs taken by the host (steal) during the pairs" \
    "$(calc "sprintf(\"%.1f\", $steal)")" "-" "-" "-" "-"

  # Instructions under callgrind for a fixed count of logins and of chat lines, with and
  # without the module, in a turned pair each: the same work gives the same count
  # whatever else the machine does. They are the server's own instructions; the kernel's
  # share of a datagram is not in them, and the module adds no system call to a login
  # or a line. Not scraped meanwhile, as a scrape a second of
  # valgrind's slow clock would weigh fifty times what it weighs at full speed; one
  # scrape's instructions are counted on their own instead and set beside a second of
  # logins at the rate measured above.
  if command -v callgrind_control >/dev/null; then
    echo "== instructions per stored login and per delivered chat line under callgrind"
    cg_logins=${METRICS_CG_LOGINS:-4000} cg_lines=${METRICS_CG_LINES:-1000}
    for round in 1 2; do
      order="0 1"
      ((round % 2)) || order="1 0"
      for with_metrics in $order; do
        k=$with_metrics-$round
        biller_wrap=(valgrind --tool=callgrind --callgrind-out-file="$work/cg-$k.out")
        start_biller "callgrind$k" 60
        biller_wrap=()
        hook=$(cg_phase)
        run_loadgen "$biller_port" --zones 4 --players-per-zone 250 --mode storedlogin \
          --count "$cg_logins" --seconds 600 --window 8 --lost-ms 60000 --setup-seconds 600 \
          --prefix bk --quiet --phase-hook "$hook"
        got[cglogin$k]=$(calc "$(callgrind_ir "$(cg_last "$k")") / $(field "$result" answered)")
        run_loadgen "$biller_port" --zones 8 --players-per-zone 125 --mode chat \
          --count "$cg_lines" --seconds 600 --window 8 --lost-ms 60000 --setup-seconds 600 \
          --prefix bc --serverid 50 --quiet --phase-hook "$hook"
        got[cgchat$k]=$(calc "$(callgrind_ir "$(cg_last "$k")") / $(field "$result" deliveries)")
        if ((with_metrics)); then
          $hook start
          for ((i = 0; i < 10; i++)); do scrape_once; done
          $hook end
          got[cgscrape$round]=$(calc "$(callgrind_ir "$(cg_last "$k")") / 10")
        fi
        stop_biller
      done
    done
    with_metrics=0
    rate_rounds=$rounds rounds=2
    metrics_row "instructions per stored login with the metrics module ($cg_logins logins)" \
      cglogin 0 1.05
    metrics_row "instructions per delivered chat line with the metrics module ($cg_lines lines)" \
      cgchat 0 1.05
    # One scrape beside a second of stored logins at the rate without the module.
    read -r rate_without _ < <(for ((round = 1; round <= rate_rounds; round++)); do
      echo "${got[login0-$round]}"
    done | spread)
    read -r per_login _ < <(printf '%s\n' "${got[cglogin0-1]}" "${got[cglogin0-2]}" | spread)
    read -r scrape _ < <(printf '%s\n' "${got[cgscrape1]}" "${got[cgscrape2]}" | spread)
    second=$(calc "$per_login * $rate_without")
    exact=$(calc "$scrape / $second")
    row "instructions per /metrics scrape (a scrape a second)" "$(calc "sprintf(\"%.0f\", $scrape)")" \
      "$(calc "sprintf(\"%.0f\", $second)") in 1 s of logins" "$(calc "sprintf(\"%.4f\", $exact)")" \
      "<=0.05" "$(calc "($exact <= 0.05) ? \"yes\" : \"no\"")"
  fi
}
