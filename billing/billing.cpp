// The billing module: the zones' listening socket, the dispatch of every billing
// message, and the zone and player login decisions.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "accounts/password.h"
#include "billing/billing.h"
#include "billing/pending.h"
#include "billing/recent.h"
#include "commands/cmdman.h"
#include "config/config.h"
#include "core/logman.h"
#include "net/net.h"
#include "net/proto_core.h"
#include "proto/protocol.h"
#include "util/flood.h"
#include "util/metrics.h"

using namespace bproto;

static ModmanIface *mm;
static LogmanIface *lm;
static NetIface *net;
static CoreIface *core;
static ConfigIface *cfg;
static ZoneIface *zd;
static PlayerIface *pd;
static CmdmanIface *cmd;
// Optional: without it passwords are compared here, as plain text.
static PasswordIface *passwords;

// The billing lock serialises message handling with the login decisions that finish on
// the sql module's result thread. Lock order: bmtx, then the registry locks or cmdmtx.
// Static so that a completion arriving after unload still finds it.
static std::recursive_mutex bmtx;
static bool loaded;
// Load completions waiting for bmtx. The receive thread, which takes it for every
// datagram, lets them go first: otherwise a flood of logins that zones send again while
// the database catches up would keep the decisions, and so the database, waiting.
static std::atomic<int> completing;

static void let_completions_go_first() {
  while (completing.load(std::memory_order_acquire) > 0) std::this_thread::yield();
}

// Taken by a load completion on the database worker thread.
class CompletionLock {
 public:
  CompletionLock() {
    completing++;
    bmtx.lock();
    completing--;
  }
  ~CompletionLock() { bmtx.unlock(); }
};

// A zone repeats a login by sending it again from the same address; a player's, by
// sending it again under the same cid with the same password.
static bool same_zone_login(const Zone *a, int, const Zone *b, int) {
  return a->addr.sin_addr.s_addr == b->addr.sin_addr.s_addr &&
         a->addr.sin_port == b->addr.sin_port &&
         memcmp(a->password, b->password, sizeof a->password) == 0;
}

static bool same_player_login(const Player *a, int acid, const Player *b, int bcid) {
  return a->zone == b->zone && acid == bcid &&
         memcmp(a->password, b->password, sizeof a->password) == 0;
}

static uint64_t addr_key(const sockaddr_in *a) {
  return (uint64_t)a->sin_addr.s_addr << 16 | a->sin_port;
}

// A stranger sending logins for ServerIDs at random makes one load at a time.
static uint64_t zone_sender(const Zone *z) {
  return addr_key(&z->addr);
}

// Where a login came from, as the repetitions above tell them apart: a zone login's
// address, a player login's zone and cid.
static uint64_t zone_login_origin(const Zone *z, int) {
  return addr_key(&z->addr);
}

static uint64_t player_login_origin(const Player *p, int cid) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p->zone)) * 0x9E3779B97F4A7C15u ^
         static_cast<uint32_t>(cid);
}

static PendingLoads<uint32_t, Zone> pendzones(same_zone_login, zone_login_origin, zone_sender);
static PendingLoads<std::string, Player> pendplayers(same_player_login, player_login_origin);

// ServerIDs lately found in no stored zone: their logins are refused from memory for a
// few seconds. Under bmtx.
static Recent<uint32_t, char> absent(500);

static void remember_absent(uint32_t serverid) {
  absent.touch(serverid, current_ticks());
}

static bool known_absent(uint32_t serverid) {
  return absent.find(serverid, current_ticks()) != nullptr;
}

// With Security:MaxAbsentZoneLoadsPerSecond, the loads an IP may make that find no zone
// to admit: one at a time is still a statement per datagram of a stranger sending random
// ServerIDs, and those statements hold up every other load on the connection. Keyed on
// the IP alone, since a stranger has as many ports as it likes. Loads that find their
// zone cost nothing, so a machine hosting many zones behind one address logs them all in
// at once. A budget untouched for two seconds is full again, as one never touched is,
// and is forgotten. Under bmtx.
static Recent<uint32_t, RateLimit> absentloads(200);
// With Security:MaxAbsentZoneLoadsPerSecondTotal, the same for every IP together, for a
// stranger with many addresses; under bmtx.
static RateLimit allabsentloads;

static int absent_loads_rate() {
  return cfg->GetInt(GLOBAL, "Security", "MaxAbsentZoneLoadsPerSecond", 0);
}

static int all_absent_loads_rate() {
  return cfg->GetInt(GLOBAL, "Security", "MaxAbsentZoneLoadsPerSecondTotal", 0);
}

// The loads in flight that may find no zone, by candidate, with their IPs: the budget
// must cover them too, or a stranger sending from many ports would start a load from
// each before the first one is paid for. Its own lock, a leaf: a failed load is
// forgotten from FreeZone, on any thread.
static std::mutex inflightmtx;
static std::unordered_map<const Zone *, uint32_t> inflight;
static std::unordered_map<uint32_t, int> inflightbyip;

static void load_in_flight(const Zone *cand) {
  std::lock_guard<std::mutex> g(inflightmtx);
  if (inflight.emplace(cand, cand->addr.sin_addr.s_addr).second)
    inflightbyip[cand->addr.sin_addr.s_addr]++;
}

static void load_ended(const Zone *cand) {
  std::lock_guard<std::mutex> g(inflightmtx);
  auto it = inflight.find(cand);
  if (it == inflight.end()) return;
  auto ip = inflightbyip.find(it->second);
  if (ip != inflightbyip.end() && --ip->second == 0) inflightbyip.erase(ip);
  inflight.erase(it);
}

static bool may_load_absent(const sockaddr_in *sender) {
  int total = all_absent_loads_rate();
  int rate = absent_loads_rate();
  if (total <= 0 && rate <= 0) return true;
  int mine, all;
  {
    std::lock_guard<std::mutex> g(inflightmtx);
    auto it = inflightbyip.find(sender->sin_addr.s_addr);
    mine = it == inflightbyip.end() ? 0 : it->second;
    all = (int)inflight.size();
  }
  if (total > 0 && !allabsentloads.ready_after(total, current_millis(), all)) return false;
  if (rate <= 0) return true;
  RateLimit *budget = absentloads.find(sender->sin_addr.s_addr, current_ticks());
  if (budget) return budget->ready_after(rate, current_millis(), mine);
  // Never charged: full, 2 * rate loads.
  return mine < 2 * rate;
}

