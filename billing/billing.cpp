// The billing module: the zones' listening socket, the dispatch of every billing
// message, and the zone and player login decisions.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "billing/billing.h"
#include "billing/protocol.h"
#include "commands/cmdman.h"
#include "config/config.h"
#include "core/logman.h"
#include "net/core.h"
#include "net/net.h"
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

// The billing lock serialises message handling with the login decisions that finish on
// the database worker thread. Lock order: bmtx, then the registry locks or cmdmtx.
// Static so that a completion arriving after unload still finds it.
static std::recursive_mutex bmtx;
static bool loaded;

// Keys whose load is in flight, with the requests that came in meanwhile; those are
// decided once the load has finished, so one key never gets two stored records.
// pendmtx is a leaf lock: it is also taken from FreePlayer and FreeZone on any thread.
static std::mutex pendmtx;

template <typename Key, typename Rec>
struct PendingLoads {
  struct Entry {
    Rec *loading;
    std::vector<std::pair<Rec *, int>> waiting;
  };
  std::unordered_map<Key, Entry> keys;

  // True when cand's load starts now; false when it waits for the one in flight.
  bool claim(const Key &key, Rec *cand, int cid) {
    std::lock_guard<std::mutex> pg(pendmtx);
    Entry &e = keys[key];
    if (e.loading) {
      e.waiting.emplace_back(cand, cid);
      return false;
    }
    e.loading = cand;
    return true;
  }

  // The requests that waited for cand's load, which has finished.
  std::vector<std::pair<Rec *, int>> finish(const Key &key, Rec *cand) {
    std::vector<std::pair<Rec *, int>> waiting;
    std::lock_guard<std::mutex> pg(pendmtx);
    auto it = keys.find(key);
    if (it != keys.end() && it->second.loading == cand) {
      waiting.swap(it->second.waiting);
      keys.erase(it);
    }
    return waiting;
  }

  // rec is being discarded; if it was being loaded, that load has failed and the
  // requests waiting for it stay queued behind the next load of the key.
  void forget(Rec *rec) {
    std::lock_guard<std::mutex> pg(pendmtx);
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (it->second.loading != rec) continue;
      it->second.loading = nullptr;
      if (it->second.waiting.empty()) keys.erase(it);
      return;
    }
  }

  std::vector<Rec *> clear() {
    std::vector<Rec *> out;
    std::lock_guard<std::mutex> pg(pendmtx);
    for (auto &e : keys)
      for (auto &w : e.second.waiting) out.push_back(w.first);
    keys.clear();
    return out;
  }
};
static PendingLoads<uint32_t, Zone> pendzones;
static PendingLoads<std::string, Player> pendplayers;

static void zoneauth(Zone *cand);
static void playerauth(Player *cand, int cid);

// Record text fields may fill their field with no terminator; these copies end.
struct ZName {
  char s[sizeof(Zone::name) + 1];
  explicit ZName(const Zone *z) {
    memcpy(s, z->name, sizeof z->name);
    s[sizeof z->name] = 0;
  }
};
struct PName {
  char s[sizeof(Player::name) + 1];
  explicit PName(const Player *p) {
    memcpy(s, p->name, sizeof p->name);
    s[sizeof p->name] = 0;
  }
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
  metrics::count(metrics::traffic.zone_logins[code]);
  net->SendPacketToFrom(&z->addr, LOC_BILLING, m, len);
}

static void sendplayerloginresponse(Player *p, int cid, byte code) {
  if (!p || !p->zone) return;
  byte m[PLAYER_LOGIN_RESPONSE_LEN];
  int len = build_player_login_response(m, code, cid, p->name, p->squad, p->banner);
  metrics::count(metrics::traffic.player_logins[code]);
  net->SendPacketToFrom(&p->zone->addr, LOC_BILLING, m, len);
}

// ------------------------------------------------------------------ links

