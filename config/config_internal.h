// The settings file as text, shared by the two files of the config module: config.cpp
// (the interface, the handles and the timers) and config_file.cpp (a file read into its
// table, and the check that a setting written back reads back as set).
#pragma once

#include <stdio.h>
#include <time.h>

#include "util/mutex.h"
#include "util/util.h"

#define MAX_SECTION_LENGTH 64
#define MAX_KEY_LENGTH 63
// Full keys are cut to 128 characters.
#define KEY_BUF 129
#define LINE_BUF 4096
#define FINDER_BUF 259
// The reader splits physical lines longer than this, so no written line may exceed it.
#define READER_LINE_MAX 1023

#define SEARCH_PATH "conf/%n:%n"

struct CfgFile {
  // Recursive: the handles' change callbacks run under it (a reload, a write-back pass)
  // and read their settings back through GetStr, which takes it again.
  RecursiveMutex lock;
  LinkedList handles GUARDED_BY(lock);
  HashTable table GUARDED_BY(lock);
  StringChunk *strings GUARDED_BY(lock);
  // The texts of the load before the last: a thread that read a setting just before a
  // reload on another thread may still be reading it after the lock is gone.
  StringChunk *previous GUARDED_BY(lock);
  LinkedList dirty GUARDED_BY(lock);
  int changed GUARDED_BY(lock);
  time_t lastmod GUARDED_BY(lock);
  char *path;
  char *arena;
  char *name;
};

namespace cfgfile {

// In config.cpp.
void report_error(const char *error);
// A file's record, not yet in the list of open files, and its end; the check reads files
// into records of its own.
CfgFile *new_file(const char *path, const char *arena, const char *name);
void free_file(CfgFile *cf);
int locate_config_file(char *dest, int destlen, const char *arena, const char *name);
// The "Section:key" of a setting in buf (KEY_BUF bytes), or null when both are null.
const char *full_key(char *buf, const char *section, const char *key);

// In config_file.cpp.
// Reports what the reader finds wrong with err (the check collects it), else as
// report_error does.
void load_file(CfgFile *cf, void (*err)(const char *error) = report_error) REQUIRES(cf->lock);
const char *escape(char *dst, const char *src);
int has_control(const char *s);
const char *unwritable_reason(const char *key, const char *value);
void end_last_line(FILE *f, const char *path);

}  // namespace cfgfile