static void spend_absent_load(const sockaddr_in *sender) {
  int total = all_absent_loads_rate();
  if (total > 0) allabsentloads.take(total, current_millis());
  int rate = absent_loads_rate();
  if (rate > 0)
    absentloads.touch(sender->sin_addr.s_addr, current_ticks()).take(rate, current_millis());
}

// How many copies of its answer the request being decided is owed; under bmtx.
static int answer_copies = 1;

// Logins turned away because SQL:MaxPendingLoads requests already wait; under bmtx.
static DropCount dropped_logins;

// Each player's bounds on commands and chat lines, in its data area; under bmtx.
struct PlayerFlood {
  FloodBound commands;
  FloodBound chat;
};
static int floodkey = -1;

static void zoneauth(Zone *cand);
static bool admits_zone(uint32_t serverid);
static void playerauth(Player *cand, int cid);
static void zoneverdict(Zone *cand, int verdict);
static void playerverdict(Player *cand, int cid, int verdict, int answers);

// A record's name as a terminated string.
struct ZName : FieldText<sizeof(Zone::name)> {
  explicit ZName(const Zone *z) : FieldText(z->name) {}
};
struct PName : FieldText<sizeof(Player::name)> {
  explicit PName(const Player *p) : FieldText(p->name) {}
};

static std::string player_key(const Player *p) {
  std::string k(PName(p).s);
  for (char &c : k) c = (char)tolower((unsigned char)c);
  return k;
}

// ---------------------------------------------------------------- answers

static void sendzoneloginresponse(Zone *z, byte code) {
  if (!z) return;
  byte m[ZONE_LOGIN_RESPONSE_LEN];
  int len = build_zone_login_response(m, z->serverid, code);
  for (int i = 0; i < answer_copies; i++) {
    metrics::count(metrics::traffic.zone_logins[code]);
    net->SendPacketToFrom(&z->addr, LOC_BILLING, m, len);
  }
}

static void sendplayerloginresponse(Player *p, int cid, byte code) {
  if (!p || !p->zone) return;
  byte m[PLAYER_LOGIN_RESPONSE_LEN];
  int len = build_player_login_response(m, code, cid, p->name, p->squad, p->banner);
  for (int i = 0; i < answer_copies; i++) {
    metrics::count(metrics::traffic.player_logins[code]);
    net->SendPacketToFrom(&p->zone->addr, LOC_BILLING, m, len);
  }
}

// ------------------------------------------------------------------ links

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
static std::unordered_map<const Zone *, ZoneLinks> zonelinks;

static Player *getplayerbycid(Zone *z, int cid) {
  auto zl = zonelinks.find(z);
  if (zl == zonelinks.end()) return nullptr;
  auto it = zl->second.bycid.find(cid);
  return it == zl->second.bycid.end() ? nullptr : it->second->player;
}

static size_t zone_link_count(const Zone *z) {
  auto zl = zonelinks.find(z);
  return zl == zonelinks.end() ? 0 : zl->second.live;
}

// A zone's count of online players is read without any lock (the status page, at any
// size); it changes with the links, under the player registry lock.
static void count_online(Zone *z, int delta) {
  std::atomic_ref<int>(z->online).fetch_add(delta, std::memory_order_relaxed);
}

// Walks the player's own links only, newest first: the zone's newest one is seldom
// far down, and a player that is not on yet has none.
static bool holds_link_on(Player *p, const Zone *z) {
  for (Link *l = LLGetHead(&p->links); l; l = l->next)
    if (static_cast<PlayerLink *>(l->data)->zone == z) return true;
  return false;
}

// Link lists change under the player registry lock, so that readers on other threads
// can hold it to see them whole.
static void add_link(Player *p, int cid) {
  if (!holds_link_on(p, p->zone)) count_online(p->zone, 1);
  PlayerLink *pl = static_cast<PlayerLink *>(amalloc(sizeof(PlayerLink)));
  pl->zone = p->zone;
  pl->player = p;
  pl->cid = cid;
  LLAddFirst(&p->links, pl);
  LLAddFirst(&p->zone->links, pl);
  ZoneLinks &zl = zonelinks[p->zone];
  auto [newest, fresh] = zl.bycid.try_emplace(cid, pl);
  if (!fresh) {
    zl.older.emplace(pl, newest->second);
    newest->second = pl;
  }
  zl.live++;
  if (!p->connected) {
    metrics::add(metrics::traffic.players_online, 1);
    p->connected = 1;
    DoCallbacks<PlayerReachFunc>(mm, CB_PLAYERREACH, p, 1);
  }
}

static void unindex_link(ZoneLinks &zl, PlayerLink *pl) {
  auto newest = zl.bycid.find(pl->cid);
  PlayerLink *next = nullptr;
  auto below = zl.older.find(pl);
  if (below != zl.older.end()) {
    next = below->second;
    zl.older.erase(below);
  }
  if (newest->second == pl) {
    if (next)
      newest->second = next;
    else
      zl.bycid.erase(newest);
  } else {
    // The walk down the cid's chain is as long as the links sharing the cid.
    auto above = zl.older.find(newest->second);
    while (above->second != pl) above = zl.older.find(above->second);
    if (next)
      above->second = next;
    else
      zl.older.erase(above);
  }
  zl.live--;
  zl.released++;
  pl->player = nullptr;
}

// Drops the released links from the zone's list once they are the greater part, so
// that the list stays within twice the live links.
static bool drop_released(void *data, void *) {
  PlayerLink *pl = static_cast<PlayerLink *>(data);
  if (pl->player) return false;
  afree(pl);
  return true;
}

static void compact_zone_links(Zone *z, ZoneLinks &zl) {
  if (zl.released <= zl.live + 32) return;
  LLRemoveIf(&z->links, drop_released, nullptr);
  zl.released = 0;
}

struct Release {
  Zone *zone;
  ZoneLinks *zl;
  bool any;
};

static bool release_if_on(void *data, void *clos) {
  PlayerLink *pl = static_cast<PlayerLink *>(data);
  Release *r = static_cast<Release *>(clos);
  if (pl->zone != r->zone) return false;
  unindex_link(*r->zl, pl);
  r->any = true;
  return true;
}

