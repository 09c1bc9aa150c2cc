// The built-in "?" commands: information and settings, groups, modules and
// administration.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <mutex>
#include <string>

#include "accounts/lockout.h"
#include "accounts/password.h"
#include "commands/capman.h"
#include "commands/cmdman.h"
#include "config/config.h"
#include "core/cmod.h"
#include "core/logman.h"
#include "core/mainloop.h"
#include "core/module.h"
#include "core/version.h"
#include "proto/text.h"
#include "registry/events.h"
#include "registry/members.h"
#include "registry/player.h"
#include "registry/zone.h"

#define WARN_COLOUR 8
// What replies show for the value of a secret setting.
#define MASK "********"
// Players and groups whose bad group passwords are counted at most, each.
#define LOCKOUT_KEYS 65536
// A password typed in the game fills a field of this size at most.
#define TYPED_PASSWORD 32

static ModmanIface *mm;
static MainloopIface *ml;
static LogmanIface *lm;
static ConfigIface *cfg;
static CapmanIface *capman;
static GroupmanIface *groupman;
static CmdmanIface *cmd;
static TextIface *text;
static ZoneIface *zd;
static PlayerIface *pd;
// Optional: with hashing on, ?adduser and ?addzone store the password's hash.
static PasswordIface *passwords;

static int startedat;

// Whether "bset" is in cmdman's unlogged table now; read and written under cmdmtx.
static int bset_unlogged;

// ------------------------------------------------------------------- helpers

static FieldText<sizeof(Player::name)> name_of(const Player *p) {
  return FieldText<sizeof(Player::name)>(p->name);
}

// "Set by <name> on Www Mmm dd hh:mm:ss yyyy", at most 127 characters.
static void make_comment(char (&buf)[128], Player *p) {
  time_t now = current_time();
  struct tm lt;
  char when[64] = "";
  if (localtime_r(&now, &lt)) strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y", &lt);
  snprintf(buf, sizeof buf, "Set by %s on %s", name_of(p).s, when);
}

// ------------------------------------------------------- information, settings

static const char buptime_help[] = "Args: none\nDisplays how long the server has been running.\n";

static void Cbuptime(Player *p, const char *, const char *) {
  int s = TICK_DIFF(current_ticks(), startedat) / 100;
  int days = s / 86400;
  s %= 86400;
  int hours = s / 3600;
  s %= 3600;
  int minutes = s / 60;
  int seconds = s % 60;

  char d[24] = "", h[24] = "", m[32] = "", sec[24] = "";
  if (days) {
    if (days == 1)
      snprintf(d, sizeof d, "1 day,");
    else
      snprintf(d, sizeof d, "%d days,", days);
  }
  if (hours || days) {
    if (hours == 1)
      snprintf(h, sizeof h, "1 hour,");
    else
      snprintf(h, sizeof h, "%d hours,", hours);
  }
  if (minutes || hours || days) {
    if (minutes == 1)
      snprintf(m, sizeof m, "1 minute and ");
    else
      snprintf(m, sizeof m, "%d minutes and ", minutes);
  }
  if (seconds || minutes || hours || days) {
    if (seconds == 1)
      snprintf(sec, sizeof sec, "1 second.");
    else
      snprintf(sec, sizeof sec, "%d seconds.", seconds);
  }
  text->SendCommandResponse(p, "This server has been online for %s%s%s%s", d, h, m, sec);
}

static const char bowner_help[] = "Args: none\nDisplays the billing server owner.\n";

static void Cbowner(Player *p, const char *, const char *) {
  const char *owner = cfg->GetStr(GLOBAL, "Info", "Owner");
  if (owner)
    text->SendCommandResponse(p, "This billing server is owned by %s.", owner);
  else
    text->SendCommandResponse(p, "This billing server has no listed owner.");
}

static const char bname_help[] = "Args: none\nDisplays the name of this billing server.\n";

static void Cbname(Player *p, const char *, const char *) {
  const char *name = cfg->GetStr(GLOBAL, "Info", "BillerName");
  if (name)
    text->SendCommandResponse(p, "Biller Name: %s", name);
  else
    text->SendCommandResponse(p, "This billing server has no listed name.");
}

static const char bversion_help[] = "Args: none\nDisplays the user database version.\n";

