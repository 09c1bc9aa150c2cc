// The log of player logins: each answer's time, name, zone, reported address and code,
// written to the table LoginLog in statements of many rows, and read back for staff.
#pragma once

#include <stdint.h>

#include "registry/player.h"

#define I_LOGINLOG "loginlog"

// One login as the log keeps it.
struct LoginLogEntry {
  // "YYYY-MM-DD hh:mm:ss.mmm", UTC.
  char time[24];
  char name[33];
  uint32_t serverid;
  // "a.b.c.d"; "0.0.0.0" when the zone reported none.
  char ip[16];
  int code;
};

// rows entries of the newest first, or err (the database's error number) and none; on
// the sql module's result thread.
typedef void (*LoginLogReadFunc)(int err, const LoginLogEntry *rows, int count, void *clos);

struct LoginLogIface {
  InterfaceHead head;
  // The login of p (the name, the zone it came through and the address it reported) was
  // answered with code. Any thread; takes no lock, never waits and never allocates: the
  // row waits in a bounded queue (Accounts:LoginLogBacklog), and one that finds it full is
  // dropped and counted.
  void (*Record)(const Player *p, int code);
  // The newest count (1 to 100) logins of name (as Users.Name compares) or, with name
  // null, of the address ip ("a.b.c.d"). Rows still queued are not among them.
  void (*Read)(const char *name, const char *ip, int count, LoginLogReadFunc done, void *clos);
};
