// What the files of the billing module share: the interfaces it holds, the billing lock,
// the login state that load resets, and the zones' links and address index. billing.cpp
// holds the message rules, their handlers and the entry; billing_login.cpp the login
// decisions (claims, the budget of absent loads, both verdicts); billing_links.cpp the
// zones' links and the address index. Private to the module; no other module includes it.
//
// The variables are inline, one definition for the three files, and everything sits in a
// namespace of its own: the executable exports its symbols to library modules, which must
// not meet names as plain as these.
#pragma once

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "accounts/loginlog.h"
#include "accounts/password.h"
#include "billing/pending.h"
#include "billing/recent.h"
#include "commands/cmdman.h"
#include "config/config.h"
#include "core/logman.h"
#include "net/net.h"
#include "net/proto_core.h"
#include "util/flood.h"
#include "util/mutex.h"

namespace billingmod {

inline ModmanIface *mm;
inline LogmanIface *lm;
inline NetIface *net;
inline CoreIface *core;
inline ConfigIface *cfg;
inline ZoneIface *zd;
inline PlayerIface *pd;
inline CmdmanIface *cmd;
// Optional: without it passwords are compared here, as plain text.
inline PasswordIface *passwords;
// Optional: with it (listed above billing, Accounts:LoginLog on) every player login's
// answer is recorded.
inline LoginLogIface *loginlog;

// The billing lock serialises message handling with the login decisions that finish on
// the sql module's result thread. Lock order: bmtx, then the registry locks or cmdmtx
// (through their interfaces' slots, so the docs' lock table states it, not the analysis).
// Static so that a completion arriving after unload still finds it. Recursive: a verdict
// takes it, and is called both from the hashing threads, without it, and under it, from
// the login that asked when the password module (or the plain comparison) decides at
// once; which of the two is known only at run time.
inline RecursiveMutex bmtx;
inline bool loaded GUARDED_BY(bmtx);
// Load completions waiting for bmtx. The receive thread, which takes it for every
// datagram, lets them go first: otherwise a flood of logins that zones send again while
// the database catches up would keep the decisions, and so the database, waiting.
inline std::atomic<int> completing;

inline uint64_t addr_key(const sockaddr_in *a) {
  return (uint64_t)a->sin_addr.s_addr << 16 | a->sin_port;
}

// Defined beside the repetitions that tell their logins apart (billing_login.cpp).
extern PendingLoads<uint32_t, Zone> pendzones;
extern PendingLoads<std::string, Player> pendplayers;

// ServerIDs lately found in no stored zone: their logins are refused from memory for a
// few seconds. Under bmtx.
inline Recent<uint32_t, char> absent GUARDED_BY(bmtx)(500);

// With Security:MaxAbsentZoneLoadsPerSecond, the loads an IP may make that find no zone
// to admit: one at a time is still a statement per datagram of a stranger sending random
// ServerIDs, and those statements hold up every other load on the connection. Keyed on
// the IP alone, since a stranger has as many ports as it likes. Loads that find their
// zone cost nothing, so a machine hosting many zones behind one address logs them all in
// at once. A budget untouched for two seconds is full again, as one never touched is,
// and is forgotten. Under bmtx.
inline Recent<uint32_t, RateLimit> absentloads GUARDED_BY(bmtx)(200);
// With Security:MaxAbsentZoneLoadsPerSecondTotal, the same for every IP together, for a
// stranger with many addresses; under bmtx.
inline RateLimit allabsentloads GUARDED_BY(bmtx);

// The loads in flight that may find no zone, by candidate, with their IPs: the budget
// must cover them too, or a stranger sending from many ports would start a load from
// each before the first one is paid for. Its own lock, a leaf: a failed load is
// forgotten from FreeZone, on any thread.
inline Mutex inflightmtx ACQUIRED_AFTER(bmtx);
inline std::unordered_map<const Zone *, uint32_t> inflight GUARDED_BY(inflightmtx);
inline std::unordered_map<uint32_t, int> inflightbyip GUARDED_BY(inflightmtx);

// Logins turned away because SQL:MaxPendingLoads requests already wait; under bmtx.
inline DropCount dropped_logins GUARDED_BY(bmtx);

// A record's name as a terminated string.
struct ZName : FieldText<sizeof(Zone::name)> {
  explicit ZName(const Zone *z) : FieldText(z->name) {}
};
struct PName : FieldText<sizeof(Player::name)> {
  explicit PName(const Player *p) : FieldText(p->name) {}
};

// A zone's links by cid, so that finding and releasing one costs the same however many
// the zone holds. Most cids have one link, which then costs one small node: a cid's
// newest link is in bycid, and only the rare older ones under it are chained behind it,
// newest first, in older. A released link stays in the zone's list, its player null,
// until the released ones outnumber the others. Changed under bmtx and the player
// registry lock.
struct ZoneLinks {
  std::unordered_map<int, PlayerLink *> bycid;
  // Each link with an older one under its cid, and that one.
  std::unordered_map<const PlayerLink *, PlayerLink *> older;
  size_t live = 0;
  size_t released = 0;
};
inline std::unordered_map<const Zone *, ZoneLinks> zonelinks GUARDED_BY(bmtx);

// The connected zones by address, so that finding a datagram's sender costs the same
// however many zones are stored, for a stranger too. Several stored zones may share an
// address (a zone that logged off, then another ServerID from the same socket); the
// sender is the connected one nearest the head of the zone list. Under bmtx.
inline std::unordered_map<uint64_t, std::vector<Zone *>> connected_at GUARDED_BY(bmtx);
// Positions in the zone list, which only grows at its end, told apart only when two
// connected zones share an address. Under bmtx and the zone registry lock.
inline std::unordered_map<const Zone *, uint64_t> zone_order GUARDED_BY(bmtx);
inline Link *order_first GUARDED_BY(bmtx), *order_last GUARDED_BY(bmtx);

// billing_login.cpp: the login decisions.
void sendplayerloginresponse(Player *p, int cid, byte code) REQUIRES(bmtx);
bool may_load_absent(const sockaddr_in *sender) REQUIRES(bmtx);
bool decided_in_memory(uint32_t serverid) REQUIRES(bmtx);
void start_zone_login(Zone *cand, bool in_memory) REQUIRES(bmtx);
void start_player_login(Player *cand, int cid) REQUIRES(bmtx);
bool absorbed(const Player *probe, int cid) REQUIRES(bmtx);
void zonepointer(Zone *z, int isnew);
void playerpointer(Player *p, int isnew);

// billing_links.cpp: the zones' links and the address index.
Player *getplayerbycid(Zone *z, int cid) REQUIRES(bmtx);
size_t zone_link_count(const Zone *z) REQUIRES(bmtx);
void add_link(Player *p, int cid) REQUIRES(bmtx);
void compact_zone_links(Zone *z, ZoneLinks &zl) REQUIRES(bmtx);
void release_player_links(Player *p, Zone *z) REQUIRES(bmtx);
void drop_zone_links(Zone *z) REQUIRES(bmtx);
void mark_connected(Zone *z) REQUIRES(bmtx);
void mark_unconnected(Zone *z) REQUIRES(bmtx);
void forget_peer_if_alone(const sockaddr_in *addr) REQUIRES(bmtx);
Zone *zone_at(const sockaddr_in *sender, bool any, bool heard = false) REQUIRES(bmtx);

}  // namespace billingmod
