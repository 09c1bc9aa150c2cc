// What the files of the usercmd module share: the interfaces it holds, the state its
// entry sets up, and the commands its table lists. usercmd.cpp holds the table and the
// entry, usercmd_info.cpp the information and settings commands, usercmd_admin.cpp the
// group, module and administration commands. Private to the module; no other module
// includes it.
//
// The variables are inline, one definition for the three files, and everything sits in a
// namespace of its own: the executable exports its symbols to library modules, which must
// not meet names as plain as these.
#pragma once

#include "accounts/loginlog.h"
#include "accounts/password.h"
#include "commands/capman.h"
#include "commands/cmdman.h"
#include "config/config.h"
#include "core/logman.h"
#include "core/mainloop.h"
#include "core/module.h"
#include "proto/text.h"
#include "registry/members.h"
#include "registry/player.h"
#include "registry/zone.h"
#include "util/mutex.h"

#define WARN_COLOUR 8
// What replies show for the value of a secret setting.
#define MASK "********"
// Players and groups whose bad group passwords are counted at most, each.
#define LOCKOUT_KEYS 65536
// A password typed in the game fills a field of this size at most.
#define TYPED_PASSWORD 32

namespace usercmd {

inline ModmanIface *mm;
inline MainloopIface *ml;
inline LogmanIface *lm;
inline ConfigIface *cfg;
inline CapmanIface *capman;
inline GroupmanIface *groupman;
inline CmdmanIface *cmd;
inline TextIface *text;
inline ZoneIface *zd;
inline PlayerIface *pd;
// Optional: with hashing on, ?adduser and ?addzone store the password's hash.
inline PasswordIface *passwords;
// Optional: with it (Accounts:LoginLog on) ?blogins lists logged logins.
inline LoginLogIface *loginlog;

inline int startedat;

// Whether "bset" is in cmdman's unlogged table now; read and written under cmdmtx.
inline int bset_unlogged;

// The players text reaches, in list order, so that ?blistmod costs them and not the
// stored records; under the registry lock. onlinekey's byte says whether one is in it.
inline OrderedPlayers online;
inline int onlinekey = -1;

// Whether the interfaces are still held, for an addition that finishes on the password
// module's pool (usercmd_admin.cpp).
inline Mutex addmtx;
inline bool loaded GUARDED_BY(addmtx);

// ------------------------------------------------------------------- helpers

FieldText<sizeof(Player::name)> name_of(const Player *p);
// "Set by <name> on Www Mmm dd hh:mm:ss yyyy", at most 127 characters.
void make_comment(char (&buf)[128], Player *p);
// Reads the limits of wrong group passwords from the settings.
void read_group_lockout();

// ------------------------------------------------ usercmd_info.cpp

extern const char blogins_help[];
void Cblogins(Player *p, const char *command, const char *params);
extern const char buptime_help[];
void Cbuptime(Player *p, const char *command, const char *params);
extern const char bowner_help[];
void Cbowner(Player *p, const char *command, const char *params);
extern const char bname_help[];
void Cbname(Player *p, const char *command, const char *params);
extern const char bversion_help[];
void Cbversion(Player *p, const char *command, const char *params);
extern const char find_help[];
void Cfind(Player *p, const char *command, const char *params);
extern const char bwarn_help[];
void Cbwarn(Player *p, const char *command, const char *params);
extern const char breloadconf_help[];
void Cbreloadconf(Player *p, const char *command, const char *params);
extern const char bget_help[];
void Cbget(Player *p, const char *command, const char *params);
extern const char bset_help[];
void Cbset(Player *p, const char *command, const char *params);

// ----------------------------------------------- usercmd_admin.cpp

extern const char bgetgroup_help[];
void Cbgetgroup(Player *p, const char *command, const char *params);
extern const char bsetgroup_help[];
void Cbsetgroup(Player *p, const char *command, const char *params);
extern const char bremovegroup_help[];
void Cbremovegroup(Player *p, const char *command, const char *params);
extern const char bgrouplogin_help[];
void Cbgrouplogin(Player *p, const char *command, const char *params);
extern const char blistmod_help[];
void Cblistmod(Player *p, const char *command, const char *params);
extern const char blistmodules_help[];
void Cblistmodules(Player *p, const char *command, const char *params);
extern const char bmoduleinfo_help[];
void Cbmoduleinfo(Player *p, const char *command, const char *params);
extern const char binsertmodule_help[];
void Cbinsertmodule(Player *p, const char *command, const char *params);
extern const char bremovemodule_help[];
void Cbremovemodule(Player *p, const char *command, const char *params);
extern const char addzone_help[];
void Caddzone(Player *p, const char *command, const char *params);
extern const char adduser_help[];
void Cadduser(Player *p, const char *command, const char *params);
extern const char shutdownbiller_help[];
void Cshutdownbiller(Player *p, const char *command, const char *params);
extern const char recyclebiller_help[];
void Crecyclebiller(Player *p, const char *command, const char *params);

}  // namespace usercmd
