// A library module built the way an operator builds one: only the public headers,
// with util and the manager's helpers resolved against the executable at load.
#include "tests/modules/demomod.h"

#include "core/logman.h"
#include "core/module.h"
#include "util/util.h"

static ModmanIface *mm;
static LogmanIface *lm;
static int calls;

static int Calls() {
  return calls;
}

static DemoIface demoint = {
    .head = INTERFACE_HEAD_INIT(I_DEMO, "demo"),
    .Calls = Calls,
};

static void on_demo(char *dest, int len) {
  calls++;
  astrncpy(dest, "demomod", static_cast<size_t>(len));
}

EXPORT const char info_demomod[] = "demomod 1.0: a library module for the test suite";

MODULE_NEEDS(demomod, {I_LOGMAN, &lm});

static int load() {
  if (!GetNeeds(mm, needs_demomod)) return 1;
  calls = 0;
  mm->RegInterface(&demoint);
  mm->RegCallback(CB_DEMO, reinterpret_cast<void *>(on_demo));
  lm->Log(L_INFO, "<demomod> demo interface registered");
  return 0;
}

static int unload() {
  if (mm->UnregInterface(&demoint)) return 1;
  mm->UnregCallback(CB_DEMO, reinterpret_cast<void *>(on_demo));
  lm->Log(L_INFO, "<demomod> demo interface withdrawn");
  ReleaseNeeds(mm, needs_demomod);
  lm = nullptr;
  return 0;
}

EXPORT int MM_demomod(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
