// The group, module and administration commands of the usercmd module.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "accounts/lockout.h"
#include "commands/usercmd_internal.h"
#include "core/cmod.h"
#include "registry/events.h"
#include "util/mutex.h"

namespace usercmd {

// ------------------------------------------------------------------- groups

const char bgetgroup_help[] =
    "Args: [user]\nDisplays the group of the specified user, or if none specified, your own.\n";

void Cbgetgroup(Player *p, const char *, const char *params) {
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

const char bsetgroup_help[] =
    "Args: [-p] <group:user>\nAssigns the group given as an argument to the target user. The "
    "user\nmust be in group {default}, or the server will refuse to change their\ngroup. "
    "Additionally, the user giving the command must have the appropriate capability.\nThe "
    "optional -p means to assign the group permanently. Otherwise, when\nthe target user logs "
    "out or changes arenas, the group will be lost.\n";

void Cbsetgroup(Player *p, const char *, const char *params) {
  if (!*params) return;
  // params is const and the parsing below writes a terminator into the text, so it works on a
  // copy. group and user point into that copy, so the early returns free it first and the normal
  // path frees it after the last reply.
  char *copy = astrdup(params);

  int permanent = 0;
  char *arg = copy;
  char *sp;
  // A word followed by a space is read as an option, and what follows the last space is the
  // group:user argument. For "-p mod:Ann" the loop sees "-p", sets permanent and leaves arg at
  // "mod:Ann". A word that is no option is skipped without a reply; a trailing space leaves arg
  // empty and the command ends silently.
  while ((sp = strchr(arg, ' '))) {
    if (strncmp(arg, "perm", 4) == 0 || strncmp(arg, "-p", 2) == 0) permanent = 1;
    arg = sp + 1;
  }
  if (!*arg) {
    afree(copy);
    return;
  }

  // The text is split from the right: the last colon starts the user, and the colon before it, if
  // there is one, starts the group. "mod:Ann" gives group "mod" and user "Ann"; "x:mod:Ann" gives
  // the same, with "x" ignored.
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
  // The right to assign is tied to the new group: for "mod" the caller needs the capability
  // "higher_than_mod". The check comes before the look at the target's current group, so a caller
  // without the right isn't told whether the target already has one.
  snprintf(cap, sizeof cap, "higher_than_%s", group);
  if (!capman->HasCapability(p, cap)) {
    text->SendCommandResponse(p, "You don't have permission to put users in '%s'.", group);
    lm->Log(L_WARN, "<usercmd> %s doesn't have permission to put users in '%s'", name_of(p).s,
            group);
    afree(copy);
    return;
  }

  // A target outside "default" is refused, so an assignment can't silently replace a group given
  // earlier; that group has to be removed first.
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

const char bremovegroup_help[] =
    "Args: <user>\nRemoves a group from a user, returning him to group 'default'. If\nthe group "
    "was assigned for this session only, then it will be removed\nfor this session; if it is a "
    "global group, it will be removed globally.\n";

void Cbremovegroup(Player *p, const char *, const char *params) {
  if (!*params) return;
  Player *t = pd->FindPlayerByName(params);
  if (!t) {
    text->SendCommandResponse(p, "[%s] is offline.", params);
    return;
  }

  char group[32];
  // The copy fixes one group name for the check, both replies and the log line. It holds at most
  // 31 characters, so the capability below fits: 12 for "higher_than_", 31 for the group and the
  // terminator make 44 of 48 bytes.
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

const char bgrouplogin_help[] =
    "Args: <group> <password>\nLogs you in to the specified group,if the password is "
    "correct.\n";

// Wrong group passwords are counted with the login lockout's settings: per player
// (MaxFailedLogins), and per group (MaxFailedLoginsPerIP), since many players on many
// zones can guess at one group's password together. Commands run on the receive and
// main-loop threads, so the counters take a lock of their own.
static Mutex groupmtx;
static Lockout groupbyplayer GUARDED_BY(groupmtx), groupbyname GUARDED_BY(groupmtx);

// Makes the key of a lockout counter. ASCII letters are lowered, so "Ann" and "ANN" share one
// count and a change of case doesn't start a new one.
static std::string folded(const char *s) {
  std::string f(s);
  for (char &c : f) c = AsciiLower(c);
  return f;
}

void read_group_lockout() {
  // The setting is in seconds while ticks are hundredths of a second, so the default of 300
  // becomes a window of 30000 ticks, used for both counters.
  int window = cfg->GetInt(GLOBAL, "Security", "LockoutSeconds", 300) * 100;
  MutexLock g(groupmtx);
  groupbyplayer.configure(cfg->GetInt(GLOBAL, "Security", "MaxFailedLogins", 0), window,
                          LOCKOUT_KEYS);
  groupbyname.configure(cfg->GetInt(GLOBAL, "Security", "MaxFailedLoginsPerIP", 0), window,
                        LOCKOUT_KEYS);
}

// A login goes through three steps: refuse if either counter is locked, check the password, then
// record the outcome. A locked player or group is refused before the password is looked at, so
// even the right one fails then, and the refused attempt isn't counted as another failure here.
// groupmtx is held just around the counter calls, not during the password check, the logging or
// the replies.
void Cbgrouplogin(Player *p, const char *, const char *params) {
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
    MutexLock g(groupmtx);
    locked = groupbyplayer.locked(who, now) || groupbyname.locked(which, now);
  }
  if (locked) {
    lm->Log(L_MALICIOUS, "<usercmd> [%s] is locked out of group logins for '%s'", name.s, group);
    text->SendCommandResponse(p, "Too many bad passwords for '%s'; try again later.", group);
    return;
  }
  if (groupman->CheckGroupPassword(group, pw)) {
    {
      MutexLock g(groupmtx);
      // The success is reported to the player's counter and not to the group's, so one member's
      // login has no effect on the count of wrong guesses at that group's password.
      groupbyplayer.succeeded(who);
    }
    groupman->SetTempGroup(p, group);
    text->SendCommandResponse(p, "You are now in '%s'.", group);
    return;
  }
  bool byplayer, bygroup;
  {
    MutexLock g(groupmtx);
    // Both results are stored before they are tested, because an || of the two calls would skip
    // the group's counter whenever the player's had reached its limit. If both report the limit,
    // the log line names the player.
    byplayer = groupbyplayer.failed(who, now);
    bygroup = groupbyname.failed(which, now);
  }
  lm->Log(L_MALICIOUS, "<usercmd> [%s] gave a bad password for group '%s'", name.s, group);
  if (byplayer || bygroup)
    lm->Log(L_MALICIOUS, "<usercmd> [%s] reached the bad group password limit %s", name.s,
            byplayer ? "for the player" : "for the group");
  text->SendCommandResponse(p, "Bad password for '%s'.", group);
}

const char blistmod_help[] =
    "Args: none\nLists all staff members online and which group they belong to.\n";

// The players who are reached, for a staff member who logged off stays in its group.
void Cblistmod(Player *p, const char *, const char *) {
  text->SendCommandResponse(p, ": %20s %s", "[Name]", "[Occupation]");
  int seeall = capman->HasCapability(p, "seeallstaff");
  unsigned shown = 0;

  // The registry lock is held across the walk because index_online and unindex_online change
  // online under it. total is read in the same hold and is independent of the filters below, which
  // decide what shown counts.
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

// EnumModules calls this with a module's name; clos is the ModList of list_modules. An empty
// filter accepts every name, otherwise the name must contain the filter text. The name is
// duplicated, so the list owns its strings and list_modules frees them.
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
  // "-s" may stand anywhere among the words, and of several other words the last becomes the
  // filter: "-s foo bar" sorts and filters by "bar".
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
    // The room this entry takes: a leading space, the name, and a newline after each tenth name.
    // count runs on across texts, so the line breaks follow the whole list and not the single
    // text.
    size_t need = 1 + strlen(name) + (count % 10 == 0 ? 1 : 0);
    // The text is sent once the next entry and the terminator would no longer both fit: with len
    // 240 and a nine-letter name need is 10, and 250 reaches the buffer size. The test of len
    // keeps an empty text from going out when a single name is too long by itself.
    if (len + need >= sizeof buf && len > 0) {
      t->SendCommandResponse(p, "%s", buf);
      len = 0;
      buf[0] = '\0';
    }
    len += static_cast<size_t>(
        snprintf(buf + len, sizeof buf - len, " %s%s", name, count % 10 == 0 ? "\n" : ""));
    // snprintf returns the length it wanted to write, not what it wrote. A 300-character name in
    // an empty buffer returns 301 while buf holds 249 characters; the cut keeps len equal to the
    // text really there.
    if (len >= sizeof buf) len = sizeof buf - 1;
  }
  if (len > 0) t->SendCommandResponse(p, "%s", buf);
  LLEnum(&list.names, afree);
  LLEmpty(&list.names);
}

// The info text is split at newlines and sent one piece per reply. The first carries "Info:", the
// others ":" padded to the same five columns so that the text lines up. A module counts as unknown
// when both its info and its loader are null.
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
  // release_all sets the module's own text pointer to null when this module unloads. run may cause
  // that, so its replies go through this separate reference, which is given back once run has
  // returned.
  TextIface *t = GetIface<TextIface>(mm, I_TEXT);
  if (!t) return;
  run(t, p, params);
  mm->ReleaseInterface(t);
}

// The specifier after a loader's "<signature>", as the loader sees it.
static const char *loader_part(const char *spec) {
  // For "<sig> lib:mod" the result is "lib:mod"; a specifier that doesn't start with '<', or has
  // no closing '>', is returned whole.
  const char *close = *spec == '<' ? strchr(spec, '>') : nullptr;
  if (!close) return spec;
  for (spec = close + 1; *spec == ' ' || *spec == '\t';) spec++;
  return spec;
}

static void insert_module(TextIface *t, Player *p, const char *params) {
  // The library check runs after a failed load and just chooses the reply; it isn't what stops the
  // load here.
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

const char blistmodules_help[] =
    "Args: [-s] [text]\nLists all the modules currently loaded into the server. -s sorts by "
    "name.\nOptional text limits module display to those containing the given text.\n";

void Cblistmodules(Player *p, const char *, const char *params) {
  with_own_text(list_modules, p, params);
}

const char bmoduleinfo_help[] =
    "Args: <module>\nDisplays information about the specified module.\nThis might include a "
    "version number and a general description of the module.\n";

void Cbmoduleinfo(Player *p, const char *, const char *params) {
  with_own_text(module_info, p, params);
}

const char binsertmodule_help[] = "Args: <module>\nLoads the specified module into the server.\n";

void Cbinsertmodule(Player *p, const char *, const char *params) {
  with_own_text(insert_module, p, params);
}

const char bremovemodule_help[] =
    "Args: <module>\nAttempts to unload the specified module from the server.\n";

void Cbremovemodule(Player *p, const char *, const char *params) {
  with_own_text(remove_module, p, params);
}

// ----------------------------------------------------------- administration

// The handlers of ACTION_NEW copy what they need at once, so the records go when they
// return. password: the typed one, or its hash.
static void create_zone(Player *p, uint32_t serverid, const char *password) {
  Zone *z = zd->NewZone();
  // A hash may fill the whole field, while a typed password is cut to the TYPED_PASSWORD size.
  // create_user makes the same choice.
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
  // The name is copied out of the record before FreePlayer, because the reply still needs it.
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

static void added(const char *hash, void *clos) {
  Addition *a = static_cast<Addition *>(clos);
  {
    // Held until the reply is out: release_all must take addmtx to clear loaded before it gives
    // the interfaces back, so an unload that starts now waits for this addition. If loaded is
    // already false nothing is added or said, but the hold is still released below.
    MutexLock g(addmtx);
    if (loaded && hash && a->zone)
      create_zone(a->p, a->serverid, hash);
    else if (loaded && hash)
      create_user(a->p, a->name, hash);
    else if (loaded)
      text->SendCommandResponse(a->p, "The password could not be hashed.");
  }
  // ReleaseBacklog takes the command lock. A command thread can hold that lock and wait for
  // addmtx, so making this call inside the block above could leave the two threads waiting for
  // each other.
  a->cmd->ReleaseBacklog(a->hold);
  mm->ReleaseInterface(a->cmd);
  delete a;
}

static void hash_then_add(Player *p, const char *typed, Addition *a) {
  a->cmd = GetIface<CmdmanIface>(mm, I_CMDMAN);
  a->hold = a->cmd->HoldBacklog(p);
  // added may run before Hash returns, and it deletes a. So cmd and hold are filled in first, and
  // a isn't touched after this call.
  passwords->Hash(typed, added, a);
}

const char addzone_help[] =
    "Args: <ServerID>:<password>\nAdds a zone to the biller.\nUseful for closed systems.\n";

void Caddzone(Player *p, const char *, const char *params) {
  // The first colon ends the ServerID and everything after it is the password, colons included:
  // "12:a:b" gives ServerID 12 and password "a:b".
  const char *colon = strchr(params, ':');
  if (!colon) {
    text->SendCommandResponse(p, "Invalid syntax.");
    return;
  }
  uint32_t serverid = static_cast<uint32_t>(aatoi(params));

  zd->Lock();
  Zone *stored = zd->FindZoneBySID(serverid);
  if (stored) {
    // stored belongs to the registry, so its name and id are copied while the zone lock is held,
    // and the reply is sent after the unlock.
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

const char adduser_help[] =
    "Args: <name>:<password>\nAdds a user to the biller.\nUseful for closed systems.\n";

void Cadduser(Player *p, const char *, const char *params) {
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

const char shutdownbiller_help[] =
    "Args: none\nShuts down the billing server.\nUse with caution.\n";

void Cshutdownbiller(Player *p, const char *, const char *) {
  text->SendColorMsgP(p, WARN_COLOUR, "Goodbye :(");
  ml->KillML(EXIT_STOP);
}

const char recyclebiller_help[] =
    "Args: none\nShuts down the billing server with a restart exit code for a resurrection "
    "script.\n";

// Works as Cshutdownbiller does, with the farewell sent before the main loop is told to stop. The
// exit code is what matters: EXIT_RESTART lets the script that started the server tell a restart
// from a stop.
void Crecyclebiller(Player *p, const char *, const char *) {
  text->SendColorMsgP(p, WARN_COLOUR, "***rides off into sunset***");
  ml->KillML(EXIT_RESTART);
}

}  // namespace usercmd
