/*
 * Runs one private MariaDB server through what other database tests rely on: its tables, its query
 * helpers, its accounts, its settings text, and its stop, kill and restart. Every case reaches the
 * same server through db(), so rows inserted by one case are still there for those after it, and
 * each insert uses a name or ServerID of its own. The cases that stop or kill the server start it
 * again before they end, since the others need it running. Where the login itself is tested, a
 * case opens its own connection with the client library and takes the host, user and password from
 * the fixture.
 */
#include "tests/support/mariadb.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <stdexcept>
#include <string>

namespace {

PrivateMariaDb &db() {
  return PrivateMariaDb::shared();
}

TEST(PrivateMariaDb, SchemaHasItsTables) {
  auto rows = db().query(
      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
      "ORDER BY TABLE_NAME");
  // Checked with ASSERT because the lines below index up to rows[3]; the ORDER BY fixes which
  // table stands at which index.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][0], "Bans");
  EXPECT_EQ(rows[1][0], "LoginLog");
  EXPECT_EQ(rows[2][0], "Users");
  EXPECT_EQ(rows[3][0], "Zones");
}

TEST(PrivateMariaDb, InsertedRowIsSelected) {
  db().exec("INSERT INTO Zones SET Name='fixture', Password='pw', ServerID=101");
  auto rows = db().query("SELECT Name, Password, ScoreID FROM Zones WHERE ServerID=101");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "fixture");
  EXPECT_EQ(rows[0][1], "pw");
  EXPECT_EQ(rows[0][2], "0");
}

TEST(PrivateMariaDb, NullComesBackAsNullopt) {
  db().exec("INSERT INTO Zones SET Name='nullpw', Password=NULL, ServerID=102");
  auto rows = db().query("SELECT Password FROM Zones WHERE ServerID=102");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], std::nullopt);
  // Here nullopt means that no row matched, as nothing inserts ServerID 999; in the check before
  // it a row exists and its field is NULL.
  EXPECT_EQ(db().scalar("SELECT Name FROM Zones WHERE ServerID=999"), std::nullopt);
}

TEST(PrivateMariaDb, FailedStatementThrows) {
  EXPECT_THROW(db().exec("SELEC 1"), std::runtime_error);
  EXPECT_THROW(db().query("SELECT Nothing FROM Zones"), std::runtime_error);
  // The connection stays usable after an error.
  EXPECT_EQ(db().scalar("SELECT 1+1"), "2");
}

TEST(PrivateMariaDb, QuoteKeepsEveryByte) {
  static const char digits[] = "0123456789ABCDEF";
  std::string bytes, hex;
  // Starts at 1, so the zero byte is not covered; 1 to 255 includes the quote (0x27) and the
  // backslash (0x5C).
  for (int b = 1; b < 256; b++) {
    bytes += static_cast<char>(b);
    // High half first, in upper case as HEX() prints it: 0xA7 adds "A", then "7".
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  EXPECT_EQ(db().scalar("SELECT HEX(" + db().quote(bytes) + ")"), hex);
}

// The server connects with the client library's default port; the fixture points it here.
TEST(PrivateMariaDb, DefaultPortReachesTheServer) {
  MYSQL *m = mysql_init(nullptr);
  ASSERT_NE(m, nullptr);
  // Port 0 makes the library choose its default port; with db().port() here the case would pass
  // whatever that default is.
  ASSERT_NE(mysql_real_connect(m, db().host().c_str(), db().user().c_str(), db().password().c_str(),
                               db().database().c_str(), 0, nullptr, 0),
            nullptr)
      << mysql_error(m);
  ASSERT_EQ(mysql_query(m, "SELECT DATABASE()"), 0) << mysql_error(m);
  MYSQL_RES *r = mysql_store_result(m);
  ASSERT_NE(r, nullptr);
  MYSQL_ROW row = mysql_fetch_row(r);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(std::string(row[0]), db().database());
  mysql_free_result(r);
  mysql_close(m);
}

TEST(PrivateMariaDb, WrongPasswordIsRefused) {
  MYSQL *m = mysql_init(nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(
      mysql_real_connect(m, db().host().c_str(), db().user().c_str(), "wrong",
                         db().database().c_str(), static_cast<unsigned>(db().port()), nullptr, 0),
      nullptr);
  mysql_close(m);
}

TEST(PrivateMariaDb, NoAccountOpensWithoutPassword) {
  for (const char *user : {"root", "biller", ""}) {
    MYSQL *m = mysql_init(nullptr);
    ASSERT_NE(m, nullptr);
    // No database is named, so a missing right on a schema cannot be what refuses the login.
    EXPECT_EQ(mysql_real_connect(m, db().host().c_str(), user, "", nullptr,
                                 static_cast<unsigned>(db().port()), nullptr, 0),
              nullptr)
        << "user '" << user << "'";
    mysql_close(m);
  }
}

TEST(PrivateMariaDb, SettingsNameTheServer) {
  std::string s = db().sql_settings();
  EXPECT_EQ(s.rfind("[SQL]\n", 0), 0u);
  EXPECT_NE(s.find("HostName = 127.0.0.1\n"), std::string::npos);
  EXPECT_NE(s.find("UserName = " + db().user() + "\n"), std::string::npos);
  EXPECT_NE(s.find("Password = " + db().password() + "\n"), std::string::npos);
  EXPECT_NE(s.find("DataBase = " + db().database() + "\n"), std::string::npos);
}

TEST(PrivateMariaDb, StopAndStartKeepRows) {
  db().exec("INSERT INTO Users SET Name='Keeper', Password='secret'");
  int port = db().port();
  db().stop();
  EXPECT_FALSE(db().running());
  EXPECT_THROW(db().query("SELECT 1"), std::runtime_error);
  db().start();
  EXPECT_TRUE(db().running());
  // Settings handed out before the stop name this port, so a restart on another one would leave
  // their readers without a server.
  EXPECT_EQ(db().port(), port);
  EXPECT_EQ(db().scalar("SELECT Password FROM Users WHERE Name='Keeper'"), "secret");
}

TEST(PrivateMariaDb, KilledServerKeepsCommittedRows) {
  db().exec("INSERT INTO Users SET Name='Survivor', Password='x'");
  db().kill();
  EXPECT_FALSE(db().running());
  EXPECT_THROW(db().exec("SELECT 1"), std::runtime_error);
  db().start();
  EXPECT_EQ(db().scalar("SELECT Password FROM Users WHERE Name='Survivor'"), "x");
}

TEST(PrivateMariaDb, SecondInstanceHasItsOwnData) {
  PrivateMariaDb other;
  EXPECT_NE(other.port(), db().port());
  EXPECT_NE(other.datadir(), db().datadir());
  other.exec("INSERT INTO Zones SET Name='other', Password='o', ServerID=555");
  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM Zones WHERE ServerID=555"), "1");
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Zones WHERE ServerID=555"), "0");
}

}  // namespace