static Player *getplayerbycid(Zone *z, int cid) {
  for (Link *l = LLGetHead(&z->links); l; l = l->next) {
    PlayerLink *pl = static_cast<PlayerLink *>(l->data);
    if (pl->zone == z && pl->cid == cid) return pl->player;
  }
  return nullptr;
}

// Link lists change under the player registry lock, so that readers on other threads
// can hold it to see them whole.
static void add_link(Player *p, int cid) {
  PlayerLink *pl = static_cast<PlayerLink *>(amalloc(sizeof(PlayerLink)));
  pl->zone = p->zone;
  pl->player = p;
  pl->cid = cid;
  LLAddFirst(&p->links, pl);
  LLAddFirst(&p->zone->links, pl);
  if (!p->connected) metrics::add(metrics::traffic.players_online, 1);
  p->connected = 1;
}

// Output goes to the player's zone under the cid of its first link, so the zone must
// follow the link that is left first; otherwise text would go out under another
// zone's cid.
static void release_player_link(PlayerLink *pl) {
  Player *p = pl->player;
  LLRemoveAll(&p->links, pl);
  Link *head = LLGetHead(&p->links);
  if (head) {
    p->zone = static_cast<PlayerLink *>(head->data)->zone;
  } else {
    // Nothing reaches the player any more: it is nowhere, for ?find and every sender.
    p->zone = nullptr;
    if (p->connected) metrics::add(metrics::traffic.players_online, -1);
    p->connected = 0;
  }
  afree(pl);
}

// The zone's connection has ended or been replaced: its players are no longer reached
// through it.
static void drop_zone_links(Zone *z) {
  pd->Lock();
  for (Link *l = LLGetHead(&z->links); l; l = l->next)
    release_player_link(static_cast<PlayerLink *>(l->data));
  LLEmpty(&z->links);
  pd->Unlock();
}

// ------------------------------------------------------------ zone login

// Database worker thread, or inside the "loadzone" call.
// A load that finishes after this module has unloaded still hands its candidate back
// here, and nobody else frees it; the registries outlive this module's unload while a
// load holds them.
static void zonedbresponse(Zone *cand, int found) {
  std::lock_guard<std::recursive_mutex> g(bmtx);
  if (!loaded || !(found & 0xFF)) {
    zd->FreeZone(cand);
    return;
  }
  auto waiting = pendzones.finish(cand->serverid, cand);
  zoneauth(cand);
  for (auto &w : waiting) zoneauth(w.first);
}

static void start_zone_login(Zone *cand) {
  if (zd->FindZoneBySID(cand->serverid)) {
    zoneauth(cand);
    return;
  }
  if (!pendzones.claim(cand->serverid, cand, 0)) return;
  LinkedList lst;
  mm->LookupCallback(CB_LOADZONE, &lst);
  // Nobody to load it: no answer, as with a failed load.
  if (LLIsEmpty(&lst)) zd->FreeZone(cand);
  for (Link *l = LLGetHead(&lst); l; l = l->next)
    reinterpret_cast<LoadZoneFunc>(l->data)(cand, zonedbresponse);
  mm->FreeLookupResult(&lst);
}

