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

static void release_all() {
  if (cmd) mm->ReleaseInterface(cmd);
  if (text) mm->ReleaseInterface(text);
  cmd = nullptr;
  text = nullptr;
}

EXPORT const char info_cmdmod[] = "cmdmod 1.0\nadds the command cmdmodping";

EXPORT int MM_cmdmod(ModmanIface *mm_, int action) {
  if (action == MODACT_LOAD) {
    mm = mm_;
    cmd = GetIface<CmdmanIface>(mm, I_CMDMAN);
    text = GetIface<TextIface>(mm, I_TEXT);
    if (!cmd || !text) {
      release_all();
      return 1;
    }
    cmd->AddCommand("cmdmodping", Ccmdmodping, "Args: any\nAnswers with its arguments.\n");
    return 0;
  }
  if (action == MODACT_UNLOAD) {
    cmd->RemoveCommand("cmdmodping", Ccmdmodping);
    release_all();
    return 0;
  }
  return 1;
}
