/*
 * Keeps each open configuration file as one in-memory table shared by its handles. Opening a path
 * loads it once. Reads look up a joined "section:key" under the file's lock, while writes change
 * the table at once and queue permanent changes for the file. A write-back pass appends the queued
 * lines, tells the handles' functions and frees files that have no handle left. A second pass
 * reloads files whose modification time moved. Loading opens global.conf before the interface is
 * registered, and unloading stops both timers before the files are freed.
 */
#include "config/config.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <new>

#include "config/config_internal.h"
#include "config/settings.h"
#include "core/logman.h"
#include "core/mainloop.h"
#include "util/linereader.h"
#include "util/mutex.h"

using namespace cfgfile;

// One per opener; the handles of a path share one CfgFile. The struct is freed by CloseConfigFile,
// or by free_file if it is still linked then.
struct CfgHandle {
  CfgFile *file;
  ConfigChangedFunc func;
  void *clos;
};

// A permanent change waiting for the write-back. The key and comment are owned copies, but value
// points into the file's strings, so the queue has to be emptied before those strings are freed.
struct DirtyValue {
  char *key;
  const char *value;
  char *comment;
};

static ModmanIface *mm;
static LogmanIface *lm;
static MainloopIface *ml;
// The handle that resolve puts in place of GLOBAL. It is null outside load and unload, and GLOBAL
// then resolves to no file.
static ConfigHandle global;
// Always taken before a file's lock.
static Mutex cfgmtx;
// Owns the loaded files, including those whose last handle is closed but which the write-back pass
// has not freed yet.
static LinkedList files GUARDED_BY(cfgmtx);
// Finds the same files by path, so that a second open shares the table instead of reading the file
// again. It owns none of them.
static HashTable opened GUARDED_BY(cfgmtx);

static const char *GetStr(ConfigHandle ch, const char *section, const char *key);
static int GetInt(ConfigHandle ch, const char *section, const char *key, int defvalue);
static void SetStr(ConfigHandle ch, const char *section, const char *key, const char *value,
                   const char *comment, int permanent);
static void SetInt(ConfigHandle ch, const char *section, const char *key, int value,
                   const char *comment, int permanent);
static ConfigHandle OpenConfigFile(const char *arena, const char *name, ConfigChangedFunc func,
                                   void *clos);
static void CloseConfigFile(ConfigHandle ch);
static void ReloadConfigFile(ConfigHandle ch);
static ConfigHandle AddRef(ConfigHandle ch);
static void FlushDirtyValues();
static void CheckModifiedFiles();
static void ForceReload(const char *pathname, void (*callback)(const char *path, void *clos),
                        void *clos);

static ConfigIface cfgint = {
    .head = INTERFACE_HEAD_INIT(I_CONFIG, "config-file"),
    .GetStr = GetStr,
    .GetInt = GetInt,
    .SetStr = SetStr,
    .SetInt = SetInt,
    .OpenConfigFile = OpenConfigFile,
    .CloseConfigFile = CloseConfigFile,
    .ReloadConfigFile = ReloadConfigFile,
    .AddRef = AddRef,
    .FlushDirtyValues = FlushDirtyValues,
    .CheckModifiedFiles = CheckModifiedFiles,
    .ForceReload = ForceReload,
};

// Without the logging module warnings go to stderr, as reader errors do.
static void warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

static void warn(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  VLogOrStderr(lm, L_WARN, "", "<config> ", fmt, args);
  va_end(args);
}

// Keys may come from players; a line feed in one must not split the log line either.
static const char *shown_key(char *dst, const char *key) {
  astrncpy(dst, key, KEY_BUF);
  // The cast matters: bytes from 0x80 up would be negative as a signed char and turn into '?',
  // though they are no control characters. "a", line feed, "b" is shown as "a?b". The result is
  // for display only, never for a lookup.
  for (char *s = dst; *s; s++)
    if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F) *s = '?';
  return dst;
}

void cfgfile::report_error(const char *error) {
  // The text goes through "%s" because it may quote a configuration line, whose percent signs must
  // not be read as formats.
  warn("%s", error);
}

