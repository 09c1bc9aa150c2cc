# shellcheck shell=bash disable=SC2034,SC2154 # sourced by bench/run, whose globals these are
# The helpers of bench/run's figures (bench/figures/*.sh): the processes of a run, free
# ports, the private database, the server and its configuration, reading the benchmark
# programs' RESULT lines, and the table's rows. bench/run sources this before the
# figures; everything here shares bench/run's globals (root, build, work, only, keep).

# ---------------------------------------------------------------- figures
# figure WORD PLACE: a figure that --only WORD selects, at PLACE (a number) in the list
# of figures a plain run takes, or "-" for one a plain run leaves out.
# step ORDER FUNCTION WORD...: FUNCTION runs at ORDER (a number; the steps run by it)
# when one of WORD... is wanted. Most figures are one step of their own word.
figure_places=() figure_steps=()
figure() { figure_places+=("$2 $1"); }
step() { figure_steps+=("$1 $2 ${*:3}"); }
# The figures of a plain run, in their places, joined by commas.
plain_figures() {
  printf '%s\n' "${figure_places[@]}" | awk '$1 != "-"' | sort -n -k1,1 | awk '{ print $2 }' |
    paste -sd,
}
wanted() { [[ ,$only, == *,$1,* ]]; }
# Runs the steps of the wanted figures, by their order.
run_steps() {
  local line fn words w
  while read -r _ fn words; do
    for w in $words; do
      if wanted "$w"; then
        "$fn"
        break
      fi
    done
  done < <(printf '%s\n' "${figure_steps[@]}" | sort -n -s -k1,1)
}

# ---------------------------------------------------------------- processes of this run
db_pid=
biller_pid=
anchor_pid=
bg_pid=
nap_pid=

