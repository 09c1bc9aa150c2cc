#!/usr/bin/env bash
# A private MariaDB in a folder of its own, on 127.0.0.1 only, administered through its
# socket by the system user that made it: run.sh's (var/mariadb/, kept between runs) and
# bench/run's (var/bench/db/, one run's). Sourced for its functions; run as
#
#   tools/private-db.sh start DIR PORT [MARIADBD-ARGS...]
#
# it starts the database of DIR (made before with private_db_install) and prints the
# process id once it accepts connections: bench/run's stall figure starts it that way
# again after a kill.
#
# The layout of DIR: data/ (the tables), mysqld.sock, mysqld.pid, error.log, stdout.log,
# install.log, and started.pid (the process id of the last start).

# port_taken PROTO PORT: whether a socket of this machine (any address) is bound to PORT,
# listening for tcp; PROTO is tcp or udp. Read from /proc, which every Linux has.
port_taken() {
  local f files=()
  for f in "/proc/net/$1" "/proc/net/${1}6"; do [[ -r $f ]] && files+=("$f"); done
  ((${#files[@]})) || return 1
  awk -v want="$(printf '%04X' "$2")" -v tcp="$([[ $1 == tcp ]] && echo 1)" '
    FNR > 1 { n = split($2, a, ":"); if (a[n] == want && (!tcp || $4 == "0A")) found = 1 }
    END { exit !found }' "${files[@]}"
}

# recorded_port FILE PROTO FIRST LAST: prints the port recorded in FILE while nothing holds
# it, or else the first free one of FIRST..LAST, recorded in FILE; fails when none is free.
# Two clones of the repository on one machine so keep apart (run.sh's database and
# server ports).
recorded_port() {
  local file=$1 proto=$2 p
  if [[ -f $file ]]; then
    p=$(<"$file")
    if [[ $p =~ ^[0-9]+$ ]] && ! port_taken "$proto" "$p"; then
      echo "$p"
      return 0
    fi
  fi
  for ((p = $3; p <= $4; p++)); do
    if ! port_taken "$proto" "$p"; then
      mkdir -p "$(dirname "$file")"
      echo "$p" >"$file"
      echo "$p"
      return 0
    fi
  done
  return 1
}

# private_db_install DIR: makes the system tables in DIR/data unless they exist.
private_db_install() {
  local dir=$1 user_args=()
  [[ $(id -u) -eq 0 ]] && user_args=(--user=root)
  mkdir -p "$dir"
  chmod 700 "$dir"
  [[ -d $dir/data/mysql ]] && return 0
  # Administration works only through the socket, for this system user.
  mariadb-install-db --no-defaults --datadir="$dir/data" "${user_args[@]}" \
    --auth-root-authentication-method=socket --auth-root-socket-user="$(id -un)" \
    --skip-test-db --skip-name-resolve >"$dir/install.log" 2>&1 || {
    cat "$dir/install.log" >&2
    return 1
  }
}

# private_db_start DIR PORT [MARIADBD-ARGS...]: starts the database of DIR on PORT and
# returns once it accepts connections, its process id in DIR/started.pid.
private_db_start() {
  local dir=$1 port=$2 mariadbd pid i from=0 user_args=()
  shift 2
  [[ $(id -u) -eq 0 ]] && user_args=(--user=root)
  mariadbd=$(PATH=$PATH:/usr/sbin:/usr/local/sbin command -v mariadbd || true)
  if [[ -z $mariadbd ]]; then
    echo "mariadbd not found; is mariadb-server installed?" >&2
    return 1
  fi
  rm -f "$dir/mysqld.sock"
  # Readiness is a line the error log gains after this start, not one of an earlier.
  [[ -f $dir/error.log ]] && from=$(stat -c %s "$dir/error.log")
  setsid "$mariadbd" --no-defaults --datadir="$dir/data" "${user_args[@]}" \
    --socket="$dir/mysqld.sock" --port="$port" --bind-address=127.0.0.1 \
    --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" --skip-name-resolve \
    --skip-log-bin "$@" </dev/null >>"$dir/stdout.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/started.pid"
  for ((i = 0; i < 600; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "the private MariaDB did not start; end of $dir/error.log:" >&2
      tail -n 30 "$dir/error.log" >&2
      return 1
    fi
    if [[ -S $dir/mysqld.sock ]] &&
      tail -c +"$((from + 1))" "$dir/error.log" | grep -q "ready for connections"; then
      return 0
    fi
    sleep 0.1
  done
  echo "the private MariaDB did not get ready within a minute; see $dir/error.log" >&2
  return 1
}

# private_db_pid DIR: prints the process id of the database of DIR while it runs.
private_db_pid() {
  local dir=$1 pid
  [[ -f $dir/mysqld.pid ]] || return 1
  pid=$(<"$dir/mysqld.pid")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  # A recycled process id belongs to some other program.
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "--datadir=$dir/data" || return 1
  echo "$pid"
}

# private_db_stop DIR: stops the database of DIR and waits for its end; fails when it
# was not running.
private_db_stop() {
  local pid
  pid=$(private_db_pid "$1") || return 1
  kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
}

# private_db_admin DIR: the client command of the database's administrator, in the array
# private_db_admin.
private_db_admin() {
  # shellcheck disable=SC2034 # read by the scripts that source this file
  private_db_admin=(mariadb --no-defaults --socket="$1/mysqld.sock" -u "$(id -un)")
}

# private_db_create DIR DATABASE USER PASSWORD SCHEMA: the database, its user (from
# 127.0.0.1 and localhost, with PASSWORD even when it existed) and the tables of SCHEMA,
# each made only when absent.
private_db_create() {
  local dir=$1 database=$2 user=$3 password=$4 schema=$5 host account
  private_db_admin "$dir"
  {
    echo "CREATE DATABASE IF NOT EXISTS $(private_db_name "$database");"
    for host in 127.0.0.1 localhost; do
      account="$(private_db_text "$user")@$(private_db_text "$host")"
      echo "CREATE USER IF NOT EXISTS $account IDENTIFIED BY $(private_db_text "$password");"
      # Follows a password changed by hand in a configuration.
      echo "ALTER USER $account IDENTIFIED BY $(private_db_text "$password");"
      echo "GRANT ALL PRIVILEGES ON $(private_db_name "$database").* TO $account;"
    done
  } | "${private_db_admin[@]}"
  "${private_db_admin[@]}" "$database" <"$schema"
}

# An SQL string and an SQL name of any text.
private_db_text() {
  local s=${1//\\/\\\\}
  printf "'%s'" "${s//\'/\\\'}"
}
private_db_name() {
  # shellcheck disable=SC2016 # backticks quote an SQL name
  printf '`%s`' "${1//\`/\`\`}"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  case ${1:-} in
    start)
      (($# >= 3)) || {
        echo "usage: $0 start DIR PORT [MARIADBD-ARGS...]" >&2
        exit 2
      }
      private_db_start "${@:2}"
      cat "$2/started.pid"
      ;;
    *)
      echo "usage: $0 start DIR PORT [MARIADBD-ARGS...]" >&2
      exit 2
      ;;
  esac
fi
