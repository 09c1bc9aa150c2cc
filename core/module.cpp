// The module manager: loaded modules, module loaders, interfaces and callbacks.
#include "core/module.h"
#include "util/mutex.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Interface misuse is a programming error in the calling module: stop at once,
// also in builds that compile assert() away.
#define MM_CHECK(cond)                                                                             \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, __LINE__, __func__, #cond); \
      abort();                                                                                     \
    }                                                                                              \
  } while (0)

// Lock order: modmtx may be held while intmtx or cbmtx is taken (entry functions
// register under it); intmtx and cbmtx are never held together.
// Recursive: the entry functions that LoadModule, UnloadModule and the stages run under
// it may load and unload modules themselves (loads nest), through this interface.
static RecursiveMutex modmtx;
static Mutex intmtx ACQUIRED_AFTER(modmtx);
static Mutex cbmtx ACQUIRED_AFTER(modmtx);

static LinkedList mods GUARDED_BY(modmtx);
static HashTable loaders GUARDED_BY(modmtx);
static HashTable globalints GUARDED_BY(intmtx);
static HashTable intsbyname GUARDED_BY(intmtx);
static HashTable globalcallbacks GUARDED_BY(cbmtx);
static int nomoremods GUARDED_BY(modmtx);
// The modules whose MODACT_POSTLOAD waits for ReleasePostLoad, in load order; guarded by
// modmtx.
static bool postloadheld GUARDED_BY(modmtx);
static LinkedList heldmods GUARDED_BY(modmtx);

// Records of modules that refused to unload when the list was emptied: they stay
// allocated because their loader data still describes code that is mapped.
static LinkedList orphans GUARDED_BY(modmtx);

// The interfaces registered while a module's entry function loaded it, with that
// module's record, under intmtx: a module whose interface is referenced has dependents.
struct Owned {
  InterfaceHead *iface;
  ModuleRecord *owner;
};
static LinkedList owned GUARDED_BY(intmtx);
// The record being loaded on this thread (loads nest: an entry function may load).
static thread_local ModuleRecord *loading;

static int LoadModule_(const char *specifier);
static int UnloadModule(const char *name);
static void EnumModules(void (*func)(const char *name, const char *info, void *clos), void *clos);
static void RegInterface(void *iface);
static int UnregInterface(void *iface);
static void *GetInterface(const char *id);
static void *GetInterfaceByName(const char *name);
static void ReleaseInterface(void *iface);
static void RegCallback(const char *name, void *func);
static void UnregCallback(const char *name, void *func);
static void LookupCallback(const char *name, LinkedList *res);
static void FreeLookupResult(LinkedList *res);
static void RegModuleLoader(const char *signature, ModuleLoaderFunc func);
static void UnregModuleLoader(const char *signature, ModuleLoaderFunc func);
static const char *GetModuleInfo(const char *name);
static const char *GetModuleLoader(const char *name);
static void DoStage(int action);
static void UnloadAllModules();
static void NoMoreModules();
static void MarkEssential();
static int UnloadRefusal(const char *name);

static ModmanIface mmint = {
    .head = INTERFACE_HEAD_INIT(I_MODMAN, "modman"),
    .LoadModule_ = LoadModule_,
    .UnloadModule = UnloadModule,
    .EnumModules = EnumModules,
    .RegInterface = RegInterface,
    .UnregInterface = UnregInterface,
    .GetInterface = GetInterface,
    .GetInterfaceByName = GetInterfaceByName,
    .ReleaseInterface = ReleaseInterface,
    .RegCallback = RegCallback,
    .UnregCallback = UnregCallback,
    .LookupCallback = LookupCallback,
    .FreeLookupResult = FreeLookupResult,
    .RegModuleLoader = RegModuleLoader,
    .UnregModuleLoader = UnregModuleLoader,
    .GetModuleInfo = GetModuleInfo,
    .GetModuleLoader = GetModuleLoader,
    .DoStage = DoStage,
    .UnloadAllModules = UnloadAllModules,
    .NoMoreModules = NoMoreModules,
    .MarkEssential = MarkEssential,
    .UnloadRefusal = UnloadRefusal,
};

// ------------------------------------------------------------------ modules

// The filters of owned's entries free what they drop.
static bool owned_by(void *data, void *mod) {
  if (static_cast<Owned *>(data)->owner != mod) return false;
  afree(data);
  return true;
}

static bool owns(void *data, void *iface) {
  if (static_cast<Owned *>(data)->iface != iface) return false;
  afree(data);
  return true;
}

// The record of a module that is gone, with its entries in owned.
static void free_record(ModuleRecord *mod) EXCLUDES(intmtx) {
  {
    MutexLock g(intmtx);
    LLRemoveIf(&owned, owned_by, mod);
  }
  afree(mod);
}

static ModuleRecord *find_module(const char *name) REQUIRES(modmtx) {
  for (Link *l = LLGetHead(&mods); l; l = l->next) {
    ModuleRecord *mod = static_cast<ModuleRecord *>(l->data);
    if (strcasecmp(mod->name, name) == 0) return mod;
  }
  return nullptr;
}

