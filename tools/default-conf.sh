# shellcheck shell=bash
# Sourced by run.sh: writes the commented default configuration files into a folder,
# only those that do not exist. The package's configuration is written by the same
# function, from its build.

random_secret() {
  od -An -N18 -tx1 /dev/urandom | tr -d ' \n'
}

# write_default_conf DIR MODE: MODE "run" makes up the secrets and loads the metrics
# module; "package" leaves the secrets for the operator to set and the module commented
# out (a package must not ship one secret to every machine).
write_default_conf() {
  local dir=$1 mode=$2 metrics=""
  secret() {
    if [[ $mode == run ]]; then random_secret; else echo "$1"; fi
  }
  secret_line() {
    if [[ $mode == run ]]; then
      echo "$1 = $(random_secret)"
    else
      echo "; $1 = <password>: set one before anybody may log in to the group"
    fi
  }
  note() {
    if [[ $mode == run ]]; then echo "$1"; else echo "$2"; fi
  }
  [[ $mode == run ]] || metrics="; "
  (
    umask 077
    mkdir -p "$dir"


if [[ ! -f $dir/global.conf ]]; then
  echo "writing $dir/global.conf"
  cat >"$dir/global.conf" <<EOF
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
; Passwords are stored as Argon2id hashes (the default, plain, stores and compares them
; as text). Existing plain rows become hashes at their next successful login, and hashes
; made with lower limits than these are made anew then. HashOpsLimit and HashMemLimitKiB
; default to libsodium's interactive limits (2 and 65536); HashThreads (default: the
; number of cores, at most 8) compute them, away from the message handling.
PasswordHash = argon2id
HashOpsLimit = 2
HashMemLimitKiB = 65536
; After MaxFailedLogins wrong passwords for one name (MaxFailedLoginsPerIP from one
; player address) within LockoutSeconds, logins of that name (from that address) are
; refused as banned until LockoutSeconds after the last miss counted. 0 turns it off
; (the default).
MaxFailedLogins = 5
MaxFailedLoginsPerIP = 20
LockoutSeconds = 300
; One player flooding the server: beyond these many a second (with bursts of twice as
; many) its commands, chat lines and private messages are dropped, counted in one line
; per player every 10 s. A person typing never comes near them; 0 (the built-in
; default) leaves them unbounded.
MaxCommandsPerSecond = 5
MaxChatLinesPerSecond = 5
MaxPrivateMessagesPerSecond = 5

[SQL]
; The MySQL database with the tables Zones and Users (db/schema.sql). The server uses
; the client library's default port, 3306, unless the environment variable
; MYSQL_TCP_PORT names another (run.sh sets it for the private MariaDB).
HostName = 127.0.0.1
UserName = biller
$(note '; Made up when this file was written; run.sh gives the database user this password.' \
  '; The password of the database user: set it.')
Password = $(secret 'change-me')
DataBase = biller
; Seconds between attempts while the first connection to the database fails.
RetryDelay = 60
; Minutes between two saves of all zones and players in memory to the database.
WriteDelay = 60
; Database connections used at once (the default is 1): statements about different
; zones and users run side by side, those about one zone or user in queue order.
$(note 'Connections = 4' '; Connections = 4')

[Info]
; Owner = <text> and BillerName = <text> (not set here) are what ?bowner and ?bname show;
; without them those commands say that there is none.

[Metrics]
; Where the metrics module serves HTTP (address:port). On a loopback address anyone on
; this machine may read it; on any other address every request must carry
; "Authorization: Bearer <Token>", and the module refuses to load without a Token.
Listen = 127.0.0.1:9190
; Token = <secret>
EOF
fi

if [[ ! -f $dir/modules.conf ]]; then
  echo "writing $dir/modules.conf"
  cat >"$dir/modules.conf" <<EOF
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
; Bans of players and zones with an end and a reason (the table Bans); the password
; module applies them at login and bancmd below offers ?bban, ?bunban and ?bbaninfo.
bans
; Password checks of the logins (plain or hashed, [Security]) and the lockout after
; repeated wrong passwords. Without it the billing service compares plain text itself.
password
; The billing service: listens for zones ([Listen] in global.conf) and admits zones
; and players ([Security]).
billing
; Private and squad messages, chat channels, and the built-in staff commands.
privs
squads
chats
usercmd
bancmd
; Operations: Prometheus metrics on http://127.0.0.1:9190/metrics, a status page on
; http://127.0.0.1:9190/ and ?bstatus ([Metrics] in global.conf). Without it nothing
; listens on HTTP.
${metrics}metrics
EOF
fi

if [[ ! -f $dir/groupdef.conf ]]; then
  echo "writing $dir/groupdef.conf"
  cat >"$dir/groupdef.conf" <<'EOF'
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
cmd_bstatus = 1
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
cmd_bstatus = 1
cmd_blistmod = 1
cmd_bsetgroup = 1
cmd_bremovegroup = 1
cmd_bget = 1
cmd_adduser = 1
cmd_bban = 1
cmd_bunban = 1
cmd_bbaninfo = 1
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
cmd_bstatus = 1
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
cmd_bban = 1
cmd_bunban = 1
cmd_bbaninfo = 1
isstaff = 1
seeallstaff = 1
higher_than_default = 1
higher_than_mod = 1
higher_than_smod = 1
higher_than_sysop = 1
EOF
fi

if [[ ! -f $dir/staff.conf ]]; then
  echo "writing $dir/staff.conf (the sysop group password is in it)"
  cat >"$dir/staff.conf" <<EOF
; Permanent staff groups and group passwords.

[Global]
; <player name> = <group>, for example "Alice = sysop". ?bsetgroup -p writes here too.

[GroupPasswords]
; <group> = <password>: a player types ?bgrouplogin <group> <password> to join the group
; until the next login. $(note 'Made up when this file was written; keep' 'Keep') this file private.
$(secret_line sysop)
EOF
fi
  )
}
