// Logging: one operation that formats a line and hands it to every "log" sink.
#pragma once

#include "core/module.h"

#define I_LOGMAN "logman-1"

#define L_DRIVEL 'D'
#define L_INFO 'I'
#define L_MALICIOUS 'M'
#define L_WARN 'W'
#define L_ERROR 'E'
// Added to a level: deliver on the caller's thread before Log returns.
#define L_SYNC 0x80

#define CB_LOG "log"
// "log" callback: the complete line, without a line feed, valid for the call only. It
// runs on the logging thread, or on the caller's thread for an L_SYNC line.
typedef void (*LogFunc)(const char *line);

struct LogmanIface {
  InterfaceHead head;
  // Any thread; never blocks on the sinks unless L_SYNC is given. The line is 'B',
  // the level, a blank and at most 1020 characters of message; an empty or longer
  // message is dropped. Control characters and the backslash of the message are written
  // as escapes (\n, \r, \t, \\, \x07), so one call is one line; a message that grows
  // beyond the limit by its escapes is cut. The line is formatted into a copy the logman
  // owns, so the arguments need to live for the call only.
  void (*Log)(unsigned char level, const char *format, ...) __attribute__((format(printf, 2, 3)));
};
