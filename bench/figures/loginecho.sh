# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# (loginecho) stored logins beside an echo
figure loginecho 19
programs+=(login_echo)
step 175 loginecho_figure loginecho
# login_echo, in process over a real socket: stored logins answered from memory beside a
# plain UDP echo of the same datagrams by the same client, then with LOGINECHO_RECORDS
# (default 1,000,000) stored beside the 1,000.
loginecho_figure() {
  n=${LOGINECHO_RECORDS:-1000000}
  echo "== stored logins beside a UDP echo, and with $n stored beside 1,000, in process"
  run_program login_echo "$n"
  local small echo ratio big bigratio
  small=$(sed -n 's/^stored logins, 1000 stored: \([0-9]*\)\/s, udp echo \([0-9]*\)\/s, ratio \([0-9.]*\)$/\1 \2 \3/p' <<<"$out")
  read -r small echo ratio <<<"${small:-}"
  row "stored logins/s, 1,000 stored, beside a UDP echo of the same datagrams" "${small:-failed}" \
    "${echo:-failed} echo" "${ratio:-failed}" ">=0.7" "$(calc "(${ratio:-0} >= 0.7) ? \"yes\" : \"no\"")"
  big=$(sed -n "s/^stored logins, $n stored: \([0-9]*\)\/s, beside 1000 stored: ratio \([0-9.]*\)$/\1 \2/p" <<<"$out")
  read -r big bigratio <<<"${big:-}"
  row "stored logins/s, $n stored, beside 1,000 stored" "${big:-failed}" "${small:-failed} at 1,000" \
    "${bigratio:-failed}" ">=0.9" "$(calc "(${bigratio:-0} >= 0.9) ? \"yes\" : \"no\"")"
}
