#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>

#include "core/logman.h"
#include "core/module.h"
#include "util/mutex.h"

// A queued line with this level is not printed: it tells the console that every line
// queued before it has been delivered, so the unload can wait for the queue to drain.
#define L_CONSOLE_FLUSH 0x01
#define CONSOLE_FLUSH_SECONDS 5
// How long one line may wait for a console that takes nothing (a pipe nobody reads),
// so that neither a caller of a synchronous line nor the stop waits on it for ever.
#define CONSOLE_WAIT_MS 1000

static ModmanIface *mm;
static LogmanIface *lm;
static Mutex flushmtx;
static std::condition_variable flushcv;
static bool flushed GUARDED_BY(flushmtx);
// One writer holds the console at a time, so that each line and its line feed stay
// together.
static Mutex holdmtx;
static std::condition_variable holdcv;
static bool held GUARDED_BY(holdmtx);
// Lines the console did not take, said once it takes one again.
static std::atomic<long> unwritten;
// Set once the stop gave up waiting for the console: later lines do not wait at all.
static std::atomic<bool> givenup;
// Standard output is a regular file, which takes every write at once: only a pipe or a
// terminal can keep a line waiting, so only those are polled first (a system call per
// line saved where the logs of a busy server go).
static bool plainfile;
// The logging thread's lines of one batch (logman's "logbatch"), written with one write
// where they used to take one each. Only the thread inside a batch touches it.
#define BATCH_BYTES 65536
static char batchbuf[BATCH_BYTES];
static size_t batchlen;
static long batchlines;
static thread_local bool inbatch;
// Set as the unload begins: from then on every line is written as it comes, so that none
// is kept for a batch end that comes after the callbacks are gone.
static std::atomic<bool> closing;

// The bytes written: fewer than len when the console took no more within the wait.
static size_t write_all(const char *buf, size_t len, int wait_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  size_t done = 0;
  while (done < len) {
    if (!plainfile) {
      pollfd pfd = {STDOUT_FILENO, POLLOUT, 0};
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                     deadline - std::chrono::steady_clock::now())
                     .count();
      if (poll(&pfd, 1, left > 0 ? left : 0) == 0) return done;
    }
    // A pipe that polls writable takes PIPE_BUF bytes without waiting; a longer write to
    // a blocking pipe waits until all of it fits, for ever when nobody reads.
    size_t chunk = plainfile ? len - done : std::min(len - done, (size_t)PIPE_BUF);
    ssize_t n = write(STDOUT_FILENO, buf + done, chunk);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return done;
    if (n > 0) done += (size_t)n;
  }
  return done;
}

// Held for one line and released when it goes out of scope; not held when the wait
// ran out first.
class ConsoleHold {
 public:
  explicit ConsoleHold(int wait_ms) {
    UniqueLock lk(holdmtx);
    got_ = lk.wait_for(holdcv, std::chrono::milliseconds(wait_ms),
                       []() REQUIRES(holdmtx) { return !held; });
    if (got_) held = true;
  }
  ~ConsoleHold() {
    if (!got_) return;
    {
      MutexLock lk(holdmtx);
      held = false;
    }
    holdcv.notify_one();
  }
  ConsoleHold(const ConsoleHold &) = delete;
  ConsoleHold &operator=(const ConsoleHold &) = delete;
  bool held_now() const { return got_; }

 private:
  bool got_;
};

// "2027-01-03T10:03:31.123Z ": the time of the write, which trails the Log call by the
// queue's wait only. The date and time of day change once a second, so each thread
// keeps the last second's text and formats the milliseconds alone.
#define STAMP_LEN 25
static void timestamp(char *out) {
  thread_local time_t lastsec = -1;
  thread_local char secs[20];
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != lastsec) {
    tm t;
    gmtime_r(&ts.tv_sec, &t);
    strftime(secs, sizeof secs, "%Y-%m-%dT%H:%M:%S", &t);
    lastsec = ts.tv_sec;
  }
  int ms = (int)(ts.tv_nsec / 1000000);
  memcpy(out, secs, 19);
  out[19] = '.';
  out[20] = (char)('0' + ms / 100);
  out[21] = (char)('0' + ms / 10 % 10);
  out[22] = (char)('0' + ms % 10);
  out[23] = 'Z';
  out[24] = ' ';
}

