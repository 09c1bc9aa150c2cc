// Private messages between players on any zone, addressed by name in the text.
#include <string.h>

#include "billing/billing.h"
#include "config/config.h"
#include "core/logman.h"
#include "messaging/privs.h"
#include "proto/text.h"
#include "registry/player.h"
#include "registry/zone.h"
#include "util/flood.h"
#include "util/metrics.h"

// A target counts by its first 31 characters; a sender must be shorter than 30.
#define TARGET_SIZE 32
#define SENDER_MAX 29

static ModmanIface *mm;
static LogmanIface *lm;
static PlayerIface *pd;
static TextIface *text;
static ConfigIface *cfg;  // may be null
// Each sender's bound on private messages, in its data area; the receive thread only.
static int floodkey = -1;

// A private or squad message beyond its sender's Security:MaxPrivateMessagesPerSecond is
// dropped, and counted in one line per player per 10 s (FloodBound::pass).
static bool flood_passes(Player *from, const char *sender) {
  if (floodkey < 0 || !cfg) return true;
  int n;
  FloodBound *f = static_cast<FloodBound *>(PPDATA(from, floodkey));
  bool ok = f->pass(cfg->GetInt(GLOBAL, "Security", "MaxPrivateMessagesPerSecond", 0), &n);
  if (!ok) metrics::count(metrics::drops.private_messages);
  if (n)
    lm->Log(L_MALICIOUS,
            "<privs> [%s] sent more than Security:MaxPrivateMessagesPerSecond: %d private "
            "messages dropped",
            sender, n);
  return ok;
}

// The stored player of that name with a link, through zone z unless z is null: a zone
// speaks only for the players it logged in itself, and a player without a link is
// offline.
static Player *linked_player(const char *name, Zone *z) {
  Player *found = nullptr;
  pd->Lock();
  Player *p = pd->FindPlayerByName(name);
  for (Link *l = p ? LLGetHead(&p->links) : nullptr; l && !found; l = l->next)
    if (!z || static_cast<PlayerLink *>(l->data)->zone == z) found = p;
  pd->Unlock();
  return found;
}

// The zone's text is ':' target ':' '(' sender ")>" message.
static void priv_msg(Zone *z, unsigned char sound, const char *msg) {
  if (!msg || !z) return;

  char target[TARGET_SIZE];
  const char *rest = msg[0] == ':' ? delimcpy(target, msg + 1, sizeof target, ':') : nullptr;
  if (!rest || *rest != '(') {
    lm->Log(L_MALICIOUS, "<privs> malformed private message: %s", msg);
    return;
  }
  const char *from = rest + 1;
  const char *end = strstr(from, ")>");
  if (!end || end - from > SENDER_MAX) {
    lm->Log(L_MALICIOUS, "<privs> malformed private message: %s", msg);
    return;
  }
  char sender[SENDER_MAX + 1];
  memcpy(sender, from, static_cast<size_t>(end - from));
  sender[end - from] = '\0';
  // The zone writes one blank after ")>"; the reply format puts its own there.
  const char *message = end + 2;
  if (*message == ' ') message++;

  if (target[0] == '#' && !target[1]) {
    lm->Log(L_MALICIOUS, "<privs> malformed private message: %s", msg);
    return;
  }

  Player *from_p = linked_player(sender, z);
  if (!from_p) {
    lm->Log(L_MALICIOUS, "<privs> zone [%s:%u] sent a private message from [%s], who is not on it",
            FieldText(z->name).s, z->serverid, sender);
    return;
  }
  if (!flood_passes(from_p, sender)) return;
  metrics::count(metrics::traffic.private_messages);

  if (target[0] == '#') {
    DoCallbacks<PrivSquadMsgFunc>(mm, CB_PRIVSQUADMSG, sender, target + 1, sound, message);
    return;
  }

  Player *to = linked_player(target, nullptr);
  if (to)
    text->SendPrivate(to, sound, "(%s)> %s", sender, message);
  else
    text->SendCommandResponse(from_p, "The user '%s' is offline.", target);
}

MODULE_NEEDS(privs, {I_LOGMAN, &lm}, {I_PLAYER, &pd}, {I_TEXT, &text}, {I_CONFIG, &cfg, true});

static void release_all() {
  ReleaseNeeds(mm, needs_privs);
}

static int load() {
  if (!GetNeeds(mm, needs_privs)) return 1;
  floodkey = pd->AllocatePlayerData(sizeof(FloodBound));
  mm->RegCallback(CB_PRIVMSG, reinterpret_cast<void *>(priv_msg));
  return 0;
}

static int unload() {
  mm->UnregCallback(CB_PRIVMSG, reinterpret_cast<void *>(priv_msg));
  if (floodkey >= 0) pd->FreePlayerData(floodkey);
  floodkey = -1;
  release_all();
  return 0;
}

EXPORT int MM_privs(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
