/*
 * Expands macros in search paths, finds the first readable file among their entries and checks or
 * splits path names.
 */
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/linereader.h"

// Every search entry expands into this much room, the same as a finder's buffer.
#define ENTRY_BUF 259

// Returns the length written, or -1 for an unknown code or a text that does not fit. A doubled
// macro character stands for itself: with '%', "50%%" gives "50%".
int macro_expand_string(char *dest, int destlen, const char *source, const MacroEntry *macros,
                        int macrocount, char macrochar) {
  int pos = 0;
  int ok = 1;
  while (*source && pos < destlen - 1) {
    if (*source != macrochar) {
      dest[pos++] = *source++;
      continue;
    }
    source++;
    if (*source == macrochar) {
      dest[pos++] = macrochar;
      source++;
      continue;
    }
    // A macro character at the very end has no code; it is treated like an unknown one.
    const MacroEntry *m = nullptr;
    if (*source)
      for (int i = 0; i < macrocount && !m; i++)
        if (macros[i].code == *source) m = &macros[i];
    if (!m) {
      ok = 0;
      break;
    }
    const char *val = m->value ? m->value : "";
    int vlen = (int)strlen(val);
    // With destlen 10 and pos 4, a value of 3 characters is accepted and one of 4 refused.
    if (vlen >= destlen - 2 - pos) {
      ok = 0;
      break;
    }
    memcpy(dest + pos, val, (size_t)vlen);
    pos += vlen;
    source++;
  }
  if (destlen > 0) dest[pos] = 0;
  // A full buffer counts as cut, because the loop may have stopped there with source left: with
  // destlen 5, "abc" returns 3 and "abcd" returns -1.
  if (!ok || pos >= destlen - 1) return -1;
  return pos;
}

static int is_readable_file(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  return access(path, R_OK) == 0;
}

// Tries the entries between colons from left to right and skips those that fail to expand. The
// first readable file ends the search, even when it is too long for dest and the result is -1.
int find_file_on_path(char *dest, int destlen, const char *path, const MacroEntry *macros,
                      int macrocount) {
  if (!path) return -1;
  // As large as the whole path, so no single entry can be cut.
  size_t plen = strlen(path) + 1;
  char *entry = (char *)amalloc(plen);
  char expanded[ENTRY_BUF];
  int result = -1;
  const char *cur = path;
  while (cur) {
    cur = delimcpy(entry, cur, plen, ':');
    if (macro_expand_string(expanded, ENTRY_BUF, entry, macros, macrocount, '%') < 0) continue;
    if (!is_readable_file(expanded)) continue;
    if ((int)strlen(expanded) < destlen) {
      memcpy(dest, expanded, strlen(expanded) + 1);
      result = 0;
    }
    break;
  }
  afree(entry);
  return result;
}

// Accepts relative names in printable ASCII; the empty string passes. "a/b.c" is accepted, while
// "a/../b" and "a//b" fail on the doubled character.
int is_valid_path(const char *path) {
  if (!path || path[0] == '/') return 0;
  for (const char *p = path; *p; p++) {
    unsigned char c = (unsigned char)*p;
    if (c < 0x20 || c >= 0x7F || c == ':') return 0;
    if ((c == '.' || c == '/' || c == '\\') && p[1] == *p) return 0;
  }
  size_t len = strlen(path);
  if (len > 0 && path[len - 1] == '/') return 0;
  return 1;
}

const char *get_basename(const char *path) {
  const char *base = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}
