# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# (million) a million stored
# Not in a plain run (see bench/run --help).
figure million -
programs+=(million_bench record_size)
step 200 million_figure million
# MILLION_RECORDS (default 1,000,000) records brought into memory through the login path
# by million_bench, 1.2 times as many rows in Users, 100,000 bans, plain passwords, four
# database connections and a periodic save every minute; every figure beside the same at
# 1,000 stored, and at the end MILLION_ONLINE zones (64) with MILLION_PER_ZONE players
# (1.5 % of the records, 15,000) each online. Before it, the start-up time with the
# 100,000 bans beside the same without bans.
# ratio_row LABEL OURS ANCHOR ANCHORTEXT GOAL MET: OURS beside ANCHOR and their ratio.
ratio_row() {
  if [[ -n $2 && -n $3 ]]; then
    row "$1" "$2" "$3 $4" "$(calc "sprintf(\"%.2f\", $2 / ($3 > 0 ? $3 : 1e-9))")" "$5" "$6"
  else
    row "$1" "${2:-failed}" "${3:-failed} $4" "-" "$5" "$([[ $6 == - ]] && echo - || echo no)"
  fi
}
# yes_if EXPRESSION: yes or no, by an awk expression.
yes_if() { calc "($1) ? \"yes\" : \"no\""; }
# startups NAME: the median of three start-ups, in seconds from a server's start until
# it has read the bans, in $startup (empty when one failed); each server is stopped
# again. start_biller looks every 0.1 s, so the figure is the later of its readiness and
# the bans read.
startup=''
startups() {
  local i k times=()
  for k in 1 2 3; do
    start_biller "million-$1$k" 60
    for ((i = 0; i < 3000; i++)); do
      grep -qs "<bans> [0-9]* bans read" "$biller_log" && break
      sleep 0.02
    done
    if grep -qs "<bans> [0-9]* bans read" "$biller_log"; then
      times+=("$(calc "$(date +%s.%N) - $biller_started")")
    fi
    stop_biller
  done
  startup=
  ((${#times[@]} == 3)) && startup=$(printf '%.2f\n' "${times[@]}" | sort -g | sed -n 2p)
  return 0
}
million_figure() {
  records=${MILLION_RECORDS:-1000000}
  online=${MILLION_ONLINE:-64}
  per_zone=${MILLION_PER_ZONE:-$((records * 15 / 1000))}
  log_dir=$million_logs
  echo "== $records stored players in $million_dir: $((records * 12 / 10)) users and 100,000 bans"
  "${admin[@]}" "$db_name" <<SQL
INSERT INTO Users (Name, Password, Squad, LastSeen)
  SELECT CONCAT('mm', seq), 'pw', '', NOW() FROM seq_0_to_$((records * 12 / 10 - 1));
SQL
  extra_modules=bans
  startups nobans
  start_plain=$startup
  "${admin[@]}" "$db_name" <<'SQL'
INSERT INTO Bans (Kind, BanKey, Until, Reason, BannedBy, Created)
  SELECT 'player', CONCAT('mmban', seq), NULL, 'bench', 'bench', UTC_TIMESTAMP() FROM seq_0_to_99999;
SQL
  startups bans
  start_bans=$startup
  echo "    start-up until the bans are read: ${start_bans:-failed} s with 100,000, ${start_plain:-failed} s without"
  with_metrics=1 groupdef_extra=$'cmd_squadjoin = 1\n'
  start_biller million 1 4
  with_metrics=0 groupdef_extra=
  # Shown as it goes: the phases take minutes.
  "$build/bench/million_bench" "$biller_port" "$metrics_port" "$biller_pid" "$biller_log" \
    "$biller_started" "$records" "$online" "$per_zone" 2>&1 | tee "$million_logs/million_bench.out" |
    indent || true
  r=$(last_result <"$million_logs/million_bench.out")
  # million_bench ends the server itself, timing its stop.
  if [[ -n $(field "$r" stop_s) ]]; then
    wait "$biller_pid" 2>/dev/null || true
    biller_pid=
  else
    stop_biller
  fi
  extra_modules='' log_dir=''
  grep -a "players to database" "$biller_log" | tail -n 3 | indent || true

  n=$(printf "%'d" "$records")
  fs=$(field "$r" fill_s)
  row "s to bring $n stored players in through the login path (logins/s)" \
    "${fs:-failed} ($(field "$r" fill_rate))" "-" "-" "-" "-"
  a=$(field "$r" relogin_1k) b=$(field "$r" relogin_all)
  ratio_row "stored re-logins/s, $n vs 1,000 stored" "$b" "$a" "at 1,000" ">=0.9" \
    "$(yes_if "${b:-0} >= 0.9 * ${a:-1e9}")"
  size=$("$build/bench/record_size" | awk '{ print $2 }')
  r0=$(field "$r" rss0_kb) r1=$(field "$r" rss1_kb) per=
  [[ -n $r0 && -n $r1 ]] && per=$(calc "sprintf(\"%.0f\", ($r1 - $r0) * 1024 / $records)")
  want=$((per_player_bytes + size))
  ratio_row "resident bytes per stored player, $n stored" "$per" "$want" "(PerPlayerBytes+record)" \
    "0.9-1.1" "$(yes_if "${per:-0} >= 0.9 * $want && ${per:-0} <= 1.1 * $want")"
  for kind in chat squad; do
    a=$(field "$r" "${kind}_1k_ms") b=$(field "$r" "${kind}_all_ms")
    what="a chat line to one listener"
    [[ $kind == squad ]] && what="a squad message to one member"
    ratio_row "ms for $what on another zone (median of 200), $n vs 1,000 stored" "$b" "$a" \
      "at 1,000" "<=2x" "$(yes_if "${b:-1e9} <= 2 * ${a:-0}")"
  done
  p=$(field "$r" save_p99_ms) q=$(field "$r" quiet_p99_ms)
  ratio_row "another zone's login p99 ms, periodic save of $n stored, 1 % changed (lost $(field "$r" save_lost))" \
    "$p" "$q" "no save" "p99<100" "$(yes_if "${p:-1e9} < 100")"
  s=$(field "$r" save_s)
  row "s from a periodic save's due time to its line, $n stored, 1 % changed ($(field "$r" save_players) saved)" \
    "${s:-failed}" "-" "-" "<5" "$(yes_if "${s:-1e9} < 5")"
  ratio_row "s from start until 100,000 bans are read (median of 3)" "$start_bans" "$start_plain" \
    "without bans" "-" "-"
  w=$(field "$r" wide_ms) q=$(field "$r" wide_quiet_ms)
  ratio_row "another zone's ?chat answer ms right after a chat line to $(field "$r" wide_listeners) listeners on $online zones (median of 5)" \
    "$w" "$q" "without" "<30" "$(yes_if "${w:-1e9} < 30")"
  z=$(field "$r" zones_json_p50_ms) zp=$(field "$r" zones_json_p99_ms) zm=$(field "$r" zones_json_max_ms)
  row "/zones.json ms at $(field "$r" links) links, fetched back to back: p50/p99 (longest)" \
    "${z:-failed}/${zp:-failed} (${zm:-failed})" "-" "-" "p99<5" "$(yes_if "${zp:-1e9} < 5")"
  p=$(field "$r" fetch_p99_ms) q=$(field "$r" nofetch_p99_ms)
  ratio_row "another zone's login p99 ms while /zones.json is fetched back to back" "$p" "$q" \
    "without" "<=2x" "$(yes_if "${p:-1e9} <= 2 * ${q:-0}")"
  s=$(field "$r" stop_s)
  row "s from SIGTERM to the end (final save), $n stored, all changed" "${s:-failed}" "-" "-" "<30" \
    "$(yes_if "${s:-1e9} < 30")"
  b=$(field "$r" stop_rss_kb) pk=$(field "$r" stop_peak_kb) added=
  [[ -n $b && -n $pk ]] && added=$(calc "sprintf(\"%.0f\", ($pk - $b) / 1024)")
  row "RSS MB added during the stop, $n stored" "${added:-failed}" \
    "$(calc "sprintf(\"%.0f\", ${b:-0} / 1024)") before" "-" "<100" "$(yes_if "${added:-1e9} < 100")"
}
