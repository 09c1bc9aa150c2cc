// The billing module: the zones' listening socket and the dispatch of every billing
// message; the login decisions are in billing_login.cpp, the zones' links and the
// address index in billing_links.cpp.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "accounts/password.h"
#include "billing/billing.h"
#include "billing/billing_internal.h"
#include "commands/cmdman.h"
#include "config/config.h"
#include "core/logman.h"
#include "core/mainloop.h"
#include "core/readiness.h"
#include "net/net.h"
#include "net/proto_core.h"
#include "proto/protocol.h"
#include "util/flood.h"
#include "util/metrics.h"
#include "util/mutex.h"

using namespace bproto;
using namespace billingmod;

static void let_completions_go_first() {
  while (completing.load(std::memory_order_acquire) > 0) std::this_thread::yield();
}

// Each player's bounds on commands and chat lines, in its data area (which no
// GUARDED_BY can reach: flood_passes, their one user, REQUIRES bmtx instead).
struct PlayerFlood {
  FloodBound commands;
  FloodBound chat;
};
static int floodkey = -1;

// The zone's connection has ended: its logoff, the core protocol's disconnect, or a
// silence beyond Net:ZoneTimeout all end it the same way, its players logged off with
// its links.
static void zone_gone(Zone *z) REQUIRES(bmtx) {
  zd->Lock();
  z->lastcontact = current_ticks();
  mark_unconnected(z);
  z->connected = 0;
  zd->Unlock();
  forget_peer_if_alone(&z->addr);
  drop_zone_links(z);
  DoCallbacks<ZoneActionFunc>(mm, CB_ZONEACTION, z, ACTION_LOGOFF);
}

// The receive thread, from the core protocol's disconnect.
static void disconnect(int loc, sockaddr_in *sender) {
  RecursiveMutexLock g(bmtx);
  if (!loaded) return;
  if (loc != LOC_BILLING) {
    lm->Log(L_MALICIOUS, "<billing> got disconnect on bad loc somehow: %u", (unsigned)loc);
    return;
  }
  lm->Log(L_DRIVEL, "<billing> disconnect");
  Zone *z = zone_at(sender, true);
  if (z) zone_gone(z);
}

static MainloopIface *ml;

