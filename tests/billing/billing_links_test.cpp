#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/billing/billing_fixture.h"

namespace {

// ------------------------------------------------------------ links

// The name of the player the zone's cid reaches, or "" when none (the broadcast is
// logged as from an unconnected user then).
std::string reached(BillingEnv &env, ZoneClient &c, int cid) {
  env.clear_events();
  c.send_raw(raw(Z2B_BROADCAST, BROADCAST_MIN, cid));
  Lines l = env.billing_lines(c);
  Lines e = env.events();
  if (has(l, "BM <billing> got broadcast from unconnected user " + std::to_string(cid))) return "";
  // Actions of a login answered just before may come in too.
  auto b = std::find_if(e.begin(), e.end(),
                        [](const std::string &x) { return x.rfind("broadcast ", 0) == 0; });
  if (b == e.end()) return "?";
  return b->substr(10, b->find(' ', 10) - 10);
}

TEST_F(Billing, ALogoffReleasesEveryCidOfThePlayerAndAReusedCidReachesItsNewestPlayer) {
  zone_in(*zone);
  for (int cid = 1; cid <= 300; cid++)
    player_in(*zone, "Many", cid, cid == 1 ? LOGIN_NEW : LOGIN_OK);
  player_in(*zone, "Old", 1000);
  player_in(*zone, "New", 1000);
  EXPECT_EQ(env->player("many").links, 300);
  EXPECT_EQ(reached(*env, *zone, 150), "Many");
  EXPECT_EQ(reached(*env, *zone, 1000), "New");
  zone->send_logoff(1000);
  EXPECT_EQ(reached(*env, *zone, 1000), "Old");
  zone->send_logoff(7);
  env->until_sync(*zone);
  EXPECT_EQ(env->player("many").links, 0);
  EXPECT_EQ(env->player("many").connected, 0);
  for (int cid : {1, 7, 300}) EXPECT_EQ(reached(*env, *zone, cid), "");
  EXPECT_EQ(reached(*env, *zone, 1000), "Old");
  // The released links are dropped from the zone's list, which keeps the live one.
  env->pd->Lock();
  Zone *z = static_cast<Zone *>(LLGetHead(&env->zd->zonelist)->data);
  int listed = LLCount(&z->links);
  env->pd->Unlock();
  EXPECT_LT(listed, 50);
  EXPECT_GE(listed, 1);
}

// Players sharing a cid, one of them released from the middle or the end of the cid's
// links (through another cid that reaches it), or from both ends at once: the cid goes
// on reaching the newest player left.
TEST_F(Billing, ACidSharedByPlayersReachesItsNewestAfterAnyOfThemIsReleased) {
  struct Case {
    // Logins in order, the last one newest, and the cid whose logoff releases a player.
    std::vector<std::pair<std::string, int>> logins;
    int logoff;
    // What cid 500 reaches after that logoff, then after each logoff of 500 in turn.
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {{{"Ann", 500}, {"Ben", 500}, {"Cid", 500}, {"Ben", 600}}, 600, {"Cid", "Ann", ""}},
      {{{"Ann", 500}, {"Ann", 600}, {"Ben", 500}, {"Cid", 500}}, 600, {"Cid", "Ben", ""}},
      {{{"Ann", 500}, {"Ben", 500}, {"Ann", 500}, {"Cid", 600}}, 500, {"Ben", ""}},
  };
  uint32_t sid = 40;
  for (const Case &c : cases) {
    SCOPED_TRACE("zone " + std::to_string(sid));
    auto z = env->client();
    zone_in(*z, sid++, "Shared");
    for (const auto &[name, cid] : c.logins)
      player_in(*z, name, cid, env->player(name).found ? LOGIN_OK : LOGIN_NEW);
    z->send_logoff(c.logoff);
    for (size_t i = 0; i < c.after.size(); i++) {
      if (i) z->send_logoff(500);
      EXPECT_EQ(reached(*env, *z, 500), c.after[i]) << "after logoff " << i;
    }
  }
}

TEST_F(Billing, LoginsBeyondMaxPlayersPerZoneAreRefusedAsAnUnknownName) {
  set("MaxPlayersPerZone", 2);
  add_user("Third", "pw");
  zone_in(*zone);
  auto other = env->client();
  zone_in(*other, 5, "Other");
  player_in(*zone, "A", 1);
  player_in(*zone, "B", 2);
  EXPECT_EQ(zone->login_player("Third", "pw", 3).code, LOGIN_NOTFOUND);
  EXPECT_EQ(env->billing_lines(*zone),
            (Lines{"BI <billing> login attempt for [Third] as 3",
                   "BM <billing> zone [Zone:0] holds Security:MaxPlayersPerZone players, [Third] "
                   "refused"}));
  EXPECT_FALSE(env->player("Third").found);
  // Another zone has its own count; a logoff makes room.
  EXPECT_EQ(other->login_player("Third", "pw", 3).code, LOGIN_OK);
  zone->send_logoff(2);
  EXPECT_EQ(zone->login_player("Third", "pw", 3).code, LOGIN_OK);
  EXPECT_EQ(reached(*env, *zone, 3), "Third");
}

TEST_F(Billing, OfTwoConnectedZonesAtOneAddressTheFirstStoredIsTheSender) {
  set("AllowAllZones", 1);
  ASSERT_EQ(zone->login_zone(1, "zpw", "One"), LOGIN_NEW);
  ASSERT_EQ(zone->login_zone(2, "zpw", "Two"), LOGIN_NEW);
  player_in(*zone, "Bob", 4);
  auto zone_of = [&](const char *name) {
    env->pd->Lock();
    Player *p = env->pd->FindPlayerByName(name);
    uint32_t sid = p && p->zone ? p->zone->serverid : 0;
    env->pd->Unlock();
    return sid;
  };
  EXPECT_EQ(zone_of("Bob"), 1u);
  zone->send_raw(raw(Z2B_SERVER_LOGOFF, 1));
  EXPECT_EQ(env->billing_lines(*zone), Lines{"BD <billing> zone [One:1] is disconnecting"});
  player_in(*zone, "Carl", 5);
  EXPECT_EQ(zone_of("Carl"), 2u);
  // Zone 1 from the same address again: it comes first in the list once more.
  ASSERT_EQ(zone->login_zone(1, "zpw", "One"), LOGIN_OK);
  player_in(*zone, "Dora", 6);
  EXPECT_EQ(zone_of("Dora"), 1u);
}

}  // namespace