stop_pid() {
  local pid=$1 secs=$2 i
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < secs * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  if [[ -n $nap_pid ]]; then kill "$nap_pid" 2>/dev/null || true; fi
  stop_pid "$bg_pid" 2
  stop_pid "$anchor_pid" 2
  stop_pid "$biller_pid" 20
  stop_pid "$db_pid" 30
  if ((!keep)); then rm -rf "$work" "${db_dir:-}" "${million_logs:-}"; fi
}
udp_port_free() { [[ -z $(ss -Huan "sport = :$1") ]]; }
tcp_port_free() { ! (: <"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
pick_port() {
  local kind=$1 from=$2 p
  for ((p = from; p < from + 200; p++)); do
    if "${kind}_port_free" "$p"; then
      echo "$p"
      return 0
    fi
  done
  echo "no free $kind port from $from" >&2
  exit 1
}

# ---------------------------------------------------------------- private MariaDB
# shellcheck source=tools/private-db.sh
source "$root/tools/private-db.sh"
# bench_db_start [MARIADBD-ARGS...]: makes the database of $db_dir on $db_port and
# starts it, and writes $work/start-db.sh, which starts it again (the stall figure does
# after a kill) and prints its process id.
bench_db_start() {
  echo "== private MariaDB on 127.0.0.1:$db_port in $db_dir"
  private_db_install "$db_dir" || exit 1
  {
    echo '#!/usr/bin/env bash'
    printf 'exec %q start %q %q' "$root/tools/private-db.sh" "$db_dir" "$db_port"
    if (($#)); then printf ' %q' "$@"; fi
    echo
  } >"$work/start-db.sh"
  chmod +x "$work/start-db.sh"
  private_db_start "$db_dir" "$db_port" "$@" || exit 1
  db_pid=$(<"$db_dir/started.pid")
  private_db_admin "$db_dir"
  admin=("${private_db_admin[@]}")
}
sql_status() {
  "${admin[@]}" -N -e "SHOW GLOBAL STATUS LIKE '$1'" | awk '{ print $2 }'
}

# ---------------------------------------------------------------- the server
conf=$work/run/conf
per_player_bytes=4000
# The ports, which pick_ports picks before the figures: the server's, an anchor's and the
# metrics module's.
biller_port='' anchor_port='' metrics_port=''
pick_ports() {
  biller_port=$(pick_port udp 19100)
  anchor_port=$(pick_port udp $((biller_port + 1)))
  metrics_port=$(pick_port tcp 19300)
}
# 1 while the figures are taken with the metrics module loaded (and scraped).
with_metrics=0

# Settings and modules beyond the plain server's, for the password figures.
security_extra=
extra_modules=
# What the default group may do beyond chat, for the ?find figure.
groupdef_extra=

# write_conf WRITEDELAY [CONNECTIONS]
write_conf() {
  local write_delay=$1 connections=${2:-1}
  cat >"$conf/global.conf" <<EOF
[General]
PerPlayerBytes = $per_player_bytes
PerZoneBytes = 4000

[Listen]
ServersPort = $biller_port
ServersIP = 127.0.0.1

[Security]
AllowAllZones = $allow_all_zones
InitialZone = $initial_zone
MaxCommandsPerSecond = $max_commands
AllowAllPlayers = 1
$security_extra

[SQL]
HostName = 127.0.0.1
UserName = $db_user
Password = $db_password
DataBase = $db_name
RetryDelay = 5
WriteDelay = $write_delay
Connections = $connections
BatchSize = 16

[Metrics]
Listen = 127.0.0.1:$metrics_port
EOF
  local extra=()
  ((with_metrics)) && extra=(metrics)
  # shellcheck disable=SC2086 # extra_modules is a list of words
  printf '%s\n' logman log_console mainloop config net proto_core enc_zun playerdata zonedata \
    sql data_sql text capman cmdman $extra_modules billing privs squads chats usercmd "${extra[@]}" \
    >"$conf/modules.conf"
  printf '[default]\ncmd_chat = 1\n%s' "$groupdef_extra" >"$conf/groupdef.conf"
  printf '[Global]\n\n[GroupPasswords]\n' >"$conf/staff.conf"
}

biller_log=
biller_started=0
# A command the server runs under (valgrind for the instruction counts).
biller_wrap=()
allow_all_zones=1
initial_zone=0
max_commands=0
# start_biller NAME WRITEDELAY [CONNECTIONS]: a fresh server, logging to
# var/bench/biller-NAME.log.
start_biller() {
  # Other runs on this machine pick from the same ranges and may have taken a port while
  # no server of this run held it.
  udp_port_free "$biller_port" || biller_port=$(pick_port udp $((biller_port + 2)))
  tcp_port_free "$metrics_port" || metrics_port=$(pick_port tcp $((metrics_port + 1)))
  write_conf "$2" "${3:-1}"
  biller_log=${log_dir:-$work}/biller-$1.log
  biller_started=$(date +%s.%N)
  (cd "$work/run" && MYSQL_TCP_PORT=$db_port exec "${biller_wrap[@]}" "$server") \
    </dev/null >"$biller_log" 2>&1 &
  biller_pid=$!
  local i tries=300
  ((${#biller_wrap[@]})) && tries=3000
  for ((i = 0; i < tries; i++)); do
    kill -0 "$biller_pid" 2>/dev/null || {
      echo "biller ended at start; end of $biller_log:" >&2
      tail -n 20 "$biller_log" >&2
      exit 1
    }
    grep -qs "Listening for servers on port" "$biller_log" && grep -qs "<sql> connected" "$biller_log" &&
      return 0
    sleep 0.1
  done
  echo "biller did not get ready within $((tries / 10)) s; see $biller_log" >&2
  exit 1
}
stop_biller() {
  stop_pid "$biller_pid" 20
  biller_pid=
}

indent() { sed 's/^/    /'; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# utime + stime of a process, in clock ticks.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"; }
# The last RESULT line on stdin (that begins with RESULT and $1), or nothing: a figure
# whose program failed leaves its rows "failed" and the run goes on.
# shellcheck disable=SC2120 # the cluster figure passes the mode
last_result() { grep "^RESULT${1:-}" | tail -n 1 || true; }
# Runs the bench program $1 with the rest as its arguments, shows its output indented and
# leaves it in out, its last RESULT line in r (empty when it failed).
run_program() {
  # shellcheck disable=SC2034 # out and r are read by the figure that called this
  out=$("$build/bench/$1" "${@:2}" 2>&1) || true
  indent <<<"$out"
  # shellcheck disable=SC2034
  r=$(last_result <<<"$out")
}
# Wall-clock seconds need 15 digits.
calc() { awk -v CONVFMT=%.15g "BEGIN { printf \"%s\", $1 }"; }
# A sleep that lets the traps run at once.
nap() {
  sleep "$1" &
  nap_pid=$!
  wait "$nap_pid"
  nap_pid=
}

# run_loadgen PORT ARGS...: prints loadgen's output to the terminal and into the log,
# and leaves its RESULT line in $result.
result=
run_loadgen() {
  local port=$1 out
  shift
  out=$("$loadgen" --port "$port" "$@" 2>&1) || true
  indent <<<"$out"
  echo "$out" >>"$work/loadgen.log"
  # shellcheck disable=SC2119 # any RESULT line
  result=$(last_result <<<"$out")
}
# paired_rounds FIGURE BEFORE_A BEFORE_B ARGS...: three rounds of two servers each
# (FIGURE-a-N after the function BEFORE_A ran, FIGURE-b-N after BEFORE_B, each of which may
# set write_conf's globals and the database), loadgen ARGS against each; alternating, as
# the machine's speed drifts. Leaves in $paired the median round by ratio as "B/A B A"
# (empty when a round failed) and in $paired_lost the requests lost in all.
paired='' paired_lost=0
paired_rounds() {
  local name=$1 before_a=$2 before_b=$3 round a b pairs=()
  shift 3
  paired_lost=0
  for round in 1 2 3; do
    "$before_a"
    start_biller "$name-a-$round" 60
    run_loadgen "$biller_port" "$@"
    stop_biller
    a=$result
    "$before_b"
    start_biller "$name-b-$round" 60
    run_loadgen "$biller_port" "$@"
    stop_biller
    b=$result
    paired_lost=$((paired_lost + $(field "$a" lost) + $(field "$b" lost)))
    [[ -n $(field "$a" rate) && -n $(field "$b" rate) ]] &&
      pairs+=("$(calc "$(field "$b" rate) / $(field "$a" rate)") $(field "$b" rate) $(field "$a" rate)")
  done
  paired=''
  ((${#pairs[@]} == 3)) && paired=$(median_pair "${pairs[@]}")
}

# paired_row TEXT GOAL: the row of $paired against a ratio of at least GOAL.
paired_row() {
  local exact b a
  if [[ -n $paired ]]; then
    read -r exact b a <<<"$paired"
    row "$1 (median of 3, lost $paired_lost)" "$b" "$a" "$(calc "sprintf(\"%.2f\", $exact)")" \
      ">=$2" "$(calc "($exact >= $2) ? \"yes\" : \"no\"")"
  else
    row "$1" failed failed "-" ">=$2" no
  fi
}

# The median of "ratio ..." lines by ratio (the arguments, one a line).
median_pair() { printf '%s\n' "$@" | sort -g | sed -n "$(((${#@} + 1) / 2))p"; }
# The greatest of the numbers on stdin, one a line (nothing when there are none).
greatest() { awk 'NF { if (!n++ || $1 > m) m = $1 } END { if (n) print m }'; }

# ---------------------------------------------------------------- the table
rows=()
# row FIGURE OURS ANCHOR RATIO GOAL MET
row() {
  rows+=("$1|$2|$3|$4|$5|$6")
}
# print_table: the header line and the rows, in columns.
print_table() {
  local commit
  commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo none)
  if [[ -n $(git -C "$root" status --porcelain --untracked-files=no -- . ':!bench/last-results.txt' 2>/dev/null) ]]; then
    commit="$commit with uncommitted changes"
  fi
  echo "bench/run $(date -u '+%Y-%m-%d %H:%M UTC'), $commit, $(nproc) CPUs, figures: $only"
  printf '%s\n' "${rows[@]}" | awk -F'|' '
    BEGIN { n = 0; split("figure|ours|anchor|ratio|goal|met?", h, "|"); for (i = 1; i <= 6; i++) w[i] = length(h[i]) }
    { n++; for (i = 1; i <= 6; i++) { c[n, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
    END {
      fmt = ""; for (i = 1; i <= 6; i++) fmt = fmt "%-" w[i] "s" (i < 6 ? "  " : "\n")
      printf fmt, h[1], h[2], h[3], h[4], h[5], h[6]
      for (r = 1; r <= n; r++) printf fmt, c[r, 1], c[r, 2], c[r, 3], c[r, 4], c[r, 5], c[r, 6]
    }'
}