static void Cbversion(Player *p, const char *, const char *) {
  text->SendCommandResponse(p, "[%s] Version %s, built on %s at %s, running on %s %s.",
                            biller_title, biller_version, __DATE__, __TIME__, "Linux",
                            sizeof(void *) == 8 ? "64bit" : "32bit");
}

static const char find_help[] =
    "Args: <all or part of a user name>\nTells you where the specified user is right now. If "
    "you specify\nonly part of a user name, it will try to find a matching name\nusing a case "
    "insensitive substring search.\n";

static void Cfind(Player *p, const char *, const char *params) {
  char found[sizeof(Player::name) + 1] = "";
  char zone[sizeof(Zone::name) + 1] = "";
  pd->Lock();
  Player *best = pd->FindPlayerByPart(params);
  if (best) {
    astrncpy(found, name_of(best).s, sizeof found);
    astrncpy(zone, FieldText<sizeof(Zone::name)>(best->zone->name).s, sizeof zone);
  }
  pd->Unlock();

  if (best)
    text->SendCommandResponse(p, "[%s] is in [%s].", found, zone);
  else
    text->SendCommandResponse(p, "[%s] is currently offline.", params);
}

static const char bwarn_help[] = "Args: <user>:<message>\nSend a red warning message to a user.\n";

static void Cbwarn(Player *p, const char *, const char *params) {
  char name[32];
  const char *msg = delimcpy(name, params, sizeof name, ':');
  // A target without a colon gets a warning with an empty message.
  if (!msg) msg = "";

  // A stored player without a link is offline: nothing would reach it.
  pd->Lock();
  Player *target = pd->FindPlayerByName(name);
  if (target && LLIsEmpty(&target->links)) target = nullptr;
  pd->Unlock();
  if (!target) {
    text->SendCommandResponse(p, "The user '%s' is offline.", name);
    return;
  }

  char warning[250];
  if (capman->HasCapability(p, "isstaff"))
    snprintf(warning, sizeof warning, "WARNING: %s -%s", msg, name_of(p).s);
  else
    snprintf(warning, sizeof warning, "WARNING: %s", msg);
  text->SendColorMsgP(target, WARN_COLOUR, "%s", warning);
  text->SendCommandResponse(p, "Player [%s] warned.", name_of(target).s);
}

static const char breloadconf_help[] =
    "Args: [-f] [path]\nWith no args, causes the server to reload any config files that "
    "have\nbeen modifed since they were loaded. With {-f}, forces a reload of all\nopen files. "
    "With a string,forces a reload of all files whose pathnames\ncontain that string.\n";

static void send_msg_cb(const char *path, void *clos) {
  text->SendCommandResponse(static_cast<Player *>(clos), "  %s", path);
}

static void Cbreloadconf(Player *p, const char *, const char *params) {
  if (strcmp(params, "-f") == 0) {
    text->SendCommandResponse(p, "Reloading all config files.");
    cfg->ForceReload(nullptr, send_msg_cb, p);
  } else if (*params) {
    text->SendCommandResponse(p, "Reloading config files containing '%s':", params);
    cfg->ForceReload(params, send_msg_cb, p);
  } else {
    text->SendCommandResponse(p, "Reloading all modified config files.");
    cfg->CheckModifiedFiles();
  }
}

static const char bget_help[] =
    "Args: <section>:<key>\nDisplays the value of a global setting.\nMake sure there are no "
    "spaces around the colon.\n";

static void Cbget(Player *p, const char *, const char *params) {
  const char *value = cfg->GetStr(GLOBAL, params, nullptr);
  if (!value)
    text->SendCommandResponse(p, "%s not found.", params);
  else if (SecretSetting(params))
    text->SendCommandResponse(p, "%s=%s", params, MASK);
  else
    text->SendCommandResponse(p, "%s=%s", params, value);
}

static const char bset_help[] =
    "Args: [-t] <section>:<key>=<value>\nSets the value of a global setting. Make sure there "
    "are no spaces around\neither the colon or the equals sign. A {-t} makes the setting "
    "temporary.\n";

#define MAX_KEY 128