int cfgfile::locate_config_file(char *dest, int destlen, const char *arena, const char *name) {
  if (!name) name = arena ? "arena.conf" : "global.conf";
  // Without an arena the 'b' entry holds null, so the count passed below leaves it out.
  MacroEntry macros[2] = {{'n', name}, {'b', arena}};
  return find_file_on_path(dest, destlen, SEARCH_PATH, macros, arena ? 2 : 1);
}

static time_t get_mod_time(const char *path) {
  struct stat st;
  // Zero stands for a file that cannot be examined. Stored as lastmod it differs from a real
  // modification time, so the file is reloaded once it can be examined again.
  if (stat(path, &st) != 0) return 0;
  return st.st_mtime;
}

// GLOBAL is a marker and not an address, so it must be swapped for the real handle before anything
// is read through it. Functions that do not come through here have to test for it themselves.
static CfgFile *resolve(ConfigHandle ch) {
  if (ch == GLOBAL) ch = global;
  return ch ? ch->file : nullptr;
}

// buf must hold KEY_BUF bytes. "Config" with "Level" gives "Config:Level", the same entry as
// "Config:Level" passed as a section with a null key. Longer names are cut, so two that differ
// only past the cut share one entry.
const char *cfgfile::full_key(char *buf, const char *section, const char *key) {
  if (section && key)
    snprintf(buf, KEY_BUF, "%s:%s", section, key);
  else if (section)
    astrncpy(buf, section, KEY_BUF);
  else if (key)
    astrncpy(buf, key, KEY_BUF);
  else
    return nullptr;
  return buf;
}

static void free_dirty_value(DirtyValue *dv) {
  afree(dv->key);
  afree(dv->comment);
  afree(dv);
}

static void call_handle_callbacks(CfgFile *cf) REQUIRES(cf->lock) {
  Link *next;
  for (Link *l = LLGetHead(&cf->handles); l; l = next) {
    // Fetched before the call, because the function may close its own handle and so take this link
    // out of the list. It may also read settings of this file, as the lock it runs under is
    // recursive.
    next = l->next;
    CfgHandle *ch = static_cast<CfgHandle *>(l->data);
    if (ch->func) ch->func(ch->clos);
  }
}

// Appends the queued changes and empties the queue, then reports changes if callbacks is nonzero.
// The changed mark also covers settings that are not permanent, so the second half runs even with
// nothing to write. Callers pass 0 when they call the functions themselves or when the file is
// about to be freed.
static void write_dirty_values(CfgFile *cf, int callbacks) REQUIRES(cf->lock) {
  if (!LLIsEmpty(&cf->dirty)) {
    if (lm) lm->Log(L_INFO, "<config> writing dirty settings: %s", cf->path);
    FILE *f = fopen(cf->path, "a");
    DirtyValue *dv;
    if (f) {
      end_last_line(f, cf->path);
      char esckey[LINE_BUF], escval[LINE_BUF];
      for (Link *l = LLGetHead(&cf->dirty); l; l = l->next) {
        dv = static_cast<DirtyValue *>(l->data);
        if (dv->comment) fprintf(f, "; %s\n", dv->comment);
        fprintf(f, "%s = %s\n\n", escape(esckey, dv->key), escape(escval, dv->value));
      }
      fclose(f);
      // Taken after fclose, which pushes the buffered lines out. Otherwise the modification pass
      // would take this write for someone else's edit and reload the file.
      cf->lastmod = get_mod_time(cf->path);
    } else {
      warn("failed to write dirty values: %s", cf->path);
    }
    while ((dv = static_cast<DirtyValue *>(LLRemoveFirst(&cf->dirty)))) free_dirty_value(dv);
  }

  if (cf->changed) {
    // Cleared before the calls, so that a setting changed by one of the functions marks the file
    // again and is reported at the next pass.
    cf->changed = 0;
    if (callbacks) call_handle_callbacks(cf);
  }
}

