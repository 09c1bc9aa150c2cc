#include <gtest/gtest.h>

#include <algorithm>

#include "tests/billing/billing_fixture.h"
#include "util/metrics.h"

namespace {

// ------------------------------------------------------------ zone logins

struct ZoneCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // characters that gtest accepts there.
  const char *what;
  uint32_t sid;
  bool stored;
  // Has an effect only together with stored, since it is written into the stored row.
  bool banned;
  // The password the request sends. A stored zone's own password is "right", so "Right" in the
  // table shows that case matters.
  const char *password;
  int allowall;
  int code;
  // The second of the two lines a request logs; the first one, about the attempt, is the same for
  // every outcome and is built in the test.
  const char *line;
  // Everything the test module records for the request, in order: one event for a stored zone, two
  // for a new one, none for a refusal.
  Lines events;
};

// WithParamInterface adds GetParam to the Billing fixture, whose SetUp gives each case a new
// environment and a client that has not logged in as a zone yet.
class ZoneLogin : public Billing, public ::testing::WithParamInterface<ZoneCase> {};

// Runs one login per case, compares all it produced, then probes with a chat message whether the
// server now takes the sender for a connected zone.
TEST_P(ZoneLogin, AnswersTheRequestWithItsCodeAndLine) {
  const ZoneCase &c = GetParam();
  if (c.stored) add_zone(c.sid, "Stored", "right", c.banned);
  set("AllowAllZones", c.allowall);
  // The request names the zone Zed while the stored row says Stored, so the expected lines also
  // show that the log uses the requested name.
  EXPECT_EQ(zone->login_zone(c.sid, c.password, "Zed"), c.code);
  Lines lines = env->billing_lines(*zone);
  // Must stop the test on a mismatch, because both elements are indexed below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "BI <billing> connect attempt: [Zed:" + std::to_string(c.sid) + "]");
  EXPECT_EQ(lines[1], c.line);
  EXPECT_EQ(env->events(), c.events);

  // Only a granted login makes the sender a connected zone.
  zone->send_ping();
  // No player is logged in with cid 1, so a connected zone's chat is turned down for its user
  // instead. The line about an unconnected zone thus appears for refused senders alone.
  zone->send_raw(raw(Z2B_CHAT, CHAT_MIN, 1));
  bool granted = c.code == LOGIN_OK || c.code == LOGIN_NEW;
  EXPECT_EQ(has(env->billing_lines(*zone), "BM <billing> got chat from unconnected zone"),
            !granted);
}

// New and NotFound differ in the ServerID: 0 is admitted as new with AllowAllZones at 0, while 7
// is refused under the same setting. AllowAll shows that 12, equally absent from the database, is
// admitted once the setting is 1.
INSTANTIATE_TEST_SUITE_P(
    Codes, ZoneLogin,
    ::testing::Values(ZoneCase{"Stored",
                               8,
                               true,
                               false,
                               "right",
                               0,
                               LOGIN_OK,
                               "BI <billing> access granted for zone [Zed:8]",
                               {"zone 8 1"}},
                      ZoneCase{"New",
                               0,
                               false,
                               false,
                               "any",
                               0,
                               LOGIN_NEW,
                               "BI <billing> access granted for new zone [Zed:0]",
                               {"zone 0 0", "zone 0 1"}},
                      ZoneCase{"AllowAll",
                               12,
                               false,
                               false,
                               "any",
                               1,
                               LOGIN_NEW,
                               "BI <billing> access granted for new zone [Zed:12]",
                               {"zone 12 0", "zone 12 1"}},
                      ZoneCase{"BadPassword",
                               8,
                               true,
                               false,
                               "Right",
                               0,
                               LOGIN_BADPASSWORD,
                               "BM <billing> zone [Zed:8] failed password check, access denied",
                               {}},
                      ZoneCase{"Banned",
                               9,
                               true,
                               true,
                               "right",
                               0,
                               LOGIN_BANNED,
                               "BM <billing> zone [Zed:9] is banned, access denied",
                               {}},
                      ZoneCase{"NotFound",
                               7,
                               false,
                               false,
                               "any",
                               0,
                               LOGIN_NOTFOUND,
                               "BM <billing> zone [Zed:7] is not in db, access denied.",
                               {}}),
    [](const auto &tp) { return std::string(tp.param.what); });