static void Cbset(Player *p, const char *, const char *params) {
  char comment[128];
  make_comment(comment, p);

  int permanent = 1;
  if (strncmp(params, "-t", 2) == 0) {
    permanent = 0;
    params += 2;
    while (*params == ' ') params++;
  }

  char key[MAX_KEY + 1];
  int n = 0, colons = 0;
  const char *s = params;
  while (*s && n < MAX_KEY) {
    if (*s == '=' || (*s == ':' && colons == 1)) break;
    if (*s == ':') colons++;
    key[n++] = *s++;
  }
  key[n] = '\0';
  int separated = *s == '=' || (*s == ':' && colons == 1);
  // The key was cut: what follows may be the rest of a secret's name, or its value.
  int toolong = *s && !separated;

  // cmdman writes the command's log line after its handlers have run, under the command
  // lock: marking bset unlogged for this run keeps a secret out of that line.
  int secret = toolong || SecretSetting(key);
  if (bset_unlogged != secret) {
    if (secret)
      cmd->AddUnlogged("bset");
    else
      cmd->RemoveUnlogged("bset");
    bset_unlogged = secret;
  }

  if (toolong) {
    text->SendCommandResponse(p, "The setting's name is longer than %d characters.", MAX_KEY);
    return;
  }
  if (!separated) return;
  const char *value = s + 1;
  cfg->SetStr(GLOBAL, key, nullptr, value, comment, permanent);
  text->SendCommandResponse(p, "Set %s=%s", key, secret ? MASK : value);
}

// ------------------------------------------------------------------- groups

static const char bgetgroup_help[] =
    "Args: [user]\nDisplays the group of the specified user, or if none specified, your own.\n";

static void Cbgetgroup(Player *p, const char *, const char *params) {
  if (!*params) {
    text->SendCommandResponse(p, "You are in '%s'.", groupman->GetGroup(p));
    return;
  }
  Player *t = pd->FindPlayerByName(params);
  if (t)
    text->SendCommandResponse(p, "[%s] is in '%s'.", name_of(t).s, groupman->GetGroup(t));
  else
    text->SendCommandResponse(p, "[%s] is offline.", params);
}

static const char bsetgroup_help[] =
    "Args: [-p] <group:user>\nAssigns the group given as an argument to the target user. The "
    "user\nmust be in group {default}, or the server will refuse to change their\ngroup. "
    "Additionally, the user giving the command must have the appropriate capability.\nThe "
    "optional -p means to assign the group permanently. Otherwise, when\nthe target user logs "
    "out or changes arenas, the group will be lost.\n";

static void Cbsetgroup(Player *p, const char *, const char *params) {
  if (!*params) return;
  char *copy = astrdup(params);

  int permanent = 0;
  char *arg = copy;
  char *sp;
  while ((sp = strchr(arg, ' '))) {
    if (strncmp(arg, "perm", 4) == 0 || strncmp(arg, "-p", 2) == 0) permanent = 1;
    arg = sp + 1;
  }
  if (!*arg) {
    afree(copy);
    return;
  }

  char *last = strrchr(arg, ':');
  if (!last) {
    text->SendCommandResponse(p, "Usage: ?bsetgroup [-p] <group:user>");
    afree(copy);
    return;
  }
  *last = '\0';
  const char *user = last + 1;
  char *prev = strrchr(arg, ':');
  const char *group = prev ? prev + 1 : arg;
  if (!*user) {
    afree(copy);
    return;
  }

  Player *t = pd->FindPlayerByName(user);
  if (!t) {
    text->SendCommandResponse(p, "[%s] is offline.", user);
    afree(copy);
    return;
  }

  char cap[48];
  snprintf(cap, sizeof cap, "higher_than_%s", group);
  if (!capman->HasCapability(p, cap)) {
    text->SendCommandResponse(p, "You don't have permission to put users in '%s'.", group);
    lm->Log(L_WARN, "<usercmd> %s doesn't have permission to put users in '%s'", name_of(p).s,
            group);
    afree(copy);
    return;
  }

  const char *current = groupman->GetGroup(t);
  if (strcasecmp(current, "default") != 0) {
    text->SendCommandResponse(p, "[%s] already has a group. You need to use ?brmgroup first.",
                              name_of(t).s);
    lm->Log(L_WARN, "<usercmd> %s tried to put [%s] in '%s', but they are in '%s'", name_of(p).s,
            user, group, current);
    afree(copy);
    return;
  }

  if (permanent) {
    char comment[128];
    make_comment(comment, p);
    groupman->SetPermGroup(t, group, 1, comment);
    text->SendCommandResponse(p, "[%s] is now in '%s'.", user, group);
    text->SendCommandResponse(t, "[%s] has assigned you to '%s'.", name_of(p).s, group);
  } else {
    groupman->SetTempGroup(t, group);
    text->SendCommandResponse(p, "[%s] is now temporarily in '%s'.", user, group);
    text->SendCommandResponse(t, "[%s] has temporarily assigned you to '%s'.", name_of(p).s, group);
  }
  afree(copy);
}