// Output goes to the player's zone under the cid of its first link, so the zone must
// follow the link that is left first; otherwise text would go out under another
// zone's cid. One walk of the player's links, however many of them z holds.
static void release_player_links(Player *p, Zone *z) {
  Release r = {z, &zonelinks[z], false};
  LLRemoveIf(&p->links, release_if_on, &r);
  if (r.any) count_online(z, -1);
  Link *head = LLGetHead(&p->links);
  if (head) {
    p->zone = static_cast<PlayerLink *>(head->data)->zone;
  } else {
    // Nothing reaches the player any more: it is nowhere, for ?find and every sender.
    p->zone = nullptr;
    if (p->connected) {
      metrics::add(metrics::traffic.players_online, -1);
      p->connected = 0;
      DoCallbacks<PlayerReachFunc>(mm, CB_PLAYERREACH, p, 0);
    }
  }
}

// The zone's connection has ended or been replaced: its players are no longer reached
// through it.
static void drop_zone_links(Zone *z) {
  pd->Lock();
  for (Link *l = LLGetHead(&z->links); l; l = l->next) {
    PlayerLink *pl = static_cast<PlayerLink *>(l->data);
    if (pl->player) release_player_links(pl->player, z);
  }
  for (Link *l = LLGetHead(&z->links); l; l = l->next) afree(l->data);
  LLEmpty(&z->links);
  zonelinks.erase(z);
  pd->Unlock();
}

// ---------------------------------------------------------------- senders

// The connected zones by address, so that finding a datagram's sender costs the same
// however many zones are stored, for a stranger too. Several stored zones may share an
// address (a zone that logged off, then another ServerID from the same socket); the
// sender is the connected one nearest the head of the zone list. Under bmtx.
static std::unordered_map<uint64_t, std::vector<Zone *>> connected_at;
// Positions in the zone list, which only grows at its end, told apart only when two
// connected zones share an address. Under bmtx and the zone registry lock.
static std::unordered_map<const Zone *, uint64_t> zone_order;
static Link *order_first, *order_last;

static uint64_t list_position(const Zone *z) {
  if (LLGetHead(&zd->zonelist) != order_first) {
    zone_order.clear();
    order_first = LLGetHead(&zd->zonelist);
    order_last = nullptr;
  }
  for (Link *l = order_last ? order_last->next : order_first; l; l = l->next) {
    zone_order.emplace(static_cast<Zone *>(l->data), zone_order.size());
    order_last = l;
  }
  auto it = zone_order.find(z);
  return it == zone_order.end() ? UINT64_MAX : it->second;
}

// z->connected is about to be set, at z->addr; under the zone registry lock.
static void mark_connected(Zone *z) {
  std::vector<Zone *> &v = connected_at[addr_key(&z->addr)];
  if (std::find(v.begin(), v.end(), z) == v.end()) v.push_back(z);
}

// z->connected is about to be cleared, or z->addr to change; under the zone registry lock.
static void mark_unconnected(Zone *z) {
  auto it = connected_at.find(addr_key(&z->addr));
  if (it == connected_at.end()) return;
  auto at = std::find(it->second.begin(), it->second.end(), z);
  if (at != it->second.end()) it->second.erase(at);
  if (it->second.empty()) connected_at.erase(it);
}

// z has just been marked unconnected at addr: the peer there is forgotten once no other
// connected zone shares it (one socket may serve several ServerIDs).
static void forget_peer_if_alone(const sockaddr_in *addr) {
  if (!connected_at.count(addr_key(addr))) net->ForgetPeer(LOC_BILLING, addr);
}

// The connected zone at sender, or with any set the first stored one there.
static Zone *zone_at(const sockaddr_in *sender, bool any) {
  Zone *found = nullptr;
  zd->Lock();
  auto it = connected_at.find(addr_key(sender));
  if (it != connected_at.end()) {
    found = it->second.front();
    for (size_t i = 1; i < it->second.size(); i++)
      if (list_position(it->second[i]) < list_position(found)) found = it->second[i];
  }
  zd->Unlock();
  return found || !any ? found : zd->FindZoneByWI(sender);
}

// ------------------------------------------------------------ zone login

// The sql module's result thread, or inside the "loadzone" call.
// A load that finishes after this module has unloaded still hands its candidate back
// here, and nobody else frees it; the registries outlive this module's unload while a
// load holds them.
static void zonedbresponse(Zone *cand, int found) {
  CompletionLock g;
  // Only found's low byte counts, as loaders have always been read: one that passes 256
  // has failed its load, and reading the whole int would turn that failure into a login.
  if (!loaded || !(found & 0xFF)) {
    zd->FreeZone(cand);
    return;
  }
  std::vector<PendingLoads<uint32_t, Zone>::Request> waiting;
  answer_copies = pendzones.finish(cand->serverid, cand, &waiting);
  uint32_t serverid = cand->serverid;
  load_ended(cand);
  // Only the address that made the load pays for it, not those that waited for it.
  if (!zd->FindZoneBySID(serverid) && !admits_zone(serverid)) spend_absent_load(&cand->addr);
  zoneauth(cand);
  if (!zd->FindZoneBySID(serverid)) remember_absent(serverid);
  for (auto &w : waiting) {
    answer_copies = w.answers;
    zoneauth(w.cand);
  }
  answer_copies = 1;
}

// Logged at most once per 10 s, with the count since the line before.
static void count_dropped(int n) {
  dropped_logins.pending += n;
  if (n) metrics::drops.pending_loads.fetch_add((uint64_t)n, std::memory_order_relaxed);
  int count;
  if (dropped_logins.due(current_ticks(), 1000, &count))
    lm->Log(L_WARN,
            "<billing> %d logins dropped: SQL:MaxPendingLoads requests wait for the database",
            count);
}

// What a claim leaves to its caller: true when rec is to be loaded now, after freeing
// cand where the claim did not keep it.
template <typename Rec>
static bool claimed(LoadClaim c, Rec *cand, Rec *load, void (*free_rec)(Rec *)) {
  if (c == CLAIM_FULL) count_dropped(1);
  if (c == CLAIM_BUSY) metrics::count(metrics::drops.zone_login_busy);
  if (c == CLAIM_REPEAT || c == CLAIM_FULL || c == CLAIM_BUSY || (c == CLAIM_START && load != cand))
    free_rec(cand);
  return c == CLAIM_START;
}

