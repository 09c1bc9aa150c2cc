# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# hashed passwords
figure hash 7
programs+=(hash_login)
step 90 hash_figure hash
# Distinct stored players whose rows hold Argon2id hashes (libsodium's interactive
# limits), logged in once each by 4 zones while a fifth zone times core syncs; then the
# same players again (verified now, so no hash is computed). Anchors: libsodium's own
# crypto_pwhash_str_verify rate with the same limits and threads at the priority of the
# server's hashing threads (nice 10, below message handling), the syncs of the same
# server while it is idle, and the same logins against plain rows on a server in plain
# mode. HASH_THREADS, HASH_OPS, HASH_KIB and HASH_PLAYERS change the defaults.
hash_figure() {
  echo "== argon2id logins of stored players vs crypto_pwhash_str_verify, plain re-logins"
  hash_threads=${HASH_THREADS:-$(($(nproc) < 8 ? $(nproc) : 8))}
  # libsodium's interactive limits, as the server's defaults.
  hash_ops=${HASH_OPS:-2} hash_kib=${HASH_KIB:-65536}
  hash_players=${HASH_PLAYERS:-400}
  hash=$("$build/bench/hash_login" make-hash pw "$hash_ops" "$hash_kib")
  "${admin[@]}" "$db_name" <<EOF
INSERT INTO Users (Name, Password, Squad, LastSeen)
  SELECT CONCAT('bhh', seq), '$hash', '', NOW() FROM seq_0_to_$((hash_players - 1));
INSERT INTO Users (Name, Password, Squad, LastSeen)
  SELECT CONCAT('bhp', seq), 'pw', '', NOW() FROM seq_0_to_$((hash_players - 1));
EOF
  extra_modules=password
  security_extra="PasswordHash = plain"
  start_biller hashplain 60
  out=$("$build/bench/hash_login" logins "$biller_port" bhp "$hash_players" 5 2>&1) || true
  indent <<<"$out"
  rplain=$(last_result <<<"$out")
  stop_biller
  # The anchor right before and right after the server's run, and their mean: the rate a
  # shared machine leaves for hashing drifts.
  out=$("$build/bench/hash_login" verify "$hash_threads" "$hash_ops" "$hash_kib" 8 10 2>&1) || true
  indent <<<"$out"
  rverify1=$(last_result <<<"$out")
  security_extra=$(printf 'PasswordHash = argon2id\nHashOpsLimit = %s\nHashMemLimitKiB = %s\nHashThreads = %s' "$hash_ops" "$hash_kib" "$hash_threads")
  start_biller hash 60
  out=$("$build/bench/hash_login" logins "$biller_port" bhh "$hash_players" 5 2>&1) || true
  indent <<<"$out"
  rhash=$(last_result <<<"$out")
  stop_biller
  extra_modules=
  security_extra=
  out=$("$build/bench/hash_login" verify "$hash_threads" "$hash_ops" "$hash_kib" 8 10 2>&1) || true
  indent <<<"$out"
  rverify2=$(last_result <<<"$out")

  a=$(calc "sprintf(\"%.2f\", ($(field "$rverify1" verify_rate) + $(field "$rverify2" verify_rate)) / 2)")
  b=$(field "$rhash" first_rate) bad=$(field "$rhash" first_bad)
  row "argon2id logins/s, distinct stored ($hash_threads threads, $bad not ok)" "$b" \
    "$a verify" "$(calc "sprintf(\"%.2f\", $b / $a)")" ">=0.8" \
    "$(calc "($b / $a >= 0.8 && $bad == 0) ? \"yes\" : \"no\"")"
  a=$(field "$rhash" idle_p99_ms) b=$(field "$rhash" sync_p99_ms)
  row "another zone's sync p99 ms during hashing" "$b" "$a idle" \
    "$(calc "sprintf(\"%.1f\", $b / ($a > 0 ? $a : 0.001))")" "<10 ms" \
    "$(calc "($b < 10) ? \"yes\" : \"no\"")"
  a=$(field "$rplain" again_rate) b=$(field "$rhash" again_rate) bad=$(field "$rhash" again_bad)
  row "re-logins/s of verified players ($bad not ok)" "$b" "$a plain" \
    "$(calc "sprintf(\"%.2f\", $b / $a)")" ">=0.8" \
    "$(calc "($b / $a >= 0.8 && $bad == 0) ? \"yes\" : \"no\"")"
  # Under a flood: a stranger sending 1,000 wrong zone passwords a second for 2 s, then
  # the real zone logging in again from its IP on a new port (its wait, anchored on the
  # verified re-login that costs no hash); and a zone sending 300 new names a second for
  # 15 s, each again every 2 s while unanswered, beside another zone's new player a
  # second (answered within 1 s), and the server's peak memory.
  extra_modules=password
  security_extra=$(printf 'PasswordHash = argon2id\nHashOpsLimit = %s\nHashMemLimitKiB = %s\nHashThreads = %s\nMaxFailedZoneLogins = 5' "$hash_ops" "$hash_kib" "$hash_threads")
  start_biller hashguess 60
  out=$("$build/bench/hash_login" guess "$biller_port" 90 1000 2 2>&1) || true
  indent <<<"$out"
  rguess=$(last_result <<<"$out")
  stop_biller
  b=$(field "$rguess" zone_ms)
  row "real zone's answer ms after 2,000 wrong zone passwords" "$b" "89,200 before" "" "<1000" \
    "$(calc "($b >= 0 && $b < 1000) ? \"yes\" : \"no\"")"
  start_biller hashflood 60
  out=$("$build/bench/hash_login" flood "$biller_port" 15 2>&1) || true
  indent <<<"$out"
  rflood=$(last_result <<<"$out")
  hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$biller_pid/status")
  stop_biller
  extra_modules=
  security_extra=
  b=$(field "$rflood" b_late) a=$(field "$rflood" b_tries)
  row "zone B's new players late (>1 s) while zone A floods new names" "$b of $a" \
    "34 of 34 before" "" "0" "$( ((b == 0)) && echo yes || echo no)"
  row "zone A's flood: answered of sent, drained after s, peak RSS MB" \
    "$(field "$rflood" a_answered) of $(field "$rflood" a_sent), $(field "$rflood" a_drain_s) s, $((hwm / 1024))" \
    "~80 s drain before" "" "" ""
}
