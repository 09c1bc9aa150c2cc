// The settings of global.conf that the server's built-in modules read: the one table that
// `biller --check` validates against and that the start-up's warning about a value that
// cannot be read uses. tests/config/settings_test.cpp holds it against
// tools/settings-in-code.sh, so a setting the code reads cannot be missing here.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

enum SettingType {
  // A whole number within min-max, as GetInt reads it (0x hexadecimal, a leading 0 octal).
  SETTING_NUMBER,
  // On or off: a number (nonzero is on) or a word beginning with y or n, which GetInt
  // reads as 1 and 0.
  SETTING_SWITCH,
  // One of the words of words, separated by '|', exactly as written there.
  SETTING_WORD,
  // Any text.
  SETTING_TEXT,
  // A secret: no placeholder (change-me, @secret@, <...>); with min 1 not empty either.
  SETTING_SECRET,
  // An IPv4 address in dotted decimal.
  SETTING_ADDRESS,
  // IPv4 address:port.
  SETTING_LISTEN,
  // Entries host[:port] ([IPv6]:port), separated by commas.
  SETTING_HOSTS,
};

struct KnownSetting {
  const char *section;
  const char *key;
  SettingType type;
  long long min, max;
  const char *words;
  // The default as text; null when the setting has none (unset means off, or required).
  const char *fallback;
  // The built-in module that does not load without the setting; null when it is optional.
  const char *requiredby;
};

// The table, and its length.
extern const KnownSetting known_settings[];
extern const size_t known_settings_count;

// The setting of that section and key (ASCII case ignored, as the files' tables do), or
// null. A null section matches the section only.
const KnownSetting *FindSetting(const char *section, const char *key);
// Whether a section of global.conf is one the table knows.
bool KnownSection(const char *section);

// Null when value is one the setting can use; otherwise why not, written to why (len
// bytes), e.g. "is not a number" or "is not within 1-64".
const char *SettingProblem(const KnownSetting *s, const char *value, char *why, size_t len);

// The number GetInt gives for a value: a C number as far as it reads, else 1 for a text
// beginning with y or Y and 0 for any other.
long long ReadSettingNumber(const char *value);
// Whether value reads whole as a number (surrounding blanks allowed).
bool WholeNumber(const char *value);

// One entry of SQL:HostName: the host (an IPv6 address without its brackets) and its
// port, 0 when the entry gives none and -1 when what it gives is no port of 1-65535.
struct HostEntry {
  std::string host;
  int port;
};
// The entries of a list separated by commas, blanks around each one dropped, empty ones
// skipped.
std::vector<HostEntry> SplitHosts(const char *list);

// Where global.conf is (conf/global.conf, else global.conf), as the findings name it.
void GlobalConfPath(char *dest, int len);

// The candidate nearest to name (ASCII case ignored) by edit distance, or null when none
// is near enough to be a misspelling of it.
const char *NearestName(const char *name, const char *const *candidates, size_t count);
