#include "core/logman.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <vector>

#include "core/module.h"
#include "util/metrics.h"
#include "util/mutex.h"

#define LINE_SIZE 1024
// 'B', the level character and a blank come first.
#define MESSAGE_MAX (LINE_SIZE - 4)

// Lines waiting for a sink that does not take them (a console nobody reads) must not
// fill the memory.
#define QUEUE_MAX LOG_QUEUE_LINES
// A login's lines are short: copies of those fit a buffer of this size, and the
// logging thread gives each back for the next line instead of freeing it (at most
// SPARE_LINES of them wait), so the receive thread does not pay for a heap copy per line.
#define SHORT_LINE 128
#define SPARE_LINES 1024

static ModmanIface *mm;
// Owned copies of queued lines; a null entry stops the logging thread.
struct LineQueue {
  Mutex mtx;
  std::condition_variable cv;
  std::deque<char *> lines GUARDED_BY(mtx);
  // Buffers of SHORT_LINE bytes for the next short lines.
  std::vector<char *> spare GUARDED_BY(mtx);
  long dropped GUARDED_BY(mtx) = 0;
  // The logging thread sleeps on cv: a wake-up is dear, so only the line that finds it
  // asleep wakes it (unless its thread holds), and it takes every line queued by then
  // before it sleeps again.
  bool sleeping GUARDED_BY(mtx) = false;
};
// Made at the first load and never destroyed: a process may end without unloading,
// its logging thread still waiting on it.
static LineQueue *q;
static pthread_t thd;

// A wake-up costs the receive thread about as much as a login decided from memory:
// while it works through the datagrams at hand, its lines wait for the logging thread
// unwoken (Hold), to be taken many at a time. Only the holding thread reads these.
struct HeldLines {
  bool on = false;
  int count = 0;
  std::chrono::steady_clock::time_point first;
};
static thread_local HeldLines held;

// The rank (LogLevelRank) of the lowest level written: a line below it costs its caller
// one relaxed load and a compare, not a format nor the queue's lock.
static std::atomic<int> minrank{0};
static std::atomic<int> sinkformat{0};

static void Log(unsigned char level, const char *format, ...);
static void Hold(int on);
static void Configure(unsigned char level, int fmt);
static int Format();
static void enqueue(const char *line);

static LogmanIface lmint = {
    .head = INTERFACE_HEAD_INIT(I_LOGMAN, "logman"),
    .Log = Log,
    .Hold = Hold,
    .Configure = Configure,
    .Format = Format,
};

static void Configure(unsigned char level, int fmt) {
  int rank = LogLevelRank(level);
  minrank.store(rank < 0 ? 0 : rank, std::memory_order_relaxed);
  sinkformat.store(fmt, std::memory_order_relaxed);
}

static int Format() {
  return sinkformat.load(std::memory_order_relaxed);
}

static void deliver(const char *line) {
  DoCallbacks<LogFunc>(mm, CB_LOG, line);
}

// Names, texts and parameters come from the wire: a control character in one must not
// start a line of its own, nor leave a reader unsure what was sent, so each is written
// as an escape and so is the backslash. An escaped message longer than the line is cut
// before the escape that does not fit.
static void escape_message(char *dst, const char *src, int len) {
  static const char hex[] = "0123456789abcdef";
  int n = 0;
  for (int i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    char esc[4];
    int elen = 2;
    esc[0] = '\\';
    if (c == '\n') {
      esc[1] = 'n';
    } else if (c == '\r') {
      esc[1] = 'r';
    } else if (c == '\t') {
      esc[1] = 't';
    } else if (c == '\\') {
      esc[1] = '\\';
    } else if (c < 0x20 || c == 0x7F) {
      esc[1] = 'x';
      esc[2] = hex[c >> 4];
      esc[3] = hex[c & 15];
      elen = 4;
    } else {
      esc[0] = static_cast<char>(c);
      elen = 1;
    }
    if (n + elen > MESSAGE_MAX) break;
    for (int k = 0; k < elen; k++) dst[n++] = esc[k];
  }
  dst[n] = '\0';
}

static void Log(unsigned char level, const char *format, ...) {
  // A letter without a rank (a sink's marker) is always written.
  int rank = LogLevelRank(level & 0x7F);
  if (rank >= 0 && rank < minrank.load(std::memory_order_relaxed)) return;
  char msg[MESSAGE_MAX + 1];
  va_list args;
  va_start(args, format);
  int len = vsnprintf(msg, sizeof msg, format, args);
  va_end(args);
  if (len <= 0 || len > MESSAGE_MAX) return;

  char line[LINE_SIZE];
  line[0] = 'B';
  line[1] = static_cast<char>(level & 0x7F);
  line[2] = ' ';
  escape_message(line + 3, msg, len);

  if (level & L_SYNC)
    deliver(line);
  else
    enqueue(line);
}

