#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/logman.h"
#include "core/module.h"

// A queued line with this level is not printed: it tells the console that every line
// queued before it has been delivered, so the unload can wait for the queue to drain.
#define L_CONSOLE_FLUSH 0x01
#define CONSOLE_FLUSH_SECONDS 5

static ModmanIface *mm;
static LogmanIface *lm;
static std::mutex flushmtx;
static std::condition_variable flushcv;
static bool flushed;

// Called from the logging thread and from synchronous Log callers at once;
// holding the stream lock keeps each line and its line feed together.
static void LogConsole(const char *line) {
  if (line[1] == L_CONSOLE_FLUSH) {
    std::lock_guard<std::mutex> lk(flushmtx);
    flushed = true;
    flushcv.notify_all();
    return;
  }
  flockfile(stdout);
  fputs(line, stdout);
  fputc('\n', stdout);
  fflush(stdout);
  funlockfile(stdout);
}

// Modules that unload before the console queue their last lines (final saves,
// dropped requests); they must reach the console before it lets go.
static void wait_for_queue() {
  {
    std::lock_guard<std::mutex> lk(flushmtx);
    flushed = false;
  }
  lm->Log(L_CONSOLE_FLUSH, "<log_console> flush");
  std::unique_lock<std::mutex> lk(flushmtx);
  flushcv.wait_for(lk, std::chrono::seconds(CONSOLE_FLUSH_SECONDS), [] { return flushed; });
}

EXPORT int MM_log_console(ModmanIface *mm_, int action) {
  if (action == MODACT_LOAD) {
    mm = mm_;
    lm = GetIface<LogmanIface>(mm, I_LOGMAN);
    if (!lm) return 1;
    mm->RegCallback(CB_LOG, reinterpret_cast<void *>(LogConsole));
    return 0;
  } else if (action == MODACT_UNLOAD) {
    wait_for_queue();
    mm->UnregCallback(CB_LOG, reinterpret_cast<void *>(LogConsole));
    mm->ReleaseInterface(lm);
    return 0;
  }
  return 1;
}
