# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# (stall) database stopped
figure stall 11
programs+=(stall_bench)
step 110 stall_figure stall
# 4 zones x 200 new players a second, unanswered logins sent again every 2 s; the
# database is stopped with SIGSTOP for 30 s, then continued. Memory, how fast the backlog
# drains beside the new-login rate on the idle database, and how long SIGTERM takes. Then
# the same with the database killed and started again 20 s later. The idle rate is taken
# once all that was queued has run, on the database the drain ran on (after a kill, the
# restarted one): the drain waits on the database's commits, and their rate on a shared
# disk drifts a lot over a run, so each kind runs STALL_ROUNDS times (default 3) and the
# round with the median ratio is shown beside every round's ratio; the memory and time
# rows take the worst round. The rate before the stall is shown beside it.

# The cores during a drain beside the idle burst after it (RESULT line $1), no goal: CPU
# per answer of the server and the database, and how busy and how often waiting on the
# disk this run's CPUs were. A drain that takes less of the cores than the burst did waited
# on the database's commits.
cpu_row() {
  row "CPU us per answer server/database, CPUs busy/iowait %, $2 (idle burst after)" \
    "$(field "$1" server_us_drain)/$(field "$1" db_us_drain), $(field "$1" busy_drain)/$(field "$1" iowait_drain)" \
    "$(field "$1" server_us_idle)/$(field "$1" db_us_idle), $(field "$1" busy_idle)/$(field "$1" iowait_idle)" \
    "-" "-" "-"
}

