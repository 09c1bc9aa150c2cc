// The zone registry: every Zone record, identifiers, lookups and per-zone data.
#pragma once

#include <netinet/in.h>

#include "registry/player.h"

#define I_ZONE "zone"

// Each field says which modules write it and how. "Lock" is this registry's Lock;
// "unlisted": on a record not in zonelist (a login candidate, a row being loaded, a
// record made for one statement), which only the thread that made it sees, so no lock.
// Readers on other threads hold Lock for the fields written under it.
struct Zone {
  // zonedata (NewZone).
  int zid;
  // billing (unlisted; and at a login under Lock), data_sql (unlisted).
  char name[126];
  // Typed (32 bytes at most) in a candidate; stored: plain text or a hash string.
  // billing, data_sql, usercmd (unlisted); password (the hash that replaces it, under Lock).
  char password[128];
  // billing (unlisted; and at a login under Lock), data_sql, usercmd (unlisted).
  uint32_t serverid;
  // scoreid, groupid, connectextra: billing (unlisted; and at a login under Lock).
  int scoreid;
  int groupid;
  int connectextra;
  // billing (the capabilities message, under Lock).
  unsigned char capflag1;
  unsigned char capflag2;
  // data_sql (unlisted).
  int zoneid;
  // billing (login, logoff and lost connection, under Lock).
  unsigned char connected;
  // zonedata (NewZone).
  int created;
  // billing (unlisted; and on each of the zone's messages that counts, under Lock).
  int lastcontact;
  // Wall-clock seconds (time()) of the current connection's login, for operators.
  // billing (at a login, under Lock).
  int64_t connectedsince;
  // PlayerLinks of the current connection, newest first. A link whose player is null
  // has been released and waits to be dropped from the list.
  // billing, under the player registry's Lock (a link is in both lists).
  LinkedList links;
  // The players online through the current connection: those with a live link here,
  // each once however many cids it holds. Changed with the links; read at any time,
  // without a lock, through std::atomic_ref.
  // billing (with the links, under the player registry's Lock, atomically).
  int online;
  // bans (under Lock).
  unsigned char banned;
  // Replies to the zone go here.
  // billing (unlisted; and at a login under Lock).
  sockaddr_in addr;
  // The per-zone data area follows the record in the same allocation.
};

#define ZZDATA(z, offset) ((void *)((char *)((z) + 1) + (offset)))

// "zonepointer": (record, 1) after NewZone made it, (record, 0) before FreeZone.
#define CB_ZONEPOINTER "zonepointer"
typedef void (*ZonePointerFunc)(Zone *z, int isnew);

// Every operation may be called from any thread. A record stays valid until FreeZone;
// hold Lock while using one that another thread may free.
struct ZoneIface {
  InterfaceHead head;
  // A new zero-filled record (data area included) with zid and created set; not in
  // zonelist: append it there under Lock to store it. Calls "zonepointer" outside the
  // registry lock. The registry owns it; discard it with FreeZone.
  Zone *(*NewZone)();
  // Calls "zonepointer", then takes the lock, unlists and frees the record; its zid is
  // reused no sooner than 10 seconds later. The record's links are not freed here.
  void (*FreeZone)(Zone *z);
  // Does nothing by design: takes and releases the registry lock. No module calls it.
  void (*KickZone)(Zone *z);
  // The lookups by name, server identifier and address take the lock and consider
  // stored zones only, connected or not: the first in zonelist, or null.
  // By name: ASCII case-insensitive.
  Zone *(*FindZoneByName)(const char *name);
  // Takes the lock. Any record NewZone made and FreeZone has not discarded, stored or
  // candidate, or null.
  Zone *(*FindZoneByZID)(int zid);
  // The server identifier the zone logged in with.
  Zone *(*FindZoneBySID)(uint32_t serverid);
  // Same IPv4 address and port; the family and padding are not compared.
  Zone *(*FindZoneByWI)(const sockaddr_in *addr);
  // Offset into every record's data area, stored and candidate, zeroed in all of them;
  // -1 when bytes <= 0 or the area (PerZoneBytes) is full. Never call with Lock held.
  int (*AllocateZoneData)(int bytes);
  // Releases the block at that offset; an unknown offset does nothing.
  void (*FreeZoneData)(int offset);
  // The recursive registry lock: hold it while walking or appending to zonelist.
  void (*Lock)();
  // The same lock as Lock: there is no separate writer lock.
  void (*WriteLock)();
  // Releases one hold of Lock or WriteLock.
  void (*Unlock)();
  // The same as Unlock.
  void (*WriteUnlock)();
  LinkedList zonelist;
};
