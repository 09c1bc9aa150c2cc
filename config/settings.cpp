/*
 * Describes the settings of global.conf in one constant table and judges a value's text against
 * its row. A caller finds the row with FindSetting and passes it to SettingProblem, which picks a
 * test by the row's type and either returns null or writes a reason into the caller's buffer.
 * Number, port, address and host list each have a small parser for that purpose. For names that
 * match no row, NearestName picks the closest candidate by edit distance. No call leaves state
 * behind for the next one.
 */
#include "config/settings.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/config_internal.h"
#include "util/util.h"

// Shortens the table's rows, and is undefined right after them so that so short a name does not
// reach the code below.
#define N SETTING_NUMBER
// GetInt returns an int: a number beyond one reads as another.
static constexpr long long NO_MAX = 2147483647LL;
// For settings that may use the whole range of an int, negative half included. Being a long long,
// like NO_MAX, it is compared in SettingProblem without narrowing.
static constexpr long long INT_LEAST = -2147483648LL;

// One row per setting: section, key, type, least and most (numbers; for a secret, a least
// of 1 refuses an empty one), allowed words, default, the module that needs it. The ranges
// are what the modules can use: outside them a module clamps the value, refuses to load,
// or does something the operator did not mean (a negative bound turns it off).
const KnownSetting known_settings[] = {
    {"Config", "FlushDirtyValuesInterval", N, 0, NO_MAX, nullptr, "500", nullptr},
    {"Config", "CheckModifiedFilesInterval", N, 0, NO_MAX, nullptr, "1500", nullptr},
    {"General", "PerPlayerBytes", N, 0, NO_MAX, nullptr, "4000", nullptr},
    {"General", "PerZoneBytes", N, 0, NO_MAX, nullptr, "4000", nullptr},
    {"Listen", "ServersPort", N, 1, 65535, nullptr, "9001", nullptr},
    {"Listen", "ServersIP", SETTING_ADDRESS, 0, 0, nullptr, nullptr, nullptr},
    {"Net", "MaxQueuedCopies", N, 0, NO_MAX, nullptr, "262144", nullptr},
    {"Net", "ReassemblySenders", N, 1, NO_MAX, nullptr, "64", nullptr},
    {"Net", "ZoneTimeout", N, 0, NO_MAX, nullptr, "0", nullptr},
    {"Encryption", "ClientKey", N, INT_LEAST, NO_MAX, nullptr, "0x5B1F2E47", nullptr},
    // A ServerID is unsigned: 4294967295 reads as -1, which the comparison takes back.
    {"Security", "InitialZone", N, 0, 4294967295LL, nullptr, "0", nullptr},
    {"Security", "AllowAllZones", SETTING_SWITCH, 0, 0, nullptr, "0", nullptr},
    {"Security", "AddressBans", SETTING_SWITCH, 0, 0, nullptr, "0", nullptr},
    {"Security", "InitialPlayer", SETTING_TEXT, 0, 0, nullptr, nullptr, nullptr},
    {"Security", "AllowAllPlayers", SETTING_SWITCH, 0, 0, nullptr, "1", nullptr},
    {"Security", "PasswordHash", SETTING_WORD, 0, 0, "plain|argon2id", "plain", nullptr},
    // libsodium's least: 1 pass, 8 KiB.
    {"Security", "HashOpsLimit", N, 1, NO_MAX, nullptr, "2", nullptr},
    {"Security", "HashMemLimitKiB", N, 8, NO_MAX, nullptr, "65536", nullptr},
    {"Security", "HashThreads", N, 1, 8, nullptr, nullptr, nullptr},
    {"Security", "MaxFailedLogins", N, 0, NO_MAX, nullptr, "0", nullptr},
    {"Security", "MaxFailedLoginsPerIP", N, 0, NO_MAX, nullptr, "0", nullptr},
    // Counted in 1/100 s in an int.
    {"Security", "LockoutSeconds", N, 1, NO_MAX / 100, nullptr, "300", nullptr},
    {"Security", "MaxFailedZoneLogins", N, 0, NO_MAX, nullptr, "0", nullptr},
    {"Security", "MaxPendingHashes", N, 0, NO_MAX, nullptr, "1000", nullptr},
    {"Security", "MaxPendingZoneChecks", N, 0, NO_MAX, nullptr, "64", nullptr},
    {"Security", "MaxPendingZoneChecksPerServerID", N, 0, NO_MAX, nullptr, "8", nullptr},
    // Read through billing's table of flood rules.
    {"Security", "MaxCommandsPerSecond", N, 0, NO_MAX, nullptr, "0", nullptr},
    {"Security", "MaxChatLinesPerSecond", N, 0, NO_MAX, nullptr, "0", nullptr},
    {"Security", "MaxPrivateMessagesPerSecond", N, 0, NO_MAX, nullptr, "0", nullptr},
    {"Security", "MaxAbsentZoneLoadsPerSecond", N, 0, NO_MAX, nullptr, "0", nullptr},
    {"Security", "MaxAbsentZoneLoadsPerSecondTotal", N, 0, NO_MAX, nullptr, "0", nullptr},
    {"Security", "MaxPlayersPerZone", N, 0, NO_MAX, nullptr, "65536", nullptr},
    {"SQL", "HostName", SETTING_HOSTS, 0, 0, nullptr, nullptr, "sql"},
    {"SQL", "UserName", SETTING_TEXT, 0, 0, nullptr, nullptr, "sql"},
    {"SQL", "Password", SETTING_SECRET, 1, 0, nullptr, nullptr, "sql"},
    {"SQL", "DataBase", SETTING_TEXT, 0, 0, nullptr, nullptr, "sql"},
    // 0: the client library's default (MYSQL_TCP_PORT, else 3306).
    {"SQL", "Port", N, 0, 65535, nullptr, "0", nullptr},
    {"SQL", "RetryDelay", N, 1, NO_MAX, nullptr, "60", nullptr},
    // Minutes, counted in 1/100 s in an int.
    {"SQL", "WriteDelay", N, 1, NO_MAX / 6000, nullptr, "60", nullptr},
    {"SQL", "ShutdownTimeout", N, 0, NO_MAX, nullptr, "10", nullptr},
    {"SQL", "Connections", N, 1, 64, nullptr, "1", nullptr},
    {"SQL", "BatchSize", N, 1, 64, nullptr, "1", nullptr},
    {"SQL", "MaxPendingLoads", N, 0, NO_MAX, nullptr, "10000", nullptr},
    {"Info", "Owner", SETTING_TEXT, 0, 0, nullptr, nullptr, nullptr},
    {"Info", "BillerName", SETTING_TEXT, 0, 0, nullptr, nullptr, nullptr},
    {"Metrics", "Listen", SETTING_LISTEN, 0, 0, nullptr, "127.0.0.1:9190", nullptr},
    {"Metrics", "Token", SETTING_SECRET, 0, 0, nullptr, nullptr, nullptr},
    // Read through the metrics module's table of bounds.
    {"Metrics", "MaxConnections", N, 1, 65536, nullptr, "64", nullptr},
    {"Metrics", "MaxConnectionsPerAddress", N, 0, 65536, nullptr, "8", nullptr},
    {"Metrics", "HeaderTimeout", N, 0, 3600, nullptr, "3", nullptr},
    {"Accounts", "LoginLog", SETTING_SWITCH, 0, 0, nullptr, "0", nullptr},
    {"Accounts", "LoginLogDays", N, 0, NO_MAX, nullptr, "30", nullptr},
    {"Accounts", "LoginLogBacklog", N, 1, NO_MAX, nullptr, "100000", nullptr},
    {"Admin", "Listen", SETTING_LISTEN, 0, 0, nullptr, "127.0.0.1:9191", nullptr},
    {"Admin", "Tokens", SETTING_SECRET, 0, 0, nullptr, nullptr, nullptr},
    {"Admin", "TlsCert", SETTING_TEXT, 0, 0, nullptr, nullptr, nullptr},
    {"Admin", "TlsKey", SETTING_TEXT, 0, 0, nullptr, nullptr, nullptr},
    {"Admin", "MaxConnections", N, 1, 1024, nullptr, "16", nullptr},
    {"Log", "Level", SETTING_WORD, 0, 0, "D|I|M|W|E", "D", nullptr},
    {"Log", "Timestamps", N, 0, 1, nullptr, "0", nullptr},
    {"Log", "Format", SETTING_WORD, 0, 0, "plain|journald", "plain", nullptr},
};