// With Net:ZoneTimeout, a connected zone from which nothing has arrived for that many
// seconds is logged off as by its own logoff: a zone whose process was killed never
// says so, and its players would stay online for ever. Walks the connected zones only
// (the address index), once a second on the main thread; the setting is read at each
// run, so a reload turns it on or off.
static int expire_silent_zones(void *) {
  long long timeout = cfg->GetInt(GLOBAL, "Net", "ZoneTimeout", 0);
  if (timeout <= 0) return 1;
  RecursiveMutexLock g(bmtx);
  if (!loaded) return 1;
  int now = current_ticks();
  std::vector<std::pair<Zone *, int>> silent;
  zd->Lock();
  for (const auto &at : connected_at)
    for (Zone *z : at.second) {
      int quiet = TICK_DIFF(now, z->lastcontact);
      if (quiet >= timeout * 100) silent.emplace_back(z, quiet);
    }
  zd->Unlock();
  for (auto [z, quiet] : silent) {
    lm->Log(L_MALICIOUS,
            "<billing> zone [%s:%u] silent for %d s (Net:ZoneTimeout = %lld): disconnected",
            ZName(z).s, z->serverid, quiet / 100, timeout);
    zone_gone(z);
  }
  return 1;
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

static void server_connect(const Message &d) REQUIRES(bmtx) {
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

static void user_login(const Message &d) REQUIRES(bmtx) {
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

static void log_floods_at_logoff(Player *p) REQUIRES(bmtx);

static void user_logoff(const Message &d) REQUIRES(bmtx) {
  lm->Log(L_INFO, "<billing> user logoff reason=%u", (unsigned)read_logoff_reason(d.m));
  log_floods_at_logoff(d.p);
  pd->Lock();
  release_player_links(d.p, d.z);
  auto zl = zonelinks.find(d.z);
  if (zl != zonelinks.end()) compact_zone_links(d.z, zl->second);
  pd->Unlock();
}

// Its arrival is all a ping says: the dispatch has noted it (zone_at).
static void ping(const Message &) {}

static void server_logoff(const Message &d) REQUIRES(bmtx) {
  lm->Log(L_DRIVEL, "<billing> zone [%s:%u] is disconnecting", ZName(d.z).s, d.z->serverid);
  zone_gone(d.z);
}

static void capabilities(const Message &d) {
  Zone *z = d.z;
  zd->Lock();
  z->capflag1 = read_capabilities(d.m) & 1;
  z->capflag2 = (read_capabilities(d.m) >> 1) & 1;
  zd->Unlock();
  lm->Log(L_DRIVEL, "<billing> got capabilities from [%s:%u]", ZName(z).s, z->serverid);
}

// The player may be unknown: the callbacks get null then.
static void demographics(const Message &d) REQUIRES(bmtx) {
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

static void log_flood(Player *p, const FloodRule *rule, int n) {
  if (n)
    lm->Log(L_MALICIOUS, "<billing> [%s] sent more than Security:%s: %d %s dropped", PName(p).s,
            rule->setting, n, rule->what);
}

// A command or chat line beyond the player's Security bound is dropped, and counted in
// one line per player per 10 s (FloodBound::pass), or at the player's logoff.
static bool flood_passes(Player *p, const FloodRule *rule) REQUIRES(bmtx) {
  if (!rule || floodkey < 0) return true;
  PlayerFlood *f = static_cast<PlayerFlood *>(PPDATA(p, floodkey));
  int n;
  bool ok = (f->*rule->bound).pass(cfg->GetInt(GLOBAL, "Security", rule->setting, 0), &n);
  if (!ok) metrics::count(*rule->dropped);
  log_flood(p, rule, n);
  return ok;
}

// What the player's bounds dropped since their lines, said before the player goes: it
// sends nothing more that would say it.
static void log_floods_at_logoff(Player *p) REQUIRES(bmtx) {
  if (floodkey < 0) return;
  PlayerFlood *f = static_cast<PlayerFlood *>(PPDATA(p, floodkey));
  log_flood(p, &commandflood, f->commands.take_pending());
  log_flood(p, &chatflood, f->chat.take_pending());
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
  RecursiveMutexLock g(bmtx);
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
  if (rule->from != FROM_ANYBODY && !(d.z = zone_at(sender, false, true))) {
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
  readiness::report(readiness::LISTENING, true);
  lm->Log(L_INFO, "<billing> Listening for servers on port %d", listenport);
}

EXPORT const char info_billing[] = "Billing Module\nby Ondrel\nDispatches the billing protocol.";

MODULE_NEEDS(billing, {I_LOGMAN, &lm}, {I_NET, &net}, {I_CORE, &core}, {I_CONFIG, &cfg},
             {I_ZONE, &zd}, {I_PLAYER, &pd}, {I_CMDMAN, &cmd}, {I_MAINLOOP, &ml},
             {I_PASSWORD, &passwords, true}, {I_LOGINLOG, &loginlog, true});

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
  readiness::expect(readiness::LISTENING);

  floodkey = pd->AllocatePlayerData(sizeof(PlayerFlood));
  {
    RecursiveMutexLock g(bmtx);
    loaded = true;
    dropped_logins = DropCount{};
    absent.clear();
    absentloads.clear();
    allabsentloads = RateLimit{};
    MutexLock f(inflightmtx);
    inflight.clear();
    inflightbyip.clear();
  }
  core->UseCoreProtocol(LOC_BILLING);
  mm->RegCallback(CB_DISCONNECT, reinterpret_cast<void *>(disconnect));
  mm->RegCallback(CB_ZONEPOINTER, reinterpret_cast<void *>(zonepointer));
  mm->RegCallback(CB_PLAYERPOINTER, reinterpret_cast<void *>(playerpointer));
  for (const MsgRule &r : rules) net->AddPacket(LOC_BILLING, r.type, packethandler);
  ml->StartTimer(expire_silent_zones, 100, 100, nullptr, nullptr);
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
  ml->ClearTimer(expire_silent_zones, nullptr);
  readiness::withdraw(readiness::LISTENING);
  core->StopUsingCoreProtocol(LOC_BILLING);
  for (const MsgRule &r : rules) net->RemovePacket(LOC_BILLING, r.type, packethandler);
  mm->UnregCallback(CB_PLAYERPOINTER, reinterpret_cast<void *>(playerpointer));
  mm->UnregCallback(CB_ZONEPOINTER, reinterpret_cast<void *>(zonepointer));
  mm->UnregCallback(CB_DISCONNECT, reinterpret_cast<void *>(disconnect));
  std::vector<Zone *> zones;
  std::vector<Player *> players;
  {
    // A handler already running finishes first; one still to come sees !loaded.
    RecursiveMutexLock g(bmtx);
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
  {
    RecursiveMutexLock g(bmtx);
    for (Zone *z : zones) drop_zone_links(z);
  }
  if (floodkey >= 0) pd->FreePlayerData(floodkey);
  floodkey = -1;
  {
    RecursiveMutexLock g(bmtx);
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
