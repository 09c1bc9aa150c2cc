#!/usr/bin/env bash
# Builds the server and its tools (zonesim, loadgen) and runs the server in the foreground
# in run/, under tools/supervise.sh (which starts it again after the restart command),
# against a private MariaDB kept in var/mariadb, which stays up between runs and is reused.
#
#   ./run.sh            build, start or reuse the database, write run/conf/ if absent, run
#   ./run.sh --stop-db  stop the private MariaDB
#
# Files in run/conf/ are copies of conf.example/, written only when absent; edit them
# freely. The SQL password is made up at the first run and kept in run/conf/global.conf.
#
# The server listens on 127.0.0.1 only: the zones' UDP port is BILLER_PORT, the metrics'
# HTTP port BILLER_METRICS_PORT, the admin API's BILLER_ADMIN_PORT; without them the ports
# of the last run, while free, or else the first free ones from 9001, 9190 and 9300, kept
# in var/ beside the database's. So
# clones on one machine each get their own; run.sh prints the ports it uses. They are
# written at each start into run/conf/run-ports.conf, which global.conf includes last.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$root"

db_dir=$root/var/mariadb
portfile=$db_dir/port
conf=$root/run/conf

stop_db=0
for arg in "$@"; do
  case $arg in
    --stop-db) stop_db=1 ;;
    -h | --help)
      sed -n '2,16s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "unknown argument: $arg (try --help)" >&2
      exit 2
      ;;
  esac
done

# shellcheck source=tools/private-db.sh
source "$root/tools/private-db.sh"

if ((stop_db)); then
  if private_db_stop "$db_dir"; then
    echo "private MariaDB stopped"
  else
    echo "private MariaDB is not running"
  fi
  exit 0
fi

# shellcheck source=tools/packages.sh
source "$root/tools/packages.sh"
ensure_packages "${biller_server_packages[@]}"

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
# The tools too: the README's next steps run zonesim and loadgen against this server.
cmake --build "$root/build" --target biller zonesim loadgen billerctl -j "$(nproc)"

start_db() {
  if [[ ! -d $db_dir/data/mysql ]]; then
    echo "creating the private MariaDB in $db_dir/data"
  fi
  private_db_install "$db_dir" || exit 1
  port=$(recorded_port "$portfile" tcp 3307 3399) || {
    echo "no free port for the private MariaDB" >&2
    exit 1
  }
  echo "starting the private MariaDB on 127.0.0.1:$port"
  private_db_start "$db_dir" "$port" || exit 1
}

if private_db_pid "$db_dir" >/dev/null; then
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

# shellcheck source=tools/default-conf.sh
source "$root/tools/default-conf.sh"
write_default_conf "$conf" run

sql_user=$(conf_get "$conf/global.conf" SQL UserName)
sql_password=$(conf_get "$conf/global.conf" SQL Password)
sql_database=$(conf_get "$conf/global.conf" SQL DataBase)
if [[ -z $sql_user || -z $sql_password || -z $sql_database ]]; then
  echo "$conf/global.conf lacks UserName, Password or DataBase in [SQL]" >&2
  exit 1
fi

private_db_create "$db_dir" "$sql_database" "$sql_user" "$sql_password" "$root/db/schema.sql"

# One server per clone: a second run.sh here would otherwise find the ports taken by the
# first and run beside it on others, on the same folder and database. The server holds
# the lock (it inherits the descriptor) until it ends; taken after the database's start,
# which must not inherit it.
mkdir -p "$root/var"
exec {run_lock}>"$root/var/run.lock"
if ! flock -n "$run_lock"; then
  echo "a server of this clone is already running (it holds var/run.lock)" >&2
  exit 1
fi

# chosen_port VARIABLE FILE PROTO FIRST LAST: the port the environment variable names, or
# else recorded_port's.
chosen_port() {
  local name=$1 value=${!1:-}
  shift
  if [[ -z $value ]]; then
    recorded_port "$@" || {
      echo "no free $2 port from $3 to $4; set $name" >&2
      exit 1
    }
  elif [[ $value =~ ^[0-9]+$ ]] && ((value >= 1 && value <= 65535)); then
    echo "$value"
  else
    echo "$name=$value is not a port (1-65535)" >&2
    exit 2
  fi
}
zone_port=$(chosen_port BILLER_PORT "$root/var/zones-port" udp 9001 9100)
metrics_port=$(chosen_port BILLER_METRICS_PORT "$root/var/metrics-port" tcp 9190 9289)
# A range of its own: the metrics' reaches past 9191, and a clone picks both ports before
# its server listens on either.
admin_port=$(chosen_port BILLER_ADMIN_PORT "$root/var/admin-port" tcp 9300 9399)
{
  echo "; Written by run.sh at each start: this clone's ports (BILLER_PORT and"
  echo "; BILLER_METRICS_PORT, BILLER_ADMIN_PORT, or free ones kept in var/). Edits here"
  echo "; are lost."
  echo "Listen:ServersIP = 127.0.0.1"
  echo "Listen:ServersPort = $zone_port"
  echo "Metrics:Listen = 127.0.0.1:$metrics_port"
  echo "Admin:Listen = 127.0.0.1:$admin_port"
} >"$conf/run-ports.conf"
include_line='#include run-ports.conf'
if ! grep -qxF "$include_line" "$conf/global.conf"; then
  # A last line without its line feed would swallow the directive.
  [[ -z $(tail -c 1 "$conf/global.conf") ]] || echo >>"$conf/global.conf"
  {
    echo "; run.sh's ports (127.0.0.1 only), written at each start; keep this line last."
    echo "$include_line"
  } >>"$conf/global.conf"
fi

echo "running the server in $root/run (database on 127.0.0.1:$port)"
echo "zones connect to 127.0.0.1:$zone_port (UDP): build/tools/zonesim --port $zone_port"
echo "metrics and status page: http://127.0.0.1:$metrics_port/"
echo "admin API: build/tools/billerctl --url http://127.0.0.1:$admin_port --token <the token of [Admin] Tokens in run/conf/global.conf> status"
cd "$root/run"
MYSQL_TCP_PORT=$port exec "$root/tools/supervise.sh" "$root/build/biller"