// Answers go to the connection that asked (the candidate's addr), whatever the stored
// zone's state.
static void zoneauth(Zone *cand) {
  uint32_t initial = (uint32_t)cfg->GetInt(GLOBAL, "Security", "InitialZone", 0);
  int allowall = cfg->GetInt(GLOBAL, "Security", "AllowAllZones", 0);
  ZName cname(cand);
  Zone *z = zd->FindZoneBySID(cand->serverid);

  if (z && strncmp(cand->password, z->password, sizeof z->password) == 0) {
    if (z->banned) {
      lm->Log(L_MALICIOUS, "<billing> zone [%s:%u] is banned, access denied", cname.s,
              cand->serverid);
      sendzoneloginresponse(cand, LOGIN_BANNED);
      zd->FreeZone(cand);
      return;
    }
    drop_zone_links(z);
    // The zone left its old address: that peer is nobody's any more.
    if (z->connected && PeerId(&z->addr) != PeerId(&cand->addr))
      net->ForgetPeer(LOC_BILLING, &z->addr);
    zd->Lock();
    memcpy(z->name, cand->name, sizeof z->name);
    z->serverid = cand->serverid;
    z->scoreid = cand->scoreid;
    z->groupid = cand->groupid;
    z->connectextra = cand->connectextra;
    z->addr = cand->addr;
    z->lastcontact = cand->lastcontact;
    z->connected = 1;
    zd->Unlock();
    lm->Log(L_INFO, "<billing> access granted for zone [%s:%u]", ZName(z).s, z->serverid);
    net->TrustPeer(LOC_BILLING, &cand->addr);
    sendzoneloginresponse(cand, LOGIN_OK);
    DoCallbacks<ZoneActionFunc>(mm, CB_ZONEACTION, z, (int)ACTION_LOGIN);
    zd->FreeZone(cand);
  } else if (z) {
    lm->Log(L_MALICIOUS, "<billing> zone [%s:%u] failed password check, access denied", cname.s,
            cand->serverid);
    sendzoneloginresponse(cand, LOGIN_BADPASSWORD);
    zd->FreeZone(cand);
  } else if (cand->serverid == initial || allowall) {
    zd->Lock();
    LLAddLast(&zd->zonelist, cand);
    cand->connected = 1;
    zd->Unlock();
    lm->Log(L_INFO, "<billing> access granted for new zone [%s:%u]", cname.s, cand->serverid);
    net->TrustPeer(LOC_BILLING, &cand->addr);
    sendzoneloginresponse(cand, LOGIN_NEW);
    DoCallbacks<ZoneActionFunc>(mm, CB_ZONEACTION, cand, (int)ACTION_NEW);
    DoCallbacks<ZoneActionFunc>(mm, CB_ZONEACTION, cand, (int)ACTION_LOGIN);
  } else {
    lm->Log(L_MALICIOUS, "<billing> zone [%s:%u] is not in db, access denied.", cname.s,
            cand->serverid);
    sendzoneloginresponse(cand, LOGIN_NOTFOUND);
    zd->FreeZone(cand);
  }
}

// ---------------------------------------------------------- player login

static void playerdbresponse(Player *cand, int cid, int found) {
  std::lock_guard<std::recursive_mutex> g(bmtx);
  if (!loaded || !(found & 0xFF)) {
    pd->FreePlayer(cand);
    return;
  }
  auto waiting = pendplayers.finish(player_key(cand), cand);
  playerauth(cand, cid);
  for (auto &w : waiting) playerauth(w.first, w.second);
}

static void start_player_login(Player *cand, int cid) {
  if (pd->FindPlayerByName(PName(cand).s)) {
    playerauth(cand, cid);
    return;
  }
  if (!pendplayers.claim(player_key(cand), cand, cid)) return;
  LinkedList lst;
  mm->LookupCallback(CB_LOADPLAYER, &lst);
  if (LLIsEmpty(&lst)) pd->FreePlayer(cand);
  for (Link *l = LLGetHead(&lst); l; l = l->next)
    reinterpret_cast<LoadPlayerFunc>(l->data)(cand, cid, playerdbresponse);
  mm->FreeLookupResult(&lst);
}

