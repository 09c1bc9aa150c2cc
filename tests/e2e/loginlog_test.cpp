// The login log in the real biller against the private MariaDB: each answer a row with
// its name, zone, address and code, read back with ?blogins; a stopped database costs
// dropped rows, counted, and never a login's answer; old rows pruned; off by default.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/biller_fixture.h"
#include "tests/support/free_port.h"
#include "tests/support/http_get.h"
#include "util/util.h"

namespace {

using namespace bproto;
using e2e::BillerFixture;
using e2e::db;
using e2e::WAIT_MS;

// The metrics module is listed because dropped() reads the login log's drop counter from its HTTP
// page.
const char modules[] =
    "logman\nlog_console\nmainloop\nconfig\nnet\nproto_core\nplayerdata\nzonedata\nsql\n"
    "data_sql\ntext\ncapman\ncmdman\nloginlog\npassword\nbilling\nusercmd\nmetrics\n";

// 10.0.0.1 and 10.0.0.2 as the login's ip field carries them.
const uint32_t ip1 = 0x0100000A, ip2 = 0x0200000A;

// Each test runs its own biller against one shared database. SetUp empties the tables and writes
// the files that hold for every test; the test then calls start() with its [Accounts] lines, which
// sets z, the zone the other helpers talk through.
class LoginLog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db().running()) db().start();
    db().exec("DELETE FROM Users; DELETE FROM Zones; DELETE FROM LoginLog");
    db().exec("INSERT INTO Users (Name, Password) VALUES ('Ivy', 'ivy-pw'), ('Staff', 'st-pw')");
    b.dir.write("conf/modules.conf", modules);
    // Only staff may use ?blogins: Staff is put in that group by staff.conf, while Ivy stays in
    // default and is refused.
    b.dir.write("conf/groupdef.conf", "[default]\n[staff]\ncmd_blogins = 1\n");
    b.dir.write("conf/staff.conf", "[Global]\nStaff = staff\n");
  }

  // A test may end with the database stopped, also by a failed assertion, so it is started again
  // before the biller is asked for an orderly stop.
  void TearDown() override {
    if (!db().running()) db().start();
    if (b.proc && !b.proc->exited()) {
      EXPECT_EQ(b.stop(), 1);
    }
    if (b.proc) {
      EXPECT_EQ(b.sanitizer_report(), "");
    }
  }

  void start(const std::string &settings) {
    // With AllowAllPlayers off an unknown name is not stored as a new player, which is what gives
    // Nobody the answer LOGIN_NOTFOUND.
    b.write_conf(
        "[Security]\nAllowAllZones = 1\nAllowAllPlayers = 0\n[Metrics]\nListen = "
        "127.0.0.1:" +
        std::to_string(http_port) + "\n" + settings);
    ASSERT_TRUE(b.start()) << b.proc->out();
    z = b.zone(7);
    ASSERT_NE(z, nullptr);
  }

  int login_from(const std::string &name, const std::string &pw, int cid, uint32_t ip) {
    return e2e::login_from(*z, name, pw, cid, ip);
  }

  long rows() { return std::stol(db().scalar("SELECT COUNT(*) FROM LoginLog").value()); }

  // Rows are written behind the answers, so the count is polled. It fails at once when there are
  // too many: with n = 4, a fifth row returns false without waiting further.
  bool rows_reach(long n) {
    for (int waited = 0; waited < WAIT_MS; waited += 20) {
      if (rows() >= n) return rows() == n;
      fullsleep(20);
    }
    return false;
  }

  // biller_dropped_total{reason="login_log"}, or -1.
  long dropped() {
    HttpReply r = http_get(http_port, "/metrics");
    // The key ends with the space before the value, so the number starts right at at + key.size().
    std::string key = "biller_dropped_total{reason=\"login_log\"} ";
    size_t at = r.body.find(key);
    return at == std::string::npos ? -1 : std::stol(r.body.substr(at + key.size()));
  }

  // Returns fewer than n lines when one does not come in time, so callers compare the size or the
  // whole vector. Lines beyond n are not read.
  std::vector<std::string> replies(int cid, const std::string &line, int n) {
    z->send_command(cid, line);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
      UserText t;
      if (!z->receive_text(t, WAIT_MS, [cid](const UserText &u) { return u.cid == cid; })) break;
      out.push_back(t.text);
    }
    return out;
  }

  BillerFixture b;
  std::unique_ptr<ZoneClient> z;
  int http_port = free_tcp_port();
};

