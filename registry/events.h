// The record events: the loaders the billing service asks for stored records, the
// actions it reports on them, and the reach of a player. Persistence, the commands and
// the relays register for them without depending on the billing service itself. All
// but "playerreach" are called outside every registry lock.
#pragma once

#include "registry/zone.h"

// "loadzone": the handler puts the stored zone, if the database has one, into zonelist,
// then calls done(candidate, 1) once. When its load fails it discards the candidate
// with FreeZone instead and never calls done. It must not call done while holding a
// lock that message handling takes (the registry locks included). done reads only
// found's low byte: nonzero goes on with the login, zero discards the candidate as a
// failed load (so 256 is a failure).
#define CB_LOADZONE "loadzone"
typedef void (*ZoneLoadDoneFunc)(Zone *candidate, int found);
typedef void (*LoadZoneFunc)(Zone *candidate, ZoneLoadDoneFunc done);

// "loadplayer": the same protocol for players, with the cid of the request, and the
// same reading of found.
#define CB_LOADPLAYER "loadplayer"
typedef void (*PlayerLoadDoneFunc)(Player *candidate, int cid, int found);
typedef void (*LoadPlayerFunc)(Player *candidate, int cid, PlayerLoadDoneFunc done);

enum {
  // Just admitted for the first time: persist it.
  ACTION_NEW = 0,
  ACTION_LOGIN = 1,
  // Zones only: logged off or the connection was lost.
  ACTION_LOGOFF = 2,
};

// "zoneaction", "playeraction": on the receive thread or the sql module's result thread,
// after the login answer has been sent.
#define CB_ZONEACTION "zoneaction"
typedef void (*ZoneActionFunc)(Zone *z, int action);
#define CB_PLAYERACTION "playeraction"
typedef void (*PlayerActionFunc)(Player *p, int action);

// "playerreach": p has just gained its first link (reached 1) or lost its last (0), so
// that text reaches it from now on or no more. Unlike the others it is called under the
// player registry lock, by whichever thread changed the links (the receive thread, the
// sql module's result thread, a hashing thread), and before a login's answer is sent: an
// index of who is reached is then never behind what a walk of the links would find. A
// handler takes no lock but the registry's.
#define CB_PLAYERREACH "playerreach"
typedef void (*PlayerReachFunc)(Player *p, int reached);
