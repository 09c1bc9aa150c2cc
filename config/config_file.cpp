// A settings file read into its table, and what may be written back to it: the check
// that a setting's line reads back as exactly that setting, and the end of the file
// that appended lines must not join.
#include "config/config_internal.h"

#include <ctype.h>
#include <string.h>

#include "util/linereader.h"

namespace cfgfile {

static char *trim(char *s) {
  while (isspace(static_cast<unsigned char>(*s))) s++;
  char *e = s + strlen(s);
  while (e > s && isspace(static_cast<unsigned char>(e[-1]))) e--;
  *e = '\0';
  return s;
}

static void store(CfgFile *cf, const char *key, const char *value) REQUIRES(cf->lock) {
  HashReplace(&cf->table, key, SCAdd(cf->strings, value));
}

static void parse_line(CfgFile *cf, char *line, char *section, int *insection,
                       void (*err)(const char *)) REQUIRES(cf->lock) {
  char *buf = trim(line);

  if (*buf == '[') {
    while (*buf == '[' || isspace(static_cast<unsigned char>(*buf))) buf++;
    char *e = buf + strlen(buf);
    while (e > buf && (e[-1] == ']' || isspace(static_cast<unsigned char>(e[-1])))) e--;
    *e = '\0';
    astrncpy(section, buf, MAX_SECTION_LENGTH + 1);
    *insection = 1;
    return;
  }

  char key[MAX_KEY_LENGTH + 1];
  int k = 0;
  const char *p = buf;
  while (*p && *p != '=' && k < MAX_KEY_LENGTH) {
    if (*p == '\\' && !*++p) break;
    key[k++] = *p++;
  }
  key[k] = '\0';
  if (!key[0]) return;

  char fullkey[KEY_BUF];
  if (*p == '=') {
    while (k > 0 && isspace(static_cast<unsigned char>(key[k - 1]))) key[--k] = '\0';
    if (!key[0]) return;
    p++;
    while (isspace(static_cast<unsigned char>(*p))) p++;

    char value[LINE_BUF];
    int v = 0;
    while (*p && v < LINE_BUF - 1) {
      if (*p == '\\' && !*++p) break;
      value[v++] = *p++;
    }
    value[v] = '\0';

    if (strchr(key, ':'))
      store(cf, key, value);
    else if (*insection)
      store(cf, full_key(fullkey, section, key), value);
    else
      err("ignoring value not in any section");
  } else {
    store(cf, *insection ? full_key(fullkey, section, key) : key, "");
  }
}

// Called with the file's lock held, on an empty table.
void load_file(CfgFile *cf, void (*err)(const char *)) {
  APPContext *ctx = APPInitContext(locate_config_file, err, cf->arena);
  APPAddFile(ctx, cf->name);

  char line[LINE_BUF];
  char section[MAX_SECTION_LENGTH + 1] = "";
  int insection = 0;
  while (APPGetLine(ctx, line, sizeof(line))) parse_line(cf, line, section, &insection, err);

  APPFreeContext(ctx);
}

// Writes into a LINE_BUF buffer; stops while three bytes are still free, so an escape
// pair is never split.
const char *escape(char *dst, const char *src) {
  char *d = dst;
  while (*src && d - dst <= LINE_BUF - 3) {
    if (*src == '=' || *src == '\\') *d++ = '\\';
    *d++ = *src++;
  }
  *d = '\0';
  return dst;
}

int has_control(const char *s) {
  for (; *s; s++) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c < 0x20 || c == 0x7F) return 1;
  }
  return 0;
}

static int edge_space(const char *s) {
  size_t len = strlen(s);
  return len > 0 && (isspace(static_cast<unsigned char>(s[0])) ||
                     isspace(static_cast<unsigned char>(s[len - 1])));
}

// Null when the line written for this setting reads back as exactly it, and no other
// line of the file reads differently because of it.
const char *unwritable_reason(const char *key, const char *value) {
  if (has_control(key) || has_control(value)) return "control character in key or value";

  const char *k = key;
  while (isspace(static_cast<unsigned char>(*k))) k++;
  // The reader takes at most MAX_KEY_LENGTH characters up to the "=", and the blank
  // written before it is one of them: a longer key would read back as a flag of no value.
  if (key[0] == '#' || *k == '[' || *k == ';' || *k == '/' || strlen(key) >= MAX_KEY_LENGTH)
    return "key would not read back as a setting";
  // Appended to the file, a key without a section would join the file's last section.
  if (!strchr(key, ':')) return "key has no section";

  // Lines are trimmed when read, and so are keys before "=" and values after it.
  if (edge_space(key) || edge_space(value)) return "white space at the start or end";

  size_t len = strlen(value);
  if (len > 0 && value[len - 1] == '\\') return "value ends with a backslash";

  char esckey[LINE_BUF], escval[LINE_BUF];
  if (strlen(escape(esckey, key)) + 3 + strlen(escape(escval, value)) > READER_LINE_MAX)
    return "line too long to read back";
  return nullptr;
}

// Appended lines must not join the file's last line. One without a line feed is ended.
// The reader continues a line that ends in a backslash, and each empty line after it
// removes one backslash, so one empty line is written per backslash pending at the end;
// a final directive gets one, for a file it includes that ends in a backslash.
void end_last_line(FILE *f, const char *path) {
  FILE *r = fopen(path, "rb");
  if (!r) return;
  // The physical line as the reader sees it, up to its first carriage return or NUL.
  int len = 0, trailing = 0, cut = 0, hash = 0;
  int pending = 0, directive = 0, last = '\n';
  for (;;) {
    int c = getc(r);
    if (c == EOF && last == '\n') break;
    if (c == EOF || c == '\n') {
      if (pending == 0 && len > 0) directive = hash;
      // A line of backslashes only, or an empty one, continues what is pending.
      pending = trailing == len ? (pending > 0 ? pending - 1 : 0) + len : trailing;
      len = trailing = cut = hash = 0;
      if (c == EOF) break;
    } else if (!cut) {
      if (c == '\r' || c == 0) {
        cut = 1;
      } else {
        if (len == 0) hash = c == '#';
        len++;
        trailing = c == '\\' ? trailing + 1 : 0;
      }
    }
    last = c;
  }
  fclose(r);
  if (last != '\n') fputc('\n', f);
  if (directive && pending == 0) pending = 1;
  while (pending-- > 0) fputc('\n', f);
}

}  // namespace cfgfile