// Two clients on different ports claim the same ServerID. A failed attempt must leave the
// connected zone where it is, and a granted one must move it to the new address.
TEST_F(Billing, ZoneAnswersGoToTheRequestingAddressAndALoginMovesTheZone) {
  add_zone(8, "Eight", "right");
  ASSERT_EQ(zone->login_zone(8, "right", "Eight"), LOGIN_OK);
  auto other = env->client();
  EXPECT_EQ(other->login_zone(8, "wrong", "Eight"), LOGIN_BADPASSWORD);
  // An empty result shows that the refusal was not sent to the address at which zone 8 is
  // connected.
  EXPECT_TRUE(env->until_sync(*zone).empty());
  zone->send_raw(raw(Z2B_CHAT, CHAT_MIN, 1));
  // Being refused for its user, not for its zone, proves that the first address still counts as
  // connected.
  EXPECT_TRUE(has(env->billing_lines(*zone), "BM <billing> got chat from unconnected user 1"));

  EXPECT_EQ(other->login_zone(8, "right", "Eight"), LOGIN_OK);
  EXPECT_TRUE(env->until_sync(*zone).empty());
  zone->send_raw(raw(Z2B_CHAT, CHAT_MIN, 1));
  // After the move the old address is no zone's any more, while the same message from the new
  // address gets as far as the user check.
  EXPECT_TRUE(has(env->billing_lines(*zone), "BM <billing> got chat from unconnected zone"));
  other->send_raw(raw(Z2B_CHAT, CHAT_MIN, 1));
  EXPECT_TRUE(has(env->billing_lines(*other), "BM <billing> got chat from unconnected user 1"));
}

// The refusal still leaves a loaded record behind, so the test looks into the record itself: the
// name is the stored one, not Renamed, and neither the connected flag nor the address was set.
TEST_F(Billing, ABannedZoneChangesNothing) {
  add_zone(9, "Nine", "right", true);
  EXPECT_EQ(zone->login_zone(9, "right", "Renamed"), LOGIN_BANNED);
  // The record belongs to the server's zone list, so it is found and read under the registry lock.
  env->zd->Lock();
  Zone *z = env->zd->FindZoneBySID(9);
  ASSERT_NE(z, nullptr);
  EXPECT_STREQ(z->name, "Nine");
  EXPECT_EQ(z->connected, 0);
  EXPECT_EQ(z->addr.sin_port, 0);
  env->zd->Unlock();
  EXPECT_TRUE(env->events().empty());
}

// The zone that logged off had the same address as the one that follows, so the lookup of a sender
// must pass over it and find the connected zone.
TEST_F(Billing, AnotherZoneFromTheAddressOfOneThatLoggedOffIsTheSender) {
  zone_in(*zone);
  zone->send_raw(raw(Z2B_SERVER_LOGOFF, 1));
  set("AllowAllZones", 1);
  ASSERT_EQ(zone->login_zone(5, "pw", "Five"), LOGIN_NEW);
  env->lines(*zone);
  // This message is used because its log line names the zone that the server took for the sender.
  zone->send_raw(raw(Z2B_CAPABILITIES, CAPABILITIES_MIN));
  EXPECT_EQ(env->billing_lines(*zone), Lines{"BD <billing> got capabilities from [Five:5]"});
}

// ---------------------------------------------------------- player logins

struct PlayerCase {
  const char *what;
  const char *name;
  const char *password;
  // The AllowAllPlayers setting. At 0 a name that is not stored is refused unless it is the
  // InitialPlayer.
  int allowall;
  // Null leaves the InitialPlayer setting as it is.
  const char *initial;
  int code;
  // The answer repeats the name as the request spelled it, so "alice" is expected although the
  // stored name is Alice.
  const char *response_name;
  const char *line;
  Lines events;
};

// Each case starts with a fresh environment from Billing::SetUp; the users and the zones' logins
// are added in the test body.
class PlayerLogin : public Billing, public ::testing::WithParamInterface<PlayerCase> {};

TEST_P(PlayerLogin, AnswersTheRequestingZoneWithItsCodeAndLine) {
  const PlayerCase &c = GetParam();
  add_user("Alice", "pw");
  add_user("Mallory", "pw", true);
  set("AllowAllPlayers", c.allowall);
  if (c.initial) env->cfg->SetStr(GLOBAL, "Security", "InitialPlayer", c.initial, nullptr, 0);
  zone_in(*zone);
  // A second connected zone that did not ask. Its zone_in also discards the lines and events so
  // far, so what is checked below comes from the player's login alone.
  auto bystander = env->client();
  zone_in(*bystander, 1, "Other");

  PlayerLoginResponse r = zone->login_player(c.name, c.password, 41);
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(r.cid, 41);
  EXPECT_STREQ(r.name, c.response_name);
  Lines lines = env->billing_lines(*zone);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string("BI <billing> login attempt for [") + c.name + "] as 41");
  EXPECT_EQ(lines[1], c.line);
  EXPECT_EQ(env->events(), c.events);
  // The bystander must get nothing, which shows that the answer goes to the requesting zone and
  // not to all connected ones.
  EXPECT_TRUE(env->until_sync(*bystander).empty());
}