static long max_pending() {
  return cfg->GetInt(GLOBAL, "SQL", "MaxPendingLoads", 10000);
}

// True when a login for serverid is decided without a load. A ServerID that would be
// admitted as new is looked up each time.
static bool decided_in_memory(uint32_t serverid) {
  return zd->FindZoneBySID(serverid) || (passwords && passwords->ZonePending(serverid)) ||
         (!admits_zone(serverid) && known_absent(serverid));
}

// in_memory: decided_in_memory(cand->serverid).
static void start_zone_login(Zone *cand, bool in_memory) {
  if (in_memory) {
    zoneauth(cand);
    return;
  }
  count_dropped(0);
  Zone *load = nullptr;
  LoadClaim c = pendzones.claim(cand->serverid, cand, 0, max_pending(), &load);
  if (!claimed(c, cand, load, zd->FreeZone)) return;
  if (!admits_zone(load->serverid) && (absent_loads_rate() > 0 || all_absent_loads_rate() > 0))
    load_in_flight(load);
  LinkedList lst;
  mm->LookupCallback(CB_LOADZONE, &lst);
  // Nobody to load it: no answer, as with a failed load.
  if (LLIsEmpty(&lst)) zd->FreeZone(load);
  for (Link *l = LLGetHead(&lst); l; l = l->next)
    reinterpret_cast<LoadZoneFunc>(l->data)(load, zonedbresponse);
  mm->FreeLookupResult(&lst);
}

static bool admits_zone(uint32_t serverid) {
  uint32_t initial = (uint32_t)cfg->GetInt(GLOBAL, "Security", "InitialZone", 0);
  return serverid == initial || cfg->GetInt(GLOBAL, "Security", "AllowAllZones", 0);
}

// The password module decides when (and on which thread) zoneverdict runs.
static void zoneauth(Zone *cand) {
  if (passwords) {
    passwords->CheckZone(cand, admits_zone(cand->serverid), zoneverdict);
    return;
  }
  Zone *z = zd->FindZoneBySID(cand->serverid);
  zoneverdict(cand, !z                                          ? PW_NOSTORED
                    : secret_equal(cand->password, z->password) ? PW_MATCH
                                                                : PW_NOMATCH);
}

// Answers go to the connection that asked (the candidate's addr), whatever the stored
// zone's state.
static void zoneverdict(Zone *cand, int verdict) {
  std::lock_guard<std::recursive_mutex> g(bmtx);
  ZName cname(cand);
  if (!loaded || verdict == PW_DROPPED) {
    zd->FreeZone(cand);
    return;
  }
  if (verdict == PW_REFUSED) {
    sendzoneloginresponse(cand, LOGIN_BANNED);
    zd->FreeZone(cand);
    return;
  }
  Zone *z = zd->FindZoneBySID(cand->serverid);

  if (z && verdict == PW_MATCH) {
    if (z->banned) {
      lm->Log(L_MALICIOUS, "<billing> zone [%s:%u] is banned, access denied", cname.s,
              cand->serverid);
      sendzoneloginresponse(cand, LOGIN_BANNED);
      zd->FreeZone(cand);
      return;
    }
    drop_zone_links(z);
    // The zone left its old address: that peer is nobody's any more, unless another
    // connected zone shares it.
    bool moved = z->connected && PeerId(&z->addr) != PeerId(&cand->addr);
    sockaddr_in old = z->addr;
    zd->Lock();
    memcpy(z->name, cand->name, sizeof z->name);
    z->serverid = cand->serverid;
    z->scoreid = cand->scoreid;
    z->groupid = cand->groupid;
    z->connectextra = cand->connectextra;
    mark_unconnected(z);
    z->addr = cand->addr;
    z->lastcontact = cand->lastcontact;
    mark_connected(z);
    z->connected = 1;
    zd->Unlock();
    if (moved) forget_peer_if_alone(&old);
    lm->Log(L_INFO, "<billing> access granted for zone [%s:%u]", ZName(z).s, z->serverid);
    net->TrustPeer(LOC_BILLING, &cand->addr);
    sendzoneloginresponse(cand, LOGIN_OK);
    DoCallbacks<ZoneActionFunc>(mm, CB_ZONEACTION, z, ACTION_LOGIN);
    zd->FreeZone(cand);
  } else if (z) {
    lm->Log(L_MALICIOUS, "<billing> zone [%s:%u] failed password check, access denied", cname.s,
            cand->serverid);
    sendzoneloginresponse(cand, LOGIN_BADPASSWORD);
    zd->FreeZone(cand);
  } else if (admits_zone(cand->serverid)) {
    zd->Lock();
    LLAddLast(&zd->zonelist, cand);
    mark_connected(cand);
    cand->connected = 1;
    zd->Unlock();
    lm->Log(L_INFO, "<billing> access granted for new zone [%s:%u]", cname.s, cand->serverid);
    net->TrustPeer(LOC_BILLING, &cand->addr);
    sendzoneloginresponse(cand, LOGIN_NEW);
    DoCallbacks<ZoneActionFunc>(mm, CB_ZONEACTION, cand, ACTION_NEW);
    DoCallbacks<ZoneActionFunc>(mm, CB_ZONEACTION, cand, ACTION_LOGIN);
  } else {
    lm->Log(L_MALICIOUS, "<billing> zone [%s:%u] is not in db, access denied.", cname.s,
            cand->serverid);
    sendzoneloginresponse(cand, LOGIN_NOTFOUND);
    zd->FreeZone(cand);
  }
}

// ---------------------------------------------------------- player login

static void playerdbresponse(Player *cand, int cid, int found) {
  CompletionLock g;
  // found's low byte only, as for zones.
  if (!loaded || !(found & 0xFF)) {
    pd->FreePlayer(cand);
    return;
  }
  std::vector<PendingLoads<std::string, Player>::Request> waiting;
  answer_copies = pendplayers.finish(player_key(cand), cand, &waiting);
  playerauth(cand, cid);
  for (auto &w : waiting) {
    answer_copies = w.answers;
    playerauth(w.cand, w.cid);
  }
  answer_copies = 1;
}

