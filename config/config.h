// The configuration manager: sections and settings from files under conf/.
#pragma once

#include "core/module.h"

#define I_CONFIG "config-4"

struct CfgHandle;
typedef CfgHandle *ConfigHandle;

// Stands for global.conf in GetStr, GetInt, SetStr and SetInt only.
#define GLOBAL ((ConfigHandle)(intptr_t)(-3))

typedef void (*ConfigChangedFunc)(void *clos);

// Called after global.conf is reloaded or one of its settings changes.
#define CB_GLOBALCONFIGCHANGED "gconfchanged"
typedef void (*GlobalConfigChangedFunc)();

struct ConfigIface {
  InterfaceHead head;
  // Any thread. The string belongs to the file and stays valid until the file is
  // reloaded or freed: copy what you keep. Section and key join with ':'.
  const char *(*GetStr)(ConfigHandle ch, const char *section, const char *key);
  int (*GetInt)(ConfigHandle ch, const char *section, const char *key, int defvalue);
  // A nonzero permanent flag appends the change to the file at the next write-back.
  void (*SetStr)(ConfigHandle ch, const char *section, const char *key, const char *value,
                 const char *comment, int permanent);
  void (*SetInt)(ConfigHandle ch, const char *section, const char *key, int value,
                 const char *comment, int permanent);
  // Null when the file is not found. Handles on one path share one table.
  ConfigHandle (*OpenConfigFile)(const char *arena, const char *name, ConfigChangedFunc func,
                                 void *clos);
  void (*CloseConfigFile)(ConfigHandle ch);
  void (*ReloadConfigFile)(ConfigHandle ch);
  ConfigHandle (*AddRef)(ConfigHandle ch);
  void (*FlushDirtyValues)();
  void (*CheckModifiedFiles)();
  // Reloads every file whose path contains the fragment (case-sensitive), or all.
  void (*ForceReload)(const char *pathname, void (*callback)(const char *path, void *clos),
                      void *clos);
};
