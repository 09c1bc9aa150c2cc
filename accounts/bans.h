// Bans of players and zones with an end, a reason and their author, kept in memory and in
// the table Bans.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "registry/zone.h"

#define I_BANS "bans"

// BAN_IP: a range of player addresses, as the zones report them, keyed "a.b.c.d/len" (a
// single address "a.b.c.d"). Only with Security:AddressBans set.
enum { BAN_PLAYER = 0, BAN_ZONE = 1, BAN_IP = 2 };

// The longest ban with an end, 100 years (36,500 days): far inside the table's DATETIME and
// a 64-bit time_t. The commands refuse a longer one.
#define BAN_MAX_SECONDS (36500LL * 86400)

struct BanInfo {
  // 0: permanent.
  time_t until;
  char reason[201];
  char by[33];
  // The key of the ban found: for an address, the range that holds it.
  char key[33];
};

// "a.b.c.d" or "a.b.c.d/len" (len 0-32, decimal, no sign or spaces): the range's first
// address in host order (the bits beyond len cleared) and len; false for anything else.
inline bool ban_range(const char *text, uint32_t *net, int *len) {
  uint32_t a = 0;
  const char *c = text;
  for (int i = 0; i < 4; i++) {
    if (i && *c++ != '.') return false;
    if (*c < '0' || *c > '9') return false;
    unsigned v = 0;
    for (int d = 0; *c >= '0' && *c <= '9'; d++, c++) {
      if (d == 3) return false;
      v = v * 10 + (unsigned)(*c - '0');
    }
    if (v > 255) return false;
    a = a << 8 | v;
  }
  int n = 32;
  if (*c == '/') {
    c++;
    if (*c < '0' || *c > '9') return false;
    n = *c++ - '0';
    if (*c >= '0' && *c <= '9') n = n * 10 + (*c++ - '0');
    if (n > 32) return false;
  }
  if (*c) return false;
  *net = n ? a & ~0u << (32 - n) : 0;
  *len = n;
  return true;
}

// The key of a range as stored and shown: "a.b.c.d/len", "a.b.c.d" for one address.
inline void ban_range_key(char (&buf)[33], uint32_t net, int len) {
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", net >> 24, (net >> 16) & 0xFF, (net >> 8) & 0xFF,
           net & 0xFF);
  if (len != 32) snprintf(buf + strlen(buf), sizeof buf - strlen(buf), "/%d", len);
}

// A player address as the zones send it (first octet in the low byte) in host order.
inline uint32_t ban_address(uint32_t ip) {
  return (ip & 0xFF) << 24 | ((ip >> 8) & 0xFF) << 16 | ((ip >> 16) & 0xFF) << 8 | ip >> 24;
}

struct BansIface {
  InterfaceHead head;
  // At a login with the right password, or of a candidate about to be admitted as new:
  // the record's banned flag takes the ban in force now of its name or, with address bans
  // on, of the range holding ip (the address the zone reported, as sent; 0, unknown, is in
  // none) (1 as well while the table has not been read), and a ban that has run out is
  // deleted (from memory and table). Logs the reason and the end of a ban in force. Any
  // thread; takes the registry lock and the module's.
  void (*CheckPlayer)(Player *p, uint32_t ip);
  // The same for a zone by its ServerID; takes the zone registry lock instead.
  void (*CheckZone)(Zone *z);
  // Sets or replaces the ban of key (a name, a ServerID in decimal, or a range as
  // ban_range reads it, stored under its ban_range_key) and writes its row; applies from
  // the next login. An unreadable range bans nothing. until 0: permanent; otherwise an end beyond
  // BAN_MAX_SECONDS from now is taken as that, so memory and table keep the same end.
  // Any thread.
  void (*Ban)(int kind, const char *key, time_t until, const char *reason, const char *by);
  // 1 when a ban in force was lifted. A range is lifted by its own key, not by an address
  // in it.
  int (*Unban)(int kind, const char *key);
  // 1 and info filled when key is banned now; for BAN_IP key is an address (or a range:
  // its first address), and the ban shown is the one of the longest range holding it.
  int (*Get)(int kind, const char *key, BanInfo *info);
  // Calls fn once per ban in force now (kind and its info, key as shown), players first,
  // then zones, then ranges, with the module's lock held: fn copies what it needs and
  // takes no lock. A ban that has run out is skipped, left for its next lookup. Any thread.
  void (*List)(void (*fn)(int kind, const BanInfo *info, void *clos), void *clos);
};

// The end of a ban as "Www Mmm dd hh:mm:ss yyyy" in local time, as the commands show times.
inline void ban_time(char (&buf)[64], time_t t) {
  struct tm lt;
  buf[0] = 0;
  if (localtime_r(&t, &lt)) strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &lt);
}
