/*
 * Feeds configuration lines to the caller from a list of open files, carrying out # directives on
 * the way. APPGetLine reads from the head of the list, joins continued lines, hands directives to
 * handle_directive and returns other lines only while the processing flag is set. An include goes
 * in front of the list, so the including file resumes where it stopped once the new one ends.
 * Conditionals form a stack from which the flag is recomputed. Definitions and open conditionals
 * belong to the context, not to a file, and stay in force across file ends.
 */
#include "util/linereader.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

// One physical read is limited by this buffer, so longer lines arrive in pieces.
#define LINE_BUF 1024
#define MAX_OPEN_FILES 50
#define FINDER_BUF 259

struct FileEntry {
  FILE *file;
  char *fname;
  int lineno;
  FileEntry *next;
};

// The half being read is live when cond differs from in_else: cond 1 before #else, or cond 0 after
// it.
struct IfBlock {
  int in_else;
  int cond;
  IfBlock *next;
};

struct APPContext {
  APPFileFinderFunc finder;
  APPReportErrFunc err;
  char *arena;
  FileEntry *file;
  IfBlock *ifs;
  int processing;
  HashTable *defs;
  int depth;
};

static void report(APPContext *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The arguments are walked twice, first to measure and then to write, so va_start is repeated. The
// message is freed once the callback returns, so a callback that needs it later must copy it.
static void report(APPContext *ctx, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int need = vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  if (need < 0) return;
  char *msg = (char *)amalloc((size_t)need + 1);
  va_start(args, fmt);
  vsnprintf(msg, (size_t)need + 1, fmt, args);
  va_end(args);
  ctx->err(msg);
  afree(msg);
}

static const char *shown(const char *s) {
  return s ? s : "(null)";
}

static FileEntry *get_file(APPContext *ctx, const char *name) {
  if (ctx->depth >= MAX_OPEN_FILES) {
    report(ctx, "Maximum #include recursion depth reached while adding '%s'", shown(name));
    return nullptr;
  }
  // The result is terminated again after the call, so a finder that fills the whole buffer still
  // leaves a string.
  char path[FINDER_BUF];
  path[0] = 0;
  if (ctx->finder(path, FINDER_BUF, ctx->arena, name) == -1) {
    report(ctx, "Can't find file for arena '%s', name '%s'", shown(ctx->arena), shown(name));
    return nullptr;
  }
  path[FINDER_BUF - 1] = 0;
  FILE *f = fopen(path, "r");
  if (!f) {
    report(ctx, "Can't open file '%s' for reading", path);
    return nullptr;
  }
  FileEntry *fe = (FileEntry *)amalloc(sizeof(FileEntry));
  fe->file = f;
  fe->fname = astrdup(path);
  fe->lineno = 0;
  fe->next = nullptr;
  // Counts every open file, those queued by APPAddFile as well as nested includes. APPGetLine
  // lowers it as each one ends, so a file that includes itself stops at the limit.
  ctx->depth++;
  return fe;
}

APPContext *APPInitContext(APPFileFinderFunc finder, APPReportErrFunc err, const char *arena) {
  APPContext *ctx = (APPContext *)amalloc(sizeof(APPContext));
  ctx->finder = finder;
  ctx->err = err;
  ctx->arena = arena ? astrdup(arena) : nullptr;
  ctx->file = nullptr;
  ctx->ifs = nullptr;
  ctx->processing = 1;
  ctx->defs = HashAlloc();
  ctx->depth = 0;
  return ctx;
}

// Appends at the tail, so files are read in the order they were added; a file that cannot be
// opened is reported and leaves the list as it was.
void APPAddFile(APPContext *ctx, const char *name) {
  FileEntry *fe = get_file(ctx, name);
  if (!fe) return;
  FileEntry **tail = &ctx->file;
  while (*tail) tail = &(*tail)->next;
  *tail = fe;
}

void APPAddDef(APPContext *ctx, const char *key, const char *val) {
  if (!key || !val) return;
  // The table points at copies made here, so the old copy is fetched before the replacement and
  // freed after it.
  char *old = (char *)HashGetOne(ctx->defs, key);
  HashReplace(ctx->defs, key, astrdup(val));
  afree(old);
}

void APPRemoveDef(APPContext *ctx, const char *key) {
  if (!key) return;
  char *old = (char *)HashGetOne(ctx->defs, key);
  if (!old) return;
  HashRemove(ctx->defs, key, old);
  afree(old);
}

// One dead block anywhere on the stack turns output off, so a true #ifdef nested in a false one
// stays silent.
static void recompute_processing(APPContext *ctx) {
  int ok = 1;
  for (IfBlock *b = ctx->ifs; b; b = b->next)
    if (b->cond == b->in_else) ok = 0;
  ctx->processing = ok;
}

static void trim_end(char *line, const char *also) {
  char *end = line + strlen(line);
  while (end > line && (isspace((unsigned char)end[-1]) || strchr(also, end[-1]))) end--;
  *end = 0;
}

// Where a directive's argument begins: a fixed offset into the line, clamped so a
// short line gives an empty argument instead of reading past its end.
static char *arg_start(char *line, size_t offset, const char *skip) {
  // A bare "#ifdef" has length 6, so offset 7 is clamped to 6 and the argument is the empty string
  // at the terminator.
  size_t len = strlen(line);
  char *t = line + (offset < len ? offset : len);
  while (*t && (isspace((unsigned char)*t) || strchr(skip, *t))) t++;
  return t;
}

static void handle_directive(APPContext *ctx, char *buf) {
  const char *fname = ctx->file ? ctx->file->fname : "";
  int lineno = ctx->file ? ctx->file->lineno : 0;

  // Conditionals are handled before the processing test below: skipped text must still push and
  // pop its own blocks, or an inner #endif would close the outer one.
  if (!strncmp(buf + 1, "ifdef", 5) || !strncmp(buf + 1, "ifndef", 6)) {
    trim_end(buf, "})");
    // One offset serves both words: 7 is past "#ifdef" and its separator, and just past
    // "#ifndef", whose name then starts after the blanks that are skipped anyway.
    const char *name = arg_start(buf, 7, "{(");
    int cond = HashGetOne(ctx->defs, name) != nullptr;
    // Index 3 is 'n' in "#ifndef" and 'd' in "#ifdef".
    if (buf[3] == 'n') cond = !cond;
    IfBlock *b = (IfBlock *)amalloc(sizeof(IfBlock));
    b->in_else = 0;
    b->cond = cond;
    b->next = ctx->ifs;
    ctx->ifs = b;
    recompute_processing(ctx);
  } else if (!strncmp(buf + 1, "else", 4)) {
    if (!ctx->ifs)
      report(ctx, "Unexpected #else directive (%s:%d)", fname, lineno);
    else if (ctx->ifs->in_else)
      report(ctx, "Multiple #else directives (%s:%d)", fname, lineno);
    else
      ctx->ifs->in_else = 1;
    recompute_processing(ctx);
  } else if (!strncmp(buf + 1, "endif", 5)) {
    if (!ctx->ifs) {
      report(ctx, "No #if blocks to end (%s:%d)", fname, lineno);
    } else {
      IfBlock *b = ctx->ifs;
      ctx->ifs = b->next;
      afree(b);
    }
    recompute_processing(ctx);
  } else if (!ctx->processing) {
    return;
  } else if (!strncmp(buf + 1, "define", 6)) {
    // "#define PORT 5000" is split in place into "PORT" and "5000"; "#define PORT" alone gets the
    // value "1". Only one blank after the name is dropped, further ones belong to the value.
    char *name = arg_start(buf, 8, "");
    char *t = name;
    while (*t && !isspace((unsigned char)*t)) t++;
    const char *val = "1";
    if (*t) {
      *t = 0;
      val = t + 1;
    }
    APPAddDef(ctx, name, val);
  } else if (!strncmp(buf + 1, "undef", 5)) {
    trim_end(buf, "");
    APPRemoveDef(ctx, arg_start(buf, 6, ""));
  } else if (!strncmp(buf + 1, "include", 7)) {
    trim_end(buf, "\">");
    FileEntry *fe = get_file(ctx, arg_start(buf, 8, "\"<"));
    if (fe) {
      fe->next = ctx->file;
      ctx->file = fe;
    }
  }
}

int APPGetLine(APPContext *ctx, char *dest, int len) {
  char buf[LINE_BUF];
  char *pos = buf;
  buf[0] = 0;

  for (;;) {
    FileEntry *fe = ctx->file;
    if (!fe) return 0;

    if (!fgets(pos, (int)(LINE_BUF - (pos - buf)), fe->file)) {
      fclose(fe->file);
      afree(fe->fname);
      ctx->file = fe->next;
      afree(fe);
      ctx->depth--;
      continue;
    }

    fe->lineno++;
    RemoveCRLF(pos);

    size_t blen = strlen(buf);
    if (blen > 0 && buf[blen - 1] == '\\') {
      // The next read starts on top of the backslash, so "ab\" followed by "cd" becomes "abcd".
      pos = buf + blen - 1;
      continue;
    }

    pos = buf;
    // Tested before the processing flag, since an #else or #endif must be seen in skipped text
    // too. The # has to be in the first column.
    if (buf[0] == '#') {
      handle_directive(ctx, buf);
      continue;
    }

    char *t = buf;
    while (isspace((unsigned char)*t)) t++;
    if (!*t || *t == '/' || *t == ';' || !ctx->processing) continue;

    if (len > 0) astrncpy(dest, buf, (size_t)len);
    return 1;
  }
}

// Also closes files and conditionals left over when the caller stops before APPGetLine returns 0.
// The definitions' values are freed before the table through which they are reached.
void APPFreeContext(APPContext *ctx) {
  HashEnum(ctx->defs, hash_enum_afree, nullptr);
  HashFree(ctx->defs);
  while (ctx->file) {
    FileEntry *fe = ctx->file;
    ctx->file = fe->next;
    fclose(fe->file);
    afree(fe->fname);
    afree(fe);
  }
  while (ctx->ifs) {
    IfBlock *b = ctx->ifs;
    ctx->ifs = b->next;
    afree(b);
  }
  afree(ctx->arena);
  afree(ctx);
}
