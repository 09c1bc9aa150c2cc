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
// "log" callback: the complete line, without a line feed.
typedef void (*LogFunc)(const char *line);

struct LogmanIface {
  InterfaceHead head;
  // Any thread. The line is 'B', the level, a blank and at most 1020 characters
  // of message; an empty or longer message is dropped. Control characters and the
  // backslash are written as escapes (\n, \r, \t, \\, \x07), so one call is one line;
  // a message that grows beyond the limit by its escapes is cut.
  void (*Log)(unsigned char level, const char *format, ...) __attribute__((format(printf, 2, 3)));
};
