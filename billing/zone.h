// The zone registry: every Zone record, identifiers, lookups and per-zone data.
#pragma once

#include <netinet/in.h>

#include "billing/player.h"

#define I_ZONE "zone"

struct Zone {
  int zid;
  char name[126];
  // Typed (32 bytes at most) in a candidate; stored: plain text or a hash string.
  char password[128];
  uint32_t serverid;
  int scoreid;
  int groupid;
  int connectextra;
  unsigned char capflag1;
  unsigned char capflag2;
  int zoneid;
  unsigned char connected;
  int created;
  int lastcontact;
  // PlayerLinks of the current connection, newest first.
  LinkedList links;
  unsigned char banned;
  // Replies to the zone go here.
  sockaddr_in addr;
  // The per-zone data area follows the record in the same allocation.
};

#define ZZDATA(z, offset) ((void *)((char *)((z) + 1) + (offset)))

// "zonepointer": (record, 1) after NewZone made it, (record, 0) before FreeZone.
#define CB_ZONEPOINTER "zonepointer"
typedef void (*ZonePointerFunc)(Zone *z, int isnew);

struct ZoneIface {
  InterfaceHead head;
  Zone *(*NewZone)();
  void (*FreeZone)(Zone *z);
  void (*KickZone)(Zone *z);
  // Lookups consider stored zones only, connected or not.
  Zone *(*FindZoneByName)(const char *name);
  Zone *(*FindZoneByZID)(int zid);
  Zone *(*FindZoneBySID)(uint32_t serverid);
  // Same IPv4 address and port.
  Zone *(*FindZoneByWI)(const sockaddr_in *addr);
  int (*AllocateZoneData)(int bytes);
  void (*FreeZoneData)(int offset);
  // All four take the same recursive lock.
  void (*Lock)();
  void (*WriteLock)();
  void (*Unlock)();
  void (*WriteUnlock)();
  LinkedList zonelist;
};