static void start_player_login(Player *cand, int cid) {
  if (pd->FindPlayerByName(PName(cand).s) ||
      (passwords && passwords->PlayerPending(PName(cand).s))) {
    playerauth(cand, cid);
    return;
  }
  count_dropped(0);
  Player *load = nullptr;
  LoadClaim c = pendplayers.claim(player_key(cand), cand, cid, max_pending(), &load);
  if (!claimed(c, cand, load, pd->FreePlayer)) return;
  LinkedList lst;
  mm->LookupCallback(CB_LOADPLAYER, &lst);
  if (LLIsEmpty(&lst)) pd->FreePlayer(load);
  for (Link *l = LLGetHead(&lst); l; l = l->next)
    reinterpret_cast<LoadPlayerFunc>(l->data)(load, cid, playerdbresponse);
  mm->FreeLookupResult(&lst);
}

static bool admits_player(const Player *cand) {
  const char *initial = cfg->GetStr(GLOBAL, "Security", "InitialPlayer");
  return (initial && strcasecmp(initial, PName(cand).s) == 0) ||
         cfg->GetInt(GLOBAL, "Security", "AllowAllPlayers", 1);
}

// The password module decides when (and on which thread) playerverdict runs.
static void playerauth(Player *cand, int cid) {
  if (passwords) {
    passwords->CheckPlayer(cand, cid, admits_player(cand), answer_copies, playerverdict);
    return;
  }
  Player *p = pd->FindPlayerByName(PName(cand).s);
  playerverdict(cand, cid,
                !p                                          ? PW_NOSTORED
                : secret_equal(cand->password, p->password) ? PW_MATCH
                                                            : PW_NOMATCH,
                answer_copies);
}

// The copies of the answer a verdict is owed, for as long as it is being decided.
class AnswerCopies {
 public:
  explicit AnswerCopies(int n) : saved_(answer_copies) { answer_copies = n; }
  ~AnswerCopies() { answer_copies = saved_; }

 private:
  int saved_;
};

// Answers go to the zone that sent the request (the candidate's zone).
static void playerverdict(Player *cand, int cid, int verdict, int answers) {
  // From the login's arrival to its answer, a hash included.
  metrics::Timer decided(metrics::traffic.login_decision, cand->loginstart);
  std::lock_guard<std::recursive_mutex> g(bmtx);
  AnswerCopies copies(answers);
  if (!loaded || verdict == PW_DROPPED) {
    pd->FreePlayer(cand);
    return;
  }
  if (verdict == PW_REFUSED) {
    sendplayerloginresponse(cand, cid, LOGIN_BANNED);
    pd->FreePlayer(cand);
    return;
  }
  PName cname(cand);
  Player *p = pd->FindPlayerByName(cname.s);

  if (p && verdict == PW_MATCH) {
    if (p->banned) {
      lm->Log(L_MALICIOUS, "<billing> player [%s] is banned, access denied", cname.s);
      sendplayerloginresponse(cand, cid, LOGIN_BANNED);
      pd->FreePlayer(cand);
      return;
    }
    pd->Lock();
    memcpy(p->name, cand->name, sizeof p->name);
    p->ip = cand->ip;
    p->machineid = cand->machineid;
    p->timezone = cand->timezone;
    MarkChanged(p);
    p->loginextra = cand->loginextra;
    p->zone = cand->zone;
    add_link(p, cid);
    pd->Unlock();
    lm->Log(L_INFO, "<billing> access granted to [%s]", PName(p).s);
    sendplayerloginresponse(p, cid, LOGIN_OK);
    DoCallbacks<PlayerActionFunc>(mm, CB_PLAYERACTION, p, ACTION_LOGIN);
    pd->FreePlayer(cand);
  } else if (p) {
    lm->Log(L_MALICIOUS, "<billing> player [%s] failed password check, access denied", cname.s);
    sendplayerloginresponse(cand, cid, LOGIN_BADPASSWORD);
    pd->FreePlayer(cand);
  } else if (admits_player(cand)) {
    pd->Lock();
    LLAddLast(&pd->playerlist, cand);
    metrics::add(metrics::traffic.players_stored, 1);
    add_link(cand, cid);
    pd->Unlock();
    lm->Log(L_INFO, "<billing> access granted to new player %s", cname.s);
    sendplayerloginresponse(cand, cid, LOGIN_NEW);
    DoCallbacks<PlayerActionFunc>(mm, CB_PLAYERACTION, cand, ACTION_NEW);
    DoCallbacks<PlayerActionFunc>(mm, CB_PLAYERACTION, cand, ACTION_LOGIN);
  } else {
    lm->Log(L_MALICIOUS, "<billing> player [%s] is not in db, access denied", cname.s);
    sendplayerloginresponse(cand, cid, LOGIN_NOTFOUND);
    pd->FreePlayer(cand);
  }
}

// A loader that fails discards its candidate without completing (so does a completion
// without the found flag): that is how a pending key learns that no load is in flight
// any more. Any thread, possibly under a registry lock; takes only the pending lock.
static void zonepointer(Zone *z, int isnew) {
  if (isnew) return;
  pendzones.forget(z);
  load_ended(z);
}

static void playerpointer(Player *p, int isnew) {
  if (!isnew) pendplayers.forget(p);
}

// The receive thread, from the core protocol's disconnect.
static void Disconnect(int loc, sockaddr_in *sender) {
  std::lock_guard<std::recursive_mutex> g(bmtx);
  if (!loaded) return;
  if (loc != LOC_BILLING) {
    lm->Log(L_MALICIOUS, "<billing> got disconnect on bad loc somehow: %u", (unsigned)loc);
    return;
  }
  lm->Log(L_DRIVEL, "<billing> disconnect");
  Zone *z = zone_at(sender, true);
  if (!z) return;
  zd->Lock();
  z->lastcontact = current_ticks();
  mark_unconnected(z);
  z->connected = 0;
  zd->Unlock();
  forget_peer_if_alone(&z->addr);
  drop_zone_links(z);
  DoCallbacks<ZoneActionFunc>(mm, CB_ZONEACTION, z, ACTION_LOGOFF);
}

// -------------------------------------------------------------- dispatch

// A message on its way through the rules: its sender's zone and player, once found.
struct Message {
  byte *m;
  int len;
  sockaddr_in *sender;
  Zone *z;
  Player *p;
};

