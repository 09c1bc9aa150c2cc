// The built-in "?" commands: the module's table of them and its entry, with the index
// of reached players that ?blistmod walks. The commands are in usercmd_info.cpp and
// usercmd_admin.cpp; usercmd_internal.h is what the three files share.
#include <stdio.h>
#include <time.h>

#include <iterator>

#include "commands/usercmd_internal.h"
#include "util/mutex.h"

namespace usercmd {

// ------------------------------------------------------------------- helpers

FieldText<sizeof(Player::name)> name_of(const Player *p) {
  return FieldText<sizeof(Player::name)>(p->name);
}

// "Set by <name> on Www Mmm dd hh:mm:ss yyyy", at most 127 characters.
void make_comment(char (&buf)[128], Player *p) {
  time_t now = current_time();
  struct tm lt;
  char when[64] = "";
  if (localtime_r(&now, &lt)) strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y", &lt);
  snprintf(buf, sizeof buf, "Set by %s on %s", name_of(p).s, when);
}

// ------------------------------------------------------- the reached players

static bool *in_online(Player *p) {
  return static_cast<bool *>(PPDATA(p, onlinekey));
}

// Both under the registry lock. A callback of a snapshot taken before the unload may still
// come after it, on another thread: onlinekey is -1 by then, and it does nothing.
static void index_online(Player *p) {
  if (onlinekey < 0 || *in_online(p) || !reached(p)) return;
  uint64_t order = pd->ListOrder(p);
  if (!order) return;
  online.add(order, p);
  *in_online(p) = true;
}

static void unindex_online(Player *p) {
  if (onlinekey < 0 || !*in_online(p)) return;
  online.remove(pd->ListOrder(p));
  *in_online(p) = false;
}

typedef ReachFollower<index_online, unindex_online> follower;

// ------------------------------------------------------------------- module

static const CommandDef commands[] = {
    {"recyclebiller", Crecyclebiller, recyclebiller_help, 0},
    {"shutdownbiller", Cshutdownbiller, shutdownbiller_help, 0},
    {"adduser", Cadduser, adduser_help, CMD_UNLOGGED},
    {"addzone", Caddzone, addzone_help, CMD_UNLOGGED},
    {"bremovemodule", Cbremovemodule, bremovemodule_help, CMD_DEFERRED},
    {"binsertmodule", Cbinsertmodule, binsertmodule_help, CMD_DEFERRED},
    {"bmoduleinfo", Cbmoduleinfo, bmoduleinfo_help, CMD_DEFERRED},
    {"blistmodules", Cblistmodules, blistmodules_help, CMD_DEFERRED},
    {"blistmod", Cblistmod, blistmod_help, 0},
    {"bgrouplogin", Cbgrouplogin, bgrouplogin_help, CMD_UNLOGGED},
    {"bremovegroup", Cbremovegroup, bremovegroup_help, 0},
    {"bsetgroup", Cbsetgroup, bsetgroup_help, 0},
    {"bgetgroup", Cbgetgroup, bgetgroup_help, 0},
    {"bset", Cbset, bset_help, 0},
    {"bget", Cbget, bget_help, 0},
    {"breloadconf", Cbreloadconf, breloadconf_help, 0},
    {"bwarn", Cbwarn, bwarn_help, 0},
    {"find", Cfind, find_help, 0},
    {"bversion", Cbversion, bversion_help, 0},
    {"bname", Cbname, bname_help, 0},
    {"bowner", Cbowner, bowner_help, 0},
    {"buptime", Cbuptime, buptime_help, 0},
};

// Offered only while the login log is.
static const CommandDef loginlog_commands[] = {
    {"blogins", Cblogins, blogins_help, 0},
};

}  // namespace usercmd

using namespace usercmd;

MODULE_NEEDS(usercmd, {I_MAINLOOP, &ml}, {I_LOGMAN, &lm}, {I_CONFIG, &cfg}, {I_CAPMAN, &capman},
             {I_GROUPMAN, &groupman}, {I_CMDMAN, &cmd}, {I_TEXT, &text}, {I_ZONE, &zd},
             {I_PLAYER, &pd}, {I_PASSWORD, &passwords, true}, {I_LOGINLOG, &loginlog, true});

static void release_all() {
  {
    MutexLock g(addmtx);
    loaded = false;
  }
  ReleaseNeeds(mm, needs_usercmd);
  passwords = nullptr;
  loginlog = nullptr;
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

static int load() {
  if (!GetNeeds(mm, needs_usercmd)) return 1;
  onlinekey = pd->AllocatePlayerData(sizeof(bool));
  if (onlinekey == -1) {
    release_all();
    return 1;
  }
  {
    MutexLock g(addmtx);
    loaded = true;
  }
  startedat = current_ticks();
  bset_unlogged = 0;
  read_group_lockout();
  cmd->AddCommands(commands, std::size(commands));
  if (loginlog) cmd->AddCommands(loginlog_commands, std::size(loginlog_commands));
  follower::start(mm, pd, true);
  return 0;
}

static int unload() {
  follower::stop(mm);
  pd->Lock();
  online.clear();
  int key = onlinekey;
  onlinekey = -1;
  pd->Unlock();
  pd->FreePlayerData(key);
  cmd->RemoveCommands(commands, std::size(commands));
  if (loginlog) cmd->RemoveCommands(loginlog_commands, std::size(loginlog_commands));
  if (bset_unlogged) cmd->RemoveUnlogged("bset");
  bset_unlogged = 0;
  release_all();
  return 0;
}

EXPORT int MM_usercmd(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