stall_rounds=${STALL_ROUNDS:-3}
# run_stall stop|kill: the rounds of one kind; each round's RESULT line is left in
# stall_r[], its SIGTERM seconds in stall_term[], "ratio round" in stall_pairs[] and every
# round's ratio (or "failed") in stall_ratios.
run_stall() {
  local i out t0 idle drain
  stall_r=() stall_term=() stall_pairs=() stall_ratios=
  for ((i = 0; i < stall_rounds; i++)); do
    if [[ $1 == stop ]]; then
      echo "== database stopped for 30 s under 4 zones x 200 new players/s, round $((i + 1))"
      start_biller "stall$i" 60
      out=$("$build/bench/stall_bench" "$biller_port" "$biller_pid" "$db_pid" 4 200 30 \
        $((80000 + 100 * i)) 2>&1) || true
    else
      echo "== database killed and started again 20 s later under 4 zones x 200 new players/s, round $((i + 1))"
      start_biller "stallkill$i" 60
      out=$("$build/bench/stall_bench" "$biller_port" "$biller_pid" "$db_pid" 4 200 20 \
        $((81000 + 100 * i)) kill "$work/start-db.sh" 2>&1) || true
      db_pid=$(<"$db_dir/started.pid")
    fi
    indent <<<"$out"
    stall_r[i]=$(last_result <<<"$out")
    t0=$(date +%s.%N)
    stop_biller
    stall_term[i]=$(calc "sprintf(\"%.1f\", $(date +%s.%N) - $t0)")
    echo "    SIGTERM took ${stall_term[i]} s"
    idle=$(field "${stall_r[i]}" idle_rate) drain=$(field "${stall_r[i]}" drain_rate)
    if [[ -n $idle && -n $drain ]] && (($(calc "($idle > 0) ? 1 : 0"))); then
      stall_pairs+=("$(calc "sprintf(\"%.2f\", $drain / $idle)") $i")
      stall_ratios+=" $(calc "sprintf(\"%.2f\", $drain / $idle)")"
    else
      stall_ratios+=" failed"
    fi
  done
  stall_ratios=${stall_ratios# }
}
# stall_worst KEY: the greatest KEY over the rounds' RESULT lines.
stall_worst() {
  local r
  for r in "${stall_r[@]}"; do field "$r" "$1"; done | greatest
}
# The worst round's longest login wait, SIGTERM time and peak RSS.
stall_times() {
  local pk
  pk=$(stall_worst peak_kb)
  echo "$(stall_worst max_wait_ms)/$(printf '%s\n' "${stall_term[@]}" | greatest)/$(calc "sprintf(\"%.0f\", ${pk:-0} / 1024)")"
}
# stall_drain_row LABEL: the round with the median ratio, beside its idle rate.
stall_drain_row() {
  local med r
  if ((${#stall_pairs[@]} == 0)); then
    row "$1 (rounds: $stall_ratios)" failed - - ">=0.8" no
    return
  fi
  med=$(median_pair "${stall_pairs[@]}")
  r=${stall_r[${med#* }]}
  row "$1 (median of $stall_rounds rounds: $stall_ratios; that round $(field "$r" drain_answers) in $(field "$r" drain_s) s, drained $(field "$r" drained))" \
    "$(field "$r" drain_rate)" \
    "$(field "$r" idle_rate) idle new logins/s after the drain ($(field "$r" idle_before) before)" \
    "${med% *}" ">=0.8" "$(calc "(${med% *} >= 0.8) ? \"yes\" : \"no\"")"
  cpu_row "$r" "that round"
}

stall_figure() {
  # STALL_HASH=1: the servers of the stall figure check passwords with Argon2id (HASH_OPS,
  # HASH_KIB, HASH_THREADS as for the hash figure), so that the backlog waits for hashes
  # too: a run by hand for the memory the hashing queue's bound keeps, not one of the
  # figures.
  if [[ ${STALL_HASH:-0} == 1 ]]; then
    extra_modules=password
    security_extra=$(printf 'PasswordHash = argon2id\nHashOpsLimit = %s\nHashMemLimitKiB = %s\nHashThreads = %s' \
      "${HASH_OPS:-2}" "${HASH_KIB:-65536}" "${HASH_THREADS:-$(($(nproc) < 8 ? $(nproc) : 8))}")
  fi
  run_stall stop
  # The players admitted before the stop (as many as the idle database took in the 5 s
  # burst and the paced 10 s, up to about 19,000 records) are in the peak too, so the
  # bound is on what the stop adds to the RSS at the stop: under 74 MB keeps a server
  # that held 76 MB when its database stopped under 150 MB.
  # A round without both readings fails the row.
  added=$(for r in "${stall_r[@]}"; do
    pk=$(field "$r" peak_stopped_kb) rs=$(field "$r" rss_stop_kb)
    if [[ -n $pk && -n $rs ]]; then calc "sprintf(\"%.0f\\n\", ($pk - $rs) / 1024)"; else echo 1e9; fi
  done | greatest)
  pk=$(stall_worst peak_stopped_kb) rs=$(stall_worst rss_stop_kb) r0=$(stall_worst rss0_kb)
  row "peak RSS MB, database stopped 30 s (worst of $stall_rounds rounds, backlog up to $(stall_worst backlog))" \
    "$(calc "sprintf(\"%.0f\", ${pk:-0} / 1024)")" \
    "$(calc "sprintf(\"%.0f\", ${rs:-0} / 1024)") at the stop, $(calc "sprintf(\"%.0f\", ${r0:-0} / 1024)") before" \
    "-" "-" "-"
  [[ $added == 1e9 ]] && added=
  row "RSS MB the 30 s stop added to what the admitted players held (worst round)" \
    "${added:-failed}" "-" "-" "<74" "$(calc "(${added:-1e9} < 74) ? \"yes\" : \"no\"")"
  stall_drain_row "answers/s draining after SIGCONT"
  row "longest login wait ms / SIGTERM s / peak RSS MB with the players admitted since (worst round)" \
    "$(stall_times)" \
    "-" "-" "-" "-"

  # The same load with the database killed (SIGKILL) and started again 20 s later.
  run_stall kill
  stall_drain_row "answers/s after a kill -9 + restart"
  row "longest login wait ms / SIGTERM s / peak RSS MB after a kill -9 (worst round)" \
    "$(stall_times)" \
    "-" "-" "-" "-"
  extra_modules='' security_extra=''
}