static void server_connect(const Message &d) {
  ServerConnect sc;
  read_server_connect(d.m, d.len, &sc);
  bool in_memory = decided_in_memory(sc.serverid);
  // Beyond its budget of loads an address's attempt costs no more than a ping: no
  // record, no line, no answer (it may try again later, as after any lost datagram).
  if (!in_memory && !may_load_absent(d.sender)) {
    sodium_memzero(sc.password, sizeof sc.password);
    metrics::count(metrics::drops.zone_login_busy);
    return;
  }
  Zone *cand = zd->NewZone();
  memcpy(cand->name, sc.name, sizeof cand->name);
  memcpy(cand->password, sc.password, sizeof sc.password);
  sodium_memzero(sc.password, sizeof sc.password);
  cand->serverid = sc.serverid;
  cand->scoreid = sc.scoreid;
  cand->groupid = sc.groupid;
  cand->connectextra = sc.connectextra;
  cand->addr = *d.sender;
  cand->lastcontact = current_ticks();
  lm->Log(L_INFO, "<billing> connect attempt: [%s:%u]", ZName(cand).s, cand->serverid);
  start_zone_login(cand, in_memory);
}

// A zone that retries every unanswered login while the database is away sends many
// more of them than there are players; those that only repeat a waiting request, or
// that the bound turns away, cost no candidate: probe stands in for it.
static bool absorbed(const Player *probe, int cid) {
  PName name(probe);
  // One waiting for its hash likewise.
  if (passwords && passwords->AbsorbPlayer(probe, cid)) return true;
  if (pd->FindPlayerByName(name.s) || (passwords && passwords->PlayerPending(name.s))) return false;
  LoadClaim c = pendplayers.absorb(player_key(probe), probe, cid, max_pending());
  if (c == CLAIM_FULL) count_dropped(1);
  return c != CLAIM_START;
}

static void user_login(const Message &d) {
  Zone *z = d.z;
  UserLogin ul;
  read_user_login(d.m, d.len, &ul);
  Player probe;
  memset(&probe, 0, sizeof probe);
  memcpy(probe.name, ul.name, sizeof probe.name);
  memcpy(probe.password, ul.password, sizeof ul.password);
  probe.zone = z;
  lm->Log(L_INFO, "<billing> login attempt for [%s] as %d", PName(&probe).s, ul.cid);
  long maxlinks = cfg->GetInt(GLOBAL, "Security", "MaxPlayersPerZone", 65536);
  bool full = maxlinks > 0 && zone_link_count(z) >= (size_t)maxlinks;
  if (full) {
    lm->Log(L_MALICIOUS,
            "<billing> zone [%s:%u] holds Security:MaxPlayersPerZone players, [%s] refused",
            ZName(z).s, z->serverid, PName(&probe).s);
    sendplayerloginresponse(&probe, ul.cid, LOGIN_NOTFOUND);
  }
  bool done = full || absorbed(&probe, ul.cid);
  sodium_memzero(probe.password, sizeof probe.password);
  if (done) {
    sodium_memzero(ul.password, sizeof ul.password);
    return;
  }
  Player *cand = pd->NewPlayer();
  cand->loginstart = metrics::now_us32();
  memcpy(cand->name, ul.name, sizeof cand->name);
  memcpy(cand->password, ul.password, sizeof ul.password);
  sodium_memzero(ul.password, sizeof ul.password);
  cand->ip = ul.ip;
  cand->machineid = ul.machineid;
  cand->timezone = ul.timezone;
  cand->loginextra = ul.loginextra;
  cand->zone = z;
  start_player_login(cand, ul.cid);
}

static void user_logoff(const Message &d) {
  lm->Log(L_INFO, "<billing> user logoff reason=%u", (unsigned)read_logoff_reason(d.m));
  pd->Lock();
  release_player_links(d.p, d.z);
  auto zl = zonelinks.find(d.z);
  if (zl != zonelinks.end()) compact_zone_links(d.z, zl->second);
  pd->Unlock();
}

static void ping(const Message &d) {
  zd->Lock();
  d.z->lastcontact = current_ticks();
  zd->Unlock();
}

static void server_logoff(const Message &d) {
  Zone *z = d.z;
  zd->Lock();
  z->lastcontact = current_ticks();
  mark_unconnected(z);
  z->connected = 0;
  zd->Unlock();
  lm->Log(L_DRIVEL, "<billing> zone [%s:%u] is disconnecting", ZName(z).s, z->serverid);
  forget_peer_if_alone(&z->addr);
  drop_zone_links(z);
  DoCallbacks<ZoneActionFunc>(mm, CB_ZONEACTION, z, ACTION_LOGOFF);
}

static void capabilities(const Message &d) {
  Zone *z = d.z;
  zd->Lock();
  z->lastcontact = current_ticks();
  z->capflag1 = read_capabilities(d.m) & 1;
  z->capflag2 = (read_capabilities(d.m) >> 1) & 1;
  zd->Unlock();
  lm->Log(L_DRIVEL, "<billing> got capabilities from [%s:%u]", ZName(z).s, z->serverid);
}

// The player may be unknown: the callbacks get null then.
static void demographics(const Message &d) {
  LinkedList lst;
  mm->LookupCallback(CB_DEMOGRAPHICS, &lst);
  for (Link *l = LLGetHead(&lst); l; l = l->next)
    reinterpret_cast<DemographicsFunc>(l->data)(getplayerbycid(d.z, read_cid(d.m)),
                                                demographics_data(d.m));
  mm->FreeLookupResult(&lst);
}

// From a player, or with no player (a negative cid) the zone's own message.
static void broadcast(const Message &d) {
  char text[BROADCAST_TEXT_MAX + 1];
  read_broadcast_text(text, d.m, d.len);
  if (d.p)
    DoCallbacks<BroadcastFunc>(mm, CB_BROADCAST, d.p, read_broadcast_sound(d.m), text);
  else
    DoCallbacks<PrivMsgFunc>(mm, CB_PRIVMSG, d.z, read_broadcast_sound(d.m), text);
}

static void banner(const Message &d) {
  pd->Lock();
  memcpy(d.p->banner, banner_data(d.m), sizeof d.p->banner);
  pd->Unlock();
  lm->Log(L_INFO, "<billing> updated banner for %s", PName(d.p).s);
}

static void score(const Message &d) {
  ScoreLog sl = read_score_log(d.m);
  lm->Log(L_INFO, "<billing> score for [%s]: %u/%u (%u,%u,%u)", PName(d.p).s, (unsigned)sl.a,
          (unsigned)sl.b, (unsigned)sl.c, (unsigned)sl.d, (unsigned)sl.e);
  ScoreArgs sa = read_score_args(d.m);
  DoCallbacks<ScoreFunc>(mm, CB_SCORE, d.p, sa.w1, sa.w2, sa.w3, sa.h);
}

