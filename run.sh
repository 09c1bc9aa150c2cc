#!/usr/bin/env bash
# Builds the server and its tools (zonesim, loadgen) and runs the server in the foreground
# in run/, under tools/supervise.sh (which starts it again after the restart command),
# against a private MariaDB kept in var/mariadb, which stays up between runs and is reused.
#
#   ./run.sh            build, start or reuse the database, write run/conf/ if absent, run
#   ./run.sh --stop-db  stop the private MariaDB
#
# Files in run/conf/ are only written when absent; edit them freely. The SQL password is
# made up at the first run and kept in run/conf/global.conf.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$root"

db_dir=$root/var/mariadb
data=$db_dir/data
sock=$db_dir/mysqld.sock
pidfile=$db_dir/mysqld.pid
errlog=$db_dir/error.log
portfile=$db_dir/port
conf=$root/run/conf

stop_db=0
for arg in "$@"; do
  case $arg in
    --stop-db) stop_db=1 ;;
    -h | --help)
      sed -n '2,10s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "unknown argument: $arg (try --help)" >&2
      exit 2
      ;;
  esac
done

db_pid() {
  local pid
  [[ -f $pidfile ]] || return 1
  pid=$(<"$pidfile")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  # A recycled process id belongs to some other program.
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "--datadir=$data" || return 1
  echo "$pid"
}

if ((stop_db)); then
  if pid=$(db_pid); then
    kill -TERM "$pid"
    while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
    echo "private MariaDB stopped"
  else
    echo "private MariaDB is not running"
  fi
  exit 0
fi

# shellcheck source=tools/packages.sh
source "$root/tools/packages.sh"
ensure_packages cmake ninja-build g++ libgtest-dev libmariadb-dev mariadb-server mariadb-client

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
# The tools too: the README's next steps run zonesim and loadgen against this server.
cmake --build "$root/build" --target biller zonesim loadgen -j "$(nproc)"

sysuser=$(id -un)
user_args=()
if [[ $(id -u) -eq 0 ]]; then
  user_args=(--user=root)
fi

mariadbd=$(PATH=$PATH:/usr/sbin:/usr/local/sbin command -v mariadbd || true)
if [[ -z $mariadbd ]]; then
  echo "mariadbd not found; is mariadb-server installed?" >&2
  exit 1
fi