// Counted here because the array's size is known here; other files walk the table by index up to
// this number.
const size_t known_settings_count = sizeof(known_settings) / sizeof(known_settings[0]);

#undef N

// Case is ignored in both names. A null key matches the first row of the section, which is how
// KnownSection asks about a section alone. The result points into the constant table, so it stays
// valid and must not be freed.
const KnownSetting *FindSetting(const char *section, const char *key) {
  for (const KnownSetting &s : known_settings)
    if (strcasecmp(s.section, section) == 0 && (!key || strcasecmp(s.key, key) == 0)) return &s;
  return nullptr;
}

bool KnownSection(const char *section) {
  return FindSetting(section, nullptr) != nullptr;
}

// Lenient where WholeNumber is strict: base 0 reads "0x10" as 16 and "010" as 8, and text after
// the digits is ignored, so "12abc" gives 12. Without any digits, a first letter y or Y gives 1
// and anything else, an empty text included, gives 0.
long long ReadSettingNumber(const char *value) {
  char *end;
  long n = strtol(value, &end, 0);
  if (end == value) return value[0] == 'y' || value[0] == 'Y';
  return n;
}

bool WholeNumber(const char *value) {
  char *end;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number fail.
  errno = 0;
  strtoll(value, &end, 0);
  if (end == value || errno) return false;
  while (isspace(static_cast<unsigned char>(*end))) end++;
  // White space may follow the number but nothing else: "60 " passes, "60s" does not.
  return *end == '\0';
}