// The word as the command manager splits it; the parameters may hold passwords.
static void command_word(char *word, const char *line) {
  int n = 0;
  while (n < 30 && line[n] && line[n] != ' ' && line[n] != '=') {
    word[n] = line[n];
    n++;
  }
  word[n] = 0;
}

static void command(const Message &d) {
  char line[COMMAND_TEXT_MAX + 1], word[32];
  read_command_text(line, d.m, d.len);
  command_word(word, line);
  lm->Log(L_INFO, "<billing> command attempt from [%s]: %s", PName(d.p).s, word);
  cmd->Command(line, d.p, 0);
}

static void chat(const Message &d) {
  char channel[CHAT_CHANNEL_MAX + 1], text[CHAT_TEXT_MAX + 1];
  read_chat(channel, text, d.m, d.len);
  DoCallbacks<ChatMsgFunc>(mm, CB_CHATMSG, d.p, channel, text);
}

// A bound on what a player sends of one kind, in PlayerFlood, set by a Security key.
struct FloodRule {
  FloodBound PlayerFlood::*bound;
  const char *setting;
  const char *what;
  metrics::Counter *dropped;
};

static const FloodRule commandflood = {&PlayerFlood::commands, "MaxCommandsPerSecond", "commands",
                                       &metrics::drops.commands};
static const FloodRule chatflood = {&PlayerFlood::chat, "MaxChatLinesPerSecond", "chat lines",
                                    &metrics::drops.chat_lines};

// A command or chat line beyond the player's Security bound is dropped, and counted in
// one line per player per 10 s.
static bool flood_passes(Player *p, const FloodRule *rule) {
  if (!rule || floodkey < 0) return true;
  PlayerFlood *f = static_cast<PlayerFlood *>(PPDATA(p, floodkey));
  int n;
  if ((f->*rule->bound).pass(cfg->GetInt(GLOBAL, "Security", rule->setting, 0), &n)) return true;
  metrics::count(*rule->dropped);
  if (n)
    lm->Log(L_MALICIOUS, "<billing> [%s] sent more than Security:%s: %d %s dropped", PName(p).s,
            rule->setting, n, rule->what);
  return false;
}

// Who must have sent a message before its handler runs: anybody, a connected zone, or
// one of that zone's players by the message's cid (for a broadcast only when the cid is
// not negative; otherwise it is the zone's own).
enum Sender : byte { FROM_ANYBODY, FROM_ZONE, FROM_PLAYER, FROM_PLAYER_OR_ZONE };

// Every message type a zone sends, in the order the handler registers for them: its
// shortest length, who must have sent it, its handler, the bound on how often a player
// may send it (null: none), and the lines for a short message, a sender that is no
// connected zone, and a cid with no player (null where the message is never short, or
// dropped silently).
struct MsgRule {
  byte type;
  int min;
  Sender from;
  void (*handle)(const Message &d);
  const FloodRule *flood;
  const char *toosmall;
  const char *nozone;
  const char *noplayer;
};

static const MsgRule rules[] = {
    {Z2B_PING, PING_MIN, FROM_ZONE, ping, nullptr, nullptr, nullptr, nullptr},
    {Z2B_SERVER_CONNECT, SERVER_CONNECT_MIN, FROM_ANYBODY, server_connect, nullptr,
     "<billing> got server connect request on %d but is too small %d < %d", nullptr, nullptr},
    {Z2B_SERVER_LOGOFF, SERVER_LOGOFF_MIN, FROM_ZONE, server_logoff, nullptr, nullptr,
     "<billing> got server logoff request from unconnected zone", nullptr},
    {Z2B_USER_LOGIN, USER_LOGIN_MIN, FROM_ZONE, user_login, nullptr,
     "<billing> got user login request on %d but is too small %d < %d",
     "<billing> got user login request from unconnected zone", nullptr},
    {Z2B_USER_LOGOFF, USER_LOGOFF_MIN, FROM_PLAYER, user_logoff, nullptr,
     "<billing> got user logoff request on %d but is too small %d < %d",
     "<billing> got user logoff request from unconnected zone",
     "<billing> got user logoff request from unconnected user"},
    {Z2B_BROADCAST, BROADCAST_MIN, FROM_PLAYER_OR_ZONE, broadcast, nullptr,
     "<billing> got broadcast on %d but is too small %d < %d",
     "<billing> got broadcast from unconnected zone",
     "<billing> got broadcast from unconnected user %d"},
    {Z2B_DEMOGRAPHICS, DEMOGRAPHICS_MIN, FROM_ZONE, demographics, nullptr,
     "<billing> got demographics on %d but is too small %d < %d",
     "<billing> got demographics from unconnected zone", nullptr},
    {Z2B_BANNER, BANNER_MIN, FROM_PLAYER, banner, nullptr,
     "<billing> got banner on %d but is too small %d < %d",
     "<billing> got banner from unconnected zone", "<billing> got banner from unconnected user %u"},
    {Z2B_SCORE, SCORE_MIN, FROM_PLAYER, score, nullptr,
     "<billing> got score on %d but is too small %d < %d",
     "<billing> got score from unconnected zone", "<billing> got score from unconnected user %u"},
    {Z2B_COMMAND, COMMAND_MIN, FROM_PLAYER, command, &commandflood,
     "<billing> got command on %d but is too small %d < %d",
     "<billing> got command from unconnected zone",
     "<billing> got command from unconnected user %u"},
    {Z2B_CHAT, CHAT_MIN, FROM_PLAYER, chat, &chatflood,
     "<billing> got chat on %d but is too small %d < %d",
     "<billing> got chat from unconnected zone", "<billing> got chat from unconnected user %u"},
    {Z2B_CAPABILITIES, CAPABILITIES_MIN, FROM_ZONE, capabilities, nullptr,
     "<billing> got capabilities on %d but is too small %d < %d", nullptr, nullptr},
};

static const MsgRule *msg_rule(byte type) {
  for (const MsgRule &r : rules)
    if (r.type == type) return &r;
  return nullptr;
}

