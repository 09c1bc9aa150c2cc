// The configuration manager: sections and settings from files under conf/.
#pragma once

#include "core/module.h"
#include "util/util.h"

#define I_CONFIG "config-4"

struct CfgHandle;
typedef CfgHandle *ConfigHandle;

// Stands for global.conf in GetStr, GetInt, SetStr and SetInt only.
#define GLOBAL ((ConfigHandle)(intptr_t)(-3))

// A handle's function: runs after its file was reloaded, or at the write-back pass after
// one of its settings changed, on the thread doing that, with the file's lock held.
typedef void (*ConfigChangedFunc)(void *clos);

// Whether a setting holds a secret that no reply or log line may show. key is
// "Section:Key" (or any part of it); case does not matter. Secret: a name with
// password, passwd, token, secret, credential, apikey or privatekey in it (with or
// without an underscore before "key"). A key in a name is not a secret by itself:
// Encryption:ClientKey goes to every zone that connects.
inline bool SecretSetting(const char *key) {
  static const char *const words[] = {"password", "passwd",     "token",
                                      "secret",   "credential", "apikey",
                                      "api_key",  "privatekey", "private_key"};
  for (const char *word : words)
    if (astrcasestr(key, word)) return true;
  return false;
}

// Called after global.conf is reloaded or one of its settings changes, as above.
#define CB_GLOBALCONFIGCHANGED "gconfchanged"
typedef void (*GlobalConfigChangedFunc)();

// Lock order: the file list's lock, then one file's lock. Handle operations take only
// the file's lock; OpenConfigFile, the passes and ForceReload take both.
struct ConfigIface {
  InterfaceHead head;
  // Any thread. The string belongs to the file and stays valid until the file has been
  // reloaded twice or is freed (one reload on another thread cannot pull it from under
  // a reader): copy what you keep. Section and key join with ':' (either may
  // be null, not both) and are cut to 128 characters. Null when the handle is null or
  // the setting is absent.
  const char *(*GetStr)(ConfigHandle ch, const char *section, const char *key);
  // The setting read as a C number (0x hexadecimal, a leading 0 octal); a text that
  // is no number gives 1 when it starts with y or Y, else 0; absent gives defvalue.
  int (*GetInt)(ConfigHandle ch, const char *section, const char *key, int defvalue);
  // Any thread. The value (and comment) are copied; setting the value a key already has
  // does nothing; a null handle or value does nothing. A nonzero permanent flag appends
  // the change to the file at the next write-back, unless the line would not read back
  // as this setting: then it is kept in memory only, with a warning.
  void (*SetStr)(ConfigHandle ch, const char *section, const char *key, const char *value,
                 const char *comment, int permanent);
  // SetStr with the decimal text of value.
  void (*SetInt)(ConfigHandle ch, const char *section, const char *key, int value,
                 const char *comment, int permanent);
  // Any thread. Null when the file is not found; a null name means "global.conf" (or
  // "arena.conf" with an arena). Handles on one path share one table. Close the handle
  // with CloseConfigFile; func may be null.
  ConfigHandle (*OpenConfigFile)(const char *arena, const char *name, ConfigChangedFunc func,
                                 void *clos);
  // Frees the handle; null and GLOBAL do nothing. A file left without handles is written
  // back and freed by the next write-back pass, which may be at once on another thread.
  void (*CloseConfigFile)(ConfigHandle ch);
  // Writes back pending changes, reads the file again on the caller's thread and calls
  // every handle's function. Null and GLOBAL do nothing.
  void (*ReloadConfigFile)(ConfigHandle ch);
  // A second handle on the same file, without a function; close it like any other.
  // Null for a null handle or GLOBAL.
  ConfigHandle (*AddRef)(ConfigHandle ch);
  // The write-back pass, which a main-loop timer also runs (FlushDirtyValuesInterval):
  // appends pending permanent changes, calls the functions of changed files' handles,
  // and frees files that have no handle left.
  void (*FlushDirtyValues)();
  // The modification pass, also a main-loop timer (CheckModifiedFilesInterval): reloads
  // every file whose modification time changed.
  void (*CheckModifiedFiles)();
  // Reloads every file whose path contains the fragment (case-sensitive), or all, then
  // calls callback(path, clos) for it with the file list's lock held; callback may be null.
  void (*ForceReload)(const char *pathname, void (*callback)(const char *path, void *clos),
                      void *clos);
};
