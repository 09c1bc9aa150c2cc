// Native modules: entry functions found in the executable itself or in a library.
#include "core/cmod.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "core/logman.h"

// Longest specifier and longest library path kept; longer ones are cut or skipped.
#define MAX_SPEC 258

typedef int (*ModMain)(ModmanIface *mm, int action);

struct CModData {
  void *hand;
  ModMain main;
  // Built-in modules share the executable's handle, which is never closed.
  int internal;
};

static ModmanIface *mm;

static const char *const search_dirs[] = {"localbin", "bin", "corebin", "core"};

int CModFindLibrary(char *path, size_t len, const char *file) {
  char cwd[MAX_SPEC + 1];
  if (!getcwd(cwd, sizeof(cwd))) return 0;
  for (const char *dir : search_dirs) {
    int n = snprintf(path, len, "%s/%s/%s.so", cwd, dir, file);
    if (n < 0 || n > MAX_SPEC) continue;
    if (access(path, F_OK) == 0) return 1;
  }
  return 0;
}

static int load_c_module(const char *specifier, ModuleRecord *mod) {
  char spec[MAX_SPEC + 1];
  astrncpy(spec, specifier, sizeof(spec));

  const char *file = "internal";
  const char *name = spec;
  char *colon = strchr(spec, ':');
  if (colon) {
    *colon = '\0';
    file = spec;
    name = colon + 1;
  }
  int internal = strcasecmp(file, "internal") == 0;

  // Null before the logging module is loaded: the reports then go to standard error.
  LogmanIface *lm = GetIface<LogmanIface>(mm, I_LOGMAN);
  int ret = 1;

  if (internal)
    LogOrStderr(lm, L_INFO | L_SYNC, "B", "<cmod> ", "Loading C module '%s'%s", name, "");
  else
    LogOrStderr(lm, L_INFO | L_SYNC, "B", "<cmod> ", "Loading C module '%s' from '%s'", name, file);

  CModData *data = static_cast<CModData *>(amalloc(sizeof(CModData)));
  mod->privdata = data;
  data->internal = internal;

  char path[MAX_SPEC + 1];
  char sym[MAX_SPEC + 8];
  if (internal) {
    data->hand = dlopen(nullptr, RTLD_NOW);
  } else {
    // Opening a library runs its constructors: the check comes before dlopen, on the
    // specifier as it will be used (cut to MAX_SPEC).
    *colon = ':';
    bool allowed = CModLibraryAllowed(spec);
    *colon = '\0';
    if (!allowed) {
      LogOrStderr(lm, L_MALICIOUS | L_SYNC, "B", "<cmod> ",
                  "Refused to load '%s' from '%s': libraries load only from localbin/, bin/, "
                  "corebin/ or core/",
                  name, file);
      goto fail;
    }
    if (!CModFindLibrary(path, sizeof(path), file)) {
      LogOrStderr(lm, L_ERROR | L_SYNC, "B", "<cmod> ", "Can't find file: %s", file);
      goto fail;
    }
    data->hand = dlopen(path, RTLD_NOW);
  }
  // The two failure texts name the steps LoadLibrary and GetProcAddress, not dlopen and
  // dlsym: these are the loader's lines on every platform, and operators' log watchers
  // match them exactly.
  if (!data->hand) {
    LogOrStderr(lm, L_ERROR | L_SYNC, "B", "<cmod> ", "Error in LoadLibrary: %s", dlerror());
    goto fail;
  }

  snprintf(sym, sizeof(sym), "MM_%s", name);
  dlerror();
  data->main = reinterpret_cast<ModMain>(dlsym(data->hand, sym));
  if (!data->main) {
    const char *why = dlerror();
    LogOrStderr(lm, L_ERROR | L_SYNC, "B", "<cmod> ", "Error in GetProcAddress: %s",
                why ? why : sym);
    goto close;
  }

  snprintf(sym, sizeof(sym), "info_%s", name);
  mod->info = static_cast<const char *>(dlsym(data->hand, sym));
  astrncpy(mod->name, name, sizeof(mod->name));

  if (data->main(mm, MODACT_LOAD) != 0) {
    LogOrStderr(lm, L_ERROR | L_SYNC, "B", "<cmod> ", "Error loading module '%s'", name);
    goto close;
  }
  ret = 0;
  goto done;

close:
  if (!data->internal) dlclose(data->hand);
fail:
  afree(data);
  mod->privdata = nullptr;
done:
  mm->ReleaseInterface(lm);
  return ret;
}

static int unload_c_module(ModuleRecord *mod) {
  CModData *data = static_cast<CModData *>(mod->privdata);
  // Only 1 is a refusal, the one answer the shutdown walk reports; any other answer
  // still unloads the module and closes its library.
  if (data->main(mm, MODACT_UNLOAD) == 1) return 1;
  if (!data->internal) dlclose(data->hand);
  afree(data);
  mod->privdata = nullptr;
  return 0;
}

static int loader(int action, ModuleRecord *mod, const char *specifier) {
  if (action < 0 || action > 5) return 1;
  if (action == MODACT_LOAD) return load_c_module(specifier, mod);
  if (action == MODACT_UNLOAD) return unload_c_module(mod);
  CModData *data = static_cast<CModData *>(mod->privdata);
  return data->main(mm, action);
}

void RegCModLoader(ModmanIface *mm_) {
  mm = mm_;
  mm->RegModuleLoader("c", loader);
}

void UnregCModLoader() {
  mm->UnregModuleLoader("c", loader);
}