static int LoadModule_(const char *specifier) {
  char signature[32];
  const char *p = specifier;

  while (isspace(static_cast<unsigned char>(*p))) p++;
  if (*p == '<') {
    const char *close = strchr(++p, '>');
    if (!close) {
      fprintf(stderr, "E <module> Bad module specifier: '%s'\n", specifier);
      return 1;
    }
    size_t len = static_cast<size_t>(close - p);
    if (len > sizeof(signature) - 1) len = sizeof(signature) - 1;
    memcpy(signature, p, len);
    signature[len] = '\0';
    p = close + 1;
    while (isspace(static_cast<unsigned char>(*p))) p++;
  } else {
    astrncpy(signature, "c", sizeof(signature));
  }

  RecursiveMutexLock g(modmtx);

  if (find_module(p)) {
    fprintf(stderr, "E <module> Tried to load '%s' twice\n", p);
    return 1;
  }

  ModuleLoaderFunc loader = reinterpret_cast<ModuleLoaderFunc>(HashGetOne(&loaders, signature));
  if (!loader) {
    fprintf(stderr, "E <module> Can't find module loader for signature <%s>\n", signature);
    return 1;
  }

  ModuleRecord *mod = static_cast<ModuleRecord *>(amalloc(sizeof(ModuleRecord)));
  ModuleRecord *outer = loading;
  loading = mod;
  int ret = loader(MODACT_LOAD, mod, p);
  loading = outer;
  if (ret != 0) {
    free_record(mod);
    return ret;
  }
  astrncpy(mod->loadername, signature, sizeof(mod->loadername));
  mod->loader = loader;
  LLAddLast(&mods, mod);
  if (postloadheld)
    LLAddLast(&heldmods, mod);
  else
    loader(MODACT_POSTLOAD, mod, nullptr);
  return 0;
}

static int refusal(ModuleRecord *mod) EXCLUDES(intmtx) {
  if (mod->essential) return MODULE_ESSENTIAL;
  MutexLock g(intmtx);
  for (Link *l = LLGetHead(&owned); l; l = l->next) {
    Owned *o = static_cast<Owned *>(l->data);
    if (o->owner == mod && o->iface->refcount > 0) return MODULE_IN_USE;
  }
  return MODULE_REMOVABLE;
}

static int UnloadRefusal(const char *name) {
  RecursiveMutexLock g(modmtx);
  ModuleRecord *mod = find_module(name);
  return mod ? refusal(mod) : -1;
}

static void MarkEssential() {
  if (loading) loading->essential = 1;
}

// mod leaves the list of loaded modules.
static void forget_module(ModuleRecord *mod) REQUIRES(modmtx) {
  LLRemove(&mods, mod);
  LLRemove(&heldmods, mod);
  free_record(mod);
}

static int UnloadModule(const char *name) {
  int ret = 1;
  RecursiveMutexLock g(modmtx);
  ModuleRecord *mod = find_module(name);
  if (mod) {
    ret = mod->loader(MODACT_UNLOAD, mod, nullptr);
    if (ret == 0) forget_module(mod);
  }
  return ret;
}

// Unloads everything after l before l itself, so the last loaded goes first.
static void unload_from(Link *l) REQUIRES(modmtx) {
  if (!l) return;
  unload_from(l->next);
  ModuleRecord *mod = static_cast<ModuleRecord *>(l->data);
  int ret = mod->loader(MODACT_UNLOAD, mod, nullptr);
  if (ret == 0) {
    forget_module(mod);
  } else if (ret == 1) {
    fprintf(stderr, "E <module> Error unloading module %s\n", mod->name);
  }
}

static void orphan_all() REQUIRES(modmtx) {
  void *mod;
  while ((mod = LLRemoveFirst(&mods)) != nullptr) LLAddLast(&orphans, mod);
  LLEmpty(&heldmods);
}

static void UnloadAllModules() {
  RecursiveMutexLock g(modmtx);
  unload_from(LLGetHead(&mods));
  orphan_all();
}

static void EnumModules(void (*func)(const char *name, const char *info, void *clos), void *clos) {
  RecursiveMutexLock g(modmtx);
  for (Link *l = LLGetHead(&mods); l; l = l->next) {
    ModuleRecord *mod = static_cast<ModuleRecord *>(l->data);
    func(mod->name, mod->info, clos);
  }
}

static const char *GetModuleInfo(const char *name) {
  RecursiveMutexLock g(modmtx);
  ModuleRecord *mod = find_module(name);
  return mod ? mod->info : nullptr;
}

static const char *GetModuleLoader(const char *name) {
  RecursiveMutexLock g(modmtx);
  ModuleRecord *mod = find_module(name);
  return mod ? mod->loadername : nullptr;
}

static void DoStage(int action) {
  RecursiveMutexLock g(modmtx);
  for (Link *l = LLGetHead(&mods); l; l = l->next) {
    ModuleRecord *mod = static_cast<ModuleRecord *>(l->data);
    mod->loader(action, mod, nullptr);
  }
}

