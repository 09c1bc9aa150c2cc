// The configuration check of `biller --check`: what main asks of the modules that run it.
//
// For a module named in conf/modules.conf, the built-in module "<name>_check", when there
// is one, checks what that module reads at load without doing any of the rest of the
// load: it registers a CheckIface whose head's name is its own module name, and main
// looks it up by that name. Only logman (without a sink), mainloop and config are loaded
// beside them, so a check opens nothing to the outside but what it tries and releases.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include "core/module.h"

#define I_CHECK "check-1"

// One finding: the file and, where there are, the section and key an operator edits to
// fix it (either may be null), and what is wrong. Main prints it as one line.
typedef void (*CheckFindingFunc)(const char *file, const char *section, const char *key,
                                 const char *text);

struct CheckIface {
  InterfaceHead head;
  // Main thread, once, in check mode. Calls finding once per problem, in an order that
  // does not change between runs on the same files; nothing at all when there is none.
  // A try (binding a port, connecting to the database) releases what it took before it
  // returns.
  void (*Run)(CheckFindingFunc finding);
};

inline void CheckFindingf(CheckFindingFunc finding, const char *file, const char *section,
                          const char *key, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

inline void CheckFindingf(CheckFindingFunc finding, const char *file, const char *section,
                          const char *key, const char *fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  finding(file, section, key, text);
}
