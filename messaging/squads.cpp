// Squads: the squad name of each player, squad messages to every member on any zone,
// and the commands that set and show it. The members a message reaches are indexed by
// squad, so that it costs them and not the stored records.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "billing/billing.h"
#include "commands/cmdman.h"
#include "core/logman.h"
#include "messaging/privs.h"
#include "proto/text.h"
#include "registry/members.h"
#include "registry/player.h"

// Leaves room for the terminator that astrncpy writes; names set by command stay within this.
#define SQUAD_MAX (static_cast<int>(sizeof(Player::squad)) - 1)

static ModmanIface *mm;
static LogmanIface *lm;
static PlayerIface *pd;
static TextIface *text;
static CmdmanIface *cmd;
// -1 once unloading has begun. Read and written under the registry lock: another thread
// may be in one of the follower's callbacks while they are unregistered.
static int pdkey = -1;

// Where a player is indexed (under its ListOrder, which stays the same while it is
// stored): the squad it was indexed under, as the field may be changed behind this
// module's back. The data area keeps 4-byte alignment only.
struct SquadEntry {
  bool indexed;
  MemberKey key;
};
// Under the registry lock: squad -> the reached players in it.
static MemberIndex members;

static const char squadjoin_help[] = "Args: <name>\nJoins a squad.\n";
static const char squad_help[] = "Args: <name>\nDisplays a user's squad.\n";

static SquadEntry *entry_of(Player *p) {
  return static_cast<SquadEntry *>(PPDATA(p, pdkey));
}

// Both under the registry lock. Only a stored player that is reached is indexed. A squad
// field filled by a login may use all its bytes without a terminator.
static void index_player(Player *p) {
  if (pdkey < 0) return;
  SquadEntry *e = entry_of(p);
  if (e->indexed || !reached(p)) return;
  MemberKey k(p->squad, sizeof p->squad);
  if (k.empty()) return;
  uint64_t order = pd->ListOrder(p);
  if (!order) return;
  e->key = k;
  members.add(k, order, p);
  e->indexed = true;
}

static void unindex_player(Player *p) {
  if (pdkey < 0) return;
  SquadEntry *e = entry_of(p);
  if (!e->indexed) return;
  members.remove(e->key, pd->ListOrder(p));
  e->indexed = false;
}

typedef ReachFollower<index_player, unindex_player> follower;

static void priv_squad_msg(const char *sender, const char *squad, int, const char *message) {
  if (!sender || !squad || !message) return;
  // As a chat line: dropped before its members are sought while its zone's are queued.
  if (!text->FanoutRoom()) return;
  // Formatted once for every member, into as much as text formats a line into: a large
  // squad's datagrams are then copies made on the sending thread.
  char said[4096];
  snprintf(said, sizeof said, "(%s) %s> %s", squad, sender, message);
  std::vector<ChatTarget> targets;
  // A name longer than the field is nobody's squad.
  size_t len = strlen(squad);
  pd->Lock();
  const std::vector<Member> *in =
      len <= sizeof(Player::squad) ? members.find(MemberKey(squad, len)) : nullptr;
  for (size_t i = 0; in && i < in->size(); i++) targets.push_back({(*in)[i].p, 0});
  text->SendChats(targets.data(), static_cast<int>(targets.size()), said);
  pd->Unlock();
}

static void Csquadjoin(Player *p, const char *, const char *params) {
  if (static_cast<int>(strlen(params)) > SQUAD_MAX) {
    text->SendCommandResponse(p, "23 chars max, bro.");
    return;
  }
  // The periodic save reads the field on another thread under the registry lock.
  pd->Lock();
  unindex_player(p);
  astrncpy(p->squad, params, sizeof p->squad);
  index_player(p);
  MarkChanged(p);
  pd->Unlock();
  text->SendCommandResponse(p, "Squad set to %s.", params);
}

// Name and squad are printed with their field size as precision, since a completely filled field
// may have no terminator.
static void Csquad(Player *p, const char *, const char *params) {
  Player *q = pd->FindPlayerByName(params);
  if (!q)
    text->SendCommandResponse(p, "[%s] is offline.", params);
  else if (q->squad[0])
    text->SendCommandResponse(p, "[%.*s] is in %.*s.", static_cast<int>(sizeof q->name), q->name,
                              static_cast<int>(sizeof q->squad), q->squad);
  else
    text->SendCommandResponse(p, "[%.*s] is not in a squad.", static_cast<int>(sizeof q->name),
                              q->name);
}

MODULE_NEEDS(squads, {I_LOGMAN, &lm}, {I_PLAYER, &pd}, {I_TEXT, &text}, {I_CMDMAN, &cmd});

static void release_all() {
  ReleaseNeeds(mm, needs_squads);
}

static int load() {
  if (!GetNeeds(mm, needs_squads)) return 1;
  pdkey = pd->AllocatePlayerData(sizeof(SquadEntry));
  if (pdkey == -1) {
    release_all();
    return 1;
  }
  // The players reached before this module loaded are in their squads already.
  follower::start(mm, pd, true);
  cmd->AddCommand("squadjoin", Csquadjoin, squadjoin_help);
  cmd->AddCommand("squad", Csquad, squad_help);
  mm->RegCallback(CB_PRIVSQUADMSG, reinterpret_cast<void *>(priv_squad_msg));
  return 0;
}

static int unload() {
  mm->UnregCallback(CB_PRIVSQUADMSG, reinterpret_cast<void *>(priv_squad_msg));
  cmd->RemoveCommand("squadjoin", Csquadjoin);
  cmd->RemoveCommand("squad", Csquad);
  follower::stop(mm);
  pd->Lock();
  members.clear();
  int key = pdkey;
  pdkey = -1;
  pd->Unlock();
  pd->FreePlayerData(key);
  release_all();
  return 0;
}

EXPORT int MM_squads(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
