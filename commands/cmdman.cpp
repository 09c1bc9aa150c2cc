#include "commands/cmdman.h"

#include <stdio.h>

#include "commands/capman.h"
#include "config/config.h"
#include "core/logman.h"
#include "core/mainloop.h"
#include "proto/text.h"
#include "util/metrics.h"
#include "util/mutex.h"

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
static MainloopIface *ml;

// Recursive: a command's handler runs under it and may call this interface again (one
// whose password is hashed on the password pool leaves its hold with HoldBacklog).
static RecursiveMutex cmdmtx;
static HashTable *cmds GUARDED_BY(cmdmtx);
static HashTable *dontlog_table GUARDED_BY(cmdmtx);
// The module manager's lock is held while start-up and shutdown run entry functions,
// and those add and remove commands under the command lock; a command on the receive
// thread also runs under the billing lock, which an unload takes under the manager's
// lock. So a command that calls the manager must not run there: it waits in the backlog
// and runs on the main-loop thread, outside the command lock. Loads and unloads run on
// the main thread only (start-up, these commands, shutdown), so nothing unloads a
// handler between its look-up and its call. The backlog is one queue in arrival order:
// while a player has a line in it, the player's later lines join it too, so replies
// keep the order of the commands. The line that runs stays first until it is done. A
// command whose reply comes later from another thread (a password hashed on the
// password module's pool) leaves a hold in the backlog instead, right behind its own
// line: the player's later lines wait behind the hold until it is released, while
// other players' lines go past it.
static HashTable *deferred_table GUARDED_BY(cmdmtx);
struct Backlog {
  Player *p;
  // Null for a hold.
  char *line;
};
static LinkedList backlog GUARDED_BY(cmdmtx);
// The backlog line that runs now, or null.
static Backlog *current GUARDED_BY(cmdmtx);
// Whether a timer to drain the backlog is started and has not begun yet.
static int drain_started GUARDED_BY(cmdmtx);
static CommandFunc defaultfunc GUARDED_BY(cmdmtx);
// Nesting depth of running commands and the entries removed meanwhile.
static int running GUARDED_BY(cmdmtx);
static LinkedList removed GUARDED_BY(cmdmtx);

static void AddCommand(const char *name, CommandFunc func, const char *helptext);
static void RemoveCommand(const char *name, CommandFunc func);
static void AddUnlogged(const char *name);
static void RemoveUnlogged(const char *name);
static void Command(const char *line, Player *p, int aux);
static const char *GetHelpText(const char *name);
static void AddDeferred(const char *name);
static void RemoveDeferred(const char *name);
static void *HoldBacklog(Player *p);
static void ReleaseBacklog(void *hold);
static void AddCommands(const CommandDef *defs, size_t count);
static void RemoveCommands(const CommandDef *defs, size_t count);
static int Pending(Player *p);

static CmdmanIface cmdint = {
    .head = INTERFACE_HEAD_INIT(I_CMDMAN, "cmdman"),
    .AddCommand = AddCommand,
    .RemoveCommand = RemoveCommand,
    .AddUnlogged = AddUnlogged,
    .RemoveUnlogged = RemoveUnlogged,
    .Command = Command,
    .GetHelpText = GetHelpText,
    .AddDeferred = AddDeferred,
    .RemoveDeferred = RemoveDeferred,
    .HoldBacklog = HoldBacklog,
    .ReleaseBacklog = ReleaseBacklog,
    .AddCommands = AddCommands,
    .RemoveCommands = RemoveCommands,
    .Pending = Pending,
};

static void AddCommand(const char *name, CommandFunc func, const char *helptext) {
  RecursiveMutexLock g(cmdmtx);
  if (!name) {
    defaultfunc = func;
  } else {
    CommandEntry *ce = static_cast<CommandEntry *>(amalloc(sizeof *ce));
    ce->func = func;
    ce->helptext = helptext;
    ce->removed = 0;
    HashAdd(cmds, name, ce);
  }
}

static void RemoveCommand(const char *name, CommandFunc func) {
  RecursiveMutexLock g(cmdmtx);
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
}

// The tables of words are changed under cmdmtx as well, since a command may load a
// module that registers here while another thread reads them.
static void mark_word(HashTable **table, const char *name, int on) {
  RecursiveMutexLock g(cmdmtx);
  if (on)
    HashAdd(*table, name, reinterpret_cast<void *>(1));
  else
    HashRemove(*table, name, reinterpret_cast<void *>(1));
}

