// The string helpers of util.h, the string arena and the text buffer.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/util.h"

// -------------------------------------------------------------------- strings

char *RemoveCRLF(char *str) {
  // The text ends at whichever comes first, so "ab\rcd\n" becomes "ab", not "abcd".
  char *p = strchr(str, '\n');
  if (p) *p = '\0';
  p = strchr(str, '\r');
  if (p) *p = '\0';
  return str;
}

char *ToLowerStr(char *str) {
  for (char *p = str; *p; p++) *p = AsciiLower(*p);
  return str;
}

// Conversion stops at the first character that is no digit: "12ab" gives 12, and text without a
// leading number gives 0.
int aatoi(const char *str) {
  if (!str) return 0;
  return static_cast<int>(strtol(str, nullptr, 10));
}

// n is the full size of dest, terminator included. A longer source is cut, and a shorter one has
// the rest of dest filled with zeros by strncpy.
char *astrncpy(char *dest, const char *source, size_t n) {
  if (n == 0) return dest;
  strncpy(dest, source, n - 1);
  dest[n - 1] = '\0';
  return dest;
}

// Returns where the next field starts, or null after the last one. Empty fields are kept: "a::b"
// gives "a", "" and "b". A field too long for dest is cut but still skipped whole, so the next
// call starts at the right place.
const char *delimcpy(char *dest, const char *source, size_t n, char delim) {
  size_t len = 0;
  while (*source && *source != delim) {
    if (len + 1 < n) dest[len++] = *source;
    source++;
  }
  if (n > 0) dest[len] = '\0';
  // A zero delimiter would match the terminator, and the result would then point past the string.
  return *source == delim && delim ? source + 1 : nullptr;
}

// The caller sets *ptmp to null before the first call and leaves it alone between calls. Unlike
// delimcpy, a run of delimiters counts as one: ",,a,b" gives "a", then "b", then 0.
int strsplit(const char *big, const char *delims, char *buf, int buflen, const char **ptmp) {
  const char *p = *ptmp ? *ptmp : big;
  if (!p) return 0;
  while (*p && strchr(delims, *p)) p++;
  if (!*p) return 0;
  int len = 0;
  while (*p && !strchr(delims, *p)) {
    if (len + 1 < buflen) buf[len++] = *p;
    p++;
  }
  if (buflen > 0) buf[len] = '\0';
  *ptmp = p;
  return 1;
}

const char *astrcasestr(const char *haystack, const char *needle) {
  if (!*haystack) return nullptr;
  size_t hl = strlen(haystack), nl = strlen(needle);
  if (nl > hl) return nullptr;
  for (size_t i = 0; i + nl <= hl; i++) {
    size_t j = 0;
    while (j < nl && AsciiLower(haystack[i + j]) == AsciiLower(needle[j])) j++;
    if (j == nl) return haystack + i;
  }
  return nullptr;
}

// With width 10 and a space, "aaaa bbbb cccc" gives "aaaa bbbb" and then "cccc". The line passed
// to cb is a local buffer that is reused, so cb must copy what it keeps.
void wrap_text(const char *txt, int mlen, char delim, void (*cb)(const char *line, void *clos),
               void *clos) {
  enum { MAX_WIDTH = 250 };
  // The line holds at most the width plus one trailing delimiter.
  char line[MAX_WIDTH + 2], word[MAX_WIDTH + 1];
  if (mlen > MAX_WIDTH) mlen = MAX_WIDTH;
  if (mlen < 1) mlen = 1;
  int len = 0;
  line[0] = '\0';
  while (txt) {
    // The size includes the terminator, so a word keeps at most mlen - 1 characters and the rest
    // of it is dropped.
    txt = delimcpy(word, txt, static_cast<size_t>(mlen), delim);
    int wlen = static_cast<int>(strlen(word));
    if (len + wlen > mlen) {
      if (len > 0 && line[len - 1] == delim) line[--len] = '\0';
      cb(line, clos);
      len = 0;
      line[0] = '\0';
    }
    memcpy(line + len, word, static_cast<size_t>(wlen) + 1);
    len += wlen;
    if (txt) {
      line[len++] = delim;
      line[len] = '\0';
    }
  }
  if (len > 0 && line[0] != delim) cb(line, clos);
}

