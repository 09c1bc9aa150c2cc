// The module manager: modules, loaders, interfaces and callbacks.
#pragma once

#include <stdint.h>

#include "util/util.h"

#define MODMAN_MAGIC 0x46692017

// Every interface struct begins with this head; its operations follow in slot order.
struct InterfaceHead {
  uint32_t magic;
  const char *iid;
  const char *name;
  int reserved1;
  // Changed only under the manager's interface lock.
  int refcount;
};

#define INTERFACE_HEAD_INIT(iid, name) \
  { MODMAN_MAGIC, iid, name, 0, 0 }

enum {
  MODACT_LOAD = 0,
  MODACT_POSTLOAD = 1,
  MODACT_PREUNLOAD = 2,
  MODACT_UNLOAD = 3,
};

struct ModuleRecord;
// 0 is success; with MODACT_UNLOAD anything else is a refusal.
typedef int (*ModuleLoaderFunc)(int action, ModuleRecord *mod, const char *specifier);

struct ModuleRecord {
  char name[32];
  const char *info;
  void *privdata;
  ModuleLoaderFunc loader;
  char loadername[16];
};

#define I_MODMAN "modman-1"

struct ModmanIface {
  InterfaceHead head;
  // Returns 0 when loaded, 1 for the manager's own failures, else the loader's result.
  int (*LoadModule_)(const char *specifier);
  // 1 when no such module is loaded; else the loader's result (0 unloaded).
  int (*UnloadModule)(const char *name);
  void (*EnumModules)(void (*func)(const char *name, const char *info, void *clos), void *clos);
  // Interface operations take the interface lock only for the table work.
  void (*RegInterface)(void *iface);
  // Returns the remaining reference count (nothing changes) or 0 when withdrawn.
  int (*UnregInterface)(void *iface);
  // Add one reference to what they return; pair each with ReleaseInterface.
  void *(*GetInterface)(const char *id);
  void *(*GetInterfaceByName)(const char *name);
  void (*ReleaseInterface)(void *iface);
  void (*RegCallback)(const char *name, void *func);
  void (*UnregCallback)(const char *name, void *func);
  // Fills res with a snapshot of the functions, oldest first; free it with FreeLookupResult.
  void (*LookupCallback)(const char *name, LinkedList *res);
  void (*FreeLookupResult)(LinkedList *res);
  void (*RegModuleLoader)(const char *signature, ModuleLoaderFunc func);
  void (*UnregModuleLoader)(const char *signature, ModuleLoaderFunc func);
  const char *(*GetModuleInfo)(const char *name);
  const char *(*GetModuleLoader)(const char *name);
  void (*DoStage)(int action);
  void (*UnloadAllModules)();
  void (*NoMoreModules)();
};

// Only start-up calls these.
ModmanIface *InitModuleManager();
void DeInitModuleManager(ModmanIface *mm);

// The calling pattern for a callback: look up into a snapshot, call each function
// oldest first outside every lock, free the snapshot.
template <typename Fn, typename... Args>
inline void DoCallbacks(ModmanIface *mm, const char *name, Args... args) {
  LinkedList lst;
  mm->LookupCallback(name, &lst);
  for (Link *l = LLGetHead(&lst); l; l = l->next) reinterpret_cast<Fn>(l->data)(args...);
  mm->FreeLookupResult(&lst);
}

// Releases the interfaces in the order given; a null one is skipped, so a load that
// failed halfway can hand back everything it tried to get.
template <typename... T>
inline void ReleaseIfaces(ModmanIface *mm, T *...ifaces) {
  (mm->ReleaseInterface(ifaces), ...);
}

template <typename T>
inline T *GetIface(ModmanIface *mm, const char *id) {
  return static_cast<T *>(mm->GetInterface(id));
}

// Entry functions are exported with C linkage so the loader finds them by name.
#define EXPORT extern "C" __attribute__((visibility("default")))
