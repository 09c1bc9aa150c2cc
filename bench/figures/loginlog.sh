# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# stored logins with the login log on beside off
figure loginlog 21
step 220 loginlog_figure loginlog

loginlog_off() { security_extra='' extra_modules=''; }
loginlog_on() {
  # write_conf puts security_extra at the end of [Security]; a section of its own follows.
  security_extra=$'\n[Accounts]\nLoginLog = 1'
  extra_modules=loginlog
  "${admin[@]}" -e "DELETE FROM LoginLog" "$db_name"
}

loginlog_figure() {
  echo "== stored logins with the login log on beside off"
  local saved_security=$security_extra saved_modules=$extra_modules
  paired_rounds loginlog loginlog_off loginlog_on --zones 4 --players-per-zone 250 \
    --mode storedlogin --seconds 10 --window 64 --prefix bk --addresses --quiet
  security_extra=$saved_security extra_modules=$saved_modules
  local logged
  logged=$("${admin[@]}" -N -e "SELECT COUNT(*) FROM LoginLog" "$db_name")
  "${admin[@]}" -e "DELETE FROM LoginLog" "$db_name"
  paired_row "stored logins/s, login log on vs off ($logged rows in the last round)" 0.9
}