// Answers go to the zone that sent the request (the candidate's zone).
static void playerauth(Player *cand, int cid) {
  metrics::Timer decided(metrics::traffic.login_decision, cand->loginstart);
  const char *initial = cfg->GetStr(GLOBAL, "Security", "InitialPlayer");
  int allowall = cfg->GetInt(GLOBAL, "Security", "AllowAllPlayers", 1);
  PName cname(cand);
  bool isinitial = initial && strcasecmp(initial, cname.s) == 0;
  Player *p = pd->FindPlayerByName(cname.s);

  if (p && strncmp(cand->password, p->password, sizeof p->password) == 0) {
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
    p->loginextra = cand->loginextra;
    p->zone = cand->zone;
    add_link(p, cid);
    pd->Unlock();
    lm->Log(L_INFO, "<billing> access granted to [%s]", PName(p).s);
    sendplayerloginresponse(p, cid, LOGIN_OK);
    DoCallbacks<PlayerActionFunc>(mm, CB_PLAYERACTION, p, (int)ACTION_LOGIN);
    pd->FreePlayer(cand);
  } else if (p) {
    lm->Log(L_MALICIOUS, "<billing> player [%s] failed password check, access denied", cname.s);
    sendplayerloginresponse(cand, cid, LOGIN_BADPASSWORD);
    pd->FreePlayer(cand);
  } else if (isinitial || allowall) {
    pd->Lock();
    LLAddLast(&pd->playerlist, cand);
    metrics::add(metrics::traffic.players_stored, 1);
    add_link(cand, cid);
    pd->Unlock();
    lm->Log(L_INFO, "<billing> access granted to new player %s", cname.s);
    sendplayerloginresponse(cand, cid, LOGIN_NEW);
    DoCallbacks<PlayerActionFunc>(mm, CB_PLAYERACTION, cand, (int)ACTION_NEW);
    DoCallbacks<PlayerActionFunc>(mm, CB_PLAYERACTION, cand, (int)ACTION_LOGIN);
  } else {
    lm->Log(L_MALICIOUS, "<billing> player [%s] is not in db, access denied", cname.s);
    sendplayerloginresponse(cand, cid, LOGIN_NOTFOUND);
    pd->FreePlayer(cand);
  }
}

// A loader that fails discards its candidate without completing (so does a completion
// without the found flag): that is how a pending key learns that no load is in flight
// any more. Any thread, possibly under a registry lock; takes only pendmtx.
static void zonepointer(Zone *z, int isnew) {
  if (!isnew) pendzones.forget(z);
}

static void playerpointer(Player *p, int isnew) {
  if (!isnew) pendplayers.forget(p);
}

// Several stored zones may share an address (a zone that logged off, then another
// ServerID from the same socket); the connected one is the sender.
static Zone *zone_at(const sockaddr_in *sender) {
  Zone *found = nullptr;
  zd->Lock();
  for (Link *l = LLGetHead(&zd->zonelist); l && !found; l = l->next) {
    Zone *z = static_cast<Zone *>(l->data);
    if (z->connected && z->addr.sin_addr.s_addr == sender->sin_addr.s_addr &&
        z->addr.sin_port == sender->sin_port)
      found = z;
  }
  zd->Unlock();
  return found ? found : zd->FindZoneByWI(sender);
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
  Zone *z = zone_at(sender);
  if (!z) return;
  zd->Lock();
  z->lastcontact = current_ticks();
  z->connected = 0;
  zd->Unlock();
  net->ForgetPeer(LOC_BILLING, &z->addr);
  drop_zone_links(z);
  DoCallbacks<ZoneActionFunc>(mm, CB_ZONEACTION, z, (int)ACTION_LOGOFF);
}

// -------------------------------------------------------------- dispatch

// Every message type a zone sends, in the order the handler registers for them, with
// its shortest length and the lines for a short message and for an unconnected sender
// (none where the message is never short, or dropped silently).
struct MsgRule {
  byte type;
  int min;
  const char *toosmall;
  const char *nozone;
};

