/*
 * Looks up a module's entry function by name at load and keeps it in the module record, so later
 * actions go straight to it.
 */
#include "tests/support/test_loader.h"

#include <dlfcn.h>

#include <string>

typedef int (*EntryFunc)(ModmanIface *mm, int action);

static ModmanIface *loader_mm;

static int test_loader(int action, ModuleRecord *mod, const char *specifier) {
  if (action == MODACT_LOAD) {
    std::string sym = std::string("MM_") + specifier;
    EntryFunc fn = reinterpret_cast<EntryFunc>(dlsym(RTLD_DEFAULT, sym.c_str()));
    if (!fn) return 1;
    int ret = fn(loader_mm, MODACT_LOAD);
    if (ret == 0) {
      // Done after a successful load, as later actions call through privdata.
      astrncpy(mod->name, specifier, sizeof(mod->name));
      mod->privdata = reinterpret_cast<void *>(fn);
    }
    return ret;
  }
  return reinterpret_cast<EntryFunc>(mod->privdata)(loader_mm, action);
}

void RegTestLoader(ModmanIface *mm) {
  // Set before registration because test_loader hands it to the entry functions.
  loader_mm = mm;
  mm->RegModuleLoader(TEST_LOADER_SIG, test_loader);
}

void UnregTestLoader(ModmanIface *mm) {
  mm->UnregModuleLoader(TEST_LOADER_SIG, test_loader);
}
