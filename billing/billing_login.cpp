// The billing module's login decisions: the claims on pending loads, the budget of loads
// that find no zone, and the zone and player verdicts.
#include <ctype.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "billing/billing_internal.h"
#include "proto/protocol.h"
#include "registry/events.h"
#include "util/metrics.h"
#include "util/mutex.h"

using namespace bproto;
using namespace billingmod;

// Taken by a load completion on the database worker thread.
class SCOPED_CAPABILITY CompletionLock {
 public:
  CompletionLock() ACQUIRE(bmtx) {
    completing++;
    bmtx.lock();
    completing--;
  }
  ~CompletionLock() RELEASE() { bmtx.unlock(); }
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

PendingLoads<uint32_t, Zone> billingmod::pendzones(same_zone_login, zone_login_origin, zone_sender);
PendingLoads<std::string, Player> billingmod::pendplayers(same_player_login, player_login_origin);

static void remember_absent(uint32_t serverid) REQUIRES(bmtx) {
  absent.touch(serverid, current_ticks());
}

static bool known_absent(uint32_t serverid) REQUIRES(bmtx) {
  return absent.find(serverid, current_ticks()) != nullptr;
}

static int absent_loads_rate() {
  return cfg->GetInt(GLOBAL, "Security", "MaxAbsentZoneLoadsPerSecond", 0);
}

static int all_absent_loads_rate() {
  return cfg->GetInt(GLOBAL, "Security", "MaxAbsentZoneLoadsPerSecondTotal", 0);
}

static void load_in_flight(const Zone *cand) EXCLUDES(inflightmtx) {
  MutexLock g(inflightmtx);
  if (inflight.emplace(cand, cand->addr.sin_addr.s_addr).second)
    inflightbyip[cand->addr.sin_addr.s_addr]++;
}

static void load_ended(const Zone *cand) EXCLUDES(inflightmtx) {
  MutexLock g(inflightmtx);
  auto it = inflight.find(cand);
  if (it == inflight.end()) return;
  auto ip = inflightbyip.find(it->second);
  if (ip != inflightbyip.end() && --ip->second == 0) inflightbyip.erase(ip);
  inflight.erase(it);
}

bool billingmod::may_load_absent(const sockaddr_in *sender) {
  int total = all_absent_loads_rate();
  int rate = absent_loads_rate();
  if (total <= 0 && rate <= 0) return true;
  int mine, all;
  {
    MutexLock g(inflightmtx);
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

static void spend_absent_load(const sockaddr_in *sender) REQUIRES(bmtx) {
  int total = all_absent_loads_rate();
  if (total > 0) allabsentloads.take(total, current_millis());
  int rate = absent_loads_rate();
  if (rate > 0)
    absentloads.touch(sender->sin_addr.s_addr, current_ticks()).take(rate, current_millis());
}

// How many copies of its answer the request being decided is owed; under bmtx.
static int answer_copies GUARDED_BY(bmtx) = 1;

static void zoneauth(Zone *cand) REQUIRES(bmtx);
static bool admits_zone(uint32_t serverid);
static void playerauth(Player *cand, int cid) REQUIRES(bmtx);
static void zoneverdict(Zone *cand, int verdict);
static void playerverdict(Player *cand, int cid, int verdict, int answers);

static std::string player_key(const Player *p) {
  std::string k(PName(p).s);
  for (char &c : k) c = (char)tolower((unsigned char)c);
  return k;
}

// ---------------------------------------------------------------- answers

static void sendzoneloginresponse(Zone *z, byte code) REQUIRES(bmtx) {
  if (!z) return;
  byte m[ZONE_LOGIN_RESPONSE_LEN];
  int len = build_zone_login_response(m, z->serverid, code);
  for (int i = 0; i < answer_copies; i++) {
    metrics::count(metrics::traffic.zone_logins[code]);
    net->SendPacketToFrom(&z->addr, LOC_BILLING, m, len);
  }
}

void billingmod::sendplayerloginresponse(Player *p, int cid, byte code) {
  if (!p || !p->zone) return;
  byte m[PLAYER_LOGIN_RESPONSE_LEN];
  int len = build_player_login_response(m, code, cid, p->name, p->squad, p->banner);
  if (loginlog) loginlog->Record(p, code);
  for (int i = 0; i < answer_copies; i++) {
    metrics::count(metrics::traffic.player_logins[code]);
    net->SendPacketToFrom(&p->zone->addr, LOC_BILLING, m, len);
  }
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
static void count_dropped(int n) REQUIRES(bmtx) {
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
static bool claimed(LoadClaim c, Rec *cand, Rec *load, void (*free_rec)(Rec *)) REQUIRES(bmtx) {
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
bool billingmod::decided_in_memory(uint32_t serverid) {
  return zd->FindZoneBySID(serverid) || (passwords && passwords->ZonePending(serverid)) ||
         (!admits_zone(serverid) && known_absent(serverid));
}

// in_memory: decided_in_memory(cand->serverid).
void billingmod::start_zone_login(Zone *cand, bool in_memory) {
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
static void zoneauth(Zone *cand) REQUIRES(bmtx) {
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
  RecursiveMutexLock g(bmtx);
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
    z->connectedsince = time(nullptr);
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
    cand->connectedsince = time(nullptr);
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

void billingmod::start_player_login(Player *cand, int cid) {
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
static void playerauth(Player *cand, int cid) REQUIRES(bmtx) {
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

// A zone that retries every unanswered login while the database is away sends many
// more of them than there are players; those that only repeat a waiting request, or
// that the bound turns away, cost no candidate: probe stands in for it.
bool billingmod::absorbed(const Player *probe, int cid) {
  PName name(probe);
  // One waiting for its hash likewise.
  if (passwords && passwords->AbsorbPlayer(probe, cid)) return true;
  if (pd->FindPlayerByName(name.s) || (passwords && passwords->PlayerPending(name.s))) return false;
  LoadClaim c = pendplayers.absorb(player_key(probe), probe, cid, max_pending());
  if (c == CLAIM_FULL) count_dropped(1);
  return c != CLAIM_START;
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
  RecursiveMutexLock g(bmtx);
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
void billingmod::zonepointer(Zone *z, int isnew) {
  if (isnew) return;
  pendzones.forget(z);
  load_ended(z);
}

void billingmod::playerpointer(Player *p, int isnew) {
  if (!isnew) pendplayers.forget(p);
}
