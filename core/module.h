// The module manager: modules, loaders, interfaces and callbacks.
#pragma once

#include <stddef.h>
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
  // Every module gets it once after its MODACT_LOAD, the result ignored: right away, or,
  // for the modules of conf/modules.conf, once every one of them has loaded. What a
  // module opens to the outside (the zones' socket) it opens here, so that a module
  // that fails to load stops the start before anybody has been answered.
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
  // Set by MarkEssential during the module's load.
  int essential;
};

// UnloadRefusal's reasons.
enum {
  MODULE_REMOVABLE = 0,
  MODULE_ESSENTIAL = 1,
  MODULE_IN_USE = 2,
};

#define I_MODMAN "modman-1"

struct ModmanIface {
  InterfaceHead head;
  // Every operation may be called from any thread. The module operations hold the
  // recursive module lock for their whole run, entry functions included, so an entry
  // function may call them again.
  //
  // "<signature> rest" or just "rest" (signature "c"). Returns 0 when loaded; 1 for a
  // bad specifier, a module of that name already loaded or no loader for the
  // signature (each written to standard error); otherwise the loader's nonzero result.
  // The duplicate test compares the whole rest, so "file:name" is never one.
  int (*LoadModule_)(const char *specifier);
  // 1 when no module of that name (case-insensitive) is loaded; otherwise the loader's
  // result for the unload, 0 meaning unloaded and its record freed.
  int (*UnloadModule)(const char *name);
  // Calls func once per loaded module in load order, with the module lock held; name
  // and info (null when the module has none) are valid during the call only.
  void (*EnumModules)(void (*func)(const char *name, const char *info, void *clos), void *clos);
  // Interface operations take the interface lock only for the table work. The struct
  // is not copied: it stays the caller's and must live until UnregInterface returns 0.
  // A later registration under the same identifier or name hides the earlier one. Here
  // and in UnregInterface a null pointer, or one without MODMAN_MAGIC, stops the process.
  void (*RegInterface)(void *iface);
  // Returns the remaining reference count (nothing changes) or 0 when withdrawn.
  int (*UnregInterface)(void *iface);
  // Add one reference to what they return (null when nothing is registered under that
  // identifier or name); pair each with ReleaseInterface. The pointer stays valid while
  // the reference is held.
  void *(*GetInterface)(const char *id);
  // The same, by the name in the interface's head.
  void *(*GetInterfaceByName)(const char *name);
  // Drops one reference; null does nothing, a pointer without MODMAN_MAGIC stops the process.
  void (*ReleaseInterface)(void *iface);
  // Callback operations take the callback lock only for the table work. The same
  // function may be registered twice and is then called twice.
  void (*RegCallback)(const char *name, void *func);
  // Removes the oldest registration of that name and function; none does nothing. A
  // snapshot taken before may still call it, so keep its code loaded until those
  // calls have returned.
  void (*UnregCallback)(const char *name, void *func);
  // Fills res with a snapshot of the functions, oldest first; free it with FreeLookupResult.
  void (*LookupCallback)(const char *name, LinkedList *res);
  // Empties the snapshot; the functions and their registrations are not touched.
  void (*FreeLookupResult)(LinkedList *res);
  // Loaders are used by signature; with two under one signature the older one is used.
  // Both take the module lock.
  void (*RegModuleLoader)(const char *signature, ModuleLoaderFunc func);
  // Removes that signature's registration of func; modules it loaded stay loaded.
  void (*UnregModuleLoader)(const char *signature, ModuleLoaderFunc func);
  // Null when no such module is loaded or it has no information text; the text belongs
  // to the module and stays valid while it is loaded.
  const char *(*GetModuleInfo)(const char *name);
  // The signature the module was loaded with, or null; it lives in the module's record
  // and is valid until the module is unloaded.
  const char *(*GetModuleLoader)(const char *name);
  // Hands the action to every loaded module's loader in load order and ignores their
  // results. Nothing in the server calls it: the manager hands out MODACT_POSTLOAD by
  // itself (a module given it here gets it a second time).
  void (*DoStage)(int action);
  // For shutdown: unloads the last loaded first; a module that refuses (reported when it
  // answers 1) stays loaded, its record kept, but leaves the list all the same.
  void (*UnloadAllModules)();
  // Records that no module will be loaded from now on. Nothing reads the record and
  // nothing calls it: the slot is kept so the table's layout does not change.
  void (*NoMoreModules)();
  // From an entry function during its MODACT_LOAD: marks that module as one the server
  // cannot do without while it runs (the one that serves the zones), for UnloadRefusal.
  void (*MarkEssential)();
  // Why an unload of the module at run time should not be tried: MODULE_ESSENTIAL (it
  // called MarkEssential), MODULE_IN_USE (an interface it registered while loading is
  // referenced: other modules depend on it, and its entry function would refuse or
  // leave them broken), or MODULE_REMOVABLE; -1 when no such module is loaded. The
  // staff command asks it; UnloadModule itself does not, so the stop, the tests and
  // the module's own refusal work as before. Takes the module lock.
  int (*UnloadRefusal)(const char *name);
};