// Names match regardless of case and passwords do not: ALICE finds Alice, but PW fails against pw.
// Initial admits boss although the setting is spelled BOSS, and NotFound refuses Carol because the
// setting names somebody else.
INSTANTIATE_TEST_SUITE_P(
    Codes, PlayerLogin,
    ::testing::Values(PlayerCase{"Stored",
                                 "alice",
                                 "pw",
                                 1,
                                 nullptr,
                                 LOGIN_OK,
                                 "alice",
                                 "BI <billing> access granted to [alice]",
                                 {"player alice 1"}},
                      PlayerCase{"New",
                                 "Bob",
                                 "pw",
                                 1,
                                 nullptr,
                                 LOGIN_NEW,
                                 "Bob",
                                 "BI <billing> access granted to new player Bob",
                                 {"player Bob 0", "player Bob 1"}},
                      PlayerCase{"Initial",
                                 "boss",
                                 "pw",
                                 0,
                                 "BOSS",
                                 LOGIN_NEW,
                                 "boss",
                                 "BI <billing> access granted to new player boss",
                                 {"player boss 0", "player boss 1"}},
                      PlayerCase{"BadPassword",
                                 "ALICE",
                                 "PW",
                                 1,
                                 nullptr,
                                 LOGIN_BADPASSWORD,
                                 "ALICE",
                                 "BM <billing> player [ALICE] failed password check, access denied",
                                 {}},
                      PlayerCase{"Banned",
                                 "mallory",
                                 "pw",
                                 1,
                                 nullptr,
                                 LOGIN_BANNED,
                                 "mallory",
                                 "BM <billing> player [mallory] is banned, access denied",
                                 {}},
                      PlayerCase{"NotFound",
                                 "Carol",
                                 "pw",
                                 0,
                                 "boss",
                                 LOGIN_NOTFOUND,
                                 "Carol",
                                 "BM <billing> player [Carol] is not in db, access denied",
                                 {}}),
    [](const auto &tp) { return std::string(tp.param.what); });

// The login finds Alice by a name in another case and then rewrites the name in that record.
TEST_F(Billing, AStoredPlayerTakesTheNameCaseOfItsLogin) {
  add_user("Alice", "pw");
  zone_in(*zone);
  player_in(*zone, "aLiCe", 3, LOGIN_OK);
  BillingEnv::PlayerState s = env->player("alice");
  EXPECT_EQ(s.name, "aLiCe");
  EXPECT_EQ(s.connected, 1);
  EXPECT_EQ(s.links, 1);
  // One copy shows that the differently spelled name did not create a second record beside the
  // stored one.
  EXPECT_EQ(s.copies, 1);
}

// The counterpart of the test above: a refused login must not change the stored spelling, connect
// the player or link the cid.
TEST_F(Billing, ABannedPlayerChangesNothing) {
  add_user("Mallory", "pw", true);
  zone_in(*zone);
  player_in(*zone, "MALLORY", 3, LOGIN_BANNED);
  BillingEnv::PlayerState s = env->player("mallory");
  EXPECT_EQ(s.name, "Mallory");
  EXPECT_EQ(s.connected, 0);
  EXPECT_EQ(s.links, 0);
  // The chat checks the missing link from outside as well, since cid 3 must lead to no player.
  zone->send_raw(raw(Z2B_CHAT, CHAT_MIN, 3));
  EXPECT_TRUE(has(env->billing_lines(*zone), "BM <billing> got chat from unconnected user 3"));
}

TEST_F(Billing, TheLoginResponseCarriesTheStoredBanner) {
  zone_in(*zone);
  player_in(*zone, "Bob", 3);
  byte banner[BANNER_LEN];
  // Starting at 1 makes the first byte nonzero, so the check for 0 on the refused login can tell
  // an empty banner from this one.
  for (int i = 0; i < BANNER_LEN; i++) banner[i] = (byte)(i + 1);
  std::vector<unsigned char> m(BANNER_MIN);
  build_banner(m.data(), 3, banner);
  zone->send_raw(m);
  EXPECT_EQ(env->billing_lines(*zone), Lines{"BI <billing> updated banner for Bob"});

  // Another spelling and another cid still reach Bob's record, and the banner stored through cid 3
  // comes back with the answer.
  PlayerLoginResponse r = zone->login_player("bob", "pw", 4);
  EXPECT_EQ(r.code, LOGIN_OK);
  EXPECT_EQ(memcmp(r.banner, banner, BANNER_LEN), 0);
  // A caller with the wrong password must not be handed the player's banner.
  r = zone->login_player("bob", "bad", 5);
  EXPECT_EQ(r.code, LOGIN_BADPASSWORD);
  EXPECT_EQ(r.banner[0], 0);
}

