// The player registry: every Player record, identifiers, lookups and per-player data.
#pragma once

#include <vector>

#include "core/module.h"

#define I_PLAYER "player"

struct Zone;

// Each field says which modules write it and how. "Lock" is this registry's Lock;
// "unlisted": on a record not in playerlist (a login candidate, a row being loaded, a
// record made for one statement), which only the thread that made it sees, so no lock.
// Readers on other threads hold Lock for the fields written under it.
struct Player {
  // playerdata (NewPlayer).
  int pid;
  // Text fields are NUL-padded; a full field has no terminator, so bound every read
  // by the field's size.
  // billing (unlisted; and at a login under Lock), data_sql (unlisted), usercmd (unlisted).
  char name[32];
  // Typed (32 bytes at most) in a candidate; stored: plain text or a hash string.
  // billing, data_sql, usercmd (unlisted); password (the hash that replaces it, under Lock).
  char password[128];
  // data_sql (unlisted); squads (?squadjoin, under Lock, with MarkChanged).
  char squad[24];
  // ip, machineid, timezone, loginextra: billing (unlisted; and at a login under Lock,
  // with MarkChanged).
  uint32_t ip;
  uint32_t machineid;
  int timezone;
  uint16_t loginextra;
  // billing (the banner message, under Lock).
  unsigned char banner[96];
  // Bumped (MarkChanged) under Lock by every writer of a field the saves write (squad,
  // ip, machineid, timezone); the saves write a record whose changes differ from
  // written, and set written to the changes they wrote once the row's statement has
  // succeeded, so a change made while that statement was on its way keeps the record
  // changed. Sixteen bits in what was padding: the record keeps its size.
  // playerdata (NewPlayer); billing, squads (MarkChanged, under Lock).
  uint16_t changes;
  // data_sql (unlisted).
  int userid;
  // billing (as the first link comes or the last goes, under Lock).
  unsigned char connected;
  // On the save list (ListForSave): playerdata, data_sql (under Lock), in what was padding.
  unsigned char listed;
  // playerdata (NewPlayer).
  int created;
  // PlayerLinks, newest first; the first one's cid addresses output to the player.
  // billing (under Lock); the other modules walk it under Lock.
  LinkedList links;
  // The zone of the most recent login request; output goes there.
  // billing (unlisted; and with the links, under Lock).
  Zone *zone;
  // bans (under Lock).
  unsigned char banned;
  // data_sql (unlisted; and once a save's statement has succeeded, under Lock).
  uint16_t written;
  // A login candidate's arrival for the decision's latency: steady-clock microseconds,
  // modulo 2^32 (as metrics::now_us32), so that the record keeps its size.
  // billing (unlisted).
  uint32_t loginstart;
  // The per-player data area follows the record in the same allocation.
};

// Caller holds the registry lock; p is stored. Puts p on the save list unless it is on it
// already: the records the next periodic save looks at, so that it need not walk every
// stored one to find them. The list grows amortised; nothing is allocated per record.
void ListForSave(Player *p);

// Caller holds the registry lock.
inline void MarkChanged(Player *p) {
  p->changes++;
  if (!p->listed) ListForSave(p);
}

// Ties a player to one connection of one zone.
struct PlayerLink {
  Zone *zone;
  Player *player;
  int cid;
};

// A module's block inside a player's data area.
#define PPDATA(p, offset) ((void *)((char *)((p) + 1) + (offset)))

// "playerpointer": (record, 1) after NewPlayer made it, (record, 0) before FreePlayer.
#define CB_PLAYERPOINTER "playerpointer"
typedef void (*PlayerPointerFunc)(Player *p, int isnew);

// Every operation may be called from any thread. A record stays valid until FreePlayer;
// hold Lock while using one that another thread may free.
struct PlayerIface {
  InterfaceHead head;
  // A new zero-filled record (data area included) with pid and created set, and changes 1
  // (never written); not in
  // playerlist: append it there under Lock to store it. Calls "playerpointer" outside
  // the registry lock. The registry owns it; discard it with FreePlayer.
  Player *(*NewPlayer)();
  // Calls "playerpointer", then takes the lock, unlists and frees the record; its pid
  // is reused no sooner than 10 seconds later. The record's links are not freed here.
  void (*FreePlayer)(Player *p);
  // Does nothing by design: takes and releases the registry lock. No module calls it.
  void (*KickPlayer)(Player *p);
  // Takes the lock. The first stored player of that name, ASCII case-insensitive, or null.
  Player *(*FindPlayerByName)(const char *name);
  // Takes the lock. Any record NewPlayer made and FreePlayer has not discarded, stored
  // or candidate, or null.
  Player *(*FindPlayerByPID)(int pid);
  // Offset into every record's data area, stored and candidate, zeroed in all of them;
  // -1 when bytes <= 0 or the area (PerPlayerBytes) is full. Never call with Lock held.
  int (*AllocatePlayerData)(int bytes);
  // Releases the block at that offset; an unknown offset does nothing.
  void (*FreePlayerData)(int offset);
  // The recursive registry lock: hold it while walking or appending to playerlist.
  void (*Lock)();
  // Releases one hold of Lock.
  void (*Unlock)();
  // For a long walk in slices; the caller holds Lock exactly once. Releases it and, when
  // another thread is waiting for it, lets that thread take it first (giving up after a
  // millisecond), then takes it again.
  void (*YieldLock)();
  LinkedList playerlist;
  // The caller holds Lock exactly once. Among the stored players whose zone is not null:
  // the first in list order whose name equals text, ASCII case-insensitive; else of those
  // whose name contains text so, one where it first occurs earliest, the first in list
  // order of them; else null. An empty name contains nothing, not even the empty text.
  // A long search hands the lock to waiting threads between slices, as YieldLock does.
  Player *(*FindPlayerByPart)(const char *text);
  // Takes the lock. A number that grows along playerlist, so that an index of some
  // stored players can keep them in the order a walk meets them: of two stored records
  // the one nearer the head has the smaller, and a record keeps its number while stored
  // (for a list that is only appended to, as every module does). 0 for a record that is
  // not in playerlist. Costs a walk of the records appended since the last call (of the
  // whole list after a removal).
  uint64_t (*ListOrder)(Player *p);
  // Takes the lock. The records in playerlist, at the cost of ListOrder.
  size_t (*StoredCount)();
  // Caller holds Lock. Lists the records appended to playerlist and not yet seen there
  // (at the cost of ListOrder) that are changed (changes differ from written) or online,
  // then swaps the save list (ListForSave) with *into, which the caller gives empty. The
  // records taken keep listed set until the caller clears it, so that they are not listed
  // twice while it still has them; once it has cleared it, the next ListForSave lists the
  // record again. The registry's list never holds a freed record.
  void (*TakeSaveList)(std::vector<Player *> *into);
};
