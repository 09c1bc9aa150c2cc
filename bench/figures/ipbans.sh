# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# stored logins with 10,000 address bans beside none
figure ipbans 20
step 215 ipbans_figure ipbans

# ipbans_logins NAME: the 1,000 stored players' logins for 10 s, each from its own address,
# against a fresh server with address bans on; leaves loadgen's RESULT in $result.
ipbans_logins() {
  local saved_security=$security_extra saved_modules=$extra_modules
  security_extra="AddressBans = 1"
  extra_modules="bans password"
  start_biller "$1" 60
  security_extra=$saved_security extra_modules=$saved_modules
  run_loadgen "$biller_port" --zones 4 --players-per-zone 250 --mode storedlogin --seconds 10 \
    --window 64 --prefix bk --addresses --quiet
  stop_biller
}

ipbans_figure() {
  echo "== stored logins from their own addresses, 10,000 address bans beside none"
  local sql_bans
  # Ranges of every length from /8 to /32, none holding the logins' 11.0.0.0/8, so that
  # each login looks up every length and is admitted.
  sql_bans=$(cat <<'SQL'
SET SESSION max_recursive_iterations = 100000;
INSERT INTO Bans (Kind, BanKey, Reason, BannedBy, Created)
WITH RECURSIVE n (i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 14999),
r AS (SELECT i, 8 + i % 25 AS len,
             (30 + i % 200) * 16777216 + (i * 2654435761) % 16777216 AS a FROM n)
SELECT DISTINCT 'ip',
       CONCAT(INET_NTOA(a & (4294967295 << (32 - len)) & 4294967295), '/', len),
       'bench', 'bench', UTC_TIMESTAMP() FROM r LIMIT 10000
SQL
  )
  # Three rounds of the two, alternating, as the machine's speed drifts; the median round
  # by ratio is shown.
  local round none many count pairs=() lost=0
  for round in 1 2 3; do
    "${admin[@]}" -e "DELETE FROM Bans WHERE Kind = 'ip'" "$db_name"
    ipbans_logins "ipbans0-$round"
    none=$result
    "${admin[@]}" "$db_name" <<<"$sql_bans"
    count=$("${admin[@]}" -N -e "SELECT COUNT(*) FROM Bans WHERE Kind = 'ip'" "$db_name")
    ipbans_logins "ipbans10k-$round"
    many=$result
    lost=$((lost + $(field "$none" lost) + $(field "$many" lost)))
    [[ -n $(field "$none" rate) && -n $(field "$many" rate) ]] &&
      pairs+=("$(calc "$(field "$many" rate) / $(field "$none" rate)") $(field "$many" rate) $(field "$none" rate)")
  done
  "${admin[@]}" -e "DELETE FROM Bans WHERE Kind = 'ip'" "$db_name"
  if ((${#pairs[@]} == 3)); then
    local med exact
    med=$(median_pair "${pairs[@]}")
    read -r exact many none <<<"$med"
    row "stored logins/s, $count address bans vs none (median of 3, lost $lost)" "$many" "$none" \
      "$(calc "sprintf(\"%.2f\", $exact)")" ">=0.95" "$(calc "($exact >= 0.95) ? \"yes\" : \"no\"")"
  else
    row "stored logins/s, address bans vs none" failed failed "-" ">=0.95" no
  fi
}