static const MsgRule rules[] = {
    {Z2B_PING, PING_MIN, nullptr, nullptr},
    {Z2B_SERVER_CONNECT, SERVER_CONNECT_MIN,
     "<billing> got server connect request on %d but is too small %d < %d", nullptr},
    {Z2B_SERVER_LOGOFF, SERVER_LOGOFF_MIN, nullptr,
     "<billing> got server logoff request from unconnected zone"},
    {Z2B_USER_LOGIN, USER_LOGIN_MIN,
     "<billing> got user login request on %d but is too small %d < %d",
     "<billing> got user login request from unconnected zone"},
    {Z2B_USER_LOGOFF, USER_LOGOFF_MIN,
     "<billing> got user logoff request on %d but is too small %d < %d",
     "<billing> got user logoff request from unconnected zone"},
    {Z2B_BROADCAST, BROADCAST_MIN, "<billing> got broadcast on %d but is too small %d < %d",
     "<billing> got broadcast from unconnected zone"},
    {Z2B_DEMOGRAPHICS, DEMOGRAPHICS_MIN,
     "<billing> got demographics on %d but is too small %d < %d",
     "<billing> got demographics from unconnected zone"},
    {Z2B_BANNER, BANNER_MIN, "<billing> got banner on %d but is too small %d < %d",
     "<billing> got banner from unconnected zone"},
    {Z2B_SCORE, SCORE_MIN, "<billing> got score on %d but is too small %d < %d",
     "<billing> got score from unconnected zone"},
    {Z2B_COMMAND, COMMAND_MIN, "<billing> got command on %d but is too small %d < %d",
     "<billing> got command from unconnected zone"},
    {Z2B_CHAT, CHAT_MIN, "<billing> got chat on %d but is too small %d < %d",
     "<billing> got chat from unconnected zone"},
    {Z2B_CAPABILITIES, CAPABILITIES_MIN,
     "<billing> got capabilities on %d but is too small %d < %d", nullptr},
};

static const MsgRule *msg_rule(byte type) {
  for (const MsgRule &r : rules)
    if (r.type == type) return &r;
  return nullptr;
}

static void server_connect(byte *m, int len, sockaddr_in *sender) {
  ServerConnect sc;
  read_server_connect(m, len, &sc);
  Zone *cand = zd->NewZone();
  memcpy(cand->name, sc.name, sizeof cand->name);
  memcpy(cand->password, sc.password, sizeof cand->password);
  cand->serverid = sc.serverid;
  cand->scoreid = sc.scoreid;
  cand->groupid = sc.groupid;
  cand->connectextra = sc.connectextra;
  cand->addr = *sender;
  cand->lastcontact = current_ticks();
  lm->Log(L_INFO, "<billing> connect attempt: [%s:%u]", ZName(cand).s, cand->serverid);
  start_zone_login(cand);
}

static void user_login(Zone *z, byte *m, int len) {
  UserLogin ul;
  read_user_login(m, len, &ul);
  Player *cand = pd->NewPlayer();
  cand->loginstart = metrics::now_us32();
  memcpy(cand->name, ul.name, sizeof cand->name);
  memcpy(cand->password, ul.password, sizeof cand->password);
  cand->ip = ul.ip;
  cand->machineid = ul.machineid;
  cand->timezone = ul.timezone;
  cand->loginextra = ul.loginextra;
  lm->Log(L_INFO, "<billing> login attempt for [%s] as %d", PName(cand).s, ul.cid);
  cand->zone = z;
  start_player_login(cand, ul.cid);
}