// With the test module unloaded a login is neither answered nor recorded. Once the module is back,
// the same zone can log the player in without a new zone login.
TEST_F(Billing, NoLoaderLeavesTheLoginUnanswered) {
  zone_in(*zone);
  env->mm->UnloadModule("billtest");
  zone->send_player_login("Bob", "pw", 3);
  // The sync is answered after the login was handled, so an empty result means no answer was sent,
  // not that one is late.
  EXPECT_TRUE(env->until_sync(*zone).empty());
  EXPECT_FALSE(env->player("Bob").found);
  ASSERT_EQ(env->mm->LoadModule_("<test> billtest"), 0);
  EXPECT_EQ(zone->login_player("Bob", "pw", 4).code, LOGIN_NEW);
}

// ------------------------------------------------------- loads in flight

struct DupCase {
  const char *what;
  bool stored;
  // The codes expected for cid 1 and cid 2, in the order in which the requests were sent.
  int first, second;
};

class DuplicateLogin : public Billing, public ::testing::WithParamInterface<DupCase> {};

// Two spellings of one name arrive while neither is in memory. The second request must join the
// load of the first instead of starting another, and must be decided on the record which that load
// leaves.
TEST_P(DuplicateLogin, TwoLoginsForOneUnloadedNameMakeOneRecord) {
  const DupCase &c = GetParam();
  if (c.stored) add_user("Dup", "pw");
  zone_in(*zone);
  hold_loads();
  zone->send_player_login("dup", "pw", 1);
  zone->send_player_login("DUP", "pw", 2);
  // Both requests must be handled before the load completes; otherwise the second could find the
  // player in memory and would never wait.
  env->until_sync(*zone);
  // Waits for one held load only: the second login joined the first and has none of its own.
  answer_held(1);
  std::vector<unsigned char> r1, r2;
  ASSERT_TRUE(zone->receive(r1, 10000));
  ASSERT_TRUE(zone->receive(r2, 10000));
  EXPECT_EQ(read_player_login_response(r1.data(), (int)r1.size()).code, c.first);
  EXPECT_EQ(read_player_login_response(r1.data(), (int)r1.size()).cid, 1);
  EXPECT_EQ(read_player_login_response(r2.data(), (int)r2.size()).code, c.second);
  EXPECT_EQ(read_player_login_response(r2.data(), (int)r2.size()).cid, 2);
  BillingEnv::PlayerState s = env->player("dup");
  EXPECT_EQ(s.copies, 1);
  // One record carries a link for each of the two cids.
  EXPECT_EQ(s.links, 2);
  std::lock_guard<std::mutex> g(testdb->mtx);
  EXPECT_EQ(testdb->playerloads, 1);
}

// For an unknown name the first login creates the player and is answered LOGIN_NEW; the second
// then finds that player and gets LOGIN_OK.
INSTANTIATE_TEST_SUITE_P(Cases, DuplicateLogin,
                         ::testing::Values(DupCase{"Stored", true, LOGIN_OK, LOGIN_OK},
                                           DupCase{"New", false, LOGIN_NEW, LOGIN_OK}),
                         [](const auto &tp) { return std::string(tp.param.what); });

// The same rule for zones: two addresses ask for ServerID 0 before it is loaded, and one record
// must come out of it.
TEST_F(Billing, TwoLoginsForOneUnloadedServerIdMakeOneRecord) {
  hold_loads();
  auto other = env->client();
  zone->send_raw(connect_msg(0, "First", "pw"));
  other->send_raw(connect_msg(0, "Second", "pw"));
  // A held load shows that a request has started it, and the sync through other shows that Second
  // has been handled, before the load is completed.
  env->wait_held(1);
  env->until_sync(*other);
  answer_held(1);
  std::vector<unsigned char> r;
  ASSERT_TRUE(zone->receive(r, 10000));
  EXPECT_EQ(read_zone_login_response(r.data()).code, LOGIN_NEW);
  ASSERT_TRUE(other->receive(r, 10000));
  EXPECT_EQ(read_zone_login_response(r.data()).code, LOGIN_OK);
  env->zd->Lock();
  EXPECT_EQ(LLCount(&env->zd->zonelist), 1);
  env->zd->Unlock();
  // The new zone gives the first two events; the second login is granted on the existing record
  // and adds one more.
  EXPECT_EQ((Lines{"zone 0 0", "zone 0 1", "zone 0 1"}), env->events());
}

