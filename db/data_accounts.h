// The statements of the accounts layer: the password module's upgrades of stored
// passwords to hashes, the bans module's table and the log of logins. They are queued by those
// modules through the sql module; they live here so that db/ holds every statement of the server.
#pragma once

// The password module: a stored password replaced by its hash after a login verified it.
#define SAVE_USER_PASSWORD "UPDATE Users SET Password=? WHERE Name=?"
#define SAVE_ZONE_PASSWORD "UPDATE Zones SET Password=? WHERE ServerID=#"

// The bans module.
// An end is stored as an absolute time in UTC, written and read as seconds from a fixed
// epoch by calendar arithmetic on the DATETIME: nothing depends on the connection's time
// zone or on when the statement runs, so a restart reads back the second that was shown.
// UNIX_TIMESTAMP and FROM_UNIXTIME would stop at 2038, and the seconds are written as days
// and the rest because a statement's numbers are 32 bits.
#define EPOCH "TIMESTAMP'1970-01-01 00:00:00'"
#define LOAD_BANS \
  "SELECT Kind, BanKey, TIMESTAMPDIFF(SECOND, " EPOCH ", Until), Reason, BannedBy FROM Bans"
#define SAVE_BAN                                                                                 \
  "INSERT INTO Bans SET Kind=?, BanKey=?, Until=IF(#=0, NULL, " EPOCH                            \
  " + INTERVAL # DAY + INTERVAL # SECOND), Reason=?, BannedBy=?, Created=UTC_TIMESTAMP() ON "    \
  "DUPLICATE KEY UPDATE Until=VALUES(Until), Reason=VALUES(Reason), BannedBy=VALUES(BannedBy), " \
  "Created=UTC_TIMESTAMP()"
#define DELETE_BAN "DELETE FROM Bans WHERE Kind=? AND BanKey=?"

// The login log. A statement writes LOGINLOG_ROW once for each of its rows after the
// head; times are written as UTC text, as the module formats them.
#define LOGINLOG_INSERT_HEAD "INSERT INTO LoginLog (Time, Name, ServerID, IP, Code) VALUES "
#define LOGINLOG_ROW "(?, ?, #, ?, #)"
// A slice (the second number) of the rows older than the days kept: a large table is
// pruned a slice at a time, so that no statement holds it long.
#define LOGINLOG_PRUNE \
  "DELETE FROM LoginLog WHERE Time < UTC_TIMESTAMP() - INTERVAL # DAY ORDER BY Id LIMIT #"
#define LOGINLOG_COLUMNS \
  "SELECT LEFT(DATE_FORMAT(Time, '%Y-%m-%d %H:%i:%s.%f'), 23), ServerID, IP, Code FROM LoginLog "
#define LOGINLOG_BY_NAME LOGINLOG_COLUMNS "WHERE Name=? ORDER BY Id DESC LIMIT #"
#define LOGINLOG_BY_IP LOGINLOG_COLUMNS "WHERE IP=? ORDER BY Id DESC LIMIT #"