static void AddUnlogged(const char *name) {
  mark_word(&dontlog_table, name, 1);
}

static void RemoveUnlogged(const char *name) {
  mark_word(&dontlog_table, name, 0);
}

static int dontlog(const char *word) REQUIRES(cmdmtx) {
  return HashGetOne(dontlog_table, word) != nullptr;
}

static void log_command(Player *p, const char *word, const char *params) REQUIRES(cmdmtx) {
  lm->Log(L_INFO, "<cmdman> command by %s: %s %s", FieldText<sizeof(Player::name)>(p->name).s, word,
          dontlog(word) ? "..." : params);
}

static int allowed(Player *p, const char *word) {
  char cap[40];
  snprintf(cap, sizeof cap, "cmd_%s", word);
  return capman->HasCapability(p, cap);
}

// The word ends at a blank, an equals sign or after MAX_WORD characters; the parameters
// start after the blanks and equals signs that follow it.
static const char *split_word(const char *line, char (&buf)[MAX_WORD + 1]) {
  int n = 0;
  const char *s = line;
  while (*s && *s != ' ' && *s != '=' && n < MAX_WORD) buf[n++] = *s++;
  buf[n] = 0;
  while (*s == ' ' || *s == '=') s++;
  return s;
}

static const char *word_of(char (&buf)[MAX_WORD + 1]) {
  return buf[0] == '?' ? buf + 1 : buf;
}

static int deferred(const char *word) REQUIRES(cmdmtx) {
  return HashGetOne(deferred_table, word) != nullptr;
}

// Caller holds cmdmtx once; with unlocked set, the handlers run with it released.
static void run_line(const char *line, Player *p, int unlocked) REQUIRES(cmdmtx) {
  char buf[MAX_WORD + 1];
  const char *params = split_word(line, buf);
  const char *word = word_of(buf);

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
      if (ce->removed || !ce->func) continue;
      CommandFunc func = ce->func;
      if (unlocked) {
        cmdmtx.unlock();
        func(p, word, params);
        cmdmtx.lock();
      } else {
        func(p, word, params);
      }
    }
    log_command(p, word, params);
    if (--running == 0) {
      while (!LLIsEmpty(&removed)) afree(LLRemoveFirst(&removed));
    }
  } else {
    metrics::count(metrics::traffic.commands_denied);
    text->SendCommandResponse(p, "You are not allowed to use ?%s.", word);
    lm->Log(L_DRIVEL, "<cmdman> [%s] permission denied for ?%s",
            FieldText<sizeof(Player::name)>(p->name).s, word);
  }

  LLEmpty(&lst);
}

static int run_backlog(void *);

static int has_backlog(Player *p) REQUIRES(cmdmtx) {
  for (Link *l = LLGetHead(&backlog); l; l = l->next)
    if (static_cast<Backlog *>(l->data)->p == p) return 1;
  return 0;
}

static void free_backlog(const void *b) {
  const Backlog *item = static_cast<const Backlog *>(b);
  afree(item->line);
  afree(item);
}

static void start_drain() REQUIRES(cmdmtx) {
  if (drain_started) return;
  drain_started = 1;
  ml->StartTimer(run_backlog, 0, 0, nullptr, nullptr);
}

// The oldest line whose player has no hold before it; null when there is none. The
// backlog is short: a walk costs less than an index of it would.
static Backlog *next_runnable() REQUIRES(cmdmtx) {
  LinkedList held;
  LLInit(&held);
  Backlog *found = nullptr;
  for (Link *l = LLGetHead(&backlog); l && !found; l = l->next) {
    Backlog *item = static_cast<Backlog *>(l->data);
    if (!item->line)
      LLAddLast(&held, item->p);
    else if (!LLMember(&held, item->p))
      found = item;
  }
  LLEmpty(&held);
  return found;
}

// On the main-loop thread. Every timer drains what it can of the backlog; a later one
// may find nothing to run.
static int run_backlog(void *) {
  RecursiveMutexLock g(cmdmtx);
  drain_started = 0;
  while (Backlog *item = next_runnable()) {
    char buf[MAX_WORD + 1];
    split_word(item->line, buf);
    current = item;
    run_line(item->line, item->p, deferred(word_of(buf)));
    current = nullptr;
    LLRemove(&backlog, item);
    free_backlog(item);
  }
  return 0;
}

