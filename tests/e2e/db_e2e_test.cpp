// Zones and users kept in the database by the real biller: loaded at the first login,
// inserted when new, saved at shutdown, across restarts and while the database is away.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "proto/protocol.h"
#include "tests/support/free_port.h"
#include "tests/support/mariadb.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tools/zoneclient.h"

namespace {

using namespace bproto;
using Row = PrivateMariaDb::Row;

// Generous bounds against a hanging test; sanitizer builds are slow.
const int WAIT_MS = 30000;

const char modules_conf[] =
    "logman\nlog_console\nmainloop\nconfig\nnet\nproto_core\nplayerdata\nzonedata\nsql\n"
    "data_sql\ntext\ncapman\ncmdman\nbilling\n";

PrivateMariaDb &db() {
  return PrivateMariaDb::shared();
}

std::string hex(const std::string &bytes) {
  return db().scalar("SELECT HEX(" + db().quote(bytes) + ")").value();
}

// Waits until the query has a row; false when the bound against a hanging test passes
// first.
bool has_row(const std::string &sql) {
  for (int waited = 0; !db().scalar(sql); waited += 10) {
    if (waited >= WAIT_MS) return false;
    usleep(10000);
  }
  return true;
}

class DbE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db().running()) db().start();
    db().exec("DELETE FROM Users; DELETE FROM Zones");
    port = free_udp_port();
    configure("");
    dir.write("conf/modules.conf", modules_conf);
    dir.write("conf/groupdef.conf", "[default]\n");
    dir.write("conf/staff.conf", "[Global]\n");
  }

  void TearDown() override {
    zones.clear();
    if (biller && !biller->exited()) stop();
    if (!db().running()) db().start();
  }

  // Settings beyond the database and the listening port; the security rules stay at
  // their defaults.
  void configure(const std::string &extra) {
    dir.write("conf/global.conf", db().sql_settings() + extra + "\n[Listen]\nServersPort = " +
                                      std::to_string(port) + "\nServersIP = 127.0.0.1\n");
  }

  void start(bool wait_connected = true) {
    zones.clear();
    biller = std::make_unique<Process>(BILLER_BINARY, dir.path());
    ASSERT_TRUE(biller->wait_for_output("<billing> Listening for servers on port", WAIT_MS))
        << biller->out();
    if (wait_connected) {
      ASSERT_TRUE(biller->wait_for_output("BI <sql> connected", WAIT_MS));
    }
  }

  void stop() {
    zones.clear();
    biller->send_signal(SIGTERM);
    EXPECT_EQ(biller->wait_exit(WAIT_MS * 2), 1) << biller->out() << biller->err();
  }

  ZoneClient &client() {
    zones.push_back(std::make_unique<ZoneClient>("127.0.0.1", port));
    return *zones.back();
  }

  // A zone logged in with ServerID 0, which the default rules admit.
  ZoneClient &zone() {
    ZoneClient &z = client();
    int code = z.login_zone(0, "zonepass", "Zone Zero", WAIT_MS);
    EXPECT_TRUE(code == LOGIN_OK || code == LOGIN_NEW) << code;
    return z;
  }

  int count(const std::string &text) {
    std::string out = biller->out();
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
    return n;
  }

  int port = 0;
  TempDir dir;
  std::unique_ptr<Process> biller;
  std::vector<std::unique_ptr<ZoneClient>> zones;
};

TEST_F(DbE2E, DefaultRulesAdmitServerIdZeroOnly) {
  start();
  EXPECT_EQ(client().login_zone(0, "zonepass", "Zone Zero", WAIT_MS), LOGIN_NEW);
  EXPECT_EQ(client().login_zone(7, "zonepass", "Zone Seven", WAIT_MS), LOGIN_NOTFOUND);
  ASSERT_TRUE(biller->wait_for_output("<data_sql> created zone: (Zone Zero) (0)", WAIT_MS));
  stop();
  EXPECT_EQ(db().query("SELECT Name, Password, ServerID, LastSeen IS NOT NULL FROM Zones"),
            (std::vector<Row>{{"Zone Zero", "zonepass", "0", "1"}}));
  EXPECT_EQ(count("<data_sql> got 0 zone from database"), 2);
}

