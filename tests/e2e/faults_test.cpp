// The real biller when things go wrong under load: its database killed and restarted,
// a stop signal in the middle of the traffic, a zone that comes back from another
// address. Whatever a zone was told it has (a login answered with code 0 or 1) must be
// in the database afterwards.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proto/protocol.h"
#include "tests/support/biller_fixture.h"
#include "tests/support/login_load.h"

namespace {

using namespace bproto;
using namespace e2e;

std::set<std::string> stored_names(const std::string &prefix) {
  std::set<std::string> out;
  for (auto &row : db().query("SELECT Name FROM Users WHERE Name LIKE '" + prefix + "%'"))
    out.insert(row[0].value_or(""));
  return out;
}

// Names admitted but not in the table, for the failure message.
std::string missing(const std::set<std::string> &admitted, const std::set<std::string> &stored) {
  std::string out;
  int n = 0;
  for (auto &name : admitted)
    if (!stored.count(name) && n++ < 20) out += " " + name;
  return std::to_string(n) + " missing:" + out;
}

void wait_until(const std::function<bool()> &done, int ms) {
  for (long long end = now_ms() + ms; !done() && now_ms() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db().running()) db().start();
    db().exec("DELETE FROM Users; DELETE FROM Zones");
  }
  void TearDown() override {
    if (!db().running()) db().start();
  }
  BillerFixture biller;
};

