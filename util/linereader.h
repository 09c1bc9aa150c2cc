// The configuration line reader with its preprocessor, and the path helpers.
#pragma once

#include "util/util.h"

// Writes the path to open into dest (always 259 bytes) and returns 0, or -1.
typedef int (*APPFileFinderFunc)(char *dest, int destlen, const char *arena, const char *name);
typedef void (*APPReportErrFunc)(const char *error);

struct APPContext;

APPContext *APPInitContext(APPFileFinderFunc finder, APPReportErrFunc err, const char *arena);
void APPAddFile(APPContext *ctx, const char *name);
void APPAddDef(APPContext *ctx, const char *key, const char *val);
void APPRemoveDef(APPContext *ctx, const char *key);
// 1 with the next line in buf (cut to len - 1), 0 when every file is finished.
int APPGetLine(APPContext *ctx, char *buf, int len);
void APPFreeContext(APPContext *ctx);

struct MacroEntry {
  int code;
  const char *value;
};

int macro_expand_string(char *dest, int destlen, const char *source, const MacroEntry *macros,
                        int macrocount, char macrochar);
int find_file_on_path(char *dest, int destlen, const char *path, const MacroEntry *macros,
                      int macrocount);
int is_valid_path(const char *path);
const char *get_basename(const char *path);
