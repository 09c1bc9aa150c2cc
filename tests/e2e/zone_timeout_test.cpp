// Net:ZoneTimeout in the real biller: a connected zone from which nothing arrives for that
// long (its process killed, say) is logged off as by its own logoff, its players with it;
// a zone that pings, or only sends its players' messages, is kept, and so is a zone that
// shares a pinging zone's socket; and without the setting a silent zone stays connected,
// as it always did.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "proto/protocol.h"
#include "tests/support/biller_fixture.h"

namespace {

using namespace bproto;
using namespace e2e;

// Players may find one another and join squads (a change their record must keep).
const char groupdef[] = "[default]\ncmd_find = 1\ncmd_squadjoin = 1\n";

// The seconds of silence the expiring cases allow; a zone's messages come every 250 ms, so
// a zone that speaks would have to go unheard for twenty of them in a row to be cut.
constexpr int TIMEOUT_S = 5;

long long ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What a zone sends while the others wait: pings, only its player's commands, or nothing.
enum class Sends { pings, commands, nothing };

struct ZoneCase {
  const char *what;
  uint32_t serverid;
  Sends sends;
  bool kept;  // when Net:ZoneTimeout is on
};

const ZoneCase zone_cases[] = {
    {"a zone that pings", 801, Sends::pings, true},
    {"a zone that sends its players' commands but no ping", 802, Sends::commands, true},
    {"a zone gone silent", 803, Sends::nothing, false},
};

// One player per zone, named after its zone, logged in at cid 1.
std::string player_of(const ZoneCase &c) {
  return "pl" + std::to_string(c.serverid);
}

class ZoneTimeout : public ::testing::Test {
 protected:
  void SetUp() override { db().exec("DELETE FROM Users; DELETE FROM Zones"); }

  // A biller with the global.conf extra, every zone of zone_cases logged in with its
  // player, who has joined a squad named after it.
  void start(BillerFixture &b, std::vector<std::unique_ptr<ZoneClient>> &zones,
             const std::string &extra) {
    b.dir.write("conf/groupdef.conf", groupdef);
    b.write_conf("[Security]\nAllowAllZones = 1\n" + extra);
    ASSERT_TRUE(b.start()) << b.proc->out();
    for (const ZoneCase &c : zone_cases) {
      auto z = b.zone(c.serverid);
      ASSERT_TRUE(z) << c.what;
      // New, or known from the other biller of a test that runs two.
      int code = z->login_player(player_of(c), "pw", 1, WAIT_MS).code;
      ASSERT_TRUE(code == LOGIN_NEW || code == LOGIN_OK) << c.what << ": " << code;
      ASSERT_NE(run(*z, 1, "squadjoin sq" + std::to_string(c.serverid)), "<none>") << c.what;
      zones.push_back(std::move(z));
    }
  }