void HoldPostLoad() {
  RecursiveMutexLock g(modmtx);
  postloadheld = true;
}

void ReleasePostLoad() {
  RecursiveMutexLock g(modmtx);
  postloadheld = false;
  // Taken off one at a time: an entry function may load or unload modules meanwhile.
  while (ModuleRecord *mod = static_cast<ModuleRecord *>(LLRemoveFirst(&heldmods)))
    mod->loader(MODACT_POSTLOAD, mod, nullptr);
}

static void NoMoreModules() {
  RecursiveMutexLock g(modmtx);
  nomoremods = 1;
}

static void RegModuleLoader(const char *signature, ModuleLoaderFunc func) {
  RecursiveMutexLock g(modmtx);
  HashAdd(&loaders, signature, reinterpret_cast<void *>(func));
}

static void UnregModuleLoader(const char *signature, ModuleLoaderFunc func) {
  RecursiveMutexLock g(modmtx);
  HashRemove(&loaders, signature, reinterpret_cast<void *>(func));
}

// --------------------------------------------------------------- interfaces

static void RegInterface(void *iface) {
  MM_CHECK(iface);
  InterfaceHead *head = static_cast<InterfaceHead *>(iface);
  MM_CHECK(head->magic == MODMAN_MAGIC);
  MutexLock g(intmtx);
  // In front, unlike loaders and callbacks: a module that registers an interface under
  // an identifier already taken replaces it for every later GetInterface, and the older
  // one comes back when the newer is withdrawn.
  HashAddFront(&intsbyname, head->name, iface);
  HashAddFront(&globalints, head->iid, iface);
  if (loading) {
    Owned *o = static_cast<Owned *>(amalloc(sizeof(Owned)));
    o->iface = head;
    o->owner = loading;
    LLAddLast(&owned, o);
  }
}

static int UnregInterface(void *iface) {
  MM_CHECK(iface);
  InterfaceHead *head = static_cast<InterfaceHead *>(iface);
  MM_CHECK(head->magic == MODMAN_MAGIC);
  MutexLock g(intmtx);
  int refs = head->refcount;
  if (refs <= 0) {
    HashRemove(&intsbyname, head->name, iface);
    HashRemove(&globalints, head->iid, iface);
    LLRemoveIf(&owned, owns, iface);
    refs = 0;
  }
  return refs;
}

static void *get_interface(HashTable *table, const char *key) EXCLUDES(intmtx) {
  MutexLock g(intmtx);
  InterfaceHead *head = static_cast<InterfaceHead *>(HashGetOne(table, key));
  if (head) head->refcount++;
  return head;
}

static void *GetInterface(const char *id) {
  return get_interface(&globalints, id);
}

static void *GetInterfaceByName(const char *name) {
  return get_interface(&intsbyname, name);
}

static void ReleaseInterface(void *iface) {
  if (!iface) return;
  InterfaceHead *head = static_cast<InterfaceHead *>(iface);
  MM_CHECK(head->magic == MODMAN_MAGIC);
  MutexLock g(intmtx);
  head->refcount--;
}

// ---------------------------------------------------------------- callbacks

static void RegCallback(const char *name, void *func) {
  MutexLock g(cbmtx);
  HashAdd(&globalcallbacks, name, func);
}

static void UnregCallback(const char *name, void *func) {
  MutexLock g(cbmtx);
  HashRemove(&globalcallbacks, name, func);
}

static void LookupCallback(const char *name, LinkedList *res) {
  LLInit(res);
  MutexLock g(cbmtx);
  HashGetAppend(&globalcallbacks, name, res);
}

static void FreeLookupResult(LinkedList *res) {
  LLEmpty(res);
}

// -------------------------------------------------------------- life cycle

ModmanIface *InitModuleManager() {
  {
    RecursiveMutexLock g(modmtx);
    LLInit(&mods);
    LLInit(&heldmods);
    postloadheld = false;
    HashInit(&loaders);
    nomoremods = 0;
  }
  {
    MutexLock g(intmtx);
    LLInit(&owned);
    HashInit(&globalints);
    HashInit(&intsbyname);
  }
  {
    MutexLock g(cbmtx);
    HashInit(&globalcallbacks);
  }

  mmint.head.refcount = 1;
  RegInterface(&mmint);
  return &mmint;
}

void DeInitModuleManager(ModmanIface *mm) {
  RecursiveMutexLock mg(modmtx);
  if (!LLIsEmpty(&mods)) fprintf(stderr, "All modules not unloaded!!!\n");
  int refs;
  {
    MutexLock g(intmtx);
    refs = mm->head.refcount;
  }
  if (refs > 1) fprintf(stderr, "There are remaining references to the module manager!!!\n");

  orphan_all();
  {
    MutexLock g(intmtx);
    LLEnum(&owned, afree);
    LLEmpty(&owned);
    HashDeinit(&globalints);
    HashDeinit(&intsbyname);
  }
  HashDeinit(&loaders);
  MutexLock g(cbmtx);
  HashDeinit(&globalcallbacks);
}