static const char bremovegroup_help[] =
    "Args: <user>\nRemoves a group from a user, returning him to group 'default'. If\nthe group "
    "was assigned for this session only, then it will be removed\nfor this session; if it is a "
    "global group, it will be removed globally.\n";

static void Cbremovegroup(Player *p, const char *, const char *params) {
  if (!*params) return;
  Player *t = pd->FindPlayerByName(params);
  if (!t) {
    text->SendCommandResponse(p, "[%s] is offline.", params);
    return;
  }

  char group[32];
  astrncpy(group, groupman->GetGroup(t), sizeof group);
  char cap[48];
  snprintf(cap, sizeof cap, "higher_than_%s", group);
  if (capman->HasCapability(p, cap)) {
    text->SendCommandResponse(p, "[%s] has been removed from '%s'.", name_of(t).s, group);
    text->SendCommandResponse(t, "You have been removed '%s'.", group);
    char comment[128];
    make_comment(comment, p);
    groupman->RemoveGroup(t, comment);
  } else {
    text->SendCommandResponse(p, "You don't have permission to remove from '%s'.", group);
    lm->Log(L_WARN, "<usercmd> %s doesn't have permission to remove from '%s'", name_of(p).s,
            group);
  }
}

static const char bgrouplogin_help[] =
    "Args: <group> <password>\nLogs you in to the specified group,if the password is "
    "correct.\n";

// Wrong group passwords are counted with the login lockout's settings: per player
// (MaxFailedLogins), and per group (MaxFailedLoginsPerIP), since many players on many
// zones can guess at one group's password together. Commands run on the receive and
// main-loop threads, so the counters take a lock of their own.
static std::mutex groupmtx;
static Lockout groupbyplayer, groupbyname;

static std::string folded(const char *s) {
  std::string f(s);
  for (char &c : f) c = AsciiLower(c);
  return f;
}

static void read_group_lockout() {
  int window = cfg->GetInt(GLOBAL, "Security", "LockoutSeconds", 300) * 100;
  std::lock_guard<std::mutex> g(groupmtx);
  groupbyplayer.configure(cfg->GetInt(GLOBAL, "Security", "MaxFailedLogins", 0), window,
                          LOCKOUT_KEYS);
  groupbyname.configure(cfg->GetInt(GLOBAL, "Security", "MaxFailedLoginsPerIP", 0), window,
                        LOCKOUT_KEYS);
}

static void Cbgrouplogin(Player *p, const char *, const char *params) {
  char group[32];
  const char *pw = delimcpy(group, params, sizeof group, ' ');
  if (!group[0] || !pw) {
    text->SendCommandResponse(p, "You must specify a group name and password.");
    return;
  }
  FieldText<sizeof(Player::name)> name(p->name);
  std::string who = folded(name.s), which = folded(group);
  int now = current_ticks();
  bool locked;
  {
    std::lock_guard<std::mutex> g(groupmtx);
    locked = groupbyplayer.locked(who, now) || groupbyname.locked(which, now);
  }
  if (locked) {
    lm->Log(L_MALICIOUS, "<usercmd> [%s] is locked out of group logins for '%s'", name.s, group);
    text->SendCommandResponse(p, "Too many bad passwords for '%s'; try again later.", group);
    return;
  }
  if (groupman->CheckGroupPassword(group, pw)) {
    {
      std::lock_guard<std::mutex> g(groupmtx);
      groupbyplayer.succeeded(who);
    }
    groupman->SetTempGroup(p, group);
    text->SendCommandResponse(p, "You are now in '%s'.", group);
    return;
  }
  bool byplayer, bygroup;
  {
    std::lock_guard<std::mutex> g(groupmtx);
    byplayer = groupbyplayer.failed(who, now);
    bygroup = groupbyname.failed(which, now);
  }
  lm->Log(L_MALICIOUS, "<usercmd> [%s] gave a bad password for group '%s'", name.s, group);
  if (byplayer || bygroup)
    lm->Log(L_MALICIOUS, "<usercmd> [%s] reached the bad group password limit %s", name.s,
            byplayer ? "for the player" : "for the group");
  text->SendCommandResponse(p, "Bad password for '%s'.", group);
}

