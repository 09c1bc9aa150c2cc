// A library module that offers one command, for the tests that load and unload
// modules with the staff commands.
#include "commands/cmdman.h"
#include "core/module.h"
#include "proto/text.h"

static ModmanIface *mm;
static CmdmanIface *cmd;
static TextIface *text;

static void Ccmdmodping(Player *p, const char *, const char *params) {
  text->SendCommandResponse(p, "cmdmod pong: %s", params);
}

MODULE_NEEDS(cmdmod, {I_CMDMAN, &cmd}, {I_TEXT, &text});

static void release_all() {
  ReleaseNeeds(mm, needs_cmdmod);
  cmd = nullptr;
  text = nullptr;
}

EXPORT const char info_cmdmod[] = "cmdmod 1.0\nadds the command cmdmodping";

static int load() {
  if (!GetNeeds(mm, needs_cmdmod)) return 1;
  cmd->AddCommand("cmdmodping", Ccmdmodping, "Args: any\nAnswers with its arguments.\n");
  return 0;
}

static int unload() {
  cmd->RemoveCommand("cmdmodping", Ccmdmodping);
  release_all();
  return 0;
}

EXPORT int MM_cmdmod(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
