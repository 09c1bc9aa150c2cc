# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# (zones) many zones
figure zones 12
programs+=(zones_bench)
step 120 zones_figure zones
# 30,000 zones each from an address of its own; 5,000 pings from the zone loaded last and
# from an address that is no zone, each until a sync comes back. Then, with AllowAllZones
# 0, one address that is no zone sends zone logins for random unknown ServerIDs while a
# known zone logs new players in one at a time, beside the same logins without, in ten
# turned rounds of a second each way;
# without and with Security:MaxAbsentZoneLoadsPerSecond, and once with pings instead.
zones_figure() {
  echo "== 30,000 zones; zone logins for unknown ServerIDs from a stranger"
  start_biller zones 60
  run_program zones_bench "$biller_port" 30000 100000
  stop_biller
  l=$(field "$r" last_ms) s=$(field "$r" stranger_ms)
  row "ms for 5,000 pings from the last / a stranger, $(field "$r" zones) zones" "${l:-failed}/${s:-failed}" \
    "$(field "$r" sync_ms) sync" "-" "<200 each" \
    "$(calc "(${l:-1e9} < 200 && ${s:-1e9} < 200) ? \"yes\" : \"no\"")"
  # The stranger's zone logins without a budget of loads that find no zone, with run.sh's
  # budget, and (no goal) pings at the same pace from the same sender: what the sending
  # costs the machine, apart from what the server does for the logins.
  # Each run's known zone and players are new to the database.
  sid=200000
  for kind in login:0 login:5 ping:0 ports:5; do
    budget=${kind#*:} kind=${kind%:*}
    allow_all_zones=0 initial_zone=$((sid - 1))
    security_extra="MaxAbsentZoneLoadsPerSecond = $budget"
    start_biller "stranger-$kind$budget" 60
    allow_all_zones=1 initial_zone=0 security_extra=
    out=$("$build/bench/zones_bench" "$biller_port" 0 "$sid" 10 "$kind" 2>&1) || true
    sid=$((sid + 100000))
    indent <<<"$out"
    r=$(last_result <<<"$out")
    rss=$(rss_kb "$biller_pid")
    stop_biller
    q=$(field "$r" p99_quiet_ms) f=$(field "$r" p99_flood_ms)
    # Each load that found no zone logs one refusal: with a budget, 2N in a burst, then N a
    # second over the 20 s of turned rounds (it fills again in the unflooded ones), however
    # many ports the logins come from.
    loads=$(grep -c "is not in db, access denied" "$biller_log" || true)
    [[ $kind == login && $budget -gt 0 ]] && loads_one_port=$loads
    if [[ $kind == ports ]]; then
      row "stranger's absent-zone loads from 2,000 ports, budget $budget ($(field "$r" flood_sent) logins)" \
        "$loads" "${loads_one_port:-?} from one port" "-" "<=$((2 * budget + 22 * budget))" \
        "$( ((loads <= 24 * budget)) && echo yes || echo no)"
      what="stranger's zone logins from 2,000 ports, budget $budget"
      goal="p99 <=2x" met=no
      [[ -n $q && -n $f ]] && met=$(calc "($f <= 2 * $q) ? \"yes\" : \"no\"")
    elif [[ $kind == ping ]]; then
      what="stranger's pings at the same pace"
      goal=- met=-
    else
      what="stranger's zone logins, budget $budget"
      goal="p99 <=2x" met=no
      [[ -n $q && -n $f ]] && met=$(calc "($f <= 2 * $q) ? \"yes\" : \"no\"")
    fi
    if [[ -n $q && -n $f ]]; then
      row "known zone's login p50/p99 ms, $what ($(field "$r" flood_sent), RSS $((rss / 1024)) MB)" \
        "$(field "$r" p50_flood_ms)/$f" "$(field "$r" p50_quiet_ms)/$q without" \
        "$(calc "sprintf(\"%.2f\", $f / $q)")" "$goal" "$met"
    else
      row "known zone's login p99 ms, $what" failed - - "$goal" "$met"
    fi
  done
}
