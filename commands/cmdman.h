// The command manager: the table of "?" commands and the running of a command line.
#pragma once

#include "billing/player.h"

#define I_CMDMAN "cmdman"

// Runs on the thread that delivered the command, with the command lock held.
// params is never null.
typedef void (*CommandFunc)(Player *p, const char *command, const char *params);

struct CmdmanIface {
  InterfaceHead head;
  // A null name sets the function that receives unknown command words.
  void (*AddCommand)(const char *name, CommandFunc func, const char *helptext);
  void (*RemoveCommand)(const char *name, CommandFunc func);
  // Parameters of these commands never reach the log.
  void (*AddUnlogged)(const char *name);
  void (*RemoveUnlogged)(const char *name);
  // Any thread. A command of a player whose earlier deferred command has not finished
  // waits behind it, so the player sees every reply in the order the commands came.
  void (*Command)(const char *line, Player *p, int aux);
  const char *(*GetHelpText)(const char *name);
  // Commands that call the module manager: they run on the main-loop thread with no
  // command lock held, after the player's earlier commands. Their handler must not
  // unload the library that holds it.
  void (*AddDeferred)(const char *name);
  void (*RemoveDeferred)(const char *name);
};