TEST_F(DbE2E, RecordsComeBackFromTheTablesAfterARestart) {
  start();
  ZoneClient &z = zone();
  PlayerLoginResponse r = z.login_player("Alice", "secret", 11, WAIT_MS);
  EXPECT_EQ(r.code, LOGIN_NEW);
  stop();
  EXPECT_EQ(db().query("SELECT Name, Password, LastSeen IS NOT NULL FROM Users"),
            (std::vector<Row>{{"Alice", "secret", "1"}}));

  start();
  EXPECT_EQ(client().login_zone(0, "wrong", "Zone Zero", WAIT_MS), LOGIN_BADPASSWORD);
  ASSERT_TRUE(biller->wait_for_output("BD <data_sql> got 1 zone from database", WAIT_MS));
  ZoneClient &again = zone();
  EXPECT_EQ(again.login_player("alice", "Secret", 21, WAIT_MS).code, LOGIN_BADPASSWORD);
  ASSERT_TRUE(biller->wait_for_output("BD <data_sql> got 1 player from database", WAIT_MS));
  EXPECT_EQ(again.login_player("ALICE", "secret", 22, WAIT_MS).code, LOGIN_OK);
  EXPECT_EQ(again.login_player("Bob", "pw", 23, WAIT_MS).code, LOGIN_NEW);
  stop();
  EXPECT_EQ(count("<data_sql> got 1 zone from database"), 1);
  EXPECT_EQ(count("<data_sql> got 1 player from database"), 1);
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Zones"), "1");
  EXPECT_EQ(db().query("SELECT Name FROM Users ORDER BY UserID"),
            (std::vector<Row>{{"Alice"}, {"Bob"}}));
}

TEST_F(DbE2E, NamesKeepEveryByte) {
  const std::vector<std::string> names = {
      "Thirty Characters In This Name",
      "O'Hara \\ back'slash\\",
      "\xC9l\xE9onore \x80\xFF\xA0 \x7F",
      "\xC9t\xE9",
  };
  ASSERT_EQ(names[0].size(), 30u);
  start();
  ZoneClient &z = zone();
  for (size_t i = 0; i < names.size(); i++)
    EXPECT_EQ(
        z.login_player(names[i], "pw" + names[i], static_cast<int32_t>(100 + i), WAIT_MS).code,
        LOGIN_NEW)
        << names[i];
  // Only ASCII letters fold: 0xC9 and 0xE9 are two bytes, so this is another user.
  EXPECT_EQ(z.login_player("\xE9t\xC9", "pwother", 199, WAIT_MS).code, LOGIN_NEW);
  stop();
  auto rows = db().query("SELECT HEX(Name), HEX(Password) FROM Users ORDER BY UserID");
  ASSERT_EQ(rows.size(), names.size() + 1);
  // Over a pool of connections the inserts of different users run side by side, so
  // their ids need not follow the logins.
  std::vector<Row> want;
  for (size_t i = 0; i < names.size(); i++)
    want.push_back(Row{hex(names[i]), hex("pw" + names[i])});
  want.push_back(Row{hex("\xE9t\xC9"), hex("pwother")});
  if (PrivateMariaDb::pooled()) {
    std::sort(rows.begin(), rows.end());
    std::sort(want.begin(), want.end());
  }
  EXPECT_EQ(rows, want);

  start();
  ZoneClient &again = zone();
  for (size_t i = 0; i < names.size(); i++) {
    PlayerLoginResponse r =
        again.login_player(names[i], "pw" + names[i], static_cast<int32_t>(200 + i), WAIT_MS);
    EXPECT_EQ(r.code, LOGIN_OK) << names[i];
    EXPECT_EQ(std::string(r.name), names[i].substr(0, RESPONSE_NAME_LEN));
  }
  EXPECT_EQ(
      again.login_player("thirty characters in this NAME", "pw" + names[0], 300, WAIT_MS).code,
      LOGIN_OK);
  EXPECT_EQ(again.login_player("\xC9T\xE9", "pw" + names[3], 301, WAIT_MS).code, LOGIN_OK);
  EXPECT_EQ(again.login_player("\xE9T\xC9", "pwother", 302, WAIT_MS).code, LOGIN_OK);
}