static bool placeholder(const char *value) {
  // The whole value must have the form: "<token>" is a placeholder, "<a>b" is not. The least
  // length of 2 also keeps value[len - 1] from being read on an empty value.
  size_t len = strlen(value);
  return strcasecmp(value, "change-me") == 0 || strcmp(value, "@secret@") == 0 ||
         (len >= 2 && value[0] == '<' && value[len - 1] == '>');
}

static bool port_text(const char *p) {
  // The first character must be a digit, since strtoll would also take a sign or leading blanks,
  // as in "+80".
  if (!WholeNumber(p) || !isdigit(static_cast<unsigned char>(*p))) return false;
  // Base 10 here, though WholeNumber reads base 0: "0x50" passes the test above, but is read as 0
  // and refused by the range.
  long long n = strtoll(p, nullptr, 10);
  return n >= 1 && n <= 65535;
}

static bool ipv4(const std::string &text) {
  in_addr a;
  // inet_pton wants all four decimal parts, so "127.1" and host names are refused.
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

static std::string trimmed(const std::string &s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  // When the text is all blanks, a is npos and must be tested before it is used as a start; the
  // result is then empty.
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// -1 marks a bad port, which SplitHosts keeps apart from 0, an entry that gives no port.
static int port_of(const char *p) {
  return port_text(p) ? static_cast<int>(strtol(p, nullptr, 10)) : -1;
}

// As the sql module splits SQL:HostName.
std::vector<HostEntry> SplitHosts(const char *list) {
  std::vector<HostEntry> out;
  std::string all = list;
  size_t at = 0;
  for (;;) {
    size_t comma = all.find(',', at);
    // Without a further comma the count is npos, which takes the rest of the list. Blank entries
    // are dropped below, so "a, ,b" gives two hosts.
    std::string e = trimmed(all.substr(at, comma == std::string::npos ? comma : comma - at));
    if (!e.empty()) {
      size_t colon = e.find(':');
      if (e[0] == '[') {
        size_t close = e.find(']');
        std::string h = e.substr(1, close == std::string::npos ? close : close - 1);
        // "[::1]" gives port 0 and "[::1]:3307" gives 3307. A missing bracket, an empty host or
        // other text after the bracket gives -1. With a colon at close + 1, close + 2 is at worst
        // the terminating NUL, which port_of refuses.
        int port = close == std::string::npos || h.empty() ? -1
                   : close + 1 == e.size()                 ? 0
                   : e[close + 1] == ':'                   ? port_of(e.c_str() + close + 2)
                                                           : -1;
        out.push_back({h, port});
      } else if (colon == std::string::npos || e.find(':', colon + 1) != std::string::npos) {
        // More than one colon is an IPv6 address without a port.
        out.push_back({e, 0});
      } else {
        // "db:3307" gives host "db" and port 3307. A colon in first place means there is no host,
        // so ":3307" gets -1, as does "db:" with nothing after the colon.
        out.push_back({e.substr(0, colon), colon ? port_of(e.c_str() + colon + 1) : -1});
      }
    }
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// Returns why itself when the value is refused and null when it is accepted; in the second case
// why is left unwritten, so callers must test the result before they print it.
const char *SettingProblem(const KnownSetting *s, const char *value, char *why, size_t len) {
  switch (s->type) {
    case SETTING_NUMBER: {
      // Must come before the conversion: it refuses text that overflows a long long, so the
      // strtoll below yields the number as written.
      if (!WholeNumber(value)) {
        snprintf(why, len, "is not a number");
        return why;
      }
      long long n = strtoll(value, nullptr, 0);
      if (n < s->min || n > s->max) {
        // A row whose most is NO_MAX names just the bound that was crossed: RetryDelay 0 "is below
        // 1". Other rows show both ends: SQL:Port 70000 "is not within 0-65535".
        if (s->max == NO_MAX && n < s->min)
          snprintf(why, len, "is below %lld", s->min);
        else if (s->max == NO_MAX)
          snprintf(why, len, "is above %lld", s->max);
        else
          snprintf(why, len, "is not within %lld-%lld", s->min, s->max);
        return why;
      }
      return nullptr;
    }
    case SETTING_SWITCH:
      // Any whole number will do, and of a word only the first letter counts.
      if (WholeNumber(value) || value[0] == 'y' || value[0] == 'Y' || value[0] == 'n' ||
          value[0] == 'N')
        return nullptr;
      snprintf(why, len, "is not a number, yes or no");
      return why;
    case SETTING_WORD: {
      std::string words = s->words;
      size_t at = 0;
      for (;;) {
        size_t bar = words.find('|', at);
        // Compares one whole word with the whole value, case included. For "plain|argon2id" the
        // bar is at 5, so the second round starts at 6 and matches "argon2id"; "argon" matches
        // neither.
        if (words.compare(at, bar == std::string::npos ? std::string::npos : bar - at, value) == 0)
          return nullptr;
        if (bar == std::string::npos) break;
        at = bar + 1;
      }
      std::string shown;
      for (char c : words) shown += c == '|' ? std::string(", ") : std::string(1, c);
      snprintf(why, len, "is not one of %s", shown.c_str());
      return why;
    }
    case SETTING_TEXT:
      return nullptr;
    case SETTING_SECRET:
      if (placeholder(value)) {
        snprintf(why, len, "is a placeholder; set a secret of your own");
        return why;
      }
      // For a secret, min is a flag and not a number: SQL:Password has 1 and may not be empty,
      // Metrics:Token has 0 and may.
      if (s->min > 0 && !value[0]) {
        snprintf(why, len, "is empty; set it");
        return why;
      }
      return nullptr;
    case SETTING_ADDRESS:
      if (ipv4(value)) return nullptr;
      snprintf(why, len, "is not an IPv4 address");
      return why;
    case SETTING_LISTEN: {
      // Both parts are required, so "9190" alone is refused, and so is "[::1]:9190", whose address
      // is not IPv4.
      const char *colon = strrchr(value, ':');
      if (colon && ipv4(std::string(value, colon)) && port_text(colon + 1)) return nullptr;
      snprintf(why, len, "is not an IPv4 address and port");
      return why;
    }
    case SETTING_HOSTS: {
      std::vector<HostEntry> hosts = SplitHosts(value);
      for (const HostEntry &h : hosts)
        if (h.port < 0) {
          snprintf(why, len, "gives '%s' no port of 1-65535", h.host.c_str());
          return why;
        }
      // A list of blanks and commas yields no entries, passes the loop above without a finding and
      // is caught here.
      if (!hosts.empty()) return nullptr;
      snprintf(why, len, "names no host");
      return why;
    }
  }
  return nullptr;
}

void GlobalConfPath(char *dest, int len) {
  if (cfgfile::locate_config_file(dest, len, nullptr, "global.conf") == -1)
    astrncpy(dest, "conf/global.conf", static_cast<size_t>(len));
}

static size_t distance(const char *a, const char *b) {
  size_t la = strlen(a), lb = strlen(b);
  // One row of the edit distance table is enough: before round i, row[j] holds the cost of turning
  // the first i - 1 letters of a into the first j of b.
  std::vector<size_t> row(lb + 1);
  for (size_t j = 0; j <= lb; j++) row[j] = j;
  for (size_t i = 1; i <= la; i++) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= lb; j++) {
      // The old row[j] is saved before it is overwritten, as it is the diagonal neighbour of the
      // next column. Two swapped letters cost 2: "Prot" against "Port".
      size_t up = row[j];
      size_t cost = AsciiLower(a[i - 1]) == AsciiLower(b[j - 1]) ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[lb];
}

const char *NearestName(const char *name, const char *const *candidates, size_t count) {
  // A third of the name may be wrong, and two letters of a short one.
  size_t limit = std::max<size_t>(2, strlen(name) / 3);
  const char *best = nullptr;
  // One above the limit, so that the strict comparison below admits a distance equal to it.
  // "ServersProt" has 11 letters and a limit of 3, and finds "ServersPort" at 2. Of equally near
  // names the first wins; when none is within the limit, the result is null.
  size_t bestd = limit + 1;
  for (size_t i = 0; i < count; i++) {
    size_t d = distance(name, candidates[i]);
    if (d < bestd) {
      bestd = d;
      best = candidates[i];
    }
  }
  return best;
}