// When a load fails, the request that started it gets no answer, while one that was waiting behind
// it stays queued until a later load of the same name.
TEST_F(Billing, RequestsWaitingForAFailedLoadAreDecidedByTheNextLoad) {
  zone_in(*zone);
  hold_loads();
  zone->send_player_login("Eve", "pw", 1);
  zone->send_player_login("Eve", "pw", 2);
  env->until_sync(*zone);
  // Called directly because answer_held can only complete loads, not fail them.
  env->release_loads(1, true);
  EXPECT_TRUE(env->until_sync(*zone).empty());

  // Starts the second load. Its spelling differs, yet it must still pick up the waiting request
  // for Eve.
  zone->send_player_login("eve", "pw", 3);
  answer_held(1);
  std::vector<unsigned char> r1, r2;
  ASSERT_TRUE(zone->receive(r1, 10000));
  ASSERT_TRUE(zone->receive(r2, 10000));
  PlayerLoginResponse a = read_player_login_response(r1.data(), (int)r1.size());
  PlayerLoginResponse b = read_player_login_response(r2.data(), (int)r2.size());
  // The request that started the successful load is decided first and creates the player, so cid 3
  // gets LOGIN_NEW and the older waiting cid 2 gets LOGIN_OK.
  EXPECT_EQ(a.cid, 3);
  EXPECT_EQ(a.code, LOGIN_NEW);
  EXPECT_EQ(b.cid, 2);
  EXPECT_EQ(b.code, LOGIN_OK);
  // Nothing more arrives, so cid 1, whose own load failed, stays unanswered.
  EXPECT_TRUE(env->until_sync(*zone).empty());
  EXPECT_EQ(env->player("eve").copies, 1);
}

// The codes and cids of the login answers among msgs, in order.
std::vector<std::pair<int, int>> answers(const std::vector<std::vector<unsigned char>> &msgs) {
  std::vector<std::pair<int, int>> out;
  for (auto &m : msgs)
    if (!m.empty() && m[0] == B2Z_PLAYER_LOGIN_RESPONSE) {
      // Messages of other types are skipped, so a comparison with the result covers the login
      // answers and their order only.
      PlayerLoginResponse r = read_player_login_response(m.data(), (int)m.size());
      out.emplace_back(r.code, r.cid);
    }
  return out;
}

using Answers = std::vector<std::pair<int, int>>;

// Five requests for one name, three with cid 5 and two with cid 6, share a single load and still
// get five answers.
TEST_F(Billing, ARepeatedLoginWaitsForItsLoadAndGetsOneAnswerPerRequest) {
  add_user("Rep", "pw");
  zone_in(*zone);
  hold_loads();
  for (int i = 0; i < 3; i++) zone->send_player_login("Rep", "pw", 5);
  zone->send_player_login("rep", "pw", 6);
  zone->send_player_login("rep", "pw", 6);
  env->until_sync(*zone);
  answer_held(1);
  // answer_held returns when the load is done, so all its answers were sent before the sync's and
  // are collected here.
  EXPECT_EQ(answers(env->until_sync(*zone)),
            (Answers{{LOGIN_OK, 5}, {LOGIN_OK, 5}, {LOGIN_OK, 5}, {LOGIN_OK, 6}, {LOGIN_OK, 6}}));
  std::lock_guard<std::mutex> g(testdb->mtx);
  EXPECT_EQ(testdb->playerloads, 1);
  BillingEnv::PlayerState s = env->player("rep");
  // Repeating a login with the same cid adds no link: five granted requests leave two links.
  EXPECT_EQ(s.links, 2);
  EXPECT_EQ(s.copies, 1);
}

// Name and cid are equal but the password is not, so the second request must be checked by itself
// and must not inherit the first one's answer.
TEST_F(Billing, ALoginWithAnotherPasswordIsNoRepetition) {
  add_user("Pat", "pw");
  zone_in(*zone);
  hold_loads();
  zone->send_player_login("Pat", "pw", 5);
  zone->send_player_login("Pat", "bad", 5);
  env->until_sync(*zone);
  answer_held(1);
  EXPECT_EQ(answers(env->until_sync(*zone)), (Answers{{LOGIN_OK, 5}, {LOGIN_BADPASSWORD, 5}}));
}

// The load started by cid 1 fails while cid 2 waits. Sending cid 2's login again must start a new
// load and not just be taken for a repetition of something already under way.
TEST_F(Billing, ARepetitionOfAWaitingRequestLoadsItOnceTheLoadAheadFailed) {
  zone_in(*zone);
  hold_loads();
  zone->send_player_login("Ann", "pw", 1);
  zone->send_player_login("Ann", "pw", 2);
  env->until_sync(*zone);
  env->release_loads(1, true);
  zone->send_player_login("Ann", "pw", 2);
  answer_held(1);
  // Both requests of cid 2 get LOGIN_NEW: a repetition receives the code of the request it
  // repeats, unlike a login with another cid, which would get LOGIN_OK.
  EXPECT_EQ(answers(env->until_sync(*zone)), (Answers{{LOGIN_NEW, 2}, {LOGIN_NEW, 2}}));
  EXPECT_EQ(env->player("ann").links, 1);
  std::lock_guard<std::mutex> g(testdb->mtx);
  // The failed load counts too: one for cid 1 and one for the repeated cid 2.
  EXPECT_EQ(testdb->playerloads, 2);
}

