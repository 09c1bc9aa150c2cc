#include <stdio.h>

#include "core/logman.h"
#include "core/module.h"

static ModmanIface *mm;
static LogmanIface *lm;

// Called from the logging thread and from synchronous Log callers at once;
// holding the stream lock keeps each line and its line feed together.
static void LogConsole(const char *line) {
  flockfile(stdout);
  fputs(line, stdout);
  fputc('\n', stdout);
  fflush(stdout);
  funlockfile(stdout);
}

EXPORT int MM_log_console(ModmanIface *mm_, int action) {
  if (action == MODACT_LOAD) {
    mm = mm_;
    lm = GetIface<LogmanIface>(mm, I_LOGMAN);
    if (!lm) return 1;
    mm->RegCallback(CB_LOG, reinterpret_cast<void *>(LogConsole));
    return 0;
  } else if (action == MODACT_UNLOAD) {
    mm->UnregCallback(CB_LOG, reinterpret_cast<void *>(LogConsole));
    mm->ReleaseInterface(lm);
    return 0;
  }
  return 1;
}
