# shellcheck shell=bash disable=SC2034,SC2154 # bench/run sources this; its globals are bench/lib.sh's
# (console) unread output
figure console 16
programs+=(console_bench)
step 190 console_figure console
# The server's standard output goes into a pipe nobody reads once the server is ready;
# an address that is no zone sends 400,000 user logins (a line each). Memory, then how
# long SIGTERM takes to stop the server (given up after 60 s).
console_figure() {
  echo "== 400,000 datagrams from a stranger, standard output not read"
  write_conf 60
  biller_log=$work/biller-console.log
  : >"$biller_log"
  # Copies lines until the server is ready, then never reads again.
  first_lines() {
    local line a=0 b=0
    while IFS= read -r line; do
      printf '%s\n' "$line" >>"$biller_log"
      [[ $line == *"Listening for servers on port"* ]] && a=1
      [[ $line == *"<sql> connected"* ]] && b=1
      ((a && b)) && break
    done
    exec sleep 3600
  }
  mkfifo "$work/console.fifo"
  first_lines <"$work/console.fifo" &
  bg_pid=$!
  (cd "$work/run" && MYSQL_TCP_PORT=$db_port exec "$server") </dev/null >"$work/console.fifo" 2>&1 &
  biller_pid=$!
  for ((i = 0; i < 300; i++)); do
    grep -q "Listening for servers on port" "$biller_log" && grep -q "<sql> connected" "$biller_log" &&
      break
    sleep 0.1
  done
  run_program console_bench "$biller_port" "$biller_pid" 400000
  t0=$(date +%s.%N)
  kill -TERM "$biller_pid" 2>/dev/null || true
  for ((i = 0; i < 600; i++)); do
    kill -0 "$biller_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$biller_pid" 2>/dev/null; then
    stop_s=">60"
    kill -KILL "$biller_pid" 2>/dev/null || true
  else
    stop_s=$(calc "sprintf(\"%.1f\", $(date +%s.%N) - $t0)")
  fi
  wait "$biller_pid" 2>/dev/null || true
  biller_pid=
  stop_pid "$bg_pid" 2
  bg_pid=
  echo "    SIGTERM took $stop_s s"
  pk=$(field "$r" peak_kb) r0=$(field "$r" rss0_kb)
  row "peak RSS MB / SIGTERM s, 400,000 stranger's datagrams, standard output not read" \
    "$(calc "sprintf(\"%.1f\", ${pk:-0} / 1024)")/$stop_s" \
    "$(calc "sprintf(\"%.1f\", ${r0:-0} / 1024)") before" "-" "stops" \
    "$([[ $stop_s != ">60" ]] && echo yes || echo no)"
}