// No other thread can reach the file yet.
CfgFile *cfgfile::new_file(const char *path, const char *arena,
                           const char *name) NO_THREAD_SAFETY_ANALYSIS {
  // The placement new runs the constructors of members such as the lock, which plain allocated
  // memory would not have. free_file therefore calls the destructor by hand before it releases the
  // memory.
  CfgFile *cf = new (amalloc(sizeof(CfgFile))) CfgFile;
  LLInit(&cf->handles);
  HashInit(&cf->table);
  cf->strings = SCAlloc();
  cf->previous = nullptr;
  LLInit(&cf->dirty);
  cf->changed = 0;
  cf->lastmod = 0;
  cf->path = astrdup(path);
  cf->arena = arena ? astrdup(arena) : nullptr;
  cf->name = name ? astrdup(name) : nullptr;
  return cf;
}

// No other thread can reach the file any more.
void cfgfile::free_file(CfgFile *cf) NO_THREAD_SAFETY_ANALYSIS {
  HashDeinit(&cf->table);
  SCFree(cf->strings);
  SCFree(cf->previous);
  DirtyValue *dv;
  while ((dv = static_cast<DirtyValue *>(LLRemoveFirst(&cf->dirty)))) free_dirty_value(dv);
  CfgHandle *ch;
  while ((ch = static_cast<CfgHandle *>(LLRemoveFirst(&cf->handles)))) afree(ch);
  afree(cf->path);
  afree(cf->arena);
  afree(cf->name);
  cf->~CfgFile();
  afree(cf);
}

// Rebuilds the table from disk and calls the handles' functions, whether or not a value differs.
// Settings made without the permanent flag are lost here, since only the file's contents come
// back.
static void reload_file(CfgFile *cf) REQUIRES(cf->lock) {
  if (lm) lm->Log(L_INFO, "<config> reloading file from disk: %s", cf->path);

  // Has to come first: the queued changes are then in the file when it is read again, and no queue
  // entry is left pointing into strings that a later reload frees.
  write_dirty_values(cf, 0);
  HashDeinit(&cf->table);
  HashInit(&cf->table);
  // Two generations of strings are kept. A pointer handed out by GetStr lies in strings, moves to
  // previous at the first reload and is freed at the second, which gives readers on other threads
  // time to finish with it.
  SCFree(cf->previous);
  cf->previous = cf->strings;
  cf->strings = SCAlloc();
  load_file(cf);
  cf->lastmod = get_mod_time(cf->path);
  call_handle_callbacks(cf);
}

static const char *GetStr(ConfigHandle ch, const char *section, const char *key) {
  CfgFile *cf = resolve(ch);
  char keybuf[KEY_BUF];
  const char *fullkey = full_key(keybuf, section, key);
  if (!cf || !fullkey) return nullptr;

  RecursiveMutexLock g(cf->lock);
  // The lock covers only the lookup; the returned text is used after it is released and relies on
  // the two generations kept by reload_file.
  return static_cast<const char *>(HashGetOne(&cf->table, fullkey));
}

static int GetInt(ConfigHandle ch, const char *section, const char *key, int defvalue) {
  const char *value = GetStr(ch, section, key);
  if (!value) return defvalue;
  return static_cast<int>(ReadSettingNumber(value));
}

