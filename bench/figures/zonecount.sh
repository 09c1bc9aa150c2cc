# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# (zonecount) the zone table
figure zonecount 17
programs+=(zonecount_bench)
step 180 zonecount_figure zonecount
# 64 zones each with the same 15,000 stored players logged in under cids of its own:
# 960,000 links. /zones.json fetched back to back (each zone keeps its count of players
# online, so the table costs the same at any size), and another zone's login p99 while it
# is fetched, beside the same without, in nine turned rounds of a second (the median of
# the rounds' ratios).
zonecount_figure() {
  echo "== /zones.json among 960,000 links"
  with_metrics=1
  start_biller zonecount 60
  with_metrics=0
  run_program zonecount_bench "$biller_port" "$metrics_port" 64 15000
  stop_biller
  p=$(field "$r" fetch_p99_ms) m=$(field "$r" fetch_max_ms)
  l=$(field "$r" links) c=$(field "$r" counted)
  met=no
  [[ -n $p && -n $c && $c == "$l" ]] && met=$(calc "($p < 5) ? \"yes\" : \"no\"")
  row "/zones.json ms among ${l:-?} links: p99 (longest), the table's players" \
    "${p:-failed} (${m:-failed}), ${c:-failed}" "${l:-?} links" "-" "<5 ms, all counted" "$met"
  b=$(field "$r" login_beside_p99_ms) a=$(field "$r" login_alone_p99_ms)
  ratio=$(field "$r" ratio_median) met=no
  [[ -n $ratio ]] && met=$(calc "($ratio > 0 && $ratio <= 2) ? \"yes\" : \"no\"")
  row "another zone's login p99 ms, /zones.json fetched back to back (median of $(field "$r" ratios) by round)" \
    "${b:-failed}" "${a:-failed} without" "${ratio:-failed}" "<=2x" "$met"
}