// Two identical zone logins must share one load and each get an answer.
TEST_F(Billing, ARepeatedZoneLoginWaitsForItsLoad) {
  add_zone(9, "Nine", "zpw");
  hold_loads();
  zone->send_raw(connect_msg(9, "Nine", "zpw"));
  zone->send_raw(connect_msg(9, "Nine", "zpw"));
  env->wait_held(1);
  env->until_sync(*zone);
  answer_held(1);
  int ok = 0;
  for (auto &m : env->until_sync(*zone))
    if (m[0] == B2Z_ZONE_LOGIN_RESPONSE && read_zone_login_response(m.data()).code == LOGIN_OK)
      ok++;
  EXPECT_EQ(ok, 2);
  std::lock_guard<std::mutex> g(testdb->mtx);
  EXPECT_EQ(testdb->zoneloads, 1);
}

// With room for two loads, P1 and P2 fill it. P3 is dropped and logged at once, the second P1
// joins its waiting load, and P4 and P6 are dropped but only counted, as the line was logged less
// than 10 seconds ago.
TEST_F(Billing, LoginsBeyondMaxPendingLoadsAreDroppedCountedAndLoggedEvery10s) {
  env->cfg->SetInt(GLOBAL, "SQL", "MaxPendingLoads", 2, nullptr, 0);
  add_user("Known", "pw");
  zone_in(*zone);
  player_in(*zone, "Known", 1, LOGIN_OK);
  hold_loads();
  zone->send_player_login("P1", "pw", 11);
  zone->send_player_login("P2", "pw", 12);
  zone->send_player_login("P3", "pw", 13);
  zone->send_player_login("P1", "pw", 11);
  zone->send_player_login("P4", "pw", 14);
  zone->send_player_login("P6", "pw", 16);
  const std::string first =
      "BW <billing> 1 logins dropped: SQL:MaxPendingLoads requests wait for the database";
  Lines l = env->billing_lines(*zone);
  // Reports 1, not 3, because the line is written at the first drop, before P4 and P6 arrive.
  EXPECT_TRUE(has(l, first));
  EXPECT_EQ(std::count_if(l.begin(), l.end(),
                          [](const std::string &x) { return x.find("dropped") != x.npos; }),
            1);
  // A name in memory needs no load and still logs in.
  EXPECT_EQ(answers(env->until_sync(*zone)), Answers{});
  EXPECT_EQ(zone->login_player("known", "pw", 2).code, LOGIN_OK);
  // P4, P6 and now P5 since the line before.
  clock_shift_millis(10000);
  // The first drop after the interval writes the line again, with the count gathered since the
  // previous one.
  zone->send_player_login("P5", "pw", 15);
  EXPECT_TRUE(has(env->billing_lines(*zone),
                  "BW <billing> 3 logins dropped: SQL:MaxPendingLoads requests wait for the "
                  "database"));
  // Exactly two loads are held, those of P1 and P2; the dropped logins never reached the database.
  answer_held(2);
  EXPECT_EQ(answers(env->until_sync(*zone)),
            (Answers{{LOGIN_NEW, 11}, {LOGIN_NEW, 11}, {LOGIN_NEW, 12}}));
  {
    std::lock_guard<std::mutex> g(testdb->mtx);
    // Known's, then P1's and P2's.
    EXPECT_EQ(testdb->playerloads, 3);
    // Lets the last login load straight away instead of being held.
    testdb->hold = false;
  }
  EXPECT_FALSE(env->player("P3").found);
  // A dropped login leaves nothing behind: once there is room, the same request is handled like a
  // first one.
  EXPECT_EQ(zone->login_player("P3", "pw", 13).code, LOGIN_NEW);
}