// Only start-up calls these.
ModmanIface *InitModuleManager();
void DeInitModuleManager(ModmanIface *mm);
// Between these two, MODACT_POSTLOAD waits: start-up loads conf/modules.conf in between,
// and the release hands it to every module that loaded meanwhile, in load order (a
// module loaded by one of those calls gets its own at once).
void HoldPostLoad();
void ReleasePostLoad();

template <typename Fn>
struct CallbackCaller;

template <typename R, typename... P>
struct CallbackCaller<R (*)(P...)> {
  void operator()(ModmanIface *mm, const char *name, P... args) const {
    LinkedList lst;
    mm->LookupCallback(name, &lst);
    for (Link *l = LLGetHead(&lst); l; l = l->next) reinterpret_cast<R (*)(P...)>(l->data)(args...);
    mm->FreeLookupResult(&lst);
  }
};

// The calling pattern for a callback, DoCallbacks<Fn>(mm, name, args...): look up into
// a snapshot, call each function oldest first outside every lock, free the snapshot.
// The arguments take Fn's parameter types at the call, as in a direct call of Fn, so
// the conversions (and the warnings about narrowing ones) happen where they are written.
template <typename Fn>
inline constexpr CallbackCaller<Fn> DoCallbacks{};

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

// One interface a module obtains at its load: the identifier, the module's pointer it goes
// to, and whether the module loads without it (the pointer then stays null).
struct Need {
  template <typename T>
  constexpr Need(const char *id, T **to, bool opt = false)
      : iid(id),
        slot(to),
        put([](void *s, void *iface) { *static_cast<T **>(s) = static_cast<T *>(iface); }),
        held([](void *s) -> void * { return *static_cast<T **>(s); }),
        optional(opt) {}
  const char *iid;
  void *slot;
  void (*put)(void *slot, void *iface);
  void *(*held)(void *slot);
  bool optional;
};

// A module's needs, in the order they are obtained; the "needs" column of docs/internals.md lists
// them the same way, and a test holds the two together.
struct NeedTable {
  const Need *needs;
  size_t count;
};

// Declares a module's table as needs_<module>, exported beside MM_<module> so that the
// test finds it by name.
#define MODULE_NEEDS(module, ...)                                               \
  static const Need module##_needs[] = {__VA_ARGS__};                           \
  extern const NeedTable needs_##module __attribute__((visibility("default"))); \
  const NeedTable needs_##module = {module##_needs, sizeof module##_needs / sizeof(Need)}

// Hands the table's interfaces back, the last obtained first. The pointers keep their
// values: a result still in flight at the unload may reach an interface that outlives
// the module, as it did before the module let it go.
inline void ReleaseNeeds(ModmanIface *mm, const NeedTable &t) {
  for (size_t i = t.count; i-- > 0;) mm->ReleaseInterface(t.needs[i].held(t.needs[i].slot));
}

// Obtains the table's interfaces in order: all of them (an optional one may be null), or,
// when one that is not optional is missing, none, every pointer null. Returns whether
// the module may load.
inline bool GetNeeds(ModmanIface *mm, const NeedTable &t) {
  for (size_t i = 0; i < t.count; i++)
    t.needs[i].put(t.needs[i].slot, mm->GetInterface(t.needs[i].iid));
  for (size_t i = 0; i < t.count; i++) {
    if (t.needs[i].optional || t.needs[i].held(t.needs[i].slot)) continue;
    ReleaseNeeds(mm, t);
    for (size_t j = 0; j < t.count; j++) t.needs[j].put(t.needs[j].slot, nullptr);
    return false;
  }
  return true;
}

// The entry function of a module written as a load() and an unload(), and a postload()
// for one that opens to the outside only once the start has loaded everything: the
// manager's pointer is set before load() runs; any other action answers 1.
inline int ModuleEntry(ModmanIface *&mm, ModmanIface *given, int action, int (*load)(),
                       int (*unload)(), int (*postload)() = nullptr) {
  switch (action) {
    case MODACT_LOAD:
      mm = given;
      return load();
    case MODACT_UNLOAD:
      return unload();
    case MODACT_POSTLOAD:
      return postload ? postload() : 1;
  }
  return 1;
}

// Entry functions are exported with C linkage so the loader finds them by name.
#define EXPORT extern "C" __attribute__((visibility("default")))