TEST_F(Faults, DatabaseKilledAndRestartedUnderLoadLosesNoAdmittedUser) {
  ASSERT_TRUE(biller.start()) << biller.proc->out();
  auto zone = biller.zone(299);
  ASSERT_TRUE(zone);
  ASSERT_EQ(zone->login_player("Resident", "pw", 1, WAIT_MS).code, LOGIN_NEW);
  zone->send_logoff(1);

  LoginLoad load(biller, 4, "k");
  wait_until([&] { return load.answered() > 2000; }, WAIT_MS);
  long before_kill = load.answered();
  db().kill();
  // A player in memory needs no database.
  EXPECT_EQ(zone->login_player("resident", "pw", 2, WAIT_MS).code, LOGIN_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  long during = load.answered();
  db().start();
  wait_until([&] { return load.answered() > during + 2000; }, WAIT_MS * 2);
  long after_return = load.answered() - during;
  load.stop();
  zone.reset();

  EXPECT_GT(before_kill, 0);
  EXPECT_GE(after_return, 2000) << "logins are answered again once the database is back";
  EXPECT_EQ(load.refused(), 0);
  EXPECT_TRUE(biller.proc->wait_for_output("BI <sql> Connection to database reestablished."));
  EXPECT_EQ(biller.stop(), 1) << biller.proc->err();
  EXPECT_EQ(biller.sanitizer_report(), "");

  std::set<std::string> admitted = load.admitted();
  std::set<std::string> stored = stored_names("k");
  EXPECT_GT(admitted.size(), 4000u);
  EXPECT_EQ(stored, admitted) << missing(admitted, stored);
  EXPECT_EQ(db().query("SELECT Name FROM Users GROUP BY Name HAVING COUNT(*) > 1"),
            std::vector<PrivateMariaDb::Row>{});
  printf("faults: %zu users admitted (%ld logins sent again), %zu in Users after the stop\n",
         admitted.size(), load.retries(), stored.size());
}

TEST_F(Faults, StopSignalDuringLoadIsAnOrderlyStopThatKeepsEveryAdmittedUser) {
  ASSERT_TRUE(biller.start()) << biller.proc->out();
  LoginLoad load(biller, 4, "s");
  wait_until([&] { return load.answered() > 3000; }, WAIT_MS);
  biller.proc->send_signal(SIGTERM);
  int status = biller.proc->wait_exit(WAIT_MS * 2);
  load.stop();
  EXPECT_EQ(status, 1) << biller.proc->err();
  EXPECT_EQ(biller.sanitizer_report(), "");
  EXPECT_EQ(biller.count("BW <sql> unload:"), 0) << "statements dropped at the stop";
  EXPECT_EQ(biller.count("BI <main> Exited main loop, unloading modules"), 1);

  std::set<std::string> admitted = load.admitted();
  std::set<std::string> stored = stored_names("s");
  EXPECT_GT(admitted.size(), 3000u);
  EXPECT_EQ(stored, admitted) << missing(admitted, stored);
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Users WHERE LastSeen IS NULL"), "0");
}

// The database goes away before an orderly stop and comes back while it runs: the
// final save, which finds it gone and whose reconnection fails, keeps trying and writes
// what changed since the last save.
TEST_F(Faults, StopThatFindsTheDatabaseGoneWritesTheFinalSaveOnceItIsBack) {
  biller.write_conf("[Security]\nAllowAllZones = 1\n[SQL]\nShutdownTimeout = 60\n");
  ASSERT_TRUE(biller.start()) << biller.proc->out();
  auto zone = biller.zone(305);
  ASSERT_TRUE(zone);
  ASSERT_EQ(zone->login_player("Holdout", "pw", 1, WAIT_MS).code, LOGIN_NEW);
  zone->send_command(1, "?squadjoin Unsaved");
  UserText t;
  ASSERT_TRUE(zone->receive_text(t, WAIT_MS));
  EXPECT_STREQ(t.text, "Squad set to Unsaved.");
  ASSERT_TRUE(biller.proc->wait_for_output("BD <data_sql> created player: (Holdout)"));
  // Written once the insert has run: nothing else touches the database before the stop.
  wait_until([&] { return stored_names("Holdout").size() == 1; }, WAIT_MS);
  ASSERT_EQ(stored_names("Holdout").size(), 1u);
  db().stop();
  biller.proc->send_signal(SIGTERM);
  ASSERT_TRUE(
      biller.proc->wait_for_output("BI <sql> Attempt to reestablish database connection "
                                   "failed.",
                                   WAIT_MS));
  db().start();
  EXPECT_EQ(biller.proc->wait_exit(WAIT_MS * 2), 1) << biller.proc->err();
  EXPECT_EQ(biller.sanitizer_report(), "");
  EXPECT_EQ(biller.count("not written"), 0) << biller.proc->out();
  EXPECT_EQ(db().query("SELECT Name, Squad FROM Users"),
            (std::vector<PrivateMariaDb::Row>{{"Holdout", "Unsaved"}}));
}

TEST_F(Faults, ZoneLoggedInAgainFromAnotherAddressIsNoLongerObeyedAtTheOldOne) {
  ASSERT_TRUE(biller.start()) << biller.proc->out();
  auto old_addr = biller.zone(300);
  ASSERT_TRUE(old_addr);
  ASSERT_EQ(old_addr->login_player("Mover", "pw", 1, WAIT_MS).code, LOGIN_NEW);
  old_addr->send_command(1, "?squadjoin Before");
  UserText t;
  ASSERT_TRUE(old_addr->receive_text(t, WAIT_MS));
  EXPECT_STREQ(t.text, "Squad set to Before.");

  auto new_addr = biller.client();
  EXPECT_EQ(new_addr->login_zone(300, "zonepw", "zone300", WAIT_MS), LOGIN_OK);

  // Everything from the old address: no answer, no change.
  old_addr->send_command(1, "?squadjoin FromOld");
  old_addr->send_chat(1, "1", "from old");
  old_addr->send_player_login("Ghost", "pw", 2);
  old_addr->send_logoff(1);
  old_addr->send_ping();
  old_addr->send_raw(std::vector<unsigned char>{Z2B_SERVER_LOGOFF});

  // The zone is still connected at its new address, and its old player links are gone.
  ASSERT_EQ(new_addr->login_player("Mover", "pw", 5, WAIT_MS).code, LOGIN_OK);
  new_addr->send_command(5, "?squad Mover");
  ASSERT_TRUE(new_addr->receive_text(t, WAIT_MS));
  EXPECT_STREQ(t.text, "[Mover] is in Before.");
  new_addr->send_command(1, "?squad Mover");
  new_addr->send_command(5, "?squad Ghost");
  ASSERT_TRUE(new_addr->receive_text(t, WAIT_MS));
  EXPECT_EQ(t.cid, 5);
  EXPECT_STREQ(t.text, "[Ghost] is offline.");
  expect_nothing_before_key_response(*old_addr);

  for (const char *line : {"BM <billing> got command from unconnected zone",
                           "BM <billing> got chat from unconnected zone",
                           "BM <billing> got user login request from unconnected zone",
                           "BM <billing> got user logoff request from unconnected zone",
                           "BM <billing> got server logoff request from unconnected zone",
                           "BM <billing> got command from unconnected user 1"})
    EXPECT_TRUE(biller.proc->wait_for_output(line, WAIT_MS)) << line;

  old_addr.reset();
  new_addr.reset();
  EXPECT_EQ(biller.stop(), 1) << biller.proc->err();
  EXPECT_EQ(db().query("SELECT Name, Squad FROM Users"),
            (std::vector<PrivateMariaDb::Row>{{"Mover", "Before"}}));
}

// The server's output goes to a pipe that its reader stopped reading: the server goes
// on answering, and a stop signal still ends it with the final save.
TEST_F(Faults, AStandardOutputNobodyReadsDelaysNeitherAnswersNorTheOrderlyStop) {
  ASSERT_TRUE(biller.start()) << biller.proc->out();
  auto z = biller.zone(310);
  ASSERT_TRUE(z);
  ASSERT_EQ(z->login_player("Quiet", "pw", 1, WAIT_MS).code, LOGIN_NEW);
  biller.proc->hold_output(true);
  // Each makes a log line; together many times what a pipe holds. Sent in bursts that
  // the server has read before the next (a sync through the zone after each), so that
  // none finds the socket's buffer full.
  auto stranger = biller.client();
  const unsigned char sync[2] = {0x00, 0x05};
  for (int burst = 0; burst < 200; burst++) {
    for (int i = 0; i < 100; i++) stranger->send_chat(1, "1", "unconnected");
    z->send_raw(sync, 2);
    std::vector<unsigned char> r;
    ASSERT_TRUE(z->receive_match(r, WAIT_MS, [](const std::vector<unsigned char> &m) {
      return m.size() == 10 && m[0] == 0x00 && m[1] == 0x06;
    }));
  }
  z->send_command(1, "?squadjoin Stuck");
  UserText t;
  ASSERT_TRUE(z->receive_text(t, WAIT_MS));
  EXPECT_STREQ(t.text, "Squad set to Stuck.");
  biller.proc->send_signal(SIGTERM);
  EXPECT_EQ(biller.proc->wait_exit(WAIT_MS * 2), 1) << biller.proc->err();
  EXPECT_EQ(biller.sanitizer_report(), "");
  EXPECT_EQ(db().query("SELECT Name, Squad FROM Users WHERE Name = 'Quiet'"),
            (std::vector<PrivateMariaDb::Row>{{"Quiet", "Stuck"}}));
}

}  // namespace
