// Bans of players and zones with an end, a reason and their author, kept in memory and in
// the table Bans.
#pragma once

#include <time.h>

#include "registry/zone.h"

#define I_BANS "bans"

enum { BAN_PLAYER = 0, BAN_ZONE = 1 };

// The longest ban with an end, 100 years (36,500 days): far inside the table's DATETIME and
// a 64-bit time_t. The commands refuse a longer one.
#define BAN_MAX_SECONDS (36500LL * 86400)

struct BanInfo {
  // 0: permanent.
  time_t until;
  char reason[201];
  char by[33];
};

struct BansIface {
  InterfaceHead head;
  // At a login with the right password, or of a candidate about to be admitted as new:
  // the record's banned flag takes the ban in force now (1 as well while the table has not
  // been read), and a ban that has run out is deleted (from memory and table). Logs the
  // reason and the end of a ban in force. Any thread; takes the registry lock and the
  // module's.
  void (*CheckPlayer)(Player *p);
  // The same for a zone by its ServerID; takes the zone registry lock instead.
  void (*CheckZone)(Zone *z);
  // Sets or replaces the ban of key (a name, or a ServerID in decimal) and writes its row;
  // applies from the next login. until 0: permanent; otherwise an end beyond
  // BAN_MAX_SECONDS from now is taken as that, so memory and table keep the same end.
  // Any thread.
  void (*Ban)(int kind, const char *key, time_t until, const char *reason, const char *by);
  // 1 when a ban in force was lifted.
  int (*Unban)(int kind, const char *key);
  // 1 and info filled when key is banned now.
  int (*Get)(int kind, const char *key, BanInfo *info);
};

// The end of a ban as "Www Mmm dd hh:mm:ss yyyy" in local time, as the commands show times.
inline void ban_time(char (&buf)[64], time_t t) {
  struct tm lt;
  buf[0] = 0;
  if (localtime_r(&t, &lt)) strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &lt);
}
