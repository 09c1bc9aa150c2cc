// A library module that holds the main loop when told to, as a timer or a module command
// that hangs would: while the file "stall" exists in the working directory its timer
// does not return, and the file "stalled" says that it has begun.
#include <fcntl.h>
#include <unistd.h>

#include "core/mainloop.h"
#include "core/module.h"

static ModmanIface *mm;
static MainloopIface *ml;

MODULE_NEEDS(stallmod, {I_MAINLOOP, &ml});

static int hold(void *) {
  if (access("stall", F_OK) != 0) return 1;
  int fd = open("stalled", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) close(fd);
  while (access("stall", F_OK) == 0) usleep(10000);
  unlink("stalled");
  return 1;
}

EXPORT const char info_stallmod[] = "stallmod 1.0\nholds the main loop while ./stall exists";

static int load() {
  if (!GetNeeds(mm, needs_stallmod)) return 1;
  ml->StartTimer(hold, 10, 10, nullptr, nullptr);
  return 0;
}

static int unload() {
  ml->ClearTimer(hold, nullptr);
  ReleaseNeeds(mm, needs_stallmod);
  return 0;
}

EXPORT int MM_stallmod(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