static const char blistmod_help[] =
    "Args: none\nLists all staff members online and which group they belong to.\n";

// The players text reaches, in list order, so that ?blistmod costs them and not the
// stored records; under the registry lock. onlinekey's byte says whether one is in it.
static OrderedPlayers online;
static int onlinekey = -1;

static bool *in_online(Player *p) {
  return static_cast<bool *>(PPDATA(p, onlinekey));
}

static void index_online(Player *p) {
  if (*in_online(p) || !reached(p)) return;
  uint64_t order = pd->ListOrder(p);
  if (!order) return;
  online.add(order, p);
  *in_online(p) = true;
}

static void unindex_online(Player *p) {
  if (!*in_online(p)) return;
  online.remove(pd->ListOrder(p));
  *in_online(p) = false;
}

typedef ReachFollower<index_online, unindex_online> follower;

// The players who are reached, for a staff member who logged off stays in its group.
static void Cblistmod(Player *p, const char *, const char *) {
  text->SendCommandResponse(p, ": %20s %s", "[Name]", "[Occupation]");
  int seeall = capman->HasCapability(p, "seeallstaff");
  unsigned shown = 0;

  pd->Lock();
  unsigned total = static_cast<unsigned>(pd->StoredCount());
  for (const Member &m : online.all()) {
    Player *x = m.p;
    const char *group = groupman->GetGroup(x);
    if (strcmp(group, "default") == 0 || strcmp(group, "none") == 0) continue;
    if (!seeall && !capman->HasCapability(x, "isstaff")) continue;
    text->SendCommandResponse(p, ": %20s %s", name_of(x).s, group);
    shown++;
  }
  pd->Unlock();

  text->SendCommandResponse(p, "%u visible staff member%s online, managing %u users.", shown,
                            shown == 1 ? "" : "s", total);
}

// ------------------------------------------------------------------ modules

struct ModList {
  char filter[64];
  LinkedList names;
};

static void add_mod(const char *name, const char *, void *clos) {
  ModList *lst = static_cast<ModList *>(clos);
  if (!lst->filter[0] || astrcasestr(name, lst->filter)) LLAddLast(&lst->names, astrdup(name));
}

// The list text is 250 bytes; a list that does not fit goes out in several texts.
static void list_modules(TextIface *t, Player *p, const char *params) {
  ModList list;
  list.filter[0] = '\0';
  LLInit(&list.names);
  int sort = 0;
  char word[64];
  const char *tmp = nullptr;
  while (strsplit(params, " ", word, sizeof word, &tmp)) {
    if (strcmp(word, "-s") == 0)
      sort = 1;
    else
      astrncpy(list.filter, word, sizeof list.filter);
  }

  mm->EnumModules(add_mod, &list);
  if (sort) LLSort(&list.names, LLSort_StringCompare);

  t->SendCommandResponse(p, "Loaded modules:");
  char buf[250];
  size_t len = 0;
  int count = 0;
  buf[0] = '\0';
  for (Link *l = LLGetHead(&list.names); l; l = l->next) {
    const char *name = static_cast<const char *>(l->data);
    count++;
    size_t need = 1 + strlen(name) + (count % 10 == 0 ? 1 : 0);
    if (len + need >= sizeof buf && len > 0) {
      t->SendCommandResponse(p, "%s", buf);
      len = 0;
      buf[0] = '\0';
    }
    len += static_cast<size_t>(
        snprintf(buf + len, sizeof buf - len, " %s%s", name, count % 10 == 0 ? "\n" : ""));
    if (len >= sizeof buf) len = sizeof buf - 1;
  }
  if (len > 0) t->SendCommandResponse(p, "%s", buf);
  LLEnum(&list.names, afree);
  LLEmpty(&list.names);
}

