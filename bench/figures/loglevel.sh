# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# (logs) stored-player logins with Log:Level = W beside the default level D
figure loglevel 20
step 210 loglevel_figure loglevel

# loglevel_run NAME LEVEL: 1,000 stored players' logins for 10 s on a server of its own,
# at LEVEL; leaves loadgen's RESULT in $result and the lines the server wrote meanwhile
# in $log_lines.
log_lines=''
loglevel_run() {
  local keep=$security_extra lines0 i
  # The level is set by a reload once the server is up, since start_biller waits for I
  # lines; D (the default) is set so too, so that both servers have waited as long.
  security_extra="$keep
[Config]
CheckModifiedFilesInterval = 10"
  start_biller "$1" 60
  security_extra=$keep
  # A change within the second the file was written would not change its time.
  sleep 1.1
  printf '\n[Log]\nLevel = %s\n' "$2" >>"$conf/global.conf"
  # The configuration's first look for changed files is 15 s after its load.
  for ((i = 0; i < 300; i++)); do
    grep -qs "reloading file from disk: .*global.conf" "$biller_log" && break
    sleep 0.1
  done
  ((i < 300)) || echo "    global.conf was not reloaded: the level is still D" >&2
  # The line comes before the file is read; the level follows it.
  sleep 0.5
  lines0=$(wc -l <"$biller_log")
  run_loadgen "$biller_port" --zones 4 --players-per-zone 250 --mode storedlogin --seconds 10 \
    --window 64 --prefix bk --quiet
  log_lines=$(($(wc -l <"$biller_log") - lines0))
  stop_biller
}

loglevel_figure() {
  echo "== stored-player logins at Log:Level = W beside the default D, three pairs"
  local pairs=() round rd rw a b lost=0 med
  for round in 1 2 3; do
    loglevel_run "logd$round" D
    rd=$result
    local ld=$log_lines
    loglevel_run "logw$round" W
    rw=$result
    a=$(field "$rd" rate) b=$(field "$rw" rate)
    lost=$((lost + $(field "$rd" lost) + $(field "$rw" lost)))
    [[ -n $a && -n $b ]] && pairs+=("$(calc "$b / $a") $b $a $log_lines $ld")
  done
  if ((${#pairs[@]})); then
    med=$(median_pair "${pairs[@]}")
    read -r exact b a lw ld <<<"$med"
    row "stored logins/s, Log:Level = W vs D, median of ${#pairs[@]} pairs (lost $lost)" \
      "$b" "$a" "$(calc "sprintf(\"%.2f\", $exact)")" ">=1.0" \
      "$(calc "($exact >= 1.0) ? \"yes\" : \"no\"")"
    row "lines written in that pair's 10 s, W vs D" "$lw" "$ld" "-" "-" "-"
  else
    row "stored logins/s, Log:Level = W vs D" failed failed "-" ">=1.0" no
  fi
}
