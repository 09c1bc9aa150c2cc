// Logging: one operation that formats a line and hands it to every "log" sink.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include "core/module.h"

#define I_LOGMAN "logman-1"

#define L_DRIVEL 'D'
#define L_INFO 'I'
#define L_MALICIOUS 'M'
#define L_WARN 'W'
#define L_ERROR 'E'
// Added to a level: deliver on the caller's thread before Log returns.
#define L_SYNC 0x80

// How the console writes its lines (Configure's format, read back with Format): plain as
// logged, unless one of these is set.
// An ISO 8601 UTC time with milliseconds and a blank before each line.
#define LOG_TIMESTAMPS 1
// Each line led by its syslog priority for journald ("<3>" for E ... "<7>" for D), and
// no time, which journald adds itself; it wins over LOG_TIMESTAMPS.
#define LOG_JOURNALD 2

// Queued lines beyond this many, while the sinks take none, drop the oldest; the count
// is delivered as a line of its own ("<logman> N log lines dropped: ...") before the
// next line once the sinks take lines again.
#define LOG_QUEUE_LINES 8192

#define CB_LOG "log"
// "log" callback: the complete line, without a line feed, valid for the call only. It
// runs on the logging thread, or on the caller's thread for an L_SYNC line.
typedef void (*LogFunc)(const char *line);
// "logbatch" callback: on the logging thread only, with 1 before the first of the queued
// lines it delivers in one go and 0 after the last of them (the queue is empty,
// LOG_BATCH_LINES were delivered, or the stop). A sink may keep a batch's lines (copies)
// and write them together at 0; lines delivered outside a batch (L_SYNC) are not part
// of it.
#define CB_LOGBATCH "logbatch"
typedef void (*LogBatchFunc)(int open);
#define LOG_BATCH_LINES 256

struct LogmanIface {
  InterfaceHead head;
  // Any thread; never blocks on the sinks unless L_SYNC is given. The line is 'B',
  // the level, a blank and at most 1020 characters of message; an empty or longer
  // message is dropped. Control characters and the backslash of the message are written
  // as escapes (\n, \r, \t, \\, \x07), so one call is one line; a message that grows
  // beyond the limit by its escapes is cut. The line is formatted into a copy the logman
  // owns, so the arguments need to live for the call only.
  void (*Log)(unsigned char level, const char *format, ...) __attribute__((format(printf, 2, 3)));
  // Calling thread only. With on nonzero, the lines it queues from now on may wait for
  // the logging thread without waking it: until LOG_HOLD_LINES of them wait, the first
  // has waited LOG_HOLD_MILLIS (seen when the next is queued), or another thread's line
  // wakes it. With 0, the thread's waiting lines are taken at once; a thread that holds
  // must call it before it waits for anything (the receive thread, before it waits for
  // datagrams). Order and the queue's bound are as without it. May be null in a
  // stand-in logman.
  void (*Hold)(int on);
  // Any thread; what [Log] of global.conf says, applied by the configuration module at its
  // load and whenever global.conf changes. From then on Log drops a line below level (one
  // of D I M W E, in that order; anything else is D, every line) before formatting it,
  // and the sinks read format (LOG_ flags) with Format. Lines of a level below ' ' (a
  // sink's markers) and the logman's own count of lines it dropped are never filtered. At
  // load: D, 0. May be null in a stand-in logman.
  void (*Configure)(unsigned char level, int format);
  // Any thread: the format last configured. May be null in a stand-in logman.
  int (*Format)();
};

// The rank of a level letter in the order D < I < M < W < E; -1 for anything else.
inline int LogLevelRank(unsigned char level) {
  switch (level) {
    case L_DRIVEL:
      return 0;
    case L_INFO:
      return 1;
    case L_MALICIOUS:
      return 2;
    case L_WARN:
      return 3;
    case L_ERROR:
      return 4;
    default:
      return -1;
  }
}

// Lines one holding thread queues before it wakes the logging thread, and how long the
// first of them waits at most while more are queued behind it.
#define LOG_HOLD_LINES 256
#define LOG_HOLD_MILLIS 5

// How a module that may run before the logging module exists (lm null) reports: with
// lm, tag and the message are logged at level, L_SYNC included; without, they go to
// standard error as one line led by lead and the level's letter ("B" gives a log
// line's form, "BE <cmod> ..."; an empty lead gives "W <config> ..."). The message is
// cut at 1023 characters.
inline void VLogOrStderr(LogmanIface *lm, unsigned char level, const char *lead, const char *tag,
                         const char *fmt, va_list args) __attribute__((format(printf, 5, 0)));

inline void VLogOrStderr(LogmanIface *lm, unsigned char level, const char *lead, const char *tag,
                         const char *fmt, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof(text), fmt, args);
  if (lm)
    lm->Log(level, "%s%s", tag, text);
  else
    fprintf(stderr, "%s%c %s%s\n", lead, level & ~L_SYNC, tag, text);
}

inline void LogOrStderr(LogmanIface *lm, unsigned char level, const char *lead, const char *tag,
                        const char *fmt, ...) __attribute__((format(printf, 5, 6)));

inline void LogOrStderr(LogmanIface *lm, unsigned char level, const char *lead, const char *tag,
                        const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  VLogOrStderr(lm, level, lead, tag, fmt, args);
  va_end(args);
}
