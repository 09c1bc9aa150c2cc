// The information and settings commands of the usercmd module.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "commands/usercmd_internal.h"
#include "core/version.h"

namespace usercmd {

// ------------------------------------------------------- information, settings

const char buptime_help[] = "Args: none\nDisplays how long the server has been running.\n";

void Cbuptime(Player *p, const char *, const char *) {
  // Ticks are hundredths of a second. 9366100 ticks make 93661 seconds: 1 day leaves 7261, 2 hours
  // leave 61, and that is 1 minute and 1 second.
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
  // Once a larger unit is shown the smaller ones follow even at zero, so exactly one day reads as
  // 1 day, 0 hours, 0 minutes and 0 seconds.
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

const char bowner_help[] = "Args: none\nDisplays the billing server owner.\n";

void Cbowner(Player *p, const char *, const char *) {
  const char *owner = cfg->GetStr(GLOBAL, "Info", "Owner");
  if (owner)
    text->SendCommandResponse(p, "This billing server is owned by %s.", owner);
  else
    text->SendCommandResponse(p, "This billing server has no listed owner.");
}

const char bname_help[] = "Args: none\nDisplays the name of this billing server.\n";

void Cbname(Player *p, const char *, const char *) {
  const char *name = cfg->GetStr(GLOBAL, "Info", "BillerName");
  if (name)
    text->SendCommandResponse(p, "Biller Name: %s", name);
  else
    text->SendCommandResponse(p, "This billing server has no listed name.");
}

const char bversion_help[] = "Args: none\nDisplays the user database version.\n";

void Cbversion(Player *p, const char *, const char *) {
  // __DATE__ and __TIME__ are fixed when this source file is compiled, so they don't move when
  // just other files are rebuilt.
  text->SendCommandResponse(p, "[%s] Version %s, built on %s at %s, running on %s %s.",
                            biller_title, biller_version, __DATE__, __TIME__, "Linux",
                            sizeof(void *) == 8 ? "64bit" : "32bit");
}

const char find_help[] =
    "Args: <all or part of a user name>\nTells you where the specified user is right now. If "
    "you specify\nonly part of a user name, it will try to find a matching name\nusing a case "
    "insensitive substring search.\n";

void Cfind(Player *p, const char *, const char *params) {
  char found[sizeof(Player::name) + 1] = "";
  char zone[sizeof(Zone::name) + 1] = "";
  // Name and zone are copied under the registry lock, since the record may change once it is given
  // up; after the unlock best serves just to tell found from not found. The buffers are one byte
  // longer than the fields, so a name that fills its field still fits with the terminator.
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

const char bwarn_help[] = "Args: <user>:<message>\nSend a red warning message to a user.\n";

void Cbwarn(Player *p, const char *, const char *params) {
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
  // A warning from staff is signed with the sender's name, one from anybody else isn't. The text
  // is cut at 249 characters, and the signature, coming last, is what a long message pushes out
  // first.
  if (capman->HasCapability(p, "isstaff"))
    snprintf(warning, sizeof warning, "WARNING: %s -%s", msg, name_of(p).s);
  else
    snprintf(warning, sizeof warning, "WARNING: %s", msg);
  // The text goes through "%s" because it holds a player's words: a '%' in the message would
  // otherwise be read as a format specifier.
  text->SendColorMsgP(target, WARN_COLOUR, "%s", warning);
  text->SendCommandResponse(p, "Player [%s] warned.", name_of(target).s);
}

const char breloadconf_help[] =
    "Args: [-f] [path]\nWith no args, causes the server to reload any config files that "
    "have\nbeen modifed since they were loaded. With {-f}, forces a reload of all\nopen files. "
    "With a string,forces a reload of all files whose pathnames\ncontain that string.\n";

static void send_msg_cb(const char *path, void *clos) {
  text->SendCommandResponse(static_cast<Player *>(clos), "  %s", path);
}

void Cbreloadconf(Player *p, const char *, const char *params) {
  // The match is exact. "-f" alone reloads all files, while "-f foo" falls to the next branch and
  // is searched for as a piece of a path. Empty parameters reload just the modified files, and
  // that branch passes no callback to list their paths.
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

const char bget_help[] =
    "Args: <section>:<key>\nDisplays the value of a global setting.\nMake sure there are no "
    "spaces around the colon.\n";

void Cbget(Player *p, const char *, const char *params) {
  // The whole "section:key" text is passed as one argument with a null key, as in Cbset, where
  // Cbowner passes the two apart.
  const char *value = cfg->GetStr(GLOBAL, params, nullptr);
  if (!value)
    text->SendCommandResponse(p, "%s not found.", params);
  else if (SecretSetting(params))
    text->SendCommandResponse(p, "%s=%s", params, MASK);
  else
    text->SendCommandResponse(p, "%s=%s", params, value);
}

const char bset_help[] =
    "Args: [-t] <section>:<key>=<value>\nSets the value of a global setting. Make sure there "
    "are no spaces around\neither the colon or the equals sign. A {-t} makes the setting "
    "temporary.\n";

#define MAX_KEY 128

void Cbset(Player *p, const char *, const char *params) {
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
  // The key ends at the first '=' or at the second colon, for the first colon belongs to it.
  // "Info:Owner=Ann" and "Info:Owner:Ann" both give key "Info:Owner" and value "Ann"; later
  // separators stay in the value. The loop stops after MAX_KEY characters: a key of exactly 128
  // followed by a separator still passes, one more character makes it too long.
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
  // One RemoveUnlogged undoes one AddUnlogged, so they are called just when the state changes, and
  // unload undoes a mark still standing. The mark outlives this handler because the log line comes
  // later; the next ?bset with an ordinary key removes it. The command lock, held while handlers
  // run, guards bset_unlogged.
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

const char blogins_help[] =
    "Args: <name> [count]\nLists the newest logins of a name (10, or count up to 100) as the "
    "login log wrote them: when (UTC), through which zone, from which address, and the answer.\n";

// The answers' codes as the log shows them.
static const char *login_answer(int code) {
  static const char *const names[] = {"ok", "new", "bad password", "banned", "not found"};
  // A code outside the table, negative ones included, reads as "other", which keeps the index in
  // bounds.
  return code >= 0 && code < (int)std::size(names) ? names[code] : "other";
}

// A read of the log answered on the sql module's result thread, after this module may
// have unloaded (addmtx and loaded say whether its interfaces are still held); the
// player's later commands wait behind a hold, as for an addition.
struct LoginsRead {
  Player *p;
  char name[sizeof(Player::name) + 1];
  CmdmanIface *cmd;
  void *hold;
};

static void logins_read(int err, const LoginLogEntry *rows, int count, void *clos) {
  auto *r = static_cast<LoginsRead *>(clos);
  {
    // addmtx is held while the replies are sent, so an unload can't give text back in between. The
    // branches all test loaded: after an unload nothing is sent, yet the hold is still released
    // below, or the player's later commands would go on waiting.
    MutexLock g(addmtx);
    if (loaded && err) {
      text->SendCommandResponse(r->p, "The login log could not be read.");
    } else if (loaded && !count) {
      text->SendCommandResponse(r->p, "No logins of [%s] are logged.", r->name);
    } else if (loaded) {
      text->SendCommandResponse(r->p, "Logins of [%s], newest first:", r->name);
      for (int i = 0; i < count; i++)
        text->SendCommandResponse(r->p, "  %s UTC, zone %u, from %s: %s", rows[i].time,
                                  rows[i].serverid, rows[i].ip, login_answer(rows[i].code));
    }
  }
  r->cmd->ReleaseBacklog(r->hold);
  mm->ReleaseInterface(r->cmd);
  delete r;
}

void Cblogins(Player *p, const char *, const char *params) {
  auto *r = new LoginsRead{p, {}, nullptr, nullptr};
  const char *rest = delimcpy(r->name, params, sizeof r->name, ' ');
  // No count, or an empty one, means 10; "Ann 25" asks for 25. Text that is no number gives 0 from
  // atoi and is refused by the range check below, as 101 is.
  int count = rest && *rest ? atoi(rest) : 10;
  if (!r->name[0] || count < 1 || count > 100) {
    delete r;
    text->SendCommandResponse(p, "Invalid syntax.");
    return;
  }
  // cmd and hold are filled in before Read, because logins_read runs on another thread and may
  // delete r before Read returns; r isn't used after that call.
  r->cmd = GetIface<CmdmanIface>(mm, I_CMDMAN);
  r->hold = r->cmd->HoldBacklog(p);
  loginlog->Read(r->name, nullptr, count, logins_read, r);
}

}  // namespace usercmd