TEST_F(DbE2E, ShutdownSavesLastSeenAndKeepsAUserAdmittedJustBefore) {
  start();
  ZoneClient &z = zone();
  EXPECT_EQ(z.login_player("Early", "pw", 1, WAIT_MS).code, LOGIN_NEW);
  ASSERT_TRUE(biller->wait_for_output("<data_sql> created player: (Early)", WAIT_MS));
  // The insert is queued before the creation is logged; over one connection a statement
  // queued behind it by the next login has run once that login is answered. A pool runs
  // another user's statements beside it, in no order with it: there the row is awaited.
  EXPECT_EQ(z.login_player("Probe", "pw", 2, WAIT_MS).code, LOGIN_NEW);
  const std::string early = "SELECT LastSeen IS NOT NULL FROM Users WHERE Name='Early'";
  if (PrivateMariaDb::pooled()) {
    ASSERT_TRUE(has_row(early));
  }
  EXPECT_EQ(db().scalar(early), "1");
  db().exec("UPDATE Users SET LastSeen='2000-01-01'; UPDATE Zones SET LastSeen='2000-01-01'");

  for (int i = 0; i < 20; i++)
    EXPECT_EQ(z.login_player("Late" + std::to_string(i), "pw", 10 + i, WAIT_MS).code, LOGIN_NEW);
  stop();
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Users WHERE Name LIKE 'Late%'"), "20");
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Users WHERE LastSeen < '2001-01-01'"), "0");
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Zones WHERE LastSeen < '2001-01-01'"), "0");
  EXPECT_EQ(count("BI <data_sql> saved 1 zones and 22 players to database"), 1);
}

TEST_F(DbE2E, DatabaseLostAfterStartUp) {
  start();
  ZoneClient &z = zone();
  EXPECT_EQ(z.login_player("Known", "pw", 1, WAIT_MS).code, LOGIN_NEW);
  db().stop();

  z.send_player_login("Stranger", "pw", 2);
  ASSERT_TRUE(biller->wait_for_output("BI <sql> Attempt to reestablish database connection failed.",
                                      WAIT_MS));
  ASSERT_TRUE(
      biller->wait_for_output("BW <data_sql> error getting player from database: ", WAIT_MS));
  // A player in memory needs no database. Its answer is the first login answer the zone
  // gets: the failed load answered Stranger's login with nothing.
  z.send_player_login("known", "pw", 3);
  std::vector<unsigned char> m;
  ASSERT_TRUE(z.receive_match(m, WAIT_MS, [](const std::vector<unsigned char> &v) {
    return !v.empty() && v[0] == B2Z_PLAYER_LOGIN_RESPONSE;
  }));
  ASSERT_EQ(m.size(), size_t{PLAYER_LOGIN_RESPONSE_LEN});
  PlayerLoginResponse known = read_player_login_response(m.data(), static_cast<int>(m.size()));
  EXPECT_EQ(known.cid, 3);
  EXPECT_EQ(known.code, LOGIN_OK);

  db().start();
  EXPECT_EQ(z.login_player("Stranger", "pw", 4, WAIT_MS).code, LOGIN_NEW);
  EXPECT_TRUE(biller->wait_for_output("BI <sql> Connection to database reestablished.", WAIT_MS));
  stop();
  // Known's insert may have met the stopped database; it is queued again once a statement
  // succeeds, so it can land after Stranger's: each is there once, in either order.
  EXPECT_EQ(db().query("SELECT Name FROM Users ORDER BY Name"),
            (std::vector<Row>{{"Known"}, {"Stranger"}}));
  EXPECT_EQ(biller->out().find(db().password()), std::string::npos);
}

TEST_F(DbE2E, LoginsWaitForADatabaseThatIsDownAtStart) {
  db().stop();
  configure("RetryDelay = 1\n");
  start(false);
  ASSERT_TRUE(biller->wait_for_output("BW <sql> connect failed: ", WAIT_MS));
  ZoneClient &zero = client();
  ZoneClient &seven = client();
  auto first = std::async(std::launch::async,
                          [&] { return zero.login_zone(0, "zonepass", "Zone Zero", WAIT_MS * 2); });
  auto second = std::async(std::launch::async,
                           [&] { return seven.login_zone(7, "zonepass", "Zone 7", WAIT_MS * 2); });
  db().start();
  EXPECT_EQ(first.get(), LOGIN_NEW);
  EXPECT_EQ(second.get(), LOGIN_NOTFOUND);
  EXPECT_EQ(zero.login_player("Patient", "pw", 5, WAIT_MS).code, LOGIN_NEW);
  stop();
  EXPECT_EQ(db().scalar("SELECT Name FROM Users"), "Patient");
  EXPECT_EQ(db().scalar("SELECT ServerID FROM Zones"), "0");
}

}  // namespace
