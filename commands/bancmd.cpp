// The ban commands: ?bban, ?bunban and ?bbaninfo, for players, (with -z) zones and, with
// Security:AddressBans, (with -i) ranges of player addresses.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <iterator>
#include <string>

#include "accounts/bans.h"
#include "commands/capman.h"
#include "commands/cmdman.h"
#include "config/config.h"
#include "core/logman.h"
#include "proto/text.h"

static ModmanIface *mm;
static LogmanIface *lm;
static ConfigIface *cfg;
static CapmanIface *capman;
static GroupmanIface *groupman;
static CmdmanIface *cmd;
static TextIface *text;
static PlayerIface *pd;
static BansIface *bans;

// Read by group_of for names that are not online; when it is null, those names count as "default".
static ConfigHandle staff_conf;
// Security:AddressBans, read at load: without it "-i" is no option, as before there were
// address bans.
static bool addresses;

// The target of a command: "-z <serverid>", "-i <range>" or a name; false when there is
// none. A range's key is its canonical form.
struct Target {
  int kind;
  char key[33];
};

// Takes the option off the front, copies the text up to delim into t->key and rewrites a ServerID
// or range in one normal spelling, so that a ban, its lifting and a query meet under the same key.
// A given rest receives what follows the delimiter, or null when there was none.
static bool target(Target *t, const char *params, char delim, const char **rest) {
  t->kind = BAN_PLAYER;
  if (strncmp(params, "-z ", 3) == 0) {
    t->kind = BAN_ZONE;
    params += 3;
  } else if (addresses && strncmp(params, "-i ", 3) == 0) {
    t->kind = BAN_IP;
    params += 3;
  }
  const char *r = delimcpy(t->key, params, sizeof t->key, delim);
  if (rest) *rest = r;
  // Checked before the number is parsed: strtoul would consume nothing of an empty text, leave end
  // at the terminator and yield ServerID 0.
  if (!t->key[0]) return false;
  if (t->kind == BAN_ZONE) {
    char *end;
    unsigned long sid = strtoul(t->key, &end, 10);
    // The whole text must be a number that fits the 32-bit serverid. Printing it back makes "007"
    // and "7" the same key.
    if (*end || sid > 0xFFFFFFFFul) return false;
    snprintf(t->key, sizeof t->key, "%lu", sid);
  } else if (t->kind == BAN_IP) {
    uint32_t net;
    int len;
    if (!ban_range(t->key, &net, &len)) return false;
    ban_range_key(t->key, net, len);
  }
  return true;
}

// Seconds of "<n>s", "<n>m", "<n>h", "<n>d"; 0 for "0" (permanent); -1 when it is none of
// them, -2 when it is longer than BAN_MAX_SECONDS. The bound is checked on n before the
// multiplication, which could overflow or reach an end the table cannot hold.
static long long duration(const char *d) {
  if (strcmp(d, "0") == 0) return 0;
  char *end;
  long long n = strtoll(d, &end, 10);
  // Requires a positive number and exactly one character after it: "90" has no unit, "5min" has
  // too much and "0s" is not positive, so all three give -1.
  if (end == d || n <= 0 || end[0] == 0 || end[1] != 0) return -1;
  long long unit;
  switch (end[0]) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return -1;
  }
  // "90m" gives 90 * 60 = 5400. A number too big for long long is clamped by strtoll to the
  // largest value, so it ends as -2 as well.
  return n > BAN_MAX_SECONDS / unit ? -2 : n * unit;
}

// The group a player is in now, or the permanent one of a name not online.
static std::string group_of(const char *name) {
  Player *t = pd->FindPlayerByName(name);
  // The record of an offline player is passed over: after logoff its group in memory reads "none",
  // which says nothing of the group staff.conf holds for the name.
  if (t && t->connected) return groupman->GetGroup(t);
  const char *g = staff_conf ? cfg->GetStr(staff_conf, "Global", name) : nullptr;
  return g ? g : "default";
}

static const char bban_help[] =
    "Args: [-z] <name or ServerID>:<duration>[:<reason>]\nBans a player (or with -z a zone) "
    "from its next login on, for <n>s, <n>m, <n>h or <n>d up to 100 years (36500d), or "
    "permanently with 0.\n";

// Splits params into target, duration and reason, checks the caller's right, stores the ban and
// answers. "bob:2h:spam: again" yields the key "bob", 7200 seconds and the reason "spam: again",
// since only the first two colons divide.
static void Cbban(Player *p, const char *, const char *params) {
  Target t;
  const char *rest;
  char dur[24];
  // A null rest means that no colon followed the target, hence no duration, which this command
  // cannot do without.
  if (!target(&t, params, ':', &rest) || !rest) {
    text->SendCommandResponse(p, "Invalid syntax.");
    return;
  }
  const char *reason = delimcpy(dur, rest, sizeof dur, ':');
  long long secs = duration(dur);
  // Tested before the general check below, because -2 is negative too and would get the plain
  // syntax message.
  if (secs == -2) {
    text->SendCommandResponse(p, "A ban lasts at most %lld days; 0 bans permanently.",
                              BAN_MAX_SECONDS / 86400);
    return;
  }
  if (secs < 0) {
    text->SendCommandResponse(p, "Invalid syntax.");
    return;
  }
  if (t.kind == BAN_PLAYER) {
    // The same capability name as HigherThan builds, but made from a group name, so it also works
    // for a target without a Player record. Banning someone in group "mod" needs "higher_than_mod"
    // in the caller's group. Zones and ranges have no group, so this check does not apply to them.
    std::string cap = "higher_than_" + group_of(t.key);
    if (!capman->HasCapability(p, cap.c_str())) {
      text->SendCommandResponse(p, "You don't have permission to ban [%s].", t.key);
      lm->Log(L_WARN, "<bancmd> %s doesn't have permission to ban [%s]", FieldText(p->name).s,
              t.key);
      return;
    }
  }
  // An end of 0 stands for a permanent ban; a timed one is stored as an absolute time.
  time_t until = secs ? current_time() + secs : 0;
  bans->Ban(t.kind, t.key, until, reason ? reason : "", FieldText(p->name).s);
  if (until) {
    char end[64];
    ban_time(end, until);
    text->SendCommandResponse(p, "Banned %s until %s.", t.key, end);
  } else {
    text->SendCommandResponse(p, "Banned %s permanently.", t.key);
  }
  // The zone owns the connection: the player stays on until its next login.
  if (t.kind == BAN_PLAYER) {
    Player *x = pd->FindPlayerByName(t.key);
    if (x && x->connected)
      text->SendCommandResponse(x, "You have been banned: %s", reason ? reason : "");
  }
}