// What leads the line on the console in the configured format: its length.
static size_t line_prefix(char *out, const char *line) {
  int fmt = lm->Format ? lm->Format() : 0;
  if (fmt & LOG_JOURNALD) {
    // sd-daemon's priorities: 3 error, 4 warning, 5 notice, 6 info, 7 debug.
    static const char prio[] = {'7', '6', '5', '4', '3'};
    int rank = LogLevelRank(static_cast<unsigned char>(line[1]));
    out[0] = '<';
    out[1] = rank < 0 ? '6' : prio[rank];
    out[2] = '>';
    return 3;
  }
  if (fmt & LOG_TIMESTAMPS) {
    timestamp(out);
    return STAMP_LEN;
  }
  return 0;
}

// Writes len bytes holding lines whole lines, and counts those the console did not take
// (a line cut short counts as not written).
static void write_lines(const char *buf, size_t len, long lines) {
  char note[160];
  int wait = givenup.load() ? 0 : CONSOLE_WAIT_MS;
  // While the console takes nothing, the logging thread holds it for a whole wait per
  // write and takes it straight back for the next: a plain mutex could keep a
  // synchronous line (the stop's) waiting behind every queued one, so a writer waits for
  // the others no longer than it would wait for the console.
  ConsoleHold hold(wait);
  if (!hold.held_now()) {
    unwritten += lines;
    return;
  }
  if (long lost = unwritten.exchange(0)) {
    static const char text[] =
        "BW <log_console> %ld log lines not written: the console took "
        "nothing for %d ms\n";
    size_t plen = line_prefix(note, text);
    int n = (int)plen + snprintf(note + plen, sizeof note - plen, text, lost, CONSOLE_WAIT_MS);
    if (write_all(note, (size_t)n, wait) < (size_t)n) {
      unwritten += lost + lines;
      return;
    }
  }
  size_t done = write_all(buf, len, wait);
  if (done < len) {
    const char *p = buf + done;
    long cut = 0;
    while ((p = static_cast<const char *>(memchr(p, '\n', (size_t)(buf + len - p))))) {
      cut++;
      p++;
    }
    unwritten += cut;
  }
}

static void flush_batch() {
  if (batchlen) write_lines(batchbuf, batchlen, batchlines);
  batchlen = 0;
  batchlines = 0;
}

static void log_batch(int open) {
  inbatch = open != 0;
  if (!open) flush_batch();
}

// Called from the logging thread and from synchronous Log callers at once.
static void log_line(const char *line) {
  if (line[1] == L_CONSOLE_FLUSH) {
    if (inbatch) flush_batch();
    MutexLock lk(flushmtx);
    flushed = true;
    flushcv.notify_all();
    return;
  }
  // logman's lines are shorter than either buffer; the copy is written by length, never
  // read as a string.
  size_t len = strlen(line);
  char prefix[STAMP_LEN + 1];
  size_t plen = line_prefix(prefix, line);
  bool keep = inbatch && !closing.load();
  if (inbatch && !keep) flush_batch();
  if (keep) {
    if (batchlen + plen + len + 1 > sizeof batchbuf) flush_batch();
    memcpy(batchbuf + batchlen, prefix, plen);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    memcpy(batchbuf + batchlen + plen, line, len);
    batchlen += plen + len;
    batchbuf[batchlen++] = '\n';
    batchlines++;
    return;
  }
  char buf[1200];
  memcpy(buf, prefix, plen);
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  memcpy(buf + plen, line, len);
  buf[plen + len] = '\n';
  write_lines(buf, plen + len + 1, 1);
}

// Modules that unload before the console queue their last lines (final saves,
// dropped requests); they must reach the console before it lets go.
static void wait_for_queue() {
  {
    MutexLock lk(flushmtx);
    flushed = false;
  }
  lm->Log(L_CONSOLE_FLUSH, "<log_console> flush");
  UniqueLock lk(flushmtx);
  if (!lk.wait_for(flushcv, std::chrono::seconds(CONSOLE_FLUSH_SECONDS),
                   []() REQUIRES(flushmtx) { return flushed; }))
    givenup = true;
}

MODULE_NEEDS(log_console, {I_LOGMAN, &lm});

static int load() {
  if (!GetNeeds(mm, needs_log_console)) return 1;
  givenup = false;
  closing = false;
  unwritten = 0;
  struct stat st;
  plainfile = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
  mm->RegCallback(CB_LOG, reinterpret_cast<void *>(log_line));
  mm->RegCallback(CB_LOGBATCH, reinterpret_cast<void *>(log_batch));
  return 0;
}

static int unload() {
  closing = true;
  wait_for_queue();
  mm->UnregCallback(CB_LOGBATCH, reinterpret_cast<void *>(log_batch));
  mm->UnregCallback(CB_LOG, reinterpret_cast<void *>(log_line));
  ReleaseNeeds(mm, needs_log_console);
  return 0;
}

EXPORT int MM_log_console(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