static void module_info(TextIface *t, Player *p, const char *params) {
  const char *info = mm->GetModuleInfo(params);
  const char *loader = mm->GetModuleLoader(params);
  if (!info && !loader) {
    t->SendCommandResponse(p, "No information available for the '%s' module.", params);
    return;
  }
  t->SendCommandResponse(p, "Module: %s", params);
  if (loader) t->SendCommandResponse(p, "Loader: %s", loader);
  if (info) {
    char piece[100];
    const char *tmp = nullptr;
    const char *label = "Info:";
    while (strsplit(info, "\n", piece, sizeof piece, &tmp)) {
      t->SendCommandResponse(p, "%-5s %s", label, piece);
      label = ":";
    }
  }
}

// The module commands are deferred: cmdman runs them on the main-loop thread with no
// command lock held, since they wait for the module manager's lock. One may unload this
// module, so each uses only the manager and a text reference of its own.
static void with_own_text(void (*run)(TextIface *, Player *, const char *), Player *p,
                          const char *params) {
  TextIface *t = GetIface<TextIface>(mm, I_TEXT);
  if (!t) return;
  run(t, p, params);
  mm->ReleaseInterface(t);
}

// The specifier after a loader's "<signature>", as the loader sees it.
static const char *loader_part(const char *spec) {
  const char *close = *spec == '<' ? strchr(spec, '>') : nullptr;
  if (!close) return spec;
  for (spec = close + 1; *spec == ' ' || *spec == '\t';) spec++;
  return spec;
}

static void insert_module(TextIface *t, Player *p, const char *params) {
  if (mm->LoadModule_(params) == 0)
    t->SendCommandResponse(p, "Loaded %s successfully.", params);
  else if (!CModLibraryAllowed(loader_part(params)))
    t->SendCommandResponse(
        p, "Loading %s refused: libraries load only from localbin/, bin/, corebin/ or core/.",
        params);
  else
    t->SendCommandResponse(p, "Loading %s failed.", params);
}

static void remove_module(TextIface *t, Player *p, const char *params) {
  // Asked first: the unload of an essential module would go through, and a module in
  // use refuses without saying why.
  int why = mm->UnloadRefusal(params);
  if (why == MODULE_ESSENTIAL)
    t->SendCommandResponse(p, "Unloading %s refused: the zones are served by it.", params);
  else if (why == MODULE_IN_USE)
    t->SendCommandResponse(p, "Unloading %s refused: other modules depend on it.", params);
  else if (mm->UnloadModule(params) == 0)
    t->SendCommandResponse(p, "Unloaded %s successfully.", params);
  else
    t->SendCommandResponse(p, "Unloading %s failed.", params);
}

static const char blistmodules_help[] =
    "Args: [-s] [text]\nLists all the modules currently loaded into the server. -s sorts by "
    "name.\nOptional text limits module display to those containing the given text.\n";

static void Cblistmodules(Player *p, const char *, const char *params) {
  with_own_text(list_modules, p, params);
}

static const char bmoduleinfo_help[] =
    "Args: <module>\nDisplays information about the specified module.\nThis might include a "
    "version number and a general description of the module.\n";

static void Cbmoduleinfo(Player *p, const char *, const char *params) {
  with_own_text(module_info, p, params);
}

static const char binsertmodule_help[] =
    "Args: <module>\nLoads the specified module into the server.\n";

static void Cbinsertmodule(Player *p, const char *, const char *params) {
  with_own_text(insert_module, p, params);
}

static const char bremovemodule_help[] =
    "Args: <module>\nAttempts to unload the specified module from the server.\n";

static void Cbremovemodule(Player *p, const char *, const char *params) {
  with_own_text(remove_module, p, params);
}

// ----------------------------------------------------------- administration

// The handlers of ACTION_NEW copy what they need at once, so the records go when they
// return. password: the typed one, or its hash.
static void create_zone(Player *p, uint32_t serverid, const char *password) {
  Zone *z = zd->NewZone();
  astrncpy(z->password, password,
           passwords && passwords->Hashing() ? sizeof z->password : TYPED_PASSWORD);
  z->serverid = serverid;
  DoCallbacks<ZoneActionFunc>(mm, CB_ZONEACTION, z, ACTION_NEW);
  zd->FreeZone(z);
  text->SendCommandResponse(p, "Created ServerID %u.", serverid);
}

static void create_user(Player *p, const char *name, const char *password) {
  Player *u = pd->NewPlayer();
  astrncpy(u->name, name, sizeof u->name);
  astrncpy(u->password, password,
           passwords && passwords->Hashing() ? sizeof u->password : TYPED_PASSWORD);
  DoCallbacks<PlayerActionFunc>(mm, CB_PLAYERACTION, u, ACTION_NEW);
  FieldText<sizeof(Player::name)> created(u->name);
  pd->FreePlayer(u);
  text->SendCommandResponse(p, "Created the user [%s].", created.s);
}