static const char bunban_help[] = "Args: [-z] <name or ServerID>\nLifts a ban.\n";

static void Cbunban(Player *p, const char *, const char *params) {
  Target t;
  // With the delimiter 0 all of params is the target, so a colon has no special meaning here.
  if (!target(&t, params, 0, nullptr)) {
    text->SendCommandResponse(p, "Invalid syntax.");
    return;
  }
  if (bans->Unban(t.kind, t.key))
    text->SendCommandResponse(p, "Unbanned %s.", t.key);
  else
    text->SendCommandResponse(p, "%s is not banned.", t.key);
}

static const char bbaninfo_help[] =
    "Args: [-z] <name or ServerID>\nShows until when, by whom and why a player or zone is "
    "banned.\n";

static void Cbbaninfo(Player *p, const char *, const char *params) {
  Target t;
  BanInfo info;
  if (!target(&t, params, 0, nullptr)) {
    text->SendCommandResponse(p, "Invalid syntax.");
    return;
  }
  if (!bans->Get(t.kind, t.key, &info)) {
    text->SendCommandResponse(p, "%s is not banned.", t.key);
    return;
  }
  // An address is banned by the range that holds it.
  std::string who = t.key;
  if (t.kind == BAN_IP && strcmp(t.key, info.key) != 0) who = who + " is in " + info.key + " and";
  if (info.until) {
    char end[64];
    ban_time(end, info.until);
    text->SendCommandResponse(p, "%s is banned until %s by %s: %s", who.c_str(), end, info.by,
                              info.reason);
  } else {
    text->SendCommandResponse(p, "%s is banned permanently by %s: %s", who.c_str(), info.by,
                              info.reason);
  }
}

static const char bban_ip_help[] =
    "Args: [-z | -i] <name, ServerID or a.b.c.d[/prefix]>:<duration>[:<reason>]\nBans a player "
    "(with -z a zone, with -i the player addresses of a range) from its next login on, for <n>s, "
    "<n>m, <n>h or <n>d up to 100 years (36500d), or permanently with 0.\n";
static const char bunban_ip_help[] =
    "Args: [-z | -i] <name, ServerID or a.b.c.d[/prefix]>\nLifts a ban (of a range: the range "
    "as it was banned).\n";
static const char bbaninfo_ip_help[] =
    "Args: [-z | -i] <name, ServerID or address>\nShows until when, by whom and why a player, "
    "zone or address is banned (an address: by the longest banned range that holds it).\n";

static const CommandDef commands[] = {
    {"bban", Cbban, bban_help, 0},
    {"bunban", Cbunban, bunban_help, 0},
    {"bbaninfo", Cbbaninfo, bbaninfo_help, 0},
};

// Same names and handlers as in commands, with help that mentions -i. Both tables must stay the
// same length, because load and unload pass the size of commands whichever is in use.
static const CommandDef ip_commands[] = {
    {"bban", Cbban, bban_ip_help, 0},
    {"bunban", Cbunban, bunban_ip_help, 0},
    {"bbaninfo", Cbbaninfo, bbaninfo_ip_help, 0},
};

// The table that load handed to the command manager; unload must withdraw that same one.
static const CommandDef *registered;

EXPORT const char info_bancmd[] = "bancmd: ?bban, ?bunban and ?bbaninfo";

MODULE_NEEDS(bancmd, {I_LOGMAN, &lm}, {I_CONFIG, &cfg}, {I_CAPMAN, &capman},
             {I_GROUPMAN, &groupman}, {I_CMDMAN, &cmd}, {I_TEXT, &text}, {I_PLAYER, &pd},
             {I_BANS, &bans});

static int load() {
  if (!GetNeeds(mm, needs_bancmd)) return 1;
  staff_conf = cfg->OpenConfigFile(nullptr, "staff.conf", nullptr, nullptr);
  addresses = cfg->GetInt(GLOBAL, "Security", "AddressBans", 0) != 0;
  registered = addresses ? ip_commands : commands;
  cmd->AddCommands(registered, std::size(commands));
  return 0;
}

static int unload() {
  // The commands go first: a handler that could still be called after this would use a closed
  // staff_conf and released interfaces.
  cmd->RemoveCommands(registered, std::size(commands));
  if (staff_conf) cfg->CloseConfigFile(staff_conf);
  staff_conf = nullptr;
  ReleaseNeeds(mm, needs_bancmd);
  return 0;
}

EXPORT int MM_bancmd(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