// The table changes at once, while the file and the handles' functions wait for the write-back
// pass. A value equal to the present one is not queued even with permanent set, so a change first
// made in memory only is not made permanent by setting it again.
static void SetStr(ConfigHandle ch, const char *section, const char *key, const char *value,
                   const char *comment, int permanent) {
  CfgFile *cf = resolve(ch);
  char keybuf[KEY_BUF];
  const char *fullkey = full_key(keybuf, section, key);
  if (!cf || !value || !fullkey) return;

  RecursiveMutexLock g(cf->lock);
  const char *old = static_cast<const char *>(HashGetOne(&cf->table, fullkey));
  if (!old || strcmp(old, value) != 0) {
    // The old text stays in the string store, so pointers already handed out remain readable. The
    // table and the queue entry share this one copy.
    const char *stored = SCAdd(cf->strings, value);
    HashReplace(&cf->table, fullkey, stored);
    cf->changed = 1;

    // The refusal concerns the file only: by now the table has the new value, and the functions
    // will still be told.
    const char *why = permanent ? unwritable_reason(fullkey, value) : nullptr;
    char shown[KEY_BUF];
    if (why) {
      warn("not writing setting %s: %s", shown_key(shown, fullkey), why);
    } else if (permanent) {
      DirtyValue *dv = static_cast<DirtyValue *>(amalloc(sizeof(DirtyValue)));
      dv->key = astrdup(fullkey);
      dv->value = stored;
      dv->comment = nullptr;
      if (comment && has_control(comment)) {
        warn("not writing comment of setting %s: control character in comment",
             shown_key(shown, fullkey));
      } else if (comment) {
        // "; " comes first on the line, and a trailing backslash would continue the
        // comment into the setting's own line.
        size_t room = READER_LINE_MAX - 2 + 1;
        dv->comment = static_cast<char *>(amalloc(room));
        astrncpy(dv->comment, comment, room);
        size_t len = strlen(dv->comment);
        while (len > 0 && dv->comment[len - 1] == '\\') dv->comment[--len] = '\0';
      }
      LLAddLast(&cf->dirty, dv);
    }
  }
}

static void SetInt(ConfigHandle ch, const char *section, const char *key, int value,
                   const char *comment, int permanent) {
  char num[16];
  // The longest int, -2147483648, takes 11 characters and a terminating zero, so it fits.
  snprintf(num, sizeof(num), "%d", value);
  SetStr(ch, section, key, num, comment, permanent);
}

static ConfigHandle OpenConfigFile(const char *arena, const char *name, ConfigChangedFunc func,
                                   void *clos) {
  char path[FINDER_BUF];
  if (locate_config_file(path, sizeof(path), arena, name) == -1) return nullptr;

  // Held until the new handle is linked. The write-back pass needs the same lock, so it cannot
  // find the file without handles in between and free it.
  MutexLock g(cfgmtx);
  CfgFile *cf = static_cast<CfgFile *>(HashGetOne(&opened, path));
  if (!cf) {
    cf = new_file(path, arena, name);
    {
      RecursiveMutexLock fg(cf->lock);
      // Read before the contents, so that an edit made during the load leaves a different time on
      // disk and is picked up by the modification pass.
      cf->lastmod = get_mod_time(path);
      load_file(cf);
    }
    HashAdd(&opened, cf->path, cf);
    LLAddFirst(&files, cf);
  }

  CfgHandle *ch = static_cast<CfgHandle *>(amalloc(sizeof(CfgHandle)));
  ch->file = cf;
  ch->func = func;
  ch->clos = clos;
  {
    RecursiveMutexLock fg(cf->lock);
    LLAddFirst(&cf->handles, ch);
  }
  return ch;
}

// After the unlock the write-back pass may free the file at any moment.
static void CloseConfigFile(ConfigHandle ch) {
  if (!ch || ch == GLOBAL) return;
  CfgFile *cf = ch->file;
  {
    RecursiveMutexLock g(cf->lock);
    // Functions are called with this same lock held, so once it is released no other thread is
    // still inside this handle's function, and none will call it again.
    LLRemove(&cf->handles, ch);
  }
  afree(ch);
}

static void ReloadConfigFile(ConfigHandle ch) {
  if (!ch || ch == GLOBAL) return;
  RecursiveMutexLock g(ch->file->lock);
  reload_file(ch->file);
}

static ConfigHandle AddRef(ConfigHandle ch) {
  if (!ch || ch == GLOBAL) return nullptr;
  CfgFile *cf = ch->file;
  CfgHandle *nch = static_cast<CfgHandle *>(amalloc(sizeof(CfgHandle)));
  nch->file = cf;
  // The caller must keep ch open during the call, since ch is what stops the write-back pass from
  // freeing the file before the new handle is linked.
  RecursiveMutexLock g(cf->lock);
  LLAddFirst(&cf->handles, nch);
  return nch;
}

