// Squads: the squad name of each player, squad messages to every member on any zone,
// and the commands that set and show it.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "billing/player.h"
#include "commands/cmdman.h"
#include "core/logman.h"
#include "messaging/privs.h"
#include "messaging/text.h"

#define SQUAD_MAX (static_cast<int>(sizeof(Player::squad)) - 1)

static ModmanIface *mm;
static LogmanIface *lm;
static PlayerIface *pd;
static TextIface *text;
static CmdmanIface *cmd;

static const char squadjoin_help[] = "Args: <name>\nJoins a squad.\n";
static const char squad_help[] = "Args: <name>\nDisplays a user's squad.\n";

// A squad field filled by a login may use all its bytes without a terminator.
static bool in_squad(const Player *p, const char *squad) {
  size_t len = strlen(squad);
  return len > 0 && strnlen(p->squad, sizeof p->squad) == len &&
         strncasecmp(p->squad, squad, len) == 0;
}

static void PrivSquadMsg(const char *sender, const char *squad, int, const char *message) {
  if (!sender || !squad || !message) return;
  // As a chat line: dropped before its members are sought while its zone's are queued.
  if (!text->FanoutRoom()) return;
  // Formatted once for every member, into as much as text formats a line into: a large
  // squad's datagrams are then copies made on the sending thread.
  char said[4096];
  snprintf(said, sizeof said, "(%s) %s> %s", squad, sender, message);
  std::vector<ChatTarget> members;
  pd->Lock();
  for (Link *l = LLGetHead(&pd->playerlist); l; l = l->next) {
    Player *p = static_cast<Player *>(l->data);
    if (in_squad(p, squad)) members.push_back({p, 0});
  }
  text->SendChats(members.data(), static_cast<int>(members.size()), said);
  pd->Unlock();
}

static void Csquadjoin(Player *p, const char *, const char *params) {
  if (static_cast<int>(strlen(params)) > SQUAD_MAX) {
    text->SendCommandResponse(p, "23 chars max, bro.");
    return;
  }
  // The periodic save reads the field on another thread under the registry lock.
  pd->Lock();
  astrncpy(p->squad, params, sizeof p->squad);
  MarkChanged(p);
  pd->Unlock();
  text->SendCommandResponse(p, "Squad set to %s.", params);
}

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

static void release_all() {
  ReleaseIfaces(mm, cmd, text, pd, lm);
}

EXPORT int MM_squads(ModmanIface *mm_, int action) {
  if (action == MODACT_LOAD) {
    mm = mm_;
    lm = GetIface<LogmanIface>(mm, I_LOGMAN);
    pd = GetIface<PlayerIface>(mm, I_PLAYER);
    text = GetIface<TextIface>(mm, I_TEXT);
    cmd = GetIface<CmdmanIface>(mm, I_CMDMAN);
    if (!lm || !pd || !text || !cmd) {
      release_all();
      return 1;
    }
    cmd->AddCommand("squadjoin", Csquadjoin, squadjoin_help);
    cmd->AddCommand("squad", Csquad, squad_help);
    mm->RegCallback(CB_PRIVSQUADMSG, reinterpret_cast<void *>(PrivSquadMsg));
    return 0;
  }
  if (action == MODACT_UNLOAD) {
    mm->UnregCallback(CB_PRIVSQUADMSG, reinterpret_cast<void *>(PrivSquadMsg));
    cmd->RemoveCommand("squadjoin", Csquadjoin);
    cmd->RemoveCommand("squad", Csquad);
    release_all();
    return 0;
  }
  return 1;
}
