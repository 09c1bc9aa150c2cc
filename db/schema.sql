-- Tables of the billing server. Apply to the server's database, as often as you like:
--   mariadb -u USER -p DATABASE < db/schema.sql
-- Existing tables and rows are left as they are.
--
-- Names, passwords and squads are byte strings from the game: any byte 0x01-0xFF may
-- appear and must come back unchanged.
--
-- Users.Name is the key of a login: the server looks it up with "WHERE Name=<name>" and
-- treats names that differ only in ASCII letter case as one user ("Bob" is "bob").
-- The column is therefore ascii with ascii_general_nopad_ci:
--   * an 8-bit charset: the server stores every byte as it is, nothing is converted;
--   * the collation folds A-Z to a-z and nothing else (latin1's case-insensitive
--     collations would also fold accented letters, so "e" with an accent in two cases
--     would be one user although the server keeps them apart);
--   * NO PAD: "Bob " and "Bob" are two names, as they are for the server (PAD SPACE
--     collations ignore trailing blanks).
-- This only holds when the client connects with the ascii character set; with another
-- connection charset bytes above 0x7F would be converted or refused.
--
-- Passwords compare exactly, so they are binary, and hold up to 128 bytes: a hash
-- string when the server writes hashes (Security:PasswordHash = argon2id); so are the zone name and the squad,
-- which are stored and read back but never compared by the server.
-- Numbers arrive as unsigned 32-bit decimals (a negative timezone as 4294967295),
-- hence INT UNSIGNED.

CREATE TABLE IF NOT EXISTS Zones (
  ZoneID INT UNSIGNED NOT NULL AUTO_INCREMENT,
  Name VARBINARY(126) NOT NULL DEFAULT '',
  Password VARBINARY(128) NULL,
  ServerID INT UNSIGNED NOT NULL,
  ScoreID INT UNSIGNED NOT NULL DEFAULT 0,
  GroupID INT UNSIGNED NOT NULL DEFAULT 0,
  LastSeen DATETIME NULL,
  PRIMARY KEY (ZoneID),
  UNIQUE KEY ServerID (ServerID)
) ENGINE=InnoDB;

CREATE TABLE IF NOT EXISTS Users (
  UserID INT UNSIGNED NOT NULL AUTO_INCREMENT,
  Name VARCHAR(32) CHARACTER SET ascii COLLATE ascii_general_nopad_ci NOT NULL,
  Password VARBINARY(128) NULL,
  Squad VARBINARY(24) NULL,
  IP INT UNSIGNED NOT NULL DEFAULT 0,
  MachineID INT UNSIGNED NOT NULL DEFAULT 0,
  Timezone INT UNSIGNED NOT NULL DEFAULT 0,
  LastSeen DATETIME NULL,
  PRIMARY KEY (UserID),
  UNIQUE KEY Name (Name)
) ENGINE=InnoDB;

-- Tables made when passwords held at most 32 bytes are widened in place: a statement
-- that changes nothing when the column is wide already, and keeps every row.
ALTER TABLE Zones MODIFY Password VARBINARY(128) NULL;
ALTER TABLE Users MODIFY Password VARBINARY(128) NULL;

-- Bans of players (Kind 'player', BanKey a name, compared as Users.Name is), zones
-- (Kind 'zone', BanKey the decimal ServerID) and ranges of player addresses (Kind 'ip',
-- BanKey "a.b.c.d/len", or "a.b.c.d" for one address). Until NULL: permanent. Until and Created are
-- in UTC: the server writes and reads Until as seconds from 1970-01-01 00:00:00 by calendar
-- arithmetic, whatever the connection's time zone (a DATETIME holds ends past 2038, where
-- UNIX_TIMESTAMP stops). One row per kind and key; an expired row is deleted at the next
-- login it would have refused.
CREATE TABLE IF NOT EXISTS Bans (
  Kind ENUM('player', 'zone', 'ip') NOT NULL,
  BanKey VARCHAR(32) CHARACTER SET ascii COLLATE ascii_general_nopad_ci NOT NULL,
  Until DATETIME NULL,
  Reason VARBINARY(200) NOT NULL DEFAULT '',
  BannedBy VARBINARY(32) NOT NULL DEFAULT '',
  Created DATETIME NOT NULL,
  PRIMARY KEY (Kind, BanKey)
) ENGINE=InnoDB;

-- A Bans table made before address bans takes the new kind in place, keeping every row.
ALTER TABLE Bans MODIFY Kind ENUM('player', 'zone', 'ip') NOT NULL;

-- The log of player logins (Accounts:LoginLog): when, which name, through which zone, from
-- which address the zone reported (as INET_ATON gives it; 0: none), and the answer's code. Time is UTC
-- with milliseconds. Rows older than Accounts:LoginLogDays are deleted a slice at a time, in
-- the order of Id, which is the order of Time.
CREATE TABLE IF NOT EXISTS LoginLog (
  Id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  Time DATETIME(3) NOT NULL,
  Name VARCHAR(32) CHARACTER SET ascii COLLATE ascii_general_nopad_ci NOT NULL,
  ServerID INT UNSIGNED NOT NULL,
  IP INT UNSIGNED NOT NULL,
  Code TINYINT UNSIGNED NOT NULL,
  PRIMARY KEY (Id),
  KEY ByName (Name, Id),
  KEY ByIP (IP, Id)
) ENGINE=InnoDB;
