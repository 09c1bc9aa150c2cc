// The table of known settings (config/settings.h) held against what the sources read,
// and the validation and names it gives the check.
#include "config/settings.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

namespace {

// Runs the script through popen, with SOURCE_DIR joined into the command at compile time, and
// returns what it printed. A pipe that does not open gives an empty string, which the caller's
// count of lines then turns into a failure.
std::string settings_in_code() {
  FILE *p = popen(SOURCE_DIR "/tools/settings-in-code.sh " SOURCE_DIR, "r");
  std::string out;
  if (!p) return out;
  char buf[4096];
  // The buffer is not terminated, so append takes the count from fread; a count of 0 means end of
  // output or a read error and ends the loop.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose waits for the script and gives its exit status, so a script that fails part way is
  // noticed even when it printed usable lines first.
  EXPECT_EQ(0, pclose(p));
  return out;
}

// Every Section:Key the sources read with literal names has its row.
TEST(KnownSettings, CoverWhatTheCodeReads) {
  std::string list = settings_in_code();
  int n = 0;
  // A line counts only once its newline is found. For "A:B\n" at is 0 and nl is 3, so the next
  // search starts at 4.
  for (size_t at = 0, nl; (nl = list.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = list.substr(at, nl - at);
    size_t colon = line.find(':');
    // This has to stop the test: with npos, colon + 1 wraps to 0 and the whole line would be
    // looked up as the key.
    ASSERT_NE(std::string::npos, colon) << line;
    EXPECT_NE(nullptr, FindSetting(line.substr(0, colon).c_str(), line.substr(colon + 1).c_str()))
        << line << " is read by the code but missing from config/settings.cpp";
    n++;
  }
  // Without a floor on the count, an empty listing would pass, as the loop would check nothing.
  EXPECT_GT(n, 30) << list;
}

// Read through a rule table or a key built at run time, so the script cannot see them;
// and the agreed new ones.
TEST(KnownSettings, CoverTheIndirectAndNewOnes) {
  for (const char *key :
       {"Security:MaxCommandsPerSecond", "Security:MaxChatLinesPerSecond", "General:PerPlayerBytes",
        "General:PerZoneBytes", "Metrics:MaxConnections", "Metrics:MaxConnectionsPerAddress",
        "Metrics:HeaderTimeout", "Log:Level", "Log:Timestamps", "Log:Format", "Net:ZoneTimeout"}) {
    std::string k = key;
    size_t colon = k.find(':');
    EXPECT_NE(nullptr, FindSetting(k.substr(0, colon).c_str(), k.substr(colon + 1).c_str())) << k;
  }
}

// A default the table gives must pass the table's own check, and a row appears once.
TEST(KnownSettings, DefaultsPassAndRowsAreUnique) {
  for (size_t i = 0; i < known_settings_count; i++) {
    const KnownSetting &s = known_settings[i];
    SCOPED_TRACE(std::string(s.section) + ":" + s.key);
    // Comparing addresses is what finds duplicates: the lookup gives one row for a name, so the
    // other row with that name fails here.
    EXPECT_EQ(&s, FindSetting(s.section, s.key));
    char why[128];
    // A null fallback means the row has no default to check.
    if (s.fallback) {
      EXPECT_EQ(nullptr, SettingProblem(&s, s.fallback, why, sizeof why)) << why;
    }
  }
  // A near miss must not be found, while the lower-case spelling of a known name must be.
  EXPECT_EQ(nullptr, FindSetting("SQL", "BatchSze"));
  EXPECT_NE(nullptr, FindSetting("sql", "batchsize"));
}

TEST(KnownSettings, ValuesAsTheModulesReadThem) {
  // A null problem means the value must be accepted; otherwise the text must match exactly. For
  // example, 0x10 is 16 and fits 1-64, while 0 does not. "Change-Me" is refused as a placeholder
  // in spite of its capitals, but "change-me-not" passes, so the whole value is compared. Whether
  // an empty value is allowed depends on the row.
  struct Case {
    const char *section, *key, *value, *problem;
  } cases[] = {
      {"SQL", "Connections", "64", nullptr},
      {"SQL", "Connections", "0x10", nullptr},
      {"SQL", "Connections", " 4 ", nullptr},
      {"SQL", "Connections", "0", "is not within 1-64"},
      {"SQL", "Connections", "4 connections", "is not a number"},
      {"SQL", "Connections", "", "is not a number"},
      {"Security", "MaxFailedLogins", "99999999999", "is above 2147483647"},
      {"Security", "InitialZone", "4294967295", nullptr},
      {"Security", "AllowAllZones", "yes", nullptr},
      {"Security", "AllowAllZones", "No", nullptr},
      {"Security", "AllowAllZones", "on", "is not a number, yes or no"},
      {"Security", "PasswordHash", "argon2id", nullptr},
      {"Security", "PasswordHash", "Argon2id", "is not one of plain, argon2id"},
      {"Log", "Level", "W", nullptr},
      {"Listen", "ServersIP", "127.0.0.1", nullptr},
      {"Listen", "ServersIP", "::1", "is not an IPv4 address"},
      {"Metrics", "Listen", "0.0.0.0:80", nullptr},
      {"Metrics", "Listen", "127.0.0.1:0", "is not an IPv4 address and port"},
      {"Metrics", "Listen", "127.0.0.1", "is not an IPv4 address and port"},
      {"SQL", "HostName", "db1, db2:3307, [::1]:3308, ::1", nullptr},
      {"SQL", "HostName", " , ", "names no host"},
      {"SQL", "HostName", "db1,db2:x", "gives 'db2' no port of 1-65535"},
      {"SQL", "HostName", "[::1]3306", "gives '::1' no port of 1-65535"},
      {"SQL", "Password", "", "is empty; set it"},
      {"SQL", "Password", "@secret@", "is a placeholder; set a secret of your own"},
      {"SQL", "Password", "<password>", "is a placeholder; set a secret of your own"},
      {"SQL", "Password", "Change-Me", "is a placeholder; set a secret of your own"},
      {"SQL", "Password", "change-me-not", nullptr},
      {"Metrics", "Token", "", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.section) + ":" + c.key + " = '" + c.value + "'");
    const KnownSetting *s = FindSetting(c.section, c.key);
    ASSERT_NE(nullptr, s);
    char why[128];
    const char *got = SettingProblem(s, c.value, why, sizeof why);
    if (c.problem) {
      // An unexpected null is shown as "(usable)", so the failure says that the value was
      // accepted.
      EXPECT_STREQ(c.problem, got ? got : "(usable)");
    } else {
      EXPECT_EQ(nullptr, got) << got;
    }
  }
}

// Reading is more lenient than the check: "60m" gives its leading 60 and "five" gives 0. The
// prefix picks the base, so "010" is octal 8.
TEST(KnownSettings, NumbersReadAsGetIntReadsThem) {
  EXPECT_EQ(0, ReadSettingNumber("five"));
  EXPECT_EQ(1, ReadSettingNumber("yes"));
  EXPECT_EQ(60, ReadSettingNumber("60m"));
  EXPECT_EQ(16, ReadSettingNumber("0x10"));
  EXPECT_EQ(8, ReadSettingNumber("010"));
}

// The last argument is the number of keys, so 0 gives null even though the array has entries. A
// dropped letter or a change of case still finds the name, but "Motto" is too far from all four.
TEST(KnownSettings, NearestName) {
  const char *const keys[] = {"BatchSize", "Connections", "Password", "Port"};
  EXPECT_STREQ("BatchSize", NearestName("BatchSze", keys, 4));
  EXPECT_STREQ("BatchSize", NearestName("batchsize", keys, 4));
  EXPECT_STREQ("Port", NearestName("Prt", keys, 4));
  EXPECT_STREQ("Password", NearestName("Pasword", keys, 4));
  EXPECT_EQ(nullptr, NearestName("Motto", keys, 4));
  EXPECT_EQ(nullptr, NearestName("x", keys, 0));
}

}  // namespace
