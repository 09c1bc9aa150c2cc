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
  void (*Command)(const char *line, Player *p, int aux);
  const char *(*GetHelpText)(const char *name);
};
