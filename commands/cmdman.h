// The command manager: the table of "?" commands and the running of a command line.
#pragma once

#include <stddef.h>

#include "registry/player.h"

#define I_CMDMAN "cmdman"

// Runs on the thread that delivered the command, with the command lock held.
// params is never null.
typedef void (*CommandFunc)(Player *p, const char *command, const char *params);

// The flags of a CommandDef row.
enum {
  // Its parameters never reach the log, as after AddUnlogged.
  CMD_UNLOGGED = 1,
  // It calls the module manager: it runs as after AddDeferred.
  CMD_DEFERRED = 2,
};

// One row of a module's command table, added and removed with AddCommands/RemoveCommands.
struct CommandDef {
  const char *name;
  CommandFunc func;
  const char *help;
  // CMD_UNLOGGED, CMD_DEFERRED or both; 0 for neither.
  int flags;
};

// Every operation may be called from any thread and takes the recursive command lock;
// names are copied and compared without regard to case.
struct CmdmanIface {
  InterfaceHead head;
  // A null name sets the function that receives unknown command words, replacing the
  // previous one. A name may have several entries: all run, oldest first. helptext is
  // not copied: it must stay valid while the entry is registered.
  void (*AddCommand)(const char *name, CommandFunc func, const char *helptext);
  // Removes the oldest entry of that name and function (a null name: clears the
  // unknown-word function if it is func). Safe from inside a running command.
  void (*RemoveCommand)(const char *name, CommandFunc func);
  // Parameters of these commands never reach the log.
  void (*AddUnlogged)(const char *name);
  // Undoes one AddUnlogged of the name.
  void (*RemoveUnlogged)(const char *name);
  // Runs a command line for p, which must not be null; a null line does nothing. The
  // word is the text before the first blank or '=' (at most 30 characters, one leading
  // '?' dropped). A known word needs the capability "cmd_<word>"; its handlers get the
  // text after the separators. An unknown word goes to the unknown-word function with
  // the whole line. aux is ignored. Any thread. A line of a player whose earlier
  // deferred command has not finished, or whose earlier command holds the backlog,
  // waits behind it, so the player gets the replies in the order of the commands.
  void (*Command)(const char *line, Player *p, int aux);
  // The help text of the newest entry of that name, or null; it is the registrant's.
  const char *(*GetHelpText)(const char *name);
  // Commands that call the module manager: they run on the main-loop thread with no
  // command lock held, after the player's earlier commands. Their handler must not
  // unload the library that holds it. Any thread.
  void (*AddDeferred)(const char *name);
  // Undoes one AddDeferred of the name.
  void (*RemoveDeferred)(const char *name);
  // From a command's handler whose reply comes later, from another thread: p's later
  // commands wait (on the main-loop thread afterwards) until ReleaseBacklog(hold) is
  // called, once, from any thread, after that reply has been sent. Other players'
  // commands do not wait. The hold keeps a reference to p only for comparison.
  void *(*HoldBacklog)(Player *p);
  void (*ReleaseBacklog)(void *hold);
  // AddCommand of each of the count rows, with AddUnlogged and AddDeferred of the rows
  // whose flags say so, in one hold of the command lock: no line meets a command without
  // its flags. No name may be null; the help texts are not copied. Any thread.
  void (*AddCommands)(const CommandDef *defs, size_t count);
  // Undoes AddCommands of the same rows: each row's RemoveCommand, then its flags.
  void (*RemoveCommands)(const CommandDef *defs, size_t count);
  // 1 while p has a line waiting or a reply held (HoldBacklog) in the backlog: a command
  // of p's has not sent all its replies yet; else 0. Any thread; takes the command lock.
  int (*Pending)(Player *p);
};