// Five unknown ServerIDs come from one address that is no zone yet. The first starts a load and
// the other four are dropped while it runs.
TEST_F(Billing, AStrangerHasOneZoneLoadAtATimeAndAnAbsentServerIdIsRefusedFromMemory) {
  add_zone(7, "Seven", "zpw");
  hold_loads();
  for (uint32_t sid = 100; sid < 105; sid++) zone->send_raw(connect_msg(sid, "X", "pw"));
  env->wait_held(1);
  EXPECT_TRUE(env->until_sync(*zone).empty());
  answer_held(1);
  auto codes = [&](ZoneClient &c) {
    std::vector<int> out;
    for (auto &m : env->until_sync(c))
      if (m[0] == B2Z_ZONE_LOGIN_RESPONSE) out.push_back(read_zone_login_response(m.data()).code);
    return out;
  };
  // A single code for five requests: the four that were dropped are not answered later either.
  EXPECT_EQ(codes(*zone), std::vector<int>{LOGIN_NOTFOUND});
  {
    std::lock_guard<std::mutex> g(testdb->mtx);
    EXPECT_EQ(testdb->zoneloads, 1);
    testdb->hold = false;
  }
  // Known to be absent: refused at once, with the line of a refusal.
  zone->send_raw(connect_msg(100, "X", "pw"));
  EXPECT_EQ(codes(*zone), std::vector<int>{LOGIN_NOTFOUND});
  EXPECT_TRUE(
      has(env->billing_lines(*zone), "BM <billing> zone [X:100] is not in db, access denied."));
  // Another address's zone is loaded as ever.
  auto known = env->client();
  EXPECT_EQ(known->login_zone(7, "zpw", "Seven"), LOGIN_OK);
  {
    std::lock_guard<std::mutex> g(testdb->mtx);
    EXPECT_EQ(testdb->zoneloads, 2);
  }
  // Admitting new zones, or after a few seconds, the database is asked again.
  set("AllowAllZones", 1);
  // With AllowAllZones on, the remembered absence of 100 must not refuse it, so the database is
  // asked and the zone is created.
  EXPECT_EQ(zone->login_zone(100, "pw", "X"), LOGIN_NEW);
  set("AllowAllZones", 0);
  zone->send_raw(connect_msg(101, "X", "pw"));
  EXPECT_EQ(codes(*zone), std::vector<int>{LOGIN_NOTFOUND});
  clock_shift_millis(5000);
  zone->send_raw(connect_msg(101, "X", "pw"));
  EXPECT_EQ(codes(*zone), std::vector<int>{LOGIN_NOTFOUND});
  std::lock_guard<std::mutex> g(testdb->mtx);
  // The loads are 100, then 7, then 100 again when new zones were admitted, then 101, and 101 once
  // more after 5 seconds. The refusal of 100 from memory added none.
  EXPECT_EQ(testdb->zoneloads, 5);
}

// The codes of the zone login answers c has been sent, up to a sync's answer.
std::vector<int> zone_codes(BillingEnv &env, ZoneClient &c) {
  std::vector<int> out;
  for (auto &m : env.until_sync(c))
    if (m[0] == B2Z_ZONE_LOGIN_RESPONSE) out.push_back(read_zone_login_response(m.data()).code);
  return out;
}