static void Command(const char *line, Player *p, int) {
  if (!line) return;

  RecursiveMutexLock g(cmdmtx);
  char buf[MAX_WORD + 1];
  split_word(line, buf);
  if (has_backlog(p) || deferred(word_of(buf))) {
    Backlog *item = static_cast<Backlog *>(amalloc(sizeof *item));
    item->p = p;
    item->line = astrdup(line);
    LLAddLast(&backlog, item);
    start_drain();
  } else {
    run_line(line, p, 0);
  }
}

static void *HoldBacklog(Player *p) {
  RecursiveMutexLock g(cmdmtx);
  Backlog *hold = static_cast<Backlog *>(amalloc(sizeof *hold));
  hold->p = p;
  // Behind the running line, ahead of the player's lines queued meanwhile; a line run
  // at once had none queued, and nothing is queued while it runs under the lock.
  Link *at = nullptr;
  if (current && current->p == p)
    for (at = LLGetHead(&backlog); at && at->data != current; at = at->next) {
    }
  if (at)
    LLInsertAfter(&backlog, at, hold);
  else
    LLAddLast(&backlog, hold);
  return hold;
}

static int Pending(Player *p) {
  RecursiveMutexLock g(cmdmtx);
  return has_backlog(p);
}

static void ReleaseBacklog(void *hold) {
  RecursiveMutexLock g(cmdmtx);
  LLRemove(&backlog, hold);
  afree(hold);
  if (!LLIsEmpty(&backlog)) start_drain();
}

static void AddDeferred(const char *name) {
  mark_word(&deferred_table, name, 1);
}

static void RemoveDeferred(const char *name) {
  mark_word(&deferred_table, name, 0);
}

static void AddCommands(const CommandDef *defs, size_t count) {
  RecursiveMutexLock g(cmdmtx);
  for (const CommandDef *d = defs; d < defs + count; d++) {
    if (d->flags & CMD_DEFERRED) AddDeferred(d->name);
    if (d->flags & CMD_UNLOGGED) AddUnlogged(d->name);
    AddCommand(d->name, d->func, d->help);
  }
}

static void RemoveCommands(const CommandDef *defs, size_t count) {
  RecursiveMutexLock g(cmdmtx);
  for (const CommandDef *d = defs; d < defs + count; d++) {
    RemoveCommand(d->name, d->func);
    if (d->flags & CMD_UNLOGGED) RemoveUnlogged(d->name);
    if (d->flags & CMD_DEFERRED) RemoveDeferred(d->name);
  }
}

static const char *GetHelpText(const char *name) {
  if (!name) return nullptr;
  RecursiveMutexLock g(cmdmtx);
  LinkedList lst;
  LLInit(&lst);
  HashGetAppend(cmds, name, &lst);
  Link *last = LLGetTail(&lst);
  const char *ht = last ? static_cast<CommandEntry *>(last->data)->helptext : nullptr;
  LLEmpty(&lst);
  return ht;
}

MODULE_NEEDS(cmdman, {I_LOGMAN, &lm}, {I_CONFIG, &cfg}, {I_PLAYER, &pd}, {I_CAPMAN, &capman},
             {I_TEXT, &text}, {I_MAINLOOP, &ml});

static void release_all() {
  ReleaseNeeds(mm, needs_cmdman);
  ml = nullptr;
  text = nullptr;
  pd = nullptr;
  lm = nullptr;
  capman = nullptr;
  cfg = nullptr;
}

static int load() {
  if (!GetNeeds(mm, needs_cmdman)) return 1;
  RecursiveMutexLock g(cmdmtx);
  cmds = HashAlloc();
  dontlog_table = HashAlloc();
  deferred_table = HashAlloc();
  defaultfunc = nullptr;
  running = 0;
  LLInit(&removed);
  LLInit(&backlog);
  current = nullptr;
  drain_started = 0;
  mm->RegInterface(&cmdint);
  return 0;
}

static int unload() {
  if (mm->UnregInterface(&cmdint)) return 1;
  // Lines still waiting are dropped: nothing runs them once the loop has stopped.
  ml->ClearTimer(run_backlog, nullptr);
  {
    RecursiveMutexLock g(cmdmtx);
    LLEnum(&backlog, free_backlog);
    LLEmpty(&backlog);
    HashFree(deferred_table);
    deferred_table = nullptr;
    HashFree(dontlog_table);
    HashEnum(cmds, hash_enum_afree, nullptr);
    HashFree(cmds);
    dontlog_table = nullptr;
    cmds = nullptr;
  }
  release_all();
  return 0;
}

EXPORT int MM_cmdman(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