static byte packethandler(int loc, byte *m, int len, sockaddr_in *sender) {
  let_completions_go_first();
  std::lock_guard<std::recursive_mutex> g(bmtx);
  if (!loaded) return 0;
  if (loc != LOC_BILLING) {
    lm->Log(L_MALICIOUS, "<billing> got packet on bad loc somehow: %u", (unsigned)loc);
    return 0;
  }
  const MsgRule *rule = msg_rule(m[0]);
  if (!rule) return 0;
  if (len < rule->min) {
    if (rule->toosmall) lm->Log(L_MALICIOUS, rule->toosmall, loc, len, rule->min);
    return 0;
  }
  Message d = {m, len, sender, nullptr, nullptr};
  if (rule->from != FROM_ANYBODY && !(d.z = zone_at(sender, false))) {
    metrics::count(metrics::traffic.datagrams_unconnected);
    if (rule->nozone) lm->Log(L_MALICIOUS, "%s", rule->nozone);
    return 1;
  }
  metrics::count(metrics::traffic.datagrams_valid);
  if (rule->from == FROM_PLAYER || (rule->from == FROM_PLAYER_OR_ZONE && read_cid(m) >= 0)) {
    int cid = read_cid(m);
    if (!(d.p = getplayerbycid(d.z, cid))) {
      // Unsigned for the lines that print it with %u; the one with %d is the broadcast's,
      // whose cid is not negative here, so it prints the same either way.
      if (rule->noplayer) lm->Log(L_MALICIOUS, rule->noplayer, static_cast<unsigned>(cid));
      return 1;
    }
    if (!flood_passes(d.p, rule->flood)) return 1;
  }
  rule->handle(d);
  return 1;
}

// ------------------------------------------------------------------ entry

// The zones' socket, read at load and opened at MODACT_POSTLOAD; only the main thread,
// which loads modules, touches these.
static int listenport;
static std::string listenip;
static bool listening;

// A server that cannot listen serves nobody; a supervisor must see it fail.
static void listen_for_servers() {
  net->CreateNewSocket(LOC_BILLING, 1);
  net->CreateNewEndpoint(LOC_BILLING, listenip.empty() ? nullptr : listenip.c_str(), listenport);
  if (!net->ConnectToLocation(LOC_BILLING))
    Error(EXIT_STARTUP_FAILED, "<billing> can't listen for servers on port %d: %s", listenport,
          strerror(errno));
  listening = true;
  lm->Log(L_INFO, "<billing> Listening for servers on port %d", listenport);
}

EXPORT const char info_billing[] = "Billing Module\nby Ondrel\nDispatches the billing protocol.";

MODULE_NEEDS(billing, {I_LOGMAN, &lm}, {I_NET, &net}, {I_CORE, &core}, {I_CONFIG, &cfg},
             {I_ZONE, &zd}, {I_PLAYER, &pd}, {I_CMDMAN, &cmd}, {I_PASSWORD, &passwords, true});

static int load() {
  if (!GetNeeds(mm, needs_billing)) return 1;
  // The socket takes the low 16 bits: 70000 would listen on 4464 and 0 on a port the
  // kernel picks, under a log line that names the setting.
  listenport = cfg->GetInt(GLOBAL, "Listen", "ServersPort", 9001);
  if (listenport < 1 || listenport > 65535) {
    lm->Log(L_ERROR | L_SYNC, "<billing> Listen:ServersPort %d is not a port (1-65535)",
            listenport);
    ReleaseNeeds(mm, needs_billing);
    return 1;
  }
  const char *ip = cfg->GetStr(GLOBAL, "Listen", "ServersIP");
  listenip = ip ? ip : "";
  listening = false;

  floodkey = pd->AllocatePlayerData(sizeof(PlayerFlood));
  {
    std::lock_guard<std::recursive_mutex> g(bmtx);
    loaded = true;
    dropped_logins = DropCount{};
    absent.clear();
    absentloads.clear();
    allabsentloads = RateLimit{};
    std::lock_guard<std::mutex> f(inflightmtx);
    inflight.clear();
    inflightbyip.clear();
  }
  core->UseCoreProtocol(LOC_BILLING);
  mm->RegCallback(CB_DISCONNECT, reinterpret_cast<void *>(Disconnect));
  mm->RegCallback(CB_ZONEPOINTER, reinterpret_cast<void *>(zonepointer));
  mm->RegCallback(CB_PLAYERPOINTER, reinterpret_cast<void *>(playerpointer));
  for (const MsgRule &r : rules) net->AddPacket(LOC_BILLING, r.type, packethandler);
  // Without this module nothing answers the zones, not even with the reply to the
  // ?bremovemodule that removed it: the command refuses it.
  mm->MarkEssential();
  return 0;
}

static int postload() {
  if (!listening) listen_for_servers();
  return 0;
}

static int unload() {
  core->StopUsingCoreProtocol(LOC_BILLING);
  for (const MsgRule &r : rules) net->RemovePacket(LOC_BILLING, r.type, packethandler);
  mm->UnregCallback(CB_PLAYERPOINTER, reinterpret_cast<void *>(playerpointer));
  mm->UnregCallback(CB_ZONEPOINTER, reinterpret_cast<void *>(zonepointer));
  mm->UnregCallback(CB_DISCONNECT, reinterpret_cast<void *>(Disconnect));
  std::vector<Zone *> zones;
  std::vector<Player *> players;
  {
    // A handler already running finishes first; one still to come sees !loaded.
    std::lock_guard<std::recursive_mutex> g(bmtx);
    loaded = false;
    zones = pendzones.clear();
    players = pendplayers.clear();
  }
  for (Zone *z : zones) zd->FreeZone(z);
  for (Player *p : players) pd->FreePlayer(p);
  // The links are this module's; the records outlive it.
  zones.clear();
  zd->Lock();
  for (Link *l = LLGetHead(&zd->zonelist); l; l = l->next)
    zones.push_back(static_cast<Zone *>(l->data));
  zd->Unlock();
  for (Zone *z : zones) drop_zone_links(z);
  if (floodkey >= 0) pd->FreePlayerData(floodkey);
  floodkey = -1;
  {
    std::lock_guard<std::recursive_mutex> g(bmtx);
    zd->Lock();
    connected_at.clear();
    zone_order.clear();
    order_first = order_last = nullptr;
    zd->Unlock();
  }
  ReleaseNeeds(mm, needs_billing);
  passwords = nullptr;
  return 0;
}

EXPORT int MM_billing(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload, postload);
}
