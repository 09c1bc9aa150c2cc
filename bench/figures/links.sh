# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# (links) one zone's links
figure links 10
programs+=(links_bench)
step 100 links_figure links
# One player under 20,000 and 60,000 cids of one zone: 200 datagrams for unknown cids and
# one logoff (which releases every link), each until a sync comes back, beside the bare
# sync round trip.
links_figure() {
  echo "== one zone holding one player under many cids"
  for n in 20000 60000; do
    start_biller "links$n" 60
    run_program links_bench "$biller_port" "$n" $((70000 + n))
    stop_biller
    sync=$(field "$r" sync_ms) unknown=$(field "$r" unknown200_ms) logoff=$(field "$r" logoff_ms)
    row "ms for 200 unknown cids / one logoff, $(field "$r" links) links" "${unknown:-failed}/${logoff:-failed}" \
      "${sync:-failed} sync" "-" "<50 each" \
      "$(calc "(${unknown:-1e9} < 50 && ${logoff:-1e9} < 50) ? \"yes\" : \"no\"")"
  done
}