static int write_back_pass(void *) {
  MutexLock g(cfgmtx);
  Link *next;
  for (Link *l = LLGetHead(&files); l; l = next) {
    next = l->next;
    CfgFile *cf = static_cast<CfgFile *>(l->data);
    // Locked by hand rather than by a scoped guard, because free_file destroys the lock and it
    // must be released before that.
    cf->lock.lock();
    if (LLIsEmpty(&cf->handles)) {
      write_dirty_values(cf, 0);
      cf->lock.unlock();
      // Both removals come before free_file, which frees the path used for the lookup. With cfgmtx
      // held and no handle left, nobody can reach the file after the unlock above.
      HashRemove(&opened, cf->path, cf);
      LLRemove(&files, cf);
      free_file(cf);
    } else {
      write_dirty_values(cf, 1);
      cf->lock.unlock();
    }
  }
  return 1;
}

static int modification_check(void *) {
  MutexLock g(cfgmtx);
  for (Link *l = LLGetHead(&files); l; l = l->next) {
    CfgFile *cf = static_cast<CfgFile *>(l->data);
    struct stat st;
    // A file that is missing for the moment, as while it is being replaced, keeps the settings it
    // was loaded with.
    if (stat(cf->path, &st) != 0) continue;
    RecursiveMutexLock fg(cf->lock);
    // Tests for a difference and not for a later time, so putting back an older copy of the file
    // also reloads it.
    if (st.st_mtime != cf->lastmod) reload_file(cf);
  }
  return 1;
}

static void FlushDirtyValues() {
  write_back_pass(nullptr);
}

static void CheckModifiedFiles() {
  modification_check(nullptr);
}

static void ForceReload(const char *pathname, void (*callback)(const char *path, void *clos),
                        void *clos) {
  MutexLock g(cfgmtx);
  for (Link *l = LLGetHead(&files); l; l = l->next) {
    CfgFile *cf = static_cast<CfgFile *>(l->data);
    // Matches anywhere in the path: "arena" picks each open file with that text in its directory
    // or its name.
    if (pathname && !strstr(cf->path, pathname)) continue;
    {
      RecursiveMutexLock fg(cf->lock);
      reload_file(cf);
    }
    if (callback) callback(cf->path, clos);
  }
}

// [Log] is read here rather than by the logman, which loads before any configuration:
// lines until then are written whatever the settings say.
static void configure_log() {
  if (!lm || !lm->Configure) return;
  const char *level = GetStr(GLOBAL, "Log", "Level");
  const char *format = GetStr(GLOBAL, "Log", "Format");
  int flags = GetInt(GLOBAL, "Log", "Timestamps", 0) ? LOG_TIMESTAMPS : 0;
  if (format && strcasecmp(format, "journald") == 0) flags |= LOG_JOURNALD;
  // One letter, in either case; a word is no level ("Everything" is not E), so it writes
  // everything as the default does.
  unsigned char letter = L_DRIVEL;
  // "w" gives 'W', while "warn" leaves the default. The inner cast keeps toupper within the range
  // it is defined for when the character is above 0x7F.
  if (level && level[0] && !level[1]) letter = (unsigned char)toupper((unsigned char)level[0]);
  lm->Configure(letter, flags);
}

// A number that does not read as one is read all the same (MaxFailedLogins = five is 0,
// which turns the lockout off), and one beyond an int is cut to one: the start goes on,
// but says what it took.
static void warn_unreadable_numbers() {
  const char *path = global->file->path;
  for (size_t i = 0; i < known_settings_count; i++) {
    const KnownSetting &s = known_settings[i];
    if (s.type != SETTING_NUMBER && s.type != SETTING_SWITCH) continue;
    const char *value = GetStr(GLOBAL, s.section, s.key);
    char why[128];
    if (!value || !SettingProblem(&s, value, why, sizeof(why))) continue;
    // Within an int, the module takes the number as written and bounds it its own way.
    int used = GetInt(GLOBAL, s.section, s.key, 0);
    // Tells a number that is merely outside the setting's range from one that does not fit.
    // 99999999999 stays itself in strtoll but cannot be the int that GetInt returned, so the two
    // differ and the warning is given.
    if (WholeNumber(value) && strtoll(value, nullptr, 0) == used) continue;
    char shown[KEY_BUF];
    warn("%s: %s:%s = %s %s; using %d", path, s.section, s.key, shown_key(shown, value), why, used);
  }
}

