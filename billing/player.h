// The player registry: every Player record, identifiers, lookups and per-player data.
#pragma once

#include "core/module.h"

#define I_PLAYER "player"

struct Zone;

struct Player {
  int pid;
  // Text fields are NUL-padded; a full field has no terminator, so bound every read
  // by the field's size.
  char name[32];
  // Typed (32 bytes at most) in a candidate; stored: plain text or a hash string.
  char password[128];
  char squad[24];
  uint32_t ip;
  uint32_t machineid;
  int timezone;
  uint16_t loginextra;
  unsigned char banner[96];
  int userid;
  unsigned char connected;
  int created;
  // PlayerLinks, newest first; the first one's cid addresses output to the player.
  LinkedList links;
  // The zone of the most recent login request; output goes there.
  Zone *zone;
  unsigned char banned;
  // The per-player data area follows the record in the same allocation.
};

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

struct PlayerIface {
  InterfaceHead head;
  // A new zero-filled record with pid set; not in playerlist.
  Player *(*NewPlayer)();
  // Discards the record; its pid is reused no sooner than 10 seconds later.
  void (*FreePlayer)(Player *p);
  void (*KickPlayer)(Player *p);
  // Stored players only; ASCII case-insensitive.
  Player *(*FindPlayerByName)(const char *name);
  Player *(*FindPlayerByPID)(int pid);
  // Offset into every record's data area, or -1. Never call with Lock held.
  int (*AllocatePlayerData)(int bytes);
  void (*FreePlayerData)(int offset);
  // The recursive registry lock: hold it while walking or appending to playerlist.
  void (*Lock)();
  void (*Unlock)();
  LinkedList playerlist;
};
