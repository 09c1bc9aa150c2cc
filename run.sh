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
ensure_packages "${biller_server_packages[@]}"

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
