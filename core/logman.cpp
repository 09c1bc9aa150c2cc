#include "core/logman.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>

#include "core/module.h"

#define LINE_SIZE 1024
// 'B', the level character and a blank come first.
#define MESSAGE_MAX (LINE_SIZE - 4)

static ModmanIface *mm;
// Owned copies of queued lines; a null entry stops the logging thread.
static MPQueue queue;
static pthread_t thd;

static void Log(unsigned char level, const char *format, ...);

static LogmanIface lmint = {
    INTERFACE_HEAD_INIT(I_LOGMAN, "logman"),
    Log,
};

static void deliver(const char *line) {
  DoCallbacks<LogFunc>(mm, CB_LOG, line);
}

static void Log(unsigned char level, const char *format, ...) {
  char line[LINE_SIZE];
  line[0] = 'B';
  line[1] = static_cast<char>(level & 0x7F);
  line[2] = ' ';

  va_list args;
  va_start(args, format);
  int len = vsnprintf(line + 3, LINE_SIZE - 3, format, args);
  va_end(args);
  if (len <= 0 || len > MESSAGE_MAX) return;

  if (level & L_SYNC)
    deliver(line);
  else
    MPAdd(&queue, astrdup(line));
}

static void *LoggingThread(void *) {
  for (;;) {
    char *line = static_cast<char *>(MPRemove(&queue));
    if (!line) break;
    deliver(line);
    afree(line);
  }
  return nullptr;
}

EXPORT int MM_logman(ModmanIface *mm_, int action) {
  if (action == MODACT_LOAD) {
    mm = mm_;
    MPInit(&queue);
    mm->RegInterface(&lmint);
    if (pthread_create(&thd, nullptr, LoggingThread, nullptr))
      Error(5, "can't create logging thread");
    return 0;
  } else if (action == MODACT_UNLOAD) {
    if (mm->UnregInterface(&lmint)) return 1;
    // Queued behind every line logged so far, so they are all delivered first.
    MPAdd(&queue, nullptr);
    pthread_join(thd, nullptr);
    MPDestroy(&queue);
    return 0;
  }
  return 1;
}