// Whether a line queued now, while the logging thread sleeps, may leave it asleep. The
// stop's null line always wakes it.
static bool may_hold(const char *line) {
  if (!held.on || !line) return false;
  auto now = std::chrono::steady_clock::now();
  if (held.count == 0) held.first = now;
  if (held.count >= LOG_HOLD_LINES ||
      now - held.first >= std::chrono::milliseconds(LOG_HOLD_MILLIS))
    return false;
  held.count++;
  return true;
}

// Whether a copy of the line is a SHORT_LINE buffer.
static bool is_short(const char *line, size_t *size) {
  *size = strlen(line) + 1;
  return *size <= SHORT_LINE;
}

// Lines with a control level (below ' ') are markers for the sinks, never dropped. A
// null line stops the logging thread.
static void enqueue(const char *text) EXCLUDES(q->mtx) {
  char *old = nullptr;
  bool wake;
  size_t size = 0;
  char *line = nullptr;
  if (text && !is_short(text, &size)) line = astrdup(text);
  {
    MutexLock g(q->mtx);
    if (text && !line) {
      if (q->spare.empty()) {
        line = static_cast<char *>(amalloc(SHORT_LINE));
      } else {
        line = q->spare.back();
        q->spare.pop_back();
      }
      memcpy(line, text, size);
    }
    if (line && q->lines.size() >= QUEUE_MAX) {
      for (auto it = q->lines.begin(); it != q->lines.end(); ++it) {
        if (!*it || (unsigned char)(*it)[1] < ' ') continue;
        old = *it;
        q->lines.erase(it);
        q->dropped++;
        metrics::count(metrics::drops.log_lines);
        break;
      }
    }
    q->lines.push_back(line);
    metrics::queues.log_lines.store((int64_t)q->lines.size(), std::memory_order_relaxed);
    wake = q->sleeping && !may_hold(line);
    if (wake) {
      q->sleeping = false;
      held.count = 0;
    }
  }
  if (wake) q->cv.notify_one();
  afree(old);
}

static void Hold(int on) {
  held.on = on != 0;
  if (on || held.count == 0) return;
  held.count = 0;
  bool wake;
  {
    MutexLock g(q->mtx);
    // The logging thread may have been woken by another's line and taken ours meanwhile.
    wake = q->sleeping && !q->lines.empty();
    if (wake) q->sleeping = false;
  }
  if (wake) q->cv.notify_one();
}

// Gives back the copy of a line delivered (null: none), for a short line to come; false
// when there is no room for it, and the caller frees it. The queue's lock is held.
static bool give_back(char *done) REQUIRES(q->mtx) {
  size_t size;
  if (!done || !is_short(done, &size) || q->spare.size() >= SPARE_LINES) return false;
  q->spare.push_back(done);
  return true;
}

// *last: the queue is empty behind the line taken. done is the copy of the line
// delivered before, given back or freed.
static char *dequeue(char *done, long *lost, bool *last) {
  UniqueLock lk(q->mtx);
  if (give_back(done)) done = nullptr;
  while (q->lines.empty()) {
    q->sleeping = true;
    lk.wait(q->cv);
  }
  q->sleeping = false;
  char *line = q->lines.front();
  q->lines.pop_front();
  metrics::queues.log_lines.store((int64_t)q->lines.size(), std::memory_order_relaxed);
  *lost = q->dropped;
  q->dropped = 0;
  *last = q->lines.empty();
  lk.unlock();
  afree(done);
  return line;
}

static void batch(int open) {
  DoCallbacks<LogBatchFunc>(mm, CB_LOGBATCH, open);
}

static void *LoggingThread(void *) {
  // Lines delivered in the open batch.
  int inbatch = 0;
  char *done = nullptr;
  for (;;) {
    long lost;
    bool last;
    char *line = dequeue(done, &lost, &last);
    done = nullptr;
    if (!inbatch && line) batch(1);
    if (lost) {
      char note[96];
      snprintf(note, sizeof note, "BW <logman> %ld log lines dropped: the log queue was full",
               lost);
      deliver(note);
    }
    if (!line) {
      if (inbatch) batch(0);
      break;
    }
    deliver(line);
    done = line;
    if (last || ++inbatch == LOG_BATCH_LINES) {
      batch(0);
      inbatch = 0;
    }
  }
  return nullptr;
}

static int load() {
  if (!q) q = new LineQueue;
  {
    MutexLock g(q->mtx);
    q->spare.reserve(SPARE_LINES);
    q->dropped = 0;
  }
  Configure(L_DRIVEL, 0);
  mm->RegInterface(&lmint);
  if (pthread_create(&thd, nullptr, LoggingThread, nullptr))
    Error(EXIT_OUT_OF_MEMORY, "can't create logging thread");
  return 0;
}

static int unload() {
  if (mm->UnregInterface(&lmint)) return 1;
  // Queued behind every line logged so far, so they are all delivered first.
  enqueue(nullptr);
  pthread_join(thd, nullptr);
  return 0;
}

EXPORT int MM_logman(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
