#include "commands/cmdman.h"

#include <pthread.h>
#include <stdio.h>

#include "commands/capman.h"
#include "config/config.h"
#include "core/logman.h"
#include "messaging/text.h"
#include "util/metrics.h"

#define MAX_WORD 30

struct CommandEntry {
  CommandFunc func;
  const char *helptext;
  // Set when the entry is removed while a command runs; it is freed when the run ends.
  int removed;
};

static ModmanIface *mm;
static LogmanIface *lm;
static ConfigIface *cfg;
static PlayerIface *pd;
static CapmanIface *capman;
static TextIface *text;

static pthread_mutex_t cmdmtx;
static HashTable *cmds;
static HashTable *dontlog_table;
static CommandFunc defaultfunc;
// Nesting depth of running commands and the entries removed meanwhile; both under cmdmtx.
static int running;
static LinkedList removed;

static void AddCommand(const char *name, CommandFunc func, const char *helptext);
static void RemoveCommand(const char *name, CommandFunc func);
static void AddUnlogged(const char *name);
static void RemoveUnlogged(const char *name);
static void Command(const char *line, Player *p, int aux);
static const char *GetHelpText(const char *name);

static CmdmanIface cmdint = {
    INTERFACE_HEAD_INIT(I_CMDMAN, "cmdman"),
    AddCommand,
    RemoveCommand,
    AddUnlogged,
    RemoveUnlogged,
    Command,
    GetHelpText,
};

static void AddCommand(const char *name, CommandFunc func, const char *helptext) {
  pthread_mutex_lock(&cmdmtx);
  if (!name) {
    defaultfunc = func;
  } else {
    CommandEntry *ce = static_cast<CommandEntry *>(amalloc(sizeof *ce));
    ce->func = func;
    ce->helptext = helptext;
    ce->removed = 0;
    HashAdd(cmds, name, ce);
  }
  pthread_mutex_unlock(&cmdmtx);
}

static void RemoveCommand(const char *name, CommandFunc func) {
  pthread_mutex_lock(&cmdmtx);
  if (!name) {
    if (defaultfunc == func) defaultfunc = nullptr;
  } else {
    LinkedList lst;
    LLInit(&lst);
    HashGetAppend(cmds, name, &lst);
    for (Link *l = LLGetHead(&lst); l; l = l->next) {
      CommandEntry *ce = static_cast<CommandEntry *>(l->data);
      if (ce->func != func) continue;
      HashRemove(cmds, name, ce);
      if (running) {
        ce->removed = 1;
        LLAddLast(&removed, ce);
      } else {
        afree(ce);
      }
      break;
    }
    LLEmpty(&lst);
  }
  pthread_mutex_unlock(&cmdmtx);
}

// Taken under cmdmtx as well, since a command may load a module that registers here
// while another thread reads the table.
static void AddUnlogged(const char *name) {
  pthread_mutex_lock(&cmdmtx);
  HashAdd(dontlog_table, name, reinterpret_cast<void *>(1));
  pthread_mutex_unlock(&cmdmtx);
}

static void RemoveUnlogged(const char *name) {
  pthread_mutex_lock(&cmdmtx);
  HashRemove(dontlog_table, name, reinterpret_cast<void *>(1));
  pthread_mutex_unlock(&cmdmtx);
}

static int dontlog(const char *word) {
  return HashGetOne(dontlog_table, word) != nullptr;
}

static void log_command(Player *p, const char *word, const char *params) {
  lm->Log(L_INFO, "<cmdman> command by %.32s: %s %s", p->name, word,
          dontlog(word) ? "..." : params);
}

static int allowed(Player *p, const char *word) {
  char cap[40];
  snprintf(cap, sizeof cap, "cmd_%s", word);
  return capman->HasCapability(p, cap);
}

static void Command(const char *line, Player *p, int) {
  if (!line) return;

  char buf[MAX_WORD + 1];
  int n = 0;
  const char *s = line;
  while (*s && *s != ' ' && *s != '=' && n < MAX_WORD) buf[n++] = *s++;
  buf[n] = 0;
  while (*s == ' ' || *s == '=') s++;
  const char *params = s;
  const char *word = buf[0] == '?' ? buf + 1 : buf;

  pthread_mutex_lock(&cmdmtx);
  LinkedList lst;
  LLInit(&lst);
  HashGetAppend(cmds, word, &lst);

  if (LLIsEmpty(&lst)) {
    if (defaultfunc) defaultfunc(p, word, line);
  } else if (allowed(p, word)) {
    metrics::count(metrics::traffic.commands_run);
    // A handler may remove entries of this very list (by unloading their module): the
    // snapshot's entries stay allocated until the outermost run ends, and are skipped
    // once marked.
    running++;
    for (Link *l = LLGetHead(&lst); l; l = l->next) {
      CommandEntry *ce = static_cast<CommandEntry *>(l->data);
      if (!ce->removed && ce->func) ce->func(p, word, params);
    }
    log_command(p, word, params);
    if (--running == 0) {
      while (!LLIsEmpty(&removed)) afree(LLRemoveFirst(&removed));
    }
  } else {
    metrics::count(metrics::traffic.commands_denied);
    text->SendCommandResponse(p, "You are not allowed to use ?%s.", word);
    lm->Log(L_DRIVEL, "<cmdman> [%.32s] permission denied for ?%s", p->name, word);
  }

  LLEmpty(&lst);
  pthread_mutex_unlock(&cmdmtx);
}

static const char *GetHelpText(const char *name) {
  if (!name) return nullptr;
  pthread_mutex_lock(&cmdmtx);
  LinkedList lst;
  LLInit(&lst);
  HashGetAppend(cmds, name, &lst);
  Link *last = LLGetTail(&lst);
  const char *ht = last ? static_cast<CommandEntry *>(last->data)->helptext : nullptr;
  LLEmpty(&lst);
  pthread_mutex_unlock(&cmdmtx);
  return ht;
}

static void release_all() {
  if (text) mm->ReleaseInterface(text);
  if (pd) mm->ReleaseInterface(pd);
  if (lm) mm->ReleaseInterface(lm);
  if (capman) mm->ReleaseInterface(capman);
  if (cfg) mm->ReleaseInterface(cfg);
  text = nullptr;
  pd = nullptr;
  lm = nullptr;
  capman = nullptr;
  cfg = nullptr;
}

EXPORT int MM_cmdman(ModmanIface *mm_, int action) {
  if (action == MODACT_LOAD) {
    mm = mm_;
    lm = GetIface<LogmanIface>(mm, I_LOGMAN);
    cfg = GetIface<ConfigIface>(mm, I_CONFIG);
    pd = GetIface<PlayerIface>(mm, I_PLAYER);
    capman = GetIface<CapmanIface>(mm, I_CAPMAN);
    text = GetIface<TextIface>(mm, I_TEXT);
    if (!lm || !cfg || !pd || !capman || !text) {
      release_all();
      return 1;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cmdmtx, &attr);
    pthread_mutexattr_destroy(&attr);
    cmds = HashAlloc();
    dontlog_table = HashAlloc();
    defaultfunc = nullptr;
    running = 0;
    LLInit(&removed);
    mm->RegInterface(&cmdint);
    return 0;
  } else if (action == MODACT_UNLOAD) {
    if (mm->UnregInterface(&cmdint)) return 1;
    HashFree(dontlog_table);
    HashEnum(cmds, hash_enum_afree, nullptr);
    HashFree(cmds);
    dontlog_table = nullptr;
    cmds = nullptr;
    pthread_mutex_destroy(&cmdmtx);
    release_all();
    return 0;
  }
  return 1;
}
