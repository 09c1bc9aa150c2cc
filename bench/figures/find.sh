# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# (find) ?find, many players
figure find 15
programs+=(find_bench)
step 150 find_figure find
# 90,000 stored players logged in over two zones; one ?find of a name nobody has beside
# a ?buptime, and another zone's ?buptime sent right after 300 such ?find, beside alone.
# The metrics module is loaded so that the bench can fetch /zones.json, which takes the
# zone registry's lock only, through a second storm of 300 ?find, beside its idle time.
find_figure() {
  echo "== ?find among 90,000 players logged in"
  groupdef_extra=$'cmd_find = 1\ncmd_buptime = 1\n'
  with_metrics=1
  start_biller find 60
  with_metrics=0
  groupdef_extra=
  run_program find_bench "$biller_port" 90000 96000 "$metrics_port"
  stop_biller
  f=$(field "$r" find_ms) u=$(field "$r" buptime_ms)
  row "ms for one ?find among $(field "$r" players) players (the whole walk, in slices)" \
    "${f:-failed}" "${u:-failed} ?buptime" "-" "-" "-"
  b=$(field "$r" behind300_ms) a=$(field "$r" alone_ms)
  row "another zone's ?buptime ms right after 300 ?find" "${b:-failed}" "${a:-failed} alone" \
    "-" "-" "-"
  sm=$(field "$r" zones_storm_max_ms) sp=$(field "$r" zones_storm_p99_ms)
  im=$(field "$r" zones_idle_max_ms) ip=$(field "$r" zones_idle_p50_ms)
  row "/zones.json ms (takes the zone lock) during 300 ?find: longest (p99)" \
    "${sm:-failed} (${sp:-failed})" "${im:-failed} (p50 ${ip:-failed}) idle" "-" "-" "-"
}