// The operator's SIGHUP reads every open file again, as ?breloadconf -f does: a file
// rewritten within the second of its last reading has the same modification time.
static void reload_asked() {
  int n = 0;
  ForceReload(
      nullptr, [](const char *, void *clos) { ++*static_cast<int *>(clos); }, &n);
  if (lm)
    lm->Log(L_INFO, "<config> SIGHUP: reloaded %d configuration file%s", n, n == 1 ? "" : "s");
}

static void global_changed(void *) {
  // The log settings come first, so that what other modules log while handling the callback
  // already follows the new ones. The file's lock is held here, and GetStr takes it again, which
  // needs it to be recursive.
  configure_log();
  DoCallbacks<GlobalConfigChangedFunc>(mm, CB_GLOBALCONFIGCHANGED);
}

// Also frees files that still have handles, and the handles with them, so no handle may be used
// afterwards. Pending permanent changes are written first, without calling the functions.
static void free_state() {
  MutexLock g(cfgmtx);
  CfgFile *cf;
  while ((cf = static_cast<CfgFile *>(LLRemoveFirst(&files)))) {
    {
      RecursiveMutexLock fg(cf->lock);
      write_dirty_values(cf, 0);
    }
    free_file(cf);
  }
  HashDeinit(&opened);
}

// The logger is optional; without it reader errors go to stderr.
MODULE_NEEDS(config, {I_MAINLOOP, &ml}, {I_LOGMAN, &lm, true});

static int load() {
  if (!GetNeeds(mm, needs_config)) return 1;

  {
    MutexLock g(cfgmtx);
    LLInit(&files);
    HashInit(&opened);
  }

  global = OpenConfigFile(nullptr, nullptr, global_changed, nullptr);
  if (!global) {
    fputs("global.conf missing\n", stdout);
    fflush(stdout);
    free_state();
    ReleaseNeeds(mm, needs_config);
    lm = nullptr;
    ml = nullptr;
    return 1;
  }

  // Called directly because opening a file does not run the handle's function; later changes
  // arrive through global_changed.
  configure_log();
  warn_unreadable_numbers();
  // Both intervals are read only here, so a change to them takes effect when the module is next
  // loaded. With 0 or less the timer stays off, and queued changes reach the file only through
  // FlushDirtyValues, a reload of that file or the unload.
  int flush = GetInt(GLOBAL, "Config", "FlushDirtyValuesInterval", 500);
  int check = GetInt(GLOBAL, "Config", "CheckModifiedFilesInterval", 1500);
  ml->ClearTimer(write_back_pass, nullptr);
  if (flush > 0) ml->StartTimer(write_back_pass, 700, flush, nullptr, nullptr);
  ml->ClearTimer(modification_check, nullptr);
  if (check > 0) ml->StartTimer(modification_check, 1500, check, nullptr, nullptr);

  mm->RegCallback(CB_RELOADCONFIG, reinterpret_cast<void *>(reload_asked));
  // Registered last, so that whoever obtains the interface finds global.conf open and GLOBAL
  // working.
  mm->RegInterface(&cfgint);
  return 0;
}

static int unload() {
  // Tried before anything is taken down: if it is refused, the module goes on working with its
  // files, timers and callback intact.
  if (mm->UnregInterface(&cfgint)) return 1;
  mm->UnregCallback(CB_RELOADCONFIG, reinterpret_cast<void *>(reload_asked));
  CloseConfigFile(global);
  global = nullptr;
  // The timers stop before free_state, because both passes walk the list it empties. The logger is
  // released only after it, since writing the last changes may still log.
  ml->ClearTimer(write_back_pass, nullptr);
  ml->ClearTimer(modification_check, nullptr);
  free_state();
  ReleaseNeeds(mm, needs_config);
  ml = nullptr;
  lm = nullptr;
  return 0;
}

EXPORT int MM_config(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