static void user_logoff(Zone *z, Player *p, byte *m) {
  lm->Log(L_INFO, "<billing> user logoff reason=%u", (unsigned)read_logoff_reason(m));
  pd->Lock();
  for (Link *l = LLGetHead(&z->links), *next; l; l = next) {
    next = l->next;
    PlayerLink *pl = static_cast<PlayerLink *>(l->data);
    if (pl->player != p) continue;
    LLRemove(&z->links, pl);
    release_player_link(pl);
  }
  pd->Unlock();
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

static byte packethandler(int loc, byte *m, int len, sockaddr_in *sender) {
  std::lock_guard<std::recursive_mutex> g(bmtx);
  if (!loaded) return 0;
  if (loc != LOC_BILLING) {
    lm->Log(L_MALICIOUS, "<billing> got packet on bad loc somehow: %u", (unsigned)loc);
    return 0;
  }
  byte type = m[0];
  const MsgRule *rule = msg_rule(type);
  if (!rule) return 0;
  if (len < rule->min) {
    if (rule->toosmall) lm->Log(L_MALICIOUS, rule->toosmall, loc, len, rule->min);
    return 0;
  }
  if (type == Z2B_SERVER_CONNECT) {
    metrics::count(metrics::traffic.datagrams_valid);
    server_connect(m, len, sender);
    return 1;
  }

  Zone *z = zone_at(sender);
  if (z && !z->connected) z = nullptr;
  if (!z) {
    metrics::count(metrics::traffic.datagrams_unconnected);
    if (rule->nozone) lm->Log(L_MALICIOUS, "%s", rule->nozone);
    return 1;
  }
  metrics::count(metrics::traffic.datagrams_valid);

  switch (type) {
    case Z2B_PING:
      zd->Lock();
      z->lastcontact = current_ticks();
      zd->Unlock();
      return 1;
    case Z2B_SERVER_LOGOFF:
      zd->Lock();
      z->lastcontact = current_ticks();
      z->connected = 0;
      zd->Unlock();
      lm->Log(L_DRIVEL, "<billing> zone [%s:%u] is disconnecting", ZName(z).s, z->serverid);
      net->ForgetPeer(LOC_BILLING, &z->addr);
      drop_zone_links(z);
      DoCallbacks<ZoneActionFunc>(mm, CB_ZONEACTION, z, (int)ACTION_LOGOFF);
      return 1;
    case Z2B_USER_LOGIN:
      user_login(z, m, len);
      return 1;
    case Z2B_CAPABILITIES:
      zd->Lock();
      z->lastcontact = current_ticks();
      z->capflag1 = read_capabilities(m) & 1;
      z->capflag2 = (read_capabilities(m) >> 1) & 1;
      zd->Unlock();
      lm->Log(L_DRIVEL, "<billing> got capabilities from [%s:%u]", ZName(z).s, z->serverid);
      return 1;
    case Z2B_DEMOGRAPHICS: {
      LinkedList lst;
      mm->LookupCallback(CB_DEMOGRAPHICS, &lst);
      for (Link *l = LLGetHead(&lst); l; l = l->next)
        reinterpret_cast<DemographicsFunc>(l->data)(getplayerbycid(z, read_cid(m)),
                                                    demographics_data(m));
      mm->FreeLookupResult(&lst);
      return 1;
    }
    case Z2B_BROADCAST:
      if (read_cid(m) < 0) {
        char text[BROADCAST_TEXT_MAX + 1];
        read_broadcast_text(text, m, len);
        DoCallbacks<PrivMsgFunc>(mm, CB_PRIVMSG, z, read_broadcast_sound(m), (const char *)text);
        return 1;
      }
      break;
    default:
      break;
  }

  int cid = read_cid(m);
  Player *p = getplayerbycid(z, cid);
  if (!p) {
    switch (type) {
      case Z2B_USER_LOGOFF:
        lm->Log(L_MALICIOUS, "<billing> got user logoff request from unconnected user");
        break;
      case Z2B_BROADCAST:
        lm->Log(L_MALICIOUS, "<billing> got broadcast from unconnected user %d", cid);
        break;
      case Z2B_BANNER:
        lm->Log(L_MALICIOUS, "<billing> got banner from unconnected user %u", (unsigned)cid);
        break;
      case Z2B_SCORE:
        lm->Log(L_MALICIOUS, "<billing> got score from unconnected user %u", (unsigned)cid);
        break;
      case Z2B_COMMAND:
        lm->Log(L_MALICIOUS, "<billing> got command from unconnected user %u", (unsigned)cid);
        break;
      case Z2B_CHAT:
        lm->Log(L_MALICIOUS, "<billing> got chat from unconnected user %u", (unsigned)cid);
        break;
    }
    return 1;
  }

  switch (type) {
    case Z2B_USER_LOGOFF:
      user_logoff(z, p, m);
      break;
    case Z2B_BROADCAST: {
      char text[BROADCAST_TEXT_MAX + 1];
      read_broadcast_text(text, m, len);
      DoCallbacks<BroadcastFunc>(mm, CB_BROADCAST, p, read_broadcast_sound(m), (const char *)text);
      break;
    }
    case Z2B_BANNER:
      pd->Lock();
      memcpy(p->banner, banner_data(m), sizeof p->banner);
      pd->Unlock();
      lm->Log(L_INFO, "<billing> updated banner for %s", PName(p).s);
      break;
    case Z2B_SCORE: {
      ScoreLog sl = read_score_log(m);
      lm->Log(L_INFO, "<billing> score for [%s]: %u/%u (%u,%u,%u)", PName(p).s, (unsigned)sl.a,
              (unsigned)sl.b, (unsigned)sl.c, (unsigned)sl.d, (unsigned)sl.e);
      ScoreArgs sa = read_score_args(m);
      DoCallbacks<ScoreFunc>(mm, CB_SCORE, p, sa.w1, sa.w2, sa.w3, sa.h);
      break;
    }
    case Z2B_COMMAND: {
      char line[COMMAND_TEXT_MAX + 1], word[32];
      read_command_text(line, m, len);
      command_word(word, line);
      lm->Log(L_INFO, "<billing> command attempt from [%s]: %s", PName(p).s, word);
      cmd->Command(line, p, 0);
      break;
    }
    case Z2B_CHAT: {
      char channel[CHAT_CHANNEL_MAX + 1], text[CHAT_TEXT_MAX + 1];
      read_chat(channel, text, m, len);
      DoCallbacks<ChatMsgFunc>(mm, CB_CHATMSG, p, (const char *)channel, (const char *)text);
      break;
    }
  }
  return 1;
}

// ------------------------------------------------------------------ entry

EXPORT const char info_billing[] = "Billing Module\nby Ondrel\nDispatches the billing protocol.";

EXPORT int MM_billing(ModmanIface *mm_, int action) {
  if (action == MODACT_LOAD) {
    mm = mm_;
    lm = GetIface<LogmanIface>(mm, I_LOGMAN);
    net = GetIface<NetIface>(mm, I_NET);
    core = GetIface<CoreIface>(mm, I_CORE);
    cfg = GetIface<ConfigIface>(mm, I_CONFIG);
    zd = GetIface<ZoneIface>(mm, I_ZONE);
    pd = GetIface<PlayerIface>(mm, I_PLAYER);
    cmd = GetIface<CmdmanIface>(mm, I_CMDMAN);
    if (!lm || !net || !core || !cfg || !zd || !pd || !cmd) {
      ReleaseIfaces(mm, cmd, pd, zd, cfg, core, net, lm);
      return 1;
    }

    int port = cfg->GetInt(GLOBAL, "Listen", "ServersPort", 9001);
    net->CreateNewSocket(LOC_BILLING, 1);
    net->CreateNewEndpoint(LOC_BILLING, cfg->GetStr(GLOBAL, "Listen", "ServersIP"), port);
    // A server that cannot listen serves nobody; a supervisor must see it fail.
    if (!net->ConnectToLocation(LOC_BILLING))
      Error(4, "<billing> can't listen for servers on port %d: %s", port, strerror(errno));
    {
      std::lock_guard<std::recursive_mutex> g(bmtx);
      loaded = true;
    }
    core->UseCoreProtocol(LOC_BILLING);
    mm->RegCallback(CB_DISCONNECT, reinterpret_cast<void *>(Disconnect));
    mm->RegCallback(CB_ZONEPOINTER, reinterpret_cast<void *>(zonepointer));
    mm->RegCallback(CB_PLAYERPOINTER, reinterpret_cast<void *>(playerpointer));
    for (const MsgRule &r : rules) net->AddPacket(LOC_BILLING, r.type, packethandler);
    lm->Log(L_INFO, "<billing> Listening for servers on port %d", port);
    return 0;
  }
  if (action == MODACT_UNLOAD) {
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
    mm->ReleaseInterface(cmd);
    mm->ReleaseInterface(pd);
    mm->ReleaseInterface(zd);
    mm->ReleaseInterface(cfg);
    mm->ReleaseInterface(core);
    mm->ReleaseInterface(net);
    mm->ReleaseInterface(lm);
    return 0;
  }
  return 1;
}