TEST_F(Billing, AnAddressMakesOnlyItsBudgetOfLoadsThatFindNoZone) {
  // One a second, bursts of two; nothing here waits for the real clock to refill it.
  set("MaxAbsentZoneLoadsPerSecond", 1);
  for (uint32_t sid = 1; sid <= 10; sid++) add_zone(sid, "Z" + std::to_string(sid), "zpw");
  auto zoneloads = [] {
    std::lock_guard<std::mutex> g(testdb->mtx);
    return testdb->zoneloads;
  };
  // The counter belongs to the process, not to this environment, so the test compares two readings
  // instead of expecting an absolute value.
  auto busy = [] { return metrics::drops.zone_login_busy.load(); };
  // Stored zones behind one address cost nothing, however many.
  for (uint32_t sid = 1; sid <= 10; sid++) {
    // Each login is answered before the next is sent, so no two loads of this address overlap.
    zone->send_raw(connect_msg(sid, "Z", "zpw"));
    EXPECT_EQ(zone_codes(*env, *zone), std::vector<int>{LOGIN_OK}) << sid;
  }
  uint32_t sid = 100;
  for (int i = 0; i < 2; i++) {
    zone->send_raw(connect_msg(sid++, "X", "pw"));
    EXPECT_EQ(zone_codes(*env, *zone), std::vector<int>{LOGIN_NOTFOUND}) << i;
  }
  // Ten loads that found a zone and two that did not; the two have used up the burst.
  EXPECT_EQ(zoneloads(), 12);
  // Spent: unknown ServerIDs are dropped unanswered without a statement or a line, and
  // counted.
  env->lines(*zone);
  uint64_t before = busy();
  for (int i = 0; i < 20; i++) zone->send_raw(connect_msg(sid++, "X", "pw"));
  EXPECT_EQ(zone_codes(*env, *zone), std::vector<int>{});
  EXPECT_EQ(env->billing_lines(*zone), Lines{});
  EXPECT_EQ(zoneloads(), 12);
  EXPECT_EQ(busy() - before, 20u);
  // What is in memory is answered as ever: a connected zone, an ID known to be absent.
  zone->send_raw(connect_msg(3, "Z", "zpw"));
  // 100 was found absent a moment ago, so it is refused from memory and needs no budget.
  zone->send_raw(connect_msg(100, "X", "pw"));
  EXPECT_EQ(zone_codes(*env, *zone), (std::vector<int>{LOGIN_OK, LOGIN_NOTFOUND}));
  // The budget is the IP's, whatever port a login comes from; another IP has a budget of
  // its own.
  for (int port = 0; port < 20; port++) {
    auto again = env->client();
    again->send_raw(connect_msg(sid++, "X", "pw"));
    EXPECT_EQ(zone_codes(*env, *again), std::vector<int>{}) << port;
  }
  EXPECT_EQ(zoneloads(), 12);
  auto other = env->client("127.0.0.2");
  other->send_raw(connect_msg(sid++, "Y", "pw"));
  EXPECT_EQ(zone_codes(*env, *other), std::vector<int>{LOGIN_NOTFOUND});
  EXPECT_EQ(zoneloads(), 13);
  // A second refills one load.
  clock_shift_millis(1000);
  // Two requests against one refilled load: one is answered and the other is dropped, which takes
  // the count from 13 to 14.
  zone->send_raw(connect_msg(sid++, "X", "pw"));
  zone->send_raw(connect_msg(sid++, "X", "pw"));
  EXPECT_EQ(zone_codes(*env, *zone), std::vector<int>{LOGIN_NOTFOUND});
  EXPECT_EQ(zoneloads(), 14);
  // Admitted as new, an unknown ServerID spends nothing.
  set("AllowAllZones", 1);
  // Refills the burst of two before the new zones log in, so the refusals after them show whether
  // those logins spent any of it.
  clock_shift_millis(2000);
  for (int i = 0; i < 6; i++) {
    zone->send_raw(connect_msg(sid++, "N", "pw"));
    EXPECT_EQ(zone_codes(*env, *zone), std::vector<int>{LOGIN_NEW}) << i;
  }
  set("AllowAllZones", 0);
  for (int i = 0; i < 5; i++) zone->send_raw(connect_msg(sid++, "X", "pw"));
  EXPECT_EQ(zone_codes(*env, *zone), (std::vector<int>{LOGIN_NOTFOUND, LOGIN_NOTFOUND}));
  // 14 before, six for the zones admitted as new, and two of the last five; the other three found
  // the budget spent.
  EXPECT_EQ(zoneloads(), 22);
  // Beside the IP's budget, one of every IP together: a burst of two, then nothing more
  // within the second, from any IP.
  set("MaxAbsentZoneLoadsPerSecondTotal", 1);
  clock_shift_millis(2000);
  // The expected answers for each of four IPs in turn. None of them has used its own budget, so
  // the last two go unanswered because of the common one.
  const std::vector<std::vector<int>> answered = {{LOGIN_NOTFOUND}, {LOGIN_NOTFOUND}, {}, {}};
  for (size_t i = 0; i < answered.size(); i++) {
    auto from = env->client("127.0.1." + std::to_string(i + 1));
    from->send_raw(connect_msg(sid++, "W", "pw"));
    EXPECT_EQ(zone_codes(*env, *from), answered[i]) << i;
  }
  EXPECT_EQ(zoneloads(), 24);
  set("MaxAbsentZoneLoadsPerSecondTotal", 0);
}

// A stranger may start a load from each of many ports before the first one has ended and
// been paid for: the loads in flight count against its IP's budget, whether they end or
// fail.
TEST_F(Billing, AnIpsBudgetCoversItsLoadsInFlightFromEveryPort) {
  set("MaxAbsentZoneLoadsPerSecond", 1);
  for (bool fail : {false, true}) {
    // Refills the budget, which the second round needs because the first one spent it.
    clock_shift_millis(3000);
    size_t before;
    {
      std::lock_guard<std::mutex> g(testdb->mtx);
      before = (size_t)testdb->zoneloads;
    }
    hold_loads();
    std::vector<std::unique_ptr<ZoneClient>> ports;
    for (int i = 0; i < 20; i++) {
      // The clients are kept so that all their ports stay in use at once and none is given out
      // twice.
      ports.push_back(env->client());
      // The second round uses 500 and up, because the IDs found absent in the first are still
      // remembered after 3 seconds and would be refused without a load.
      ports.back()->send_raw(connect_msg(400 + (fail ? 100 : 0) + (uint32_t)i, "X", "pw"));
      // Handled once the sync sent after it is answered.
      env->until_sync(*ports.back());
    }
    {
      std::lock_guard<std::mutex> g(testdb->mtx);
      // Of twenty requests two start a load, the size of the burst, although none of the loads has
      // ended yet.
      EXPECT_EQ((size_t)testdb->zoneloads - before, 2u) << fail;
    }
    env->release_loads(2, fail);
    std::lock_guard<std::mutex> g(testdb->mtx);
    testdb->hold = false;
  }
  set("MaxAbsentZoneLoadsPerSecond", 0);
}

}  // namespace