// A zone or user to add once its password is hashed. The hash is made on the password
// module's pool and the addition finishes there, after this module may have unloaded:
// addmtx and loaded say whether the interfaces are still held. Meanwhile the player's
// later commands wait in cmdman's backlog behind a hold, which the addition releases
// through a cmdman reference of its own once its reply is out, outside addmtx: a hash
// answered at once (hashing off) takes addmtx under the command lock.
struct Addition {
  Player *p;
  bool zone;
  char name[sizeof(Player::name)];
  uint32_t serverid;
  CmdmanIface *cmd;
  void *hold;
};
static std::mutex addmtx;
static bool loaded;

static void added(const char *hash, void *clos) {
  Addition *a = static_cast<Addition *>(clos);
  {
    std::lock_guard<std::mutex> g(addmtx);
    if (loaded && hash && a->zone)
      create_zone(a->p, a->serverid, hash);
    else if (loaded && hash)
      create_user(a->p, a->name, hash);
    else if (loaded)
      text->SendCommandResponse(a->p, "The password could not be hashed.");
  }
  a->cmd->ReleaseBacklog(a->hold);
  mm->ReleaseInterface(a->cmd);
  delete a;
}

static void hash_then_add(Player *p, const char *typed, Addition *a) {
  a->cmd = GetIface<CmdmanIface>(mm, I_CMDMAN);
  a->hold = a->cmd->HoldBacklog(p);
  passwords->Hash(typed, added, a);
}

static const char addzone_help[] =
    "Args: <ServerID>:<password>\nAdds a zone to the biller.\nUseful for closed systems.\n";

static void Caddzone(Player *p, const char *, const char *params) {
  const char *colon = strchr(params, ':');
  if (!colon) {
    text->SendCommandResponse(p, "Invalid syntax.");
    return;
  }
  uint32_t serverid = static_cast<uint32_t>(aatoi(params));

  zd->Lock();
  Zone *stored = zd->FindZoneBySID(serverid);
  if (stored) {
    FieldText<sizeof(Zone::name)> name(stored->name);
    uint32_t sid = stored->serverid;
    zd->Unlock();
    text->SendCommandResponse(p, "The zone [%s:%u] has that ServerID.", name.s, sid);
    return;
  }
  zd->Unlock();

  if (passwords && passwords->Hashing()) {
    hash_then_add(p, colon + 1, new Addition{p, true, {}, serverid, nullptr, nullptr});
    return;
  }
  create_zone(p, serverid, colon + 1);
}

static const char adduser_help[] =
    "Args: <name>:<password>\nAdds a user to the biller.\nUseful for closed systems.\n";

static void Cadduser(Player *p, const char *, const char *params) {
  char name[sizeof(Player::name)];
  const char *typed = delimcpy(name, params, sizeof name, ':');
  if (!typed) {
    text->SendCommandResponse(p, "Invalid syntax.");
    return;
  }

  Player *stored = pd->FindPlayerByName(name);
  if (stored) {
    text->SendCommandResponse(p, "The user [%s] already exists.", name_of(stored).s);
    return;
  }

  if (passwords && passwords->Hashing()) {
    Addition *a = new Addition{p, false, {}, 0, nullptr, nullptr};
    memcpy(a->name, name, sizeof name);
    hash_then_add(p, typed, a);
    return;
  }
  create_user(p, name, typed);
}

static const char shutdownbiller_help[] =
    "Args: none\nShuts down the billing server.\nUse with caution.\n";

static void Cshutdownbiller(Player *p, const char *, const char *) {
  text->SendColorMsgP(p, WARN_COLOUR, "Goodbye :(");
  ml->KillML(EXIT_STOP);
}

static const char recyclebiller_help[] =
    "Args: none\nShuts down the billing server with a restart exit code for a resurrection "
    "script.\n";

static void Crecyclebiller(Player *p, const char *, const char *) {
  text->SendColorMsgP(p, WARN_COLOUR, "***rides off into sunset***");
  ml->KillML(EXIT_RESTART);
}

// ------------------------------------------------------------------- module