  // Each zone sends what its case says every 250 ms, until done or ms have passed;
  // false when ms passed first.
  static bool keep_talking(
      std::vector<std::unique_ptr<ZoneClient>> &zones, int ms,
      const std::function<bool()> &done = [] { return false; }) {
    for (long long end = ms_now() + ms; ms_now() < end;) {
      if (done()) return true;
      for (size_t i = 0; i < zones.size(); i++) {
        if (zone_cases[i].sends == Sends::pings) zones[i]->send_ping();
        if (zone_cases[i].sends == Sends::commands) zones[i]->send_command(1, "find nobody");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      for (auto &z : zones) z->drain(0);
    }
    return false;
  }

  // Where ?find, asked by the pinging zone's player, says the case's player is.
  static std::string whereabouts(ZoneClient &asker, const ZoneCase &c) {
    asker.drain(0);
    return run(asker, 1, "find " + player_of(c));
  }

  static std::string found_in(const ZoneCase &c) {
    return "[" + player_of(c) + "] is in [zone" + std::to_string(c.serverid) + "].";
  }
};

TEST_F(ZoneTimeout, ASilentZoneIsLoggedOffWithItsPlayersAndAZoneThatSpeaksIsKept) {
  BillerFixture b;
  std::vector<std::unique_ptr<ZoneClient>> zones;
  ASSERT_NO_FATAL_FAILURE(
      start(b, zones, "[Net]\nZoneTimeout = " + std::to_string(TIMEOUT_S) + "\n"));
  // A second ServerID logged in from the pinging zone's socket: the messages of that
  // socket are the first zone's, yet they keep both alive.
  int shared = zones[0]->login_zone(804, "zonepw", "zone804", WAIT_MS);
  ASSERT_TRUE(shared == LOGIN_NEW || shared == LOGIN_OK) << shared;
  const std::string silent_line = "zone [zone803:803] silent for ";
  ASSERT_TRUE(keep_talking(zones, WAIT_MS, [&] { return b.count(silent_line) > 0; }))
      << "the silent zone was not logged off";
  // A whole timeout more: the zones that speak outlive it.
  keep_talking(zones, (TIMEOUT_S + 2) * 1000);

  const std::regex line(
      R"(\nBM <billing> zone \[zone803:803\] silent for ([0-9]+) s \(Net:ZoneTimeout = )" +
      std::to_string(TIMEOUT_S) + R"(\): disconnected\n)");
  std::smatch m;
  std::string out = b.proc->out();
  EXPECT_TRUE(std::regex_search(out, m, line)) << last_lines(out, 30);
  if (!m.empty()) {
    EXPECT_GE(std::stoi(m[1]), TIMEOUT_S);
  }
  EXPECT_EQ(b.count(" silent for "), 1) << "only the silent zone is cut, once; not 804";

  ZoneClient &asker = *zones[0];
  for (const ZoneCase &c : zone_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(whereabouts(asker, c),
              c.kept ? found_in(c) : "[" + player_of(c) + "] is currently offline.");
  }
  // Its messages now come from no connected zone; it may log in again, as after a logoff.
  ZoneClient &silent = *zones[2];
  int unconnected = b.count("got command from unconnected zone");
  silent.send_command(1, "find nobody");
  expect_nothing_before_key_response(silent);
  EXPECT_TRUE(b.wait_for_count("got command from unconnected zone", unconnected + 1));
  EXPECT_EQ(silent.login_zone(803, "zonepw", "zone803", WAIT_MS), LOGIN_OK);
  EXPECT_EQ(silent.login_player(player_of(zone_cases[2]), "pw", 1, WAIT_MS).code, LOGIN_OK);
  EXPECT_EQ(whereabouts(asker, zone_cases[2]), found_in(zone_cases[2]));

  EXPECT_EQ(b.stop(), 1);
  EXPECT_EQ(b.sanitizer_report(), "");
  // Every player's record, the expired zone's too, was saved with its squad.
  EXPECT_EQ(db().query("SELECT Name, Squad FROM Users ORDER BY Name"),
            (std::vector<PrivateMariaDb::Row>{
                {"pl801", "sq801"}, {"pl802", "sq802"}, {"pl803", "sq803"}}));
}

// Off unless set: without the setting, or with 0, a zone silent for longer than the timeout
// above (and the sweep's second) keeps its players online.
TEST_F(ZoneTimeout, OffByDefaultAndAtZeroASilentZoneStays) {
  const char *const settings[] = {"", "[Net]\nZoneTimeout = 0\n"};
  BillerFixture billers[2];
  std::vector<std::unique_ptr<ZoneClient>> zones[2];
  for (int i = 0; i < 2; i++) ASSERT_NO_FATAL_FAILURE(start(billers[i], zones[i], settings[i]));
  // Both billers wait together; nothing can be awaited for an expiry that must not come.
  std::this_thread::sleep_for(std::chrono::seconds(TIMEOUT_S + 2));
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i ? "ZoneTimeout = 0" : "no ZoneTimeout");
    for (const ZoneCase &c : zone_cases) EXPECT_EQ(whereabouts(*zones[i][0], c), found_in(c));
    EXPECT_EQ(billers[i].count(" silent for "), 0);
    EXPECT_EQ(billers[i].stop(), 1);
    EXPECT_EQ(billers[i].sanitizer_report(), "");
  }
}

}  // namespace