// ------------------------------------------------------------- string arena

enum { SC_CHUNK_SIZE = 4000 };

// room counts the free bytes at the end of data.
struct StringChunk {
  StringChunk *next;
  int room;
  char data[];
};

StringChunk *SCAlloc() {
  StringChunk *c = static_cast<StringChunk *>(amalloc(sizeof(StringChunk) + SC_CHUNK_SIZE));
  c->room = SC_CHUNK_SIZE;
  return c;
}

// Chunks are neither moved nor resized, so the returned pointers stay good until SCFree. The first
// chunk with enough room is used, which lets short strings fill gaps that longer ones left.
const char *SCAdd(StringChunk *chain, const char *str) {
  if (!chain) return nullptr;
  size_t n = strlen(str) + 1;
  StringChunk *c = chain, *last = chain;
  if (n > SC_CHUNK_SIZE) {
    while (last->next) last = last->next;
    c = static_cast<StringChunk *>(amalloc(sizeof(StringChunk) + n));
    // No room is offered here, because the offset computed below holds only for chunks of the
    // standard size.
    c->room = 0;
    memcpy(c->data, str, n);
    last->next = c;
    return c->data;
  }
  for (; c; c = c->next) {
    if (static_cast<size_t>(c->room) >= n) break;
    last = c;
  }
  if (!c) {
    c = SCAlloc();
    last->next = c;
  }
  char *dest = c->data + (SC_CHUNK_SIZE - c->room);
  memcpy(dest, str, n);
  c->room -= static_cast<int>(n);
  return dest;
}

void SCFree(StringChunk *chain) {
  while (chain) {
    StringChunk *next = chain->next;
    afree(chain);
    chain = next;
  }
}

// ---------------------------------------------------------------- text buffer

void SBInit(StringBuffer *sb) {
  // start points into the struct itself, so a plain copy of the struct would still refer to the
  // original's text.
  sb->start = sb->end = sb->initial;
  sb->alloc = sizeof(sb->initial);
  sb->initial[0] = '\0';
}

void SBPrintf(StringBuffer *sb, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int l = vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  if (l <= 0) return;

  // Kept as an offset, since growing may move the text and leave end pointing into the old block.
  size_t used = static_cast<size_t>(sb->end - sb->start);
  size_t need = used + static_cast<size_t>(l) + 1;
  if (sb->alloc < need) {
    size_t cap = sb->alloc;
    while (cap < need) cap *= 2;
    // The built-in array is not a heap block, so the first growth copies it and only later ones
    // can reallocate.
    if (sb->start == sb->initial) {
      sb->start = static_cast<char *>(amalloc(cap));
      memcpy(sb->start, sb->initial, sizeof(sb->initial));
    } else {
      sb->start = static_cast<char *>(arealloc(sb->start, cap));
    }
    sb->alloc = static_cast<unsigned>(cap);
    sb->end = sb->start + used;
  }
  va_start(args, fmt);
  vsnprintf(sb->end, static_cast<size_t>(l) + 1, fmt, args);
  va_end(args);
  sb->end += l;
}

// Offsets are clamped: a negative one gives the whole text, one past the end an empty string.
const char *SBText(StringBuffer *sb, int offset) {
  if (offset < 0) offset = 0;
  if (offset >= sb->end - sb->start) return sb->end;
  return sb->start + offset;
}

void SBDestroy(StringBuffer *sb) {
  if (sb->start != sb->initial) afree(sb->start);
  sb->start = sb->end = nullptr;
  sb->alloc = ~0u;
}