static const CommandDef commands[] = {
    {"recyclebiller", Crecyclebiller, recyclebiller_help},
    {"shutdownbiller", Cshutdownbiller, shutdownbiller_help},
    {"adduser", Cadduser, adduser_help},
    {"addzone", Caddzone, addzone_help},
    {"bremovemodule", Cbremovemodule, bremovemodule_help},
    {"binsertmodule", Cbinsertmodule, binsertmodule_help},
    {"bmoduleinfo", Cbmoduleinfo, bmoduleinfo_help},
    {"blistmodules", Cblistmodules, blistmodules_help},
    {"blistmod", Cblistmod, blistmod_help},
    {"bgrouplogin", Cbgrouplogin, bgrouplogin_help},
    {"bremovegroup", Cbremovegroup, bremovegroup_help},
    {"bsetgroup", Cbsetgroup, bsetgroup_help},
    {"bgetgroup", Cbgetgroup, bgetgroup_help},
    {"bset", Cbset, bset_help},
    {"bget", Cbget, bget_help},
    {"breloadconf", Cbreloadconf, breloadconf_help},
    {"bwarn", Cbwarn, bwarn_help},
    {"find", Cfind, find_help},
    {"bversion", Cbversion, bversion_help},
    {"bname", Cbname, bname_help},
    {"bowner", Cbowner, bowner_help},
    {"buptime", Cbuptime, buptime_help},
};

static const char *const unlogged[] = {"bgrouplogin", "adduser", "addzone"};
static const char *const deferred[] = {"bremovemodule", "binsertmodule", "bmoduleinfo",
                                       "blistmodules"};

static void release_all() {
  {
    std::lock_guard<std::mutex> g(addmtx);
    loaded = false;
  }
  ReleaseIfaces(mm, passwords, pd, zd, text, cmd, groupman, capman, cfg, lm, ml);
  passwords = nullptr;
  pd = nullptr;
  zd = nullptr;
  text = nullptr;
  cmd = nullptr;
  groupman = nullptr;
  capman = nullptr;
  cfg = nullptr;
  lm = nullptr;
  ml = nullptr;
}

EXPORT int MM_usercmd(ModmanIface *mm_, int action) {
  if (action == MODACT_LOAD) {
    mm = mm_;
    ml = GetIface<MainloopIface>(mm, I_MAINLOOP);
    lm = GetIface<LogmanIface>(mm, I_LOGMAN);
    cfg = GetIface<ConfigIface>(mm, I_CONFIG);
    capman = GetIface<CapmanIface>(mm, I_CAPMAN);
    groupman = GetIface<GroupmanIface>(mm, I_GROUPMAN);
    cmd = GetIface<CmdmanIface>(mm, I_CMDMAN);
    text = GetIface<TextIface>(mm, I_TEXT);
    zd = GetIface<ZoneIface>(mm, I_ZONE);
    pd = GetIface<PlayerIface>(mm, I_PLAYER);
    if (!ml || !lm || !cfg || !capman || !groupman || !cmd || !text || !zd || !pd) {
      release_all();
      return 1;
    }
    onlinekey = pd->AllocatePlayerData(sizeof(bool));
    if (onlinekey == -1) {
      release_all();
      return 1;
    }
    passwords = GetIface<PasswordIface>(mm, I_PASSWORD);
    {
      std::lock_guard<std::mutex> g(addmtx);
      loaded = true;
    }
    startedat = current_ticks();
    bset_unlogged = 0;
    read_group_lockout();
    for (const char *d : deferred) cmd->AddDeferred(d);
    for (const CommandDef &c : commands) cmd->AddCommand(c.name, c.func, c.help);
    for (const char *u : unlogged) cmd->AddUnlogged(u);
    follower::start(mm, pd, true);
    return 0;
  } else if (action == MODACT_UNLOAD) {
    follower::stop(mm);
    pd->Lock();
    online.clear();
    pd->Unlock();
    pd->FreePlayerData(onlinekey);
    onlinekey = -1;
    for (const CommandDef &c : commands) cmd->RemoveCommand(c.name, c.func);
    for (const char *u : unlogged) cmd->RemoveUnlogged(u);
    for (const char *d : deferred) cmd->RemoveDeferred(d);
    if (bset_unlogged) cmd->RemoveUnlogged("bset");
    bset_unlogged = 0;
    release_all();
    return 0;
  }
  return 1;
}