port_in_use() {
  (: <"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start_db() {
  mkdir -p "$db_dir"
  chmod 700 "$db_dir"
  if [[ ! -d $data/mysql ]]; then
    echo "creating the private MariaDB in $data"
    # Administration works only through the socket, for this system user.
    if ! mariadb-install-db --no-defaults --datadir="$data" "${user_args[@]}" \
      --auth-root-authentication-method=socket --auth-root-socket-user="$sysuser" \
      --skip-test-db --skip-name-resolve >"$db_dir/install.log" 2>&1; then
      cat "$db_dir/install.log" >&2
      exit 1
    fi
  fi
  if [[ ! -f $portfile ]]; then
    local p
    for p in $(seq 3307 3399); do
      if ! port_in_use "$p"; then
        echo "$p" >"$portfile"
        break
      fi
    done
    [[ -f $portfile ]] || {
      echo "no free port for the private MariaDB" >&2
      exit 1
    }
  fi
  port=$(<"$portfile")
  echo "starting the private MariaDB on 127.0.0.1:$port"
  rm -f "$sock"
  local from=0
  [[ -f $errlog ]] && from=$(stat -c %s "$errlog")
  setsid "$mariadbd" --no-defaults --datadir="$data" "${user_args[@]}" --socket="$sock" \
    --port="$port" --bind-address=127.0.0.1 --pid-file="$pidfile" --log-error="$errlog" \
    --skip-name-resolve --skip-log-bin </dev/null >>"$db_dir/stdout.log" 2>&1 &
  local pid=$! i
  for ((i = 0; i < 600; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "the private MariaDB did not start; end of $errlog:" >&2
      tail -n 30 "$errlog" >&2
      exit 1
    fi
    if [[ -S $sock ]] && tail -c +"$((from + 1))" "$errlog" | grep -q "ready for connections"; then
      return 0
    fi
    sleep 0.1
  done
  echo "the private MariaDB did not get ready within a minute; see $errlog" >&2
  exit 1
}

if db_pid >/dev/null; then
  port=$(<"$portfile")
  echo "reusing the private MariaDB on 127.0.0.1:$port"
else
  start_db
fi

# Prints the value of section:key in a configuration file (sections and keys ignore case;
# "section:key = value" lines count anywhere), or nothing.
conf_get() {
  awk -v want="$(printf '%s:%s' "$2" "$3" | tr '[:upper:]' '[:lower:]')" '
    { sub(/\r$/, ""); line = $0; gsub(/^[ \t]+|[ \t]+$/, "", line) }
    line == "" || line ~ /^[;\/#]/ { next }
    line ~ /^\[/ { sec = line; gsub(/^[[ \t]+|[] \t]+$/, "", sec); sec = tolower(sec); next }
    {
      i = index(line, "="); if (!i) next
      key = substr(line, 1, i - 1); val = substr(line, i + 1)
      gsub(/[ \t]+$/, "", key); gsub(/^[ \t]+/, "", val)
      key = tolower(key)
      if (index(key, ":") == 0) key = sec ":" key
      if (key == want) found = val
    }
    END { if (found != "") print found }' "$1"
}

random_secret() {
  od -An -N18 -tx1 /dev/urandom | tr -d ' \n'
}

umask 077
mkdir -p "$conf"

if [[ ! -f $conf/global.conf ]]; then
  echo "writing $conf/global.conf"
  cat >"$conf/global.conf" <<EOF
; Settings of the billing server. Lines starting with ";" are comments. Permanent changes
; made with ?bset are written back into this file.

[Config]
; How often changed settings are written back to their files, in 1/100 s.
FlushDirtyValuesInterval = 500
; How often the files are checked for changes made by hand (then reloaded), in 1/100 s.
CheckModifiedFilesInterval = 1500

[General]
; Bytes reserved in every player and every zone record for the modules' own data.
PerPlayerBytes = 4000
PerZoneBytes = 4000

[Listen]
; UDP port on which zones connect. Without ServersIP the server listens on all local
; addresses; set ServersIP = <address> to listen on one only.
ServersPort = 9001

[Security]
; A zone logs in with its ServerID and password. A ServerID that is not yet known is
; admitted (and stored with the password it sent) when it equals InitialZone or when
; AllowAllZones is not 0; every other unknown zone is refused. Add zones with ?addzone.
InitialZone = 0
AllowAllZones = 0
; A player name that is not yet known becomes a new user with the password it sent when
; AllowAllPlayers is not 0. With AllowAllPlayers = 0 only the name given as
; InitialPlayer = <name> (not set here) is admitted as new; add others with ?adduser.
AllowAllPlayers = 1

[SQL]
; The MySQL database with the tables Zones and Users (db/schema.sql). The server uses
; the client library's default port, 3306, unless the environment variable
; MYSQL_TCP_PORT names another (run.sh sets it for the private MariaDB).
HostName = 127.0.0.1
UserName = biller
; Made up when this file was written; run.sh gives the database user this password.
Password = $(random_secret)
DataBase = biller
; Seconds between attempts while the first connection to the database fails.
RetryDelay = 60
; Minutes between two saves of all zones and players in memory to the database.
WriteDelay = 60
; Database connections used at once (the default is 1): statements about different
; zones and users run side by side, those about one zone or user in queue order.
Connections = 4

[Info]
; Owner = <text> and BillerName = <text> (not set here) are what ?bowner and ?bname show;
; without them those commands say that there is none.
EOF
fi

if [[ ! -f $conf/modules.conf ]]; then
  echo "writing $conf/modules.conf"
  cat >"$conf/modules.conf" <<'EOF'
; Modules loaded at start-up, one per line, in this order; each module may use at load
; only what the modules above it provide, and shutdown unloads them in reverse order.
; A line is a built-in module's name, or "file:module" for a module in a library that is
; looked for in localbin/, bin/, corebin/ and core/ below the working directory.

; Logging: the log manager and the sink that prints log lines on standard output.
logman
log_console
; Main loop with timers and worker threads, then the configuration manager.
mainloop
config
; UDP sockets, the core protocol under the billing messages, and the packet cipher of
; the zones' protocol (it changes nothing until a zone asks for encryption). Replace
; enc_zun by enc_null for a server that never encrypts.
net
proto_core
enc_zun
; Registries of players and zones.
playerdata
zonedata
; Database access and the persistence of zones and users ([SQL] in global.conf).
sql
data_sql
; Text output to players, staff groups and capabilities, and the "?" command manager.
text
capman
cmdman
; The billing service: listens for zones ([Listen] in global.conf) and admits zones
; and players ([Security]).
billing
; Private and squad messages, chat channels, and the built-in staff commands.
privs
squads
chats
usercmd
EOF
fi

if [[ ! -f $conf/groupdef.conf ]]; then
  echo "writing $conf/groupdef.conf"
  cat >"$conf/groupdef.conf" <<'EOF'
; Staff groups: one section per group, each key a capability that the group's members
; hold (only the key counts, not its value). "cmd_<command>" allows ?<command>;
; "higher_than_<group>" allows putting players into that group and taking them out of it
; (?bsetgroup, ?bremovegroup); "isstaff" lists the member in ?blistmod, "seeallstaff"
; shows every player with a group there. Players not named in staff.conf are in
; "default". A group without a section holds nothing.

[default]
cmd_buptime = 1
cmd_bowner = 1
cmd_bname = 1
cmd_bversion = 1
cmd_find = 1
cmd_bgetgroup = 1
cmd_bgrouplogin = 1
cmd_squadjoin = 1
cmd_squad = 1
cmd_chat = 1

[mod]
cmd_buptime = 1
cmd_bowner = 1
cmd_bname = 1
cmd_bversion = 1
cmd_find = 1
cmd_bgetgroup = 1
cmd_bgrouplogin = 1
cmd_squadjoin = 1
cmd_squad = 1
cmd_chat = 1
cmd_bwarn = 1
cmd_blistmod = 1
isstaff = 1

[smod]
cmd_buptime = 1
cmd_bowner = 1
cmd_bname = 1
cmd_bversion = 1
cmd_find = 1
cmd_bgetgroup = 1
cmd_bgrouplogin = 1
cmd_squadjoin = 1
cmd_squad = 1
cmd_chat = 1
cmd_bwarn = 1
cmd_blistmod = 1
cmd_bsetgroup = 1
cmd_bremovegroup = 1
cmd_bget = 1
cmd_adduser = 1
isstaff = 1
higher_than_default = 1
higher_than_mod = 1

[sysop]
cmd_buptime = 1
cmd_bowner = 1
cmd_bname = 1
cmd_bversion = 1
cmd_find = 1
cmd_bgetgroup = 1
cmd_bgrouplogin = 1
cmd_squadjoin = 1
cmd_squad = 1
cmd_chat = 1
cmd_bwarn = 1
cmd_blistmod = 1
cmd_bsetgroup = 1
cmd_bremovegroup = 1
cmd_bget = 1
cmd_bset = 1
cmd_breloadconf = 1
cmd_adduser = 1
cmd_addzone = 1
cmd_blistmodules = 1
cmd_bmoduleinfo = 1
cmd_binsertmodule = 1
cmd_bremovemodule = 1
cmd_shutdownbiller = 1
cmd_recyclebiller = 1
isstaff = 1
seeallstaff = 1
higher_than_default = 1
higher_than_mod = 1
higher_than_smod = 1
higher_than_sysop = 1
EOF
fi

if [[ ! -f $conf/staff.conf ]]; then
  echo "writing $conf/staff.conf (the sysop group password is in it)"
  cat >"$conf/staff.conf" <<EOF
; Permanent staff groups and group passwords.

[Global]
; <player name> = <group>, for example "Alice = sysop". ?bsetgroup -p writes here too.

[GroupPasswords]
; <group> = <password>: a player types ?bgrouplogin <group> <password> to join the group
; until the next login. Made up when this file was written; keep this file private.
sysop = $(random_secret)
EOF
fi

sql_user=$(conf_get "$conf/global.conf" SQL UserName)
sql_password=$(conf_get "$conf/global.conf" SQL Password)
sql_database=$(conf_get "$conf/global.conf" SQL DataBase)
if [[ -z $sql_user || -z $sql_password || -z $sql_database ]]; then
  echo "$conf/global.conf lacks UserName, Password or DataBase in [SQL]" >&2
  exit 1
fi

sql_text() {
  local s=${1//\\/\\\\}
  printf "'%s'" "${s//\'/\\\'}"
}
sql_name() {
  # shellcheck disable=SC2016 # backticks quote an SQL name
  printf '`%s`' "${1//\`/\`\`}"
}

admin=(mariadb --no-defaults --socket="$sock" -u "$sysuser")
{
  echo "CREATE DATABASE IF NOT EXISTS $(sql_name "$sql_database");"
  for host in 127.0.0.1 localhost; do
    account="$(sql_text "$sql_user")@$(sql_text "$host")"
    echo "CREATE USER IF NOT EXISTS $account IDENTIFIED BY $(sql_text "$sql_password");"
    # Follows a password changed by hand in global.conf.
    echo "ALTER USER $account IDENTIFIED BY $(sql_text "$sql_password");"
    echo "GRANT ALL PRIVILEGES ON $(sql_name "$sql_database").* TO $account;"
  done
} | "${admin[@]}"
"${admin[@]}" "$sql_database" <"$root/db/schema.sql"

echo "running the server in $root/run (database on 127.0.0.1:$port)"
cd "$root/run"
MYSQL_TCP_PORT=$port exec "$root/tools/supervise.sh" "$root/build/biller"
