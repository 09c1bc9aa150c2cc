# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# stored logins with 10,000 address bans beside none
figure ipbans 20
step 215 ipbans_figure ipbans

ipbans_none() {
  security_extra="AddressBans = 1" extra_modules="bans password"
  "${admin[@]}" -e "DELETE FROM Bans WHERE Kind = 'ip'" "$db_name"
}

# Ranges of every length from /8 to /32, none holding the logins' 11.0.0.0/8, so that each
# login looks up every length and is admitted.
ipbans_many() {
  security_extra="AddressBans = 1" extra_modules="bans password"
  "${admin[@]}" "$db_name" <<'SQL'
SET SESSION max_recursive_iterations = 100000;
INSERT INTO Bans (Kind, BanKey, Reason, BannedBy, Created)
WITH RECURSIVE n (i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 14999),
r AS (SELECT i, 8 + i % 25 AS len,
             (30 + i % 200) * 16777216 + (i * 2654435761) % 16777216 AS a FROM n)
SELECT DISTINCT 'ip',
       CONCAT(INET_NTOA(a & (4294967295 << (32 - len)) & 4294967295), '/', len),
       'bench', 'bench', UTC_TIMESTAMP() FROM r LIMIT 10000
SQL
  ipbans_count=$("${admin[@]}" -N -e "SELECT COUNT(*) FROM Bans WHERE Kind = 'ip'" "$db_name")
}

ipbans_figure() {
  echo "== stored logins from their own addresses, 10,000 address bans beside none"
  local saved_security=$security_extra saved_modules=$extra_modules
  paired_rounds ipbans ipbans_none ipbans_many --zones 4 --players-per-zone 250 \
    --mode storedlogin --seconds 10 --window 64 --prefix bk --addresses --quiet
  security_extra=$saved_security extra_modules=$saved_modules
  "${admin[@]}" -e "DELETE FROM Bans WHERE Kind = 'ip'" "$db_name"
  paired_row "stored logins/s, ${ipbans_count:-10000} address bans vs none" 0.95
}
