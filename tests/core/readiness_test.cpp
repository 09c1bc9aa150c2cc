// The readiness conditions as the modules report them, and what the main loop's passes
// tell a service manager of them over a notify socket of the test's own.
#include "core/readiness.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/notify_socket.h"
#include "tests/support/temp_dir.h"
#include "util/metrics.h"

namespace {

using namespace readiness;

// Every condition back to not counting, and the database away, as at start.
void withdraw_all() {
  for (int c = 0; c < CONDITIONS; c++) withdraw(static_cast<Condition>(c));
  metrics::db.connected = 0;
}

class Readiness : public ::testing::Test {
 protected:
  void SetUp() override { withdraw_all(); }
  void TearDown() override { withdraw_all(); }
};

TEST_F(Readiness, MissingNamesEachConditionThatCountsAndIsNotMet) {
  struct Step {
    // DB_UP, DB_DOWN: what the sql module's connections set for biller_db_connected.
    enum { EXPECT, MET, UNMET, WITHDRAW, DB_UP, DB_DOWN } what;
    Condition c;
    const char *missing;
  };
  const Step steps[] = {
      // A report before its module has loaded counts for nothing.
      {Step::MET, BANS, ""},
      {Step::DB_UP, DATABASE, ""},
      {Step::DB_DOWN, DATABASE, ""},
      {Step::EXPECT, DATABASE, "the database is not connected"},
      {Step::EXPECT, BANS, "the database is not connected; the bans have not been read"},
      {Step::EXPECT, LISTENING,
       "not listening for zones; the database is not connected; the bans have not been read"},
      {Step::MET, LISTENING, "the database is not connected; the bans have not been read"},
      {Step::DB_UP, DATABASE, "the bans have not been read"},
      {Step::MET, BANS, ""},
      {Step::DB_DOWN, DATABASE, "the database is not connected"},
      // The database's state is the metric's alone.
      {Step::MET, DATABASE, "the database is not connected"},
      {Step::DB_UP, DATABASE, ""},
      {Step::UNMET, DATABASE, ""},
      {Step::EXPECT, LOOP, "the main loop is not running"},
      // Withdrawn, a condition no longer counts, and a late report does not bring it back.
      {Step::WITHDRAW, LOOP, ""},
      {Step::UNMET, LOOP, ""},
      {Step::WITHDRAW, BANS, ""},
      {Step::UNMET, BANS, ""},
      {Step::UNMET, LISTENING, "not listening for zones"},
  };
  for (const Step &s : steps) {
    switch (s.what) {
      case Step::EXPECT:
        expect(s.c);
        break;
      case Step::MET:
        report(s.c, true);
        break;
      case Step::UNMET:
        report(s.c, false);
        break;
      case Step::WITHDRAW:
        withdraw(s.c);
        break;
      case Step::DB_UP:
        metrics::db.connected = 1;
        break;
      case Step::DB_DOWN:
        metrics::db.connected = 0;
        break;
    }
    EXPECT_EQ(missing(), s.missing) << "after step " << (&s - steps);
  }
}

// READY=1 comes from the first pass that finds nothing missing, once; STOPPING=1 at the
// end. Without WATCHDOG_USEC no keep-alive is sent.
TEST_F(Readiness, PassesSendReadyOnceWhenNothingIsMissing) {
  TempDir dir;
  NotifySocket ns(dir.path());
  Exported notify("NOTIFY_SOCKET", ns.path());
  expect(LOOP);
  expect(DATABASE);
  EXPECT_EQ(ticks_since_turn(), -1);
  loop_started();
  turned();
  EXPECT_EQ(missing(), "the database is not connected");
  EXPECT_GE(ticks_since_turn(), 0);
  metrics::db.connected = 1;
  turned();
  turned();
  metrics::db.connected = 0;
  metrics::db.connected = 1;
  turned();
  loop_ended();
  EXPECT_EQ(ticks_since_turn(), -1);
  EXPECT_EQ(missing(), "the main loop is not running");
  EXPECT_EQ(ns.messages(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

// With a watchdog, a keep-alive from the first pass and then at most one per half of
// its time: a second pass at once sends none.
TEST_F(Readiness, KeepAlivesFollowTheWatchdogsTime) {
  TempDir dir;
  NotifySocket ns(dir.path());
  Exported notify("NOTIFY_SOCKET", ns.path());
  Exported watchdog("WATCHDOG_USEC", "600000000");
  loop_started();
  turned();
  turned();
  loop_ended();
  EXPECT_EQ(ns.messages(), (std::vector<std::string>{"READY=1", "WATCHDOG=1", "STOPPING=1"}));
}

// Nothing is sent, and nothing fails, without NOTIFY_SOCKET.
TEST_F(Readiness, WithoutANotifySocketThePassesSendNothing) {
  TempDir dir;
  NotifySocket ns(dir.path());
  unsetenv("NOTIFY_SOCKET");
  Exported watchdog("WATCHDOG_USEC", "1000");
  loop_started();
  turned();
  loop_ended();
  EXPECT_EQ(ns.messages(), std::vector<std::string>{});
}

}  // namespace