TEST_F(LoginLog, EveryAnswerIsARowAndBlistsShowsTheNewestFirst) {
  start("[Accounts]\nLoginLog = 1\n");
  struct Case {
    const char *name, *pw;
    uint32_t ip;
    int code;
  } cases[] = {
      {"Ivy", "ivy-pw", ip1, LOGIN_OK},
      {"Ivy", "guess", ip2, LOGIN_BADPASSWORD},
      {"Nobody", "x", ip1, LOGIN_NOTFOUND},
      {"Ivy", "ivy-pw", 0, LOGIN_OK},
  };
  int cid = 1;
  for (const Case &c : cases) ASSERT_EQ(login_from(c.name, c.pw, cid++, c.ip), c.code) << c.name;
  ASSERT_TRUE(rows_reach(4));
  EXPECT_EQ(db().scalar(
                "SELECT GROUP_CONCAT(CONCAT_WS(' ', Name, ServerID, INET_NTOA(IP), Code) ORDER BY "
                "Id) FROM LoginLog"),
            "Ivy 7 10.0.0.1 0,Ivy 7 10.0.0.2 2,Nobody 7 10.0.0.1 4,Ivy 7 0.0.0.0 0");
  // Times are UTC and now, to the millisecond.
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM LoginLog WHERE ABS(TIMESTAMPDIFF(SECOND, Time, "
                        "UTC_TIMESTAMP())) < 60 AND Time <> FLOOR(Time)") != "0",
            true);

  ASSERT_EQ(login_from("Staff", "st-pw", 20, ip1), LOGIN_OK);
  std::vector<std::string> r = replies(20, "?blogins ivy 2", 3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "Logins of [ivy], newest first:");
  EXPECT_TRUE(r[1].find(" UTC, zone 7, from 0.0.0.0: ok") != std::string::npos) << r[1];
  EXPECT_TRUE(r[2].find(" UTC, zone 7, from 10.0.0.2: bad password") != std::string::npos) << r[2];
  EXPECT_EQ(replies(20, "?blogins Zed", 1),
            std::vector<std::string>{"No logins of [Zed] are logged."});
  // A count of 101 is refused as a whole, not cut down to a smaller one.
  EXPECT_EQ(replies(20, "?blogins Ivy 101", 1), std::vector<std::string>{"Invalid syntax."});
  ASSERT_EQ(login_from("Ivy", "ivy-pw", 21, ip1), LOGIN_OK);
  EXPECT_EQ(replies(21, "?blogins Ivy", 1),
            std::vector<std::string>{"You are not allowed to use ?blogins."});
}

TEST_F(LoginLog, AStoppedDatabaseCostsRowsCountedAndNeverAnAnswer) {
  start("[Accounts]\nLoginLog = 1\nLoginLogBacklog = 5\n");
  // This login brings Ivy's record into memory, and its row must be in the table before the
  // database stops, or the sums below would not start from one row.
  ASSERT_EQ(login_from("Ivy", "ivy-pw", 1, ip1), LOGIN_OK);
  ASSERT_TRUE(rows_reach(1));
  EXPECT_EQ(dropped(), 0);
  db().stop();
  // Ivy's record is in memory: her logins need no database, and each is answered.
  for (int i = 0; i < 20; i++) ASSERT_EQ(login_from("Ivy", "ivy-pw", 10 + i, ip2), LOGIN_OK) << i;
  // At most five wait in the queue, and those of the statements that failed are lost.
  EXPECT_GE(dropped(), 15);
  db().start();
  // Every login is a row or a drop counted.
  long lost = 0;
  // 21 is the first login and the 20 made during the stop. If all five queued rows are still
  // written, that is 6 rows and 15 drops; if they are lost, 1 row and 20 drops. Polled because the
  // queue settles only some time after the restart.
  for (int waited = 0; waited < WAIT_MS; waited += 50) {
    lost = dropped();
    if (rows() + lost == 21) break;
    fullsleep(50);
  }
  EXPECT_EQ(rows() + lost, 21) << rows() << " rows, " << lost << " dropped";
  EXPECT_TRUE(b.proc->wait_for_output("<loginlog> error ", WAIT_MS));
}

TEST_F(LoginLog, RowsOlderThanTheDaysKeptArePruned) {
  // Both rows are there before the biller starts, one on each side of the 30 days kept.
  db().exec(
      "INSERT INTO LoginLog (Time, Name, ServerID, IP, Code) VALUES "
      "(UTC_TIMESTAMP() - INTERVAL 40 DAY, 'Old', 1, 167772161, 0), "
      "(UTC_TIMESTAMP() - INTERVAL 20 DAY, 'Recent', 1, 167772161, 0)");
  start("[Accounts]\nLoginLog = 1\nLoginLogDays = 30\n");
  // Pruning runs beside the start, so its effect is waited for; the name checked next shows that
  // the right row went.
  for (int waited = 0; waited < WAIT_MS && rows() != 1; waited += 50) fullsleep(50);
  EXPECT_EQ(db().scalar("SELECT GROUP_CONCAT(Name) FROM LoginLog"), "Recent");
}

TEST_F(LoginLog, OffByDefault) {
  start("");
  ASSERT_EQ(login_from("Staff", "st-pw", 1, ip1), LOGIN_OK);
  EXPECT_TRUE(b.proc->wait_for_output("<loginlog> Accounts:LoginLog is off", WAIT_MS));
  // No such command: nothing answers it.
  z->send_command(1, "?blogins Staff");
  // Staff holds cmd_blogins, so a refusal for lack of permission cannot be the reason for the
  // silence.
  e2e::expect_nothing_before_key_response(*z);
  EXPECT_EQ(rows(), 0);
}

}  // namespace
