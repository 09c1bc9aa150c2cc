# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# cluster of three nodes
figure cluster 9
programs+=(cluster_bench)
step 70 cluster_figure cluster
cluster_figure() {
  echo "== a three-node cluster: new-player logins, and the gap when the node in use is killed"
  # The cluster and its server are cluster_bench's own, in a temporary folder.
  out=$(TMPDIR=$work "$build/bench/cluster_bench" 2>&1) || true
  indent <<<"$out"
  rc=$(last_result ' mode=cluster_logins' <<<"$out")
  rg=$(last_result ' mode=cluster_gap' <<<"$out")
  if [[ -n $rc && -n $rg ]]; then
    b=$(field "$rc" rate) a=$(field "$rc" anchor)
    exact=$(calc "$b / $a")
    row "new-player logins/s, 3-node cluster, 4 connections (median of 9 pairs: $(field "$rc" ratios | tr , ' '))" \
      "$b" "$a 4 SQL pairs" \
      "$(calc "sprintf(\"%.2f\", $exact)")" ">=0.8" "$(calc "($exact >= 0.8) ? \"yes\" : \"no\"")"
    b=$(field "$rg" gap_s) a=$(field "$rg" anchor_s)
    row "longest answer gap (s), node in use killed" "$b" "$a list client" \
      "$(calc "sprintf(\"%+.2f\", $b - $a)") s" "<=anchor+1 s" \
      "$(calc "($b <= $a + 1) ? \"yes\" : \"no\"")"
  else
    row "new-player logins/s, 3-node cluster" failed - - ">=0.8" no
    row "longest answer gap (s), node in use killed" failed - - "<=anchor+1 s" no
  fi
}
