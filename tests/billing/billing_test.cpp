#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "net/proto_core.h"
#include "proto/protocol.h"
#include "tests/billing/billing_env.h"
#include "tests/support/free_port.h"
#include "util/metrics.h"

using namespace bproto;
using Lines = std::vector<std::string>;

namespace {

class Billing : public ::testing::Test {
 protected:
  void SetUp() override {
    env = std::make_unique<BillingEnv>();
    ASSERT_TRUE(env->ok);
    zone = env->client();
    EXPECT_EQ(env->billing_lines(*zone), Lines{"BI <billing> Listening for servers on port " +
                                               std::to_string(BillingEnv::port())});
  }
  void TearDown() override {
    zone.reset();
    env.reset();
  }

  void set(const char *key, int value) {
    env->cfg->SetInt(GLOBAL, "Security", key, value, nullptr, 0);
  }
  void add_user(const std::string &name, const std::string &pw, bool banned = false) {
    std::lock_guard<std::mutex> g(testdb->mtx);
    std::string key = name;
    for (char &c : key) c = (char)tolower((unsigned char)c);
    testdb->users[key] = {name, pw, banned};
  }
  void add_zone(uint32_t sid, const std::string &name, const std::string &pw, bool banned = false) {
    std::lock_guard<std::mutex> g(testdb->mtx);
    testdb->zones[sid] = {name, pw, banned};
  }
  // Logs c in as a new zone and forgets what that logged and recorded.
  void zone_in(ZoneClient &c, uint32_t sid = 0, const std::string &name = "Zone") {
    if (sid != 0) set("AllowAllZones", 1);
    ASSERT_EQ(c.login_zone(sid, "zpw", name), LOGIN_NEW);
    env->lines(c);
    env->clear_events();
  }
  // Forgets the lines of the login, not its events.
  void player_in(ZoneClient &c, const std::string &name, int cid, int code = LOGIN_NEW) {
    ASSERT_EQ(c.login_player(name, "pw", cid).code, code);
    env->lines(c);
  }
  void hold_loads() {
    std::lock_guard<std::mutex> g(testdb->mtx);
    testdb->hold = true;
  }

  std::unique_ptr<BillingEnv> env;
  std::unique_ptr<ZoneClient> zone;
};

std::vector<unsigned char> raw(byte type, int len, int32_t cid = 0) {
  std::vector<unsigned char> m((size_t)len, 0);
  m[0] = type;
  if (len >= 5) put_u32(m.data() + 1, (uint32_t)cid);
  return m;
}

std::vector<unsigned char> connect_msg(uint32_t sid, const char *name, const char *pw) {
  ServerConnect c{};
  c.serverid = sid;
  set_field(c.name, sizeof c.name, name);
  set_field(c.password, sizeof c.password, pw);
  std::vector<unsigned char> m(SERVER_CONNECT_MIN);
  build_server_connect(m.data(), c);
  return m;
}

bool has(const Lines &lines, const std::string &line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ------------------------------------------------------------ zone logins

struct ZoneCase {
  const char *what;
  uint32_t sid;
  bool stored;
  bool banned;
  const char *password;
  int allowall;
  int code;
  const char *line;
  Lines events;
};

class ZoneLogin : public Billing, public ::testing::WithParamInterface<ZoneCase> {};

TEST_P(ZoneLogin, AnswersTheRequestWithItsCodeAndLine) {
  const ZoneCase &c = GetParam();
  if (c.stored) add_zone(c.sid, "Stored", "right", c.banned);
  set("AllowAllZones", c.allowall);
  EXPECT_EQ(zone->login_zone(c.sid, c.password, "Zed"), c.code);
  Lines lines = env->billing_lines(*zone);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "BI <billing> connect attempt: [Zed:" + std::to_string(c.sid) + "]");
  EXPECT_EQ(lines[1], c.line);
  EXPECT_EQ(env->events(), c.events);

  // Only a granted login makes the sender a connected zone.
  zone->send_ping();
  zone->send_raw(raw(Z2B_CHAT, CHAT_MIN, 1));
  bool granted = c.code == LOGIN_OK || c.code == LOGIN_NEW;
  EXPECT_EQ(has(env->billing_lines(*zone), "BM <billing> got chat from unconnected zone"),
            !granted);
}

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

TEST_F(Billing, ZoneAnswersGoToTheRequestingAddressAndALoginMovesTheZone) {
  add_zone(8, "Eight", "right");
  ASSERT_EQ(zone->login_zone(8, "right", "Eight"), LOGIN_OK);
  auto other = env->client();
  EXPECT_EQ(other->login_zone(8, "wrong", "Eight"), LOGIN_BADPASSWORD);
  EXPECT_TRUE(env->until_sync(*zone).empty());
  zone->send_raw(raw(Z2B_CHAT, CHAT_MIN, 1));
  EXPECT_TRUE(has(env->billing_lines(*zone), "BM <billing> got chat from unconnected user 1"));

  EXPECT_EQ(other->login_zone(8, "right", "Eight"), LOGIN_OK);
  EXPECT_TRUE(env->until_sync(*zone).empty());
  zone->send_raw(raw(Z2B_CHAT, CHAT_MIN, 1));
  EXPECT_TRUE(has(env->billing_lines(*zone), "BM <billing> got chat from unconnected zone"));
  other->send_raw(raw(Z2B_CHAT, CHAT_MIN, 1));
  EXPECT_TRUE(has(env->billing_lines(*other), "BM <billing> got chat from unconnected user 1"));
}

TEST_F(Billing, ABannedZoneChangesNothing) {
  add_zone(9, "Nine", "right", true);
  EXPECT_EQ(zone->login_zone(9, "right", "Renamed"), LOGIN_BANNED);
  env->zd->Lock();
  Zone *z = env->zd->FindZoneBySID(9);
  ASSERT_NE(z, nullptr);
  EXPECT_STREQ(z->name, "Nine");
  EXPECT_EQ(z->connected, 0);
  EXPECT_EQ(z->addr.sin_port, 0);
  env->zd->Unlock();
  EXPECT_TRUE(env->events().empty());
}

TEST_F(Billing, AnotherZoneFromTheAddressOfOneThatLoggedOffIsTheSender) {
  zone_in(*zone);
  zone->send_raw(raw(Z2B_SERVER_LOGOFF, 1));
  set("AllowAllZones", 1);
  ASSERT_EQ(zone->login_zone(5, "pw", "Five"), LOGIN_NEW);
  env->lines(*zone);
  zone->send_raw(raw(Z2B_CAPABILITIES, CAPABILITIES_MIN));
  EXPECT_EQ(env->billing_lines(*zone), Lines{"BD <billing> got capabilities from [Five:5]"});
}

// ---------------------------------------------------------- player logins

struct PlayerCase {
  const char *what;
  const char *name;
  const char *password;
  int allowall;
  const char *initial;
  int code;
  const char *response_name;
  const char *line;
  Lines events;
};

class PlayerLogin : public Billing, public ::testing::WithParamInterface<PlayerCase> {};

TEST_P(PlayerLogin, AnswersTheRequestingZoneWithItsCodeAndLine) {
  const PlayerCase &c = GetParam();
  add_user("Alice", "pw");
  add_user("Mallory", "pw", true);
  set("AllowAllPlayers", c.allowall);
  if (c.initial) env->cfg->SetStr(GLOBAL, "Security", "InitialPlayer", c.initial, nullptr, 0);
  zone_in(*zone);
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
  EXPECT_TRUE(env->until_sync(*bystander).empty());
}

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

TEST_F(Billing, AStoredPlayerTakesTheNameCaseOfItsLogin) {
  add_user("Alice", "pw");
  zone_in(*zone);
  player_in(*zone, "aLiCe", 3, LOGIN_OK);
  BillingEnv::PlayerState s = env->player("alice");
  EXPECT_EQ(s.name, "aLiCe");
  EXPECT_EQ(s.connected, 1);
  EXPECT_EQ(s.links, 1);
  EXPECT_EQ(s.copies, 1);
}

TEST_F(Billing, ABannedPlayerChangesNothing) {
  add_user("Mallory", "pw", true);
  zone_in(*zone);
  player_in(*zone, "MALLORY", 3, LOGIN_BANNED);
  BillingEnv::PlayerState s = env->player("mallory");
  EXPECT_EQ(s.name, "Mallory");
  EXPECT_EQ(s.connected, 0);
  EXPECT_EQ(s.links, 0);
  zone->send_raw(raw(Z2B_CHAT, CHAT_MIN, 3));
  EXPECT_TRUE(has(env->billing_lines(*zone), "BM <billing> got chat from unconnected user 3"));
}

TEST_F(Billing, TheLoginResponseCarriesTheStoredBanner) {
  zone_in(*zone);
  player_in(*zone, "Bob", 3);
  byte banner[BANNER_LEN];
  for (int i = 0; i < BANNER_LEN; i++) banner[i] = (byte)(i + 1);
  std::vector<unsigned char> m(BANNER_MIN);
  build_banner(m.data(), 3, banner);
  zone->send_raw(m);
  EXPECT_EQ(env->billing_lines(*zone), Lines{"BI <billing> updated banner for Bob"});

  PlayerLoginResponse r = zone->login_player("bob", "pw", 4);
  EXPECT_EQ(r.code, LOGIN_OK);
  EXPECT_EQ(memcmp(r.banner, banner, BANNER_LEN), 0);
  r = zone->login_player("bob", "bad", 5);
  EXPECT_EQ(r.code, LOGIN_BADPASSWORD);
  EXPECT_EQ(r.banner[0], 0);
}

TEST_F(Billing, NoLoaderLeavesTheLoginUnanswered) {
  zone_in(*zone);
  env->mm->UnloadModule("billtest");
  zone->send_player_login("Bob", "pw", 3);
  EXPECT_TRUE(env->until_sync(*zone).empty());
  EXPECT_FALSE(env->player("Bob").found);
  ASSERT_EQ(env->mm->LoadModule_("<test> billtest"), 0);
  EXPECT_EQ(zone->login_player("Bob", "pw", 4).code, LOGIN_NEW);
}

// ------------------------------------------------------- loads in flight

struct DupCase {
  const char *what;
  bool stored;
  int first, second;
};

class DuplicateLogin : public Billing, public ::testing::WithParamInterface<DupCase> {};

TEST_P(DuplicateLogin, TwoLoginsForOneUnloadedNameMakeOneRecord) {
  const DupCase &c = GetParam();
  if (c.stored) add_user("Dup", "pw");
  zone_in(*zone);
  hold_loads();
  zone->send_player_login("dup", "pw", 1);
  zone->send_player_login("DUP", "pw", 2);
  env->until_sync(*zone);
  std::thread db([&] { env->release_loads(1); });
  db.join();
  std::vector<unsigned char> r1, r2;
  ASSERT_TRUE(zone->receive(r1, 10000));
  ASSERT_TRUE(zone->receive(r2, 10000));
  EXPECT_EQ(read_player_login_response(r1.data(), (int)r1.size()).code, c.first);
  EXPECT_EQ(read_player_login_response(r1.data(), (int)r1.size()).cid, 1);
  EXPECT_EQ(read_player_login_response(r2.data(), (int)r2.size()).code, c.second);
  EXPECT_EQ(read_player_login_response(r2.data(), (int)r2.size()).cid, 2);
  BillingEnv::PlayerState s = env->player("dup");
  EXPECT_EQ(s.copies, 1);
  EXPECT_EQ(s.links, 2);
  std::lock_guard<std::mutex> g(testdb->mtx);
  EXPECT_EQ(testdb->playerloads, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, DuplicateLogin,
                         ::testing::Values(DupCase{"Stored", true, LOGIN_OK, LOGIN_OK},
                                           DupCase{"New", false, LOGIN_NEW, LOGIN_OK}),
                         [](const auto &tp) { return std::string(tp.param.what); });

TEST_F(Billing, TwoLoginsForOneUnloadedServerIdMakeOneRecord) {
  hold_loads();
  auto other = env->client();
  zone->send_raw(connect_msg(0, "First", "pw"));
  other->send_raw(connect_msg(0, "Second", "pw"));
  env->wait_held(1);
  env->until_sync(*other);
  std::thread db([&] { env->release_loads(1); });
  db.join();
  std::vector<unsigned char> r;
  ASSERT_TRUE(zone->receive(r, 10000));
  EXPECT_EQ(read_zone_login_response(r.data()).code, LOGIN_NEW);
  ASSERT_TRUE(other->receive(r, 10000));
  EXPECT_EQ(read_zone_login_response(r.data()).code, LOGIN_OK);
  env->zd->Lock();
  EXPECT_EQ(LLCount(&env->zd->zonelist), 1);
  env->zd->Unlock();
  EXPECT_EQ((Lines{"zone 0 0", "zone 0 1", "zone 0 1"}), env->events());
}

TEST_F(Billing, RequestsWaitingForAFailedLoadAreDecidedByTheNextLoad) {
  zone_in(*zone);
  hold_loads();
  zone->send_player_login("Eve", "pw", 1);
  zone->send_player_login("Eve", "pw", 2);
  env->until_sync(*zone);
  env->release_loads(1, true);
  EXPECT_TRUE(env->until_sync(*zone).empty());

  zone->send_player_login("eve", "pw", 3);
  std::thread db([&] { env->release_loads(1); });
  db.join();
  std::vector<unsigned char> r1, r2;
  ASSERT_TRUE(zone->receive(r1, 10000));
  ASSERT_TRUE(zone->receive(r2, 10000));
  PlayerLoginResponse a = read_player_login_response(r1.data(), (int)r1.size());
  PlayerLoginResponse b = read_player_login_response(r2.data(), (int)r2.size());
  EXPECT_EQ(a.cid, 3);
  EXPECT_EQ(a.code, LOGIN_NEW);
  EXPECT_EQ(b.cid, 2);
  EXPECT_EQ(b.code, LOGIN_OK);
  EXPECT_TRUE(env->until_sync(*zone).empty());
  EXPECT_EQ(env->player("eve").copies, 1);
}

// The codes and cids of the login answers among msgs, in order.
std::vector<std::pair<int, int>> answers(const std::vector<std::vector<unsigned char>> &msgs) {
  std::vector<std::pair<int, int>> out;
  for (auto &m : msgs)
    if (!m.empty() && m[0] == B2Z_PLAYER_LOGIN_RESPONSE) {
      PlayerLoginResponse r = read_player_login_response(m.data(), (int)m.size());
      out.emplace_back(r.code, r.cid);
    }
  return out;
}

using Answers = std::vector<std::pair<int, int>>;

TEST_F(Billing, ARepeatedLoginWaitsForItsLoadAndGetsOneAnswerPerRequest) {
  add_user("Rep", "pw");
  zone_in(*zone);
  hold_loads();
  for (int i = 0; i < 3; i++) zone->send_player_login("Rep", "pw", 5);
  zone->send_player_login("rep", "pw", 6);
  zone->send_player_login("rep", "pw", 6);
  env->until_sync(*zone);
  std::thread db([&] { env->release_loads(1); });
  db.join();
  EXPECT_EQ(answers(env->until_sync(*zone)),
            (Answers{{LOGIN_OK, 5}, {LOGIN_OK, 5}, {LOGIN_OK, 5}, {LOGIN_OK, 6}, {LOGIN_OK, 6}}));
  std::lock_guard<std::mutex> g(testdb->mtx);
  EXPECT_EQ(testdb->playerloads, 1);
  BillingEnv::PlayerState s = env->player("rep");
  EXPECT_EQ(s.links, 2);
  EXPECT_EQ(s.copies, 1);
}

TEST_F(Billing, ALoginWithAnotherPasswordIsNoRepetition) {
  add_user("Pat", "pw");
  zone_in(*zone);
  hold_loads();
  zone->send_player_login("Pat", "pw", 5);
  zone->send_player_login("Pat", "bad", 5);
  env->until_sync(*zone);
  std::thread db([&] { env->release_loads(1); });
  db.join();
  EXPECT_EQ(answers(env->until_sync(*zone)), (Answers{{LOGIN_OK, 5}, {LOGIN_BADPASSWORD, 5}}));
}

TEST_F(Billing, ARepetitionOfAWaitingRequestLoadsItOnceTheLoadAheadFailed) {
  zone_in(*zone);
  hold_loads();
  zone->send_player_login("Ann", "pw", 1);
  zone->send_player_login("Ann", "pw", 2);
  env->until_sync(*zone);
  env->release_loads(1, true);
  zone->send_player_login("Ann", "pw", 2);
  std::thread db([&] { env->release_loads(1); });
  db.join();
  EXPECT_EQ(answers(env->until_sync(*zone)), (Answers{{LOGIN_NEW, 2}, {LOGIN_NEW, 2}}));
  EXPECT_EQ(env->player("ann").links, 1);
  std::lock_guard<std::mutex> g(testdb->mtx);
  EXPECT_EQ(testdb->playerloads, 2);
}

TEST_F(Billing, ARepeatedZoneLoginWaitsForItsLoad) {
  add_zone(9, "Nine", "zpw");
  hold_loads();
  zone->send_raw(connect_msg(9, "Nine", "zpw"));
  zone->send_raw(connect_msg(9, "Nine", "zpw"));
  env->wait_held(1);
  env->until_sync(*zone);
  std::thread db([&] { env->release_loads(1); });
  db.join();
  int ok = 0;
  for (auto &m : env->until_sync(*zone))
    if (m[0] == B2Z_ZONE_LOGIN_RESPONSE && read_zone_login_response(m.data()).code == LOGIN_OK)
      ok++;
  EXPECT_EQ(ok, 2);
  std::lock_guard<std::mutex> g(testdb->mtx);
  EXPECT_EQ(testdb->zoneloads, 1);
}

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
  EXPECT_TRUE(has(l, first));
  EXPECT_EQ(std::count_if(l.begin(), l.end(),
                          [](const std::string &x) { return x.find("dropped") != x.npos; }),
            1);
  // A name in memory needs no load and still logs in.
  EXPECT_EQ(answers(env->until_sync(*zone)), Answers{});
  EXPECT_EQ(zone->login_player("known", "pw", 2).code, LOGIN_OK);
  // P4, P6 and now P5 since the line before.
  clock_shift_millis(10000);
  zone->send_player_login("P5", "pw", 15);
  EXPECT_TRUE(has(env->billing_lines(*zone),
                  "BW <billing> 3 logins dropped: SQL:MaxPendingLoads requests wait for the "
                  "database"));
  std::thread db([&] { env->release_loads(2); });
  db.join();
  EXPECT_EQ(answers(env->until_sync(*zone)),
            (Answers{{LOGIN_NEW, 11}, {LOGIN_NEW, 11}, {LOGIN_NEW, 12}}));
  {
    std::lock_guard<std::mutex> g(testdb->mtx);
    // Known's, then P1's and P2's.
    EXPECT_EQ(testdb->playerloads, 3);
    testdb->hold = false;
  }
  EXPECT_FALSE(env->player("P3").found);
  EXPECT_EQ(zone->login_player("P3", "pw", 13).code, LOGIN_NEW);
}

TEST_F(Billing, AStrangerHasOneZoneLoadAtATimeAndAnAbsentServerIdIsRefusedFromMemory) {
  add_zone(7, "Seven", "zpw");
  hold_loads();
  for (uint32_t sid = 100; sid < 105; sid++) zone->send_raw(connect_msg(sid, "X", "pw"));
  env->wait_held(1);
  EXPECT_TRUE(env->until_sync(*zone).empty());
  std::thread db([&] { env->release_loads(1); });
  db.join();
  auto codes = [&](ZoneClient &c) {
    std::vector<int> out;
    for (auto &m : env->until_sync(c))
      if (m[0] == B2Z_ZONE_LOGIN_RESPONSE) out.push_back(read_zone_login_response(m.data()).code);
    return out;
  };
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
  EXPECT_EQ(zone->login_zone(100, "pw", "X"), LOGIN_NEW);
  set("AllowAllZones", 0);
  zone->send_raw(connect_msg(101, "X", "pw"));
  EXPECT_EQ(codes(*zone), std::vector<int>{LOGIN_NOTFOUND});
  clock_shift_millis(5000);
  zone->send_raw(connect_msg(101, "X", "pw"));
  EXPECT_EQ(codes(*zone), std::vector<int>{LOGIN_NOTFOUND});
  std::lock_guard<std::mutex> g(testdb->mtx);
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
  auto busy = [] { return metrics::drops.zone_login_busy.load(); };
  // Stored zones behind one address cost nothing, however many.
  for (uint32_t sid = 1; sid <= 10; sid++) {
    zone->send_raw(connect_msg(sid, "Z", "zpw"));
    EXPECT_EQ(zone_codes(*env, *zone), std::vector<int>{LOGIN_OK}) << sid;
  }
  uint32_t sid = 100;
  for (int i = 0; i < 2; i++) {
    zone->send_raw(connect_msg(sid++, "X", "pw"));
    EXPECT_EQ(zone_codes(*env, *zone), std::vector<int>{LOGIN_NOTFOUND}) << i;
  }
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
  zone->send_raw(connect_msg(sid++, "X", "pw"));
  zone->send_raw(connect_msg(sid++, "X", "pw"));
  EXPECT_EQ(zone_codes(*env, *zone), std::vector<int>{LOGIN_NOTFOUND});
  EXPECT_EQ(zoneloads(), 14);
  // Admitted as new, an unknown ServerID spends nothing.
  set("AllowAllZones", 1);
  clock_shift_millis(2000);
  for (int i = 0; i < 6; i++) {
    zone->send_raw(connect_msg(sid++, "N", "pw"));
    EXPECT_EQ(zone_codes(*env, *zone), std::vector<int>{LOGIN_NEW}) << i;
  }
  set("AllowAllZones", 0);
  for (int i = 0; i < 5; i++) zone->send_raw(connect_msg(sid++, "X", "pw"));
  EXPECT_EQ(zone_codes(*env, *zone), (std::vector<int>{LOGIN_NOTFOUND, LOGIN_NOTFOUND}));
  EXPECT_EQ(zoneloads(), 22);
  // Beside the IP's budget, one of every IP together: a burst of two, then nothing more
  // within the second, from any IP.
  set("MaxAbsentZoneLoadsPerSecondTotal", 1);
  clock_shift_millis(2000);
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
    clock_shift_millis(3000);
    size_t before;
    {
      std::lock_guard<std::mutex> g(testdb->mtx);
      before = (size_t)testdb->zoneloads;
    }
    hold_loads();
    std::vector<std::unique_ptr<ZoneClient>> ports;
    for (int i = 0; i < 20; i++) {
      ports.push_back(env->client());
      ports.back()->send_raw(connect_msg(400 + (fail ? 100 : 0) + (uint32_t)i, "X", "pw"));
      // Handled once the sync sent after it is answered.
      env->until_sync(*ports.back());
    }
    {
      std::lock_guard<std::mutex> g(testdb->mtx);
      EXPECT_EQ((size_t)testdb->zoneloads - before, 2u) << fail;
    }
    env->release_loads(2, fail);
    std::lock_guard<std::mutex> g(testdb->mtx);
    testdb->hold = false;
  }
  set("MaxAbsentZoneLoadsPerSecond", 0);
}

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

// ------------------------------------------------------------ floods

struct FloodCase {
  const char *key;
  byte type;
  const char *event;
  const char *line;
};

// Each bound drops what goes beyond a burst of twice its rate, counts it in one line
// per player per 10 s, and lets messages through again as time passes.
TEST_F(Billing, CommandsAndChatLinesBeyondThePlayersBoundAreDroppedAndCounted) {
  const FloodCase cases[] = {
      {"MaxCommandsPerSecond", Z2B_COMMAND, "command x Bob []",
       "BM <billing> [Bob] sent more than Security:MaxCommandsPerSecond: 1 commands dropped"},
      {"MaxChatLinesPerSecond", Z2B_CHAT, "chat Bob [ch] hi",
       "BM <billing> [Bob] sent more than Security:MaxChatLinesPerSecond: 1 chat lines "
       "dropped"},
  };
  zone_in(*zone);
  player_in(*zone, "Bob", 3);
  player_in(*zone, "Ann", 4);
  for (const FloodCase &c : cases) {
    SCOPED_TRACE(c.key);
    set(c.key, 1);
    env->lines(*zone);
    env->clear_events();
    auto send = [&](int cid) {
      if (c.type == Z2B_COMMAND)
        zone->send_command(cid, "?x");
      else
        zone->send_chat(cid, "ch", "hi");
    };
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; i++) send(3);
    send(4);
    Lines l = env->billing_lines(*zone);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Lines e = env->events();
    size_t bob = (size_t)std::count(e.begin(), e.end(), c.event);
    EXPECT_GE(bob, 2u);
    EXPECT_LE(bob, 2u + (size_t)seconds + 1) << seconds;
    EXPECT_EQ(std::count_if(e.begin(), e.end(),
                            [](const std::string &x) { return x.find("Ann") != x.npos; }),
              1);
    EXPECT_EQ(std::count_if(l.begin(), l.end(),
                            [](const std::string &x) { return x.find("sent more") != x.npos; }),
              1);
    EXPECT_TRUE(has(l, c.line));
    clock_shift_millis(1000);
    env->clear_events();
    send(3);
    env->until_sync(*zone);
    EXPECT_EQ(env->events(), Lines{c.event});
    set(c.key, 0);
  }
}

// ------------------------------------------------------------ dispatch

struct ShortCase {
  byte type;
  int min;
  const char *what;
};

const ShortCase short_cases[] = {
    {Z2B_SERVER_CONNECT, SERVER_CONNECT_MIN, "server connect request"},
    {Z2B_USER_LOGIN, USER_LOGIN_MIN, "user login request"},
    {Z2B_USER_LOGOFF, USER_LOGOFF_MIN, "user logoff request"},
    {Z2B_BROADCAST, BROADCAST_MIN, "broadcast"},
    {Z2B_DEMOGRAPHICS, DEMOGRAPHICS_MIN, "demographics"},
    {Z2B_BANNER, BANNER_MIN, "banner"},
    {Z2B_SCORE, SCORE_MIN, "score"},
    {Z2B_COMMAND, COMMAND_MIN, "command"},
    {Z2B_CHAT, CHAT_MIN, "chat"},
    {Z2B_CAPABILITIES, CAPABILITIES_MIN, "capabilities"},
};

TEST_F(Billing, AShortMessageIsAnsweredByItsLineOnly) {
  zone_in(*zone);
  for (const ShortCase &c : short_cases) {
    SCOPED_TRACE(c.what);
    zone->send_raw(raw(c.type, c.min - 1, 77));
    EXPECT_TRUE(env->until_sync(*zone).empty());
    char line[128];
    snprintf(line, sizeof line, "BM <billing> got %s on 3 but is too small %d < %d", c.what,
             c.min - 1, c.min);
    EXPECT_EQ(env->billing_lines(*zone), Lines{line});

    // The network layer reports what no handler took.
    char unhandled[64];
    snprintf(unhandled, sizeof unhandled, "BW <net> unhandled packet type on 3: %02x", c.type);
    zone->send_raw(raw(c.type, c.min - 1, 77));
    EXPECT_TRUE(has(env->lines(*zone), unhandled));

    zone->send_raw(raw(c.type, c.min, 77));
    for (const std::string &l : env->lines(*zone)) {
      EXPECT_EQ(l.find("too small"), std::string::npos) << l;
      EXPECT_EQ(l.find("unhandled packet"), std::string::npos) << l;
    }
    env->until_sync(*zone);
  }
  EXPECT_EQ(zone->login_zone(0, "zpw", "Zone"), LOGIN_OK);
}

TEST_F(Billing, ShortestLoginsAreAnswered) {
  std::vector<unsigned char> m = connect_msg(0, "Zone", "pw");
  zone->send_raw(m);
  auto r = env->until_sync(*zone);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], B2Z_ZONE_LOGIN_RESPONSE);

  UserLogin u{};
  strcpy(u.name, "Bob");
  u.cid = 6;
  m.assign(USER_LOGIN_MIN, 0);
  build_user_login(m.data(), u);
  zone->send_raw(m);
  r = env->until_sync(*zone);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(read_player_login_response(r[0].data(), (int)r[0].size()).code, LOGIN_NEW);
}

struct UnconnectedCase {
  byte type;
  int len;
  const char *line;
  int32_t cid = 77;
};

TEST_F(Billing, MessagesFromAnUnconnectedZoneAreDroppedWithTheirLine) {
  const UnconnectedCase cases[] = {
      {Z2B_PING, 1, nullptr},
      {Z2B_SERVER_LOGOFF, 1, "BM <billing> got server logoff request from unconnected zone"},
      {Z2B_USER_LOGIN, USER_LOGIN_MIN, "BM <billing> got user login request from unconnected zone"},
      {Z2B_USER_LOGOFF, USER_LOGOFF_MIN,
       "BM <billing> got user logoff request from unconnected zone"},
      {Z2B_BROADCAST, BROADCAST_MIN, "BM <billing> got broadcast from unconnected zone"},
      {Z2B_DEMOGRAPHICS, DEMOGRAPHICS_MIN, "BM <billing> got demographics from unconnected zone"},
      {Z2B_BANNER, BANNER_MIN, "BM <billing> got banner from unconnected zone"},
      {Z2B_SCORE, SCORE_MIN, "BM <billing> got score from unconnected zone"},
      {Z2B_COMMAND, COMMAND_MIN, "BM <billing> got command from unconnected zone"},
      {Z2B_CHAT, CHAT_MIN, "BM <billing> got chat from unconnected zone"},
      {Z2B_CAPABILITIES, CAPABILITIES_MIN, nullptr},
  };
  for (const UnconnectedCase &c : cases) {
    SCOPED_TRACE(c.type);
    std::vector<unsigned char> m = raw(c.type, c.len, -1);
    if (c.type == Z2B_USER_LOGIN) {
      UserLogin u{};
      strcpy(u.name, "Bob");
      build_user_login(m.data(), u);
    }
    zone->send_raw(m);
    EXPECT_EQ(env->billing_lines(*zone), c.line ? Lines{c.line} : Lines{});
    EXPECT_TRUE(env->until_sync(*zone).empty());
  }
  EXPECT_FALSE(env->player("Bob").found);
  EXPECT_TRUE(env->events().empty());
}

TEST_F(Billing, AZoneThatLoggedOffIsUnconnected) {
  zone_in(*zone);
  player_in(*zone, "Bob", 3);
  env->clear_events();
  zone->send_raw(raw(Z2B_SERVER_LOGOFF, 1));
  EXPECT_EQ(env->billing_lines(*zone), Lines{"BD <billing> zone [Zone:0] is disconnecting"});
  EXPECT_EQ(env->events(), Lines{"zone 0 2"});
  zone->send_raw(raw(Z2B_CHAT, CHAT_MIN, 3));
  EXPECT_EQ(env->billing_lines(*zone), Lines{"BM <billing> got chat from unconnected zone"});
  BillingEnv::PlayerState s = env->player("Bob");
  EXPECT_EQ(s.links, 0);
  EXPECT_EQ(s.connected, 0);
}

TEST_F(Billing, ACoreDisconnectEndsTheZonesConnection) {
  zone_in(*zone);
  player_in(*zone, "Bob", 3);
  env->clear_events();
  unsigned char m[2] = {0x00, 0x07};
  zone->send_raw(m, 2);
  EXPECT_EQ(env->billing_lines(*zone), Lines{"BD <billing> disconnect"});
  EXPECT_EQ(env->events(), Lines{"zone 0 2"});
  zone->send_ping();
  zone->send_raw(raw(Z2B_COMMAND, COMMAND_MIN, 3));
  EXPECT_EQ(env->billing_lines(*zone), Lines{"BM <billing> got command from unconnected zone"});
  EXPECT_EQ(env->player("Bob").connected, 0);
}

TEST_F(Billing, ADisconnectOnAnotherLocationChangesNothing) {
  zone_in(*zone);
  NetIface *net = GetIface<NetIface>(env->mm, I_NET);
  CoreIface *core = GetIface<CoreIface>(env->mm, I_CORE);
  int loc = net->CreateNewLocation();
  int port = free_udp_port();
  net->CreateNewSocket(loc, 1);
  net->CreateNewEndpoint(loc, "127.0.0.1", port);
  ASSERT_EQ(net->ConnectToLocation(loc), 1);
  core->UseCoreProtocol(loc);
  ZoneClient there("127.0.0.1", port);
  unsigned char m[2] = {0x00, 0x07};
  there.send_raw(m, 2);
  std::string line = "BM <billing> got disconnect on bad loc somehow: " + std::to_string(loc);
  bool seen = false;
  for (int i = 0; i < 100 && !seen; i++) seen = has(env->billing_lines(*zone), line);
  EXPECT_TRUE(seen);
  core->StopUsingCoreProtocol(loc);
  env->mm->ReleaseInterface(core);
  env->mm->ReleaseInterface(net);
  EXPECT_TRUE(env->events().empty());
  zone->send_raw(raw(Z2B_CAPABILITIES, CAPABILITIES_MIN));
  EXPECT_EQ(env->billing_lines(*zone), Lines{"BD <billing> got capabilities from [Zone:0]"});
}

TEST_F(Billing, MessagesForAnUnlinkedCidAreDroppedWithTheirLine) {
  zone_in(*zone);
  player_in(*zone, "Bob", 3);
  env->clear_events();
  const UnconnectedCase cases[] = {
      {Z2B_USER_LOGOFF, USER_LOGOFF_MIN,
       "BM <billing> got user logoff request from unconnected user"},
      {Z2B_BROADCAST, BROADCAST_MIN, "BM <billing> got broadcast from unconnected user 77"},
      {Z2B_BANNER, BANNER_MIN, "BM <billing> got banner from unconnected user 77"},
      {Z2B_SCORE, SCORE_MIN, "BM <billing> got score from unconnected user 77"},
      {Z2B_COMMAND, COMMAND_MIN, "BM <billing> got command from unconnected user 77"},
      {Z2B_CHAT, CHAT_MIN, "BM <billing> got chat from unconnected user 77"},
      // A negative cid prints unsigned (a broadcast's is the zone's own).
      {Z2B_USER_LOGOFF, USER_LOGOFF_MIN,
       "BM <billing> got user logoff request from unconnected user", -2},
      {Z2B_BANNER, BANNER_MIN, "BM <billing> got banner from unconnected user 4294967294", -2},
      {Z2B_SCORE, SCORE_MIN, "BM <billing> got score from unconnected user 4294967294", -2},
      {Z2B_COMMAND, COMMAND_MIN, "BM <billing> got command from unconnected user 4294967294", -2},
      {Z2B_CHAT, CHAT_MIN, "BM <billing> got chat from unconnected user 4294967294", -2},
  };
  for (const UnconnectedCase &c : cases) {
    SCOPED_TRACE(c.line);
    zone->send_raw(raw(c.type, c.len, c.cid));
    EXPECT_EQ(env->billing_lines(*zone), Lines{c.line});
  }
  EXPECT_TRUE(env->events().empty());
  EXPECT_TRUE(env->until_sync(*zone).empty());
}

// A completion whose found flag has a zero low byte is a failed load: no answer, and the
// next request loads again.
TEST_F(Billing, OnlyTheLowByteOfTheFoundFlagCounts) {
  zone_in(*zone);
  set("AllowAllZones", 1);
  auto other = env->client();
  for (int flag : {256, 0x10000}) {
    SCOPED_TRACE(flag);
    {
      std::lock_guard<std::mutex> g(testdb->mtx);
      testdb->found = flag;
    }
    zone->send_player_login("Bob", "pw", 3);
    EXPECT_TRUE(env->until_sync(*zone).empty());
    EXPECT_FALSE(env->player("Bob").found);
    other->send_raw(connect_msg(5, "Other", "zpw"));
    EXPECT_TRUE(env->until_sync(*other).empty());
  }
  {
    std::lock_guard<std::mutex> g(testdb->mtx);
    testdb->found = 257;
  }
  EXPECT_EQ(zone->login_player("Bob", "pw", 4).code, LOGIN_NEW);
  EXPECT_EQ(other->login_zone(5, "zpw", "Other"), LOGIN_NEW);
  std::lock_guard<std::mutex> g(testdb->mtx);
  EXPECT_EQ(testdb->playerloads, 3);
  EXPECT_EQ(testdb->zoneloads, 4);
}

TEST_F(Billing, CapabilitiesSetBothFlagsFromTheLowBits) {
  zone_in(*zone);
  const std::pair<byte, int> cases[] = {{3, 1}, {4, 0}, {1, 1}, {2, 0}};
  for (auto [bits, flag1] : cases) {
    std::vector<unsigned char> m(CAPABILITIES_MIN);
    build_capabilities(m.data(), bits);
    zone->send_raw(m);
    EXPECT_EQ(env->billing_lines(*zone), Lines{"BD <billing> got capabilities from [Zone:0]"});
    env->zd->Lock();
    Zone *z = env->zd->FindZoneBySID(0);
    EXPECT_EQ(z->capflag1, flag1) << (int)bits;
    EXPECT_EQ(z->capflag2, (bits >> 1) & 1) << (int)bits;
    env->zd->Unlock();
  }
}

TEST_F(Billing, LogoffUnlinksTheCidAndAPlayerOfTwoZonesStaysConnected) {
  zone_in(*zone);
  auto second = env->client();
  zone_in(*second, 1, "Second");
  player_in(*zone, "Bob", 3);
  player_in(*second, "bob", 30, LOGIN_OK);
  ASSERT_EQ(env->player("bob").links, 2);

  second->send_logoff(30, 7);
  EXPECT_EQ(env->billing_lines(*second), Lines{"BI <billing> user logoff reason=7"});
  EXPECT_EQ(env->player("bob").connected, 1);
  second->send_raw(raw(Z2B_CHAT, CHAT_MIN, 30));
  EXPECT_EQ(env->billing_lines(*second), Lines{"BM <billing> got chat from unconnected user 30"});

  // Replies follow the remaining link, to its zone and under its cid.
  zone->send_command(3, "x");
  UserText t;
  ASSERT_TRUE(zone->receive_text(t, 10000));
  EXPECT_EQ(t.cid, 3);
  EXPECT_STREQ(t.text, "hello bob");
  EXPECT_TRUE(env->until_sync(*second).empty());

  zone->send_logoff(3);
  env->lines(*zone);
  BillingEnv::PlayerState s = env->player("bob");
  EXPECT_EQ(s.connected, 0);
  EXPECT_EQ(s.links, 0);
  EXPECT_TRUE(s.found);
}

TEST_F(Billing, AZoneLoginDropsThePlayersOfItsOldConnection) {
  zone_in(*zone);
  player_in(*zone, "Stale", 1);
  player_in(*zone, "Fresh", 2);
  zone->send_command(2, "x Stale");
  UserText t;
  ASSERT_TRUE(zone->receive_text(t, 10000));
  EXPECT_EQ(t.cid, 1);

  ASSERT_EQ(zone->login_zone(0, "zpw", "Zone"), LOGIN_OK);
  player_in(*zone, "fresh", 20, LOGIN_OK);
  zone->send_command(20, "x Stale");
  zone->send_command(20, "x fresh");
  auto sent = env->until_sync(*zone);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(read_user_text(sent[0].data(), (int)sent[0].size(), &t));
  EXPECT_EQ(t.cid, 20);
  EXPECT_STREQ(t.text, "hello fresh");
  EXPECT_EQ(env->player("Stale").connected, 0);
  EXPECT_EQ(env->player("fresh").links, 1);
  zone->send_command(2, "x");
  EXPECT_TRUE(has(env->billing_lines(*zone), "BM <billing> got command from unconnected user 2"));
}

TEST_F(Billing, BroadcastsGoToPrivmsgWithoutAPlayerAndToBroadcastWithOne) {
  zone_in(*zone);
  zone->send_private("to:someone hi", 9);
  zone->send_private("again");
  env->until_sync(*zone);
  player_in(*zone, "Bob", 3);
  std::vector<unsigned char> m(16 + BROADCAST_TEXT_MAX);
  m.resize((size_t)build_broadcast(m.data(), 3, 2, "loud"));
  zone->send_raw(m);
  env->lines(*zone);
  EXPECT_EQ(env->events(), (Lines{"privmsg [Zone] 9 to:someone hi", "privmsg [Zone] 0 again",
                                  "player Bob 0", "player Bob 1", "broadcast Bob 2 loud"}));
  // A zone numbers its players from 0: only a negative cid is the zone's own.
  player_in(*zone, "Ann", 0);
  struct Case {
    int cid;
    std::string event;
  };
  for (const Case &c : std::vector<Case>{{0, "broadcast Ann 4 first"},
                                         {3, "broadcast Bob 4 first"},
                                         {-1, "privmsg [Zone] 4 first"},
                                         {-2, "privmsg [Zone] 4 first"}}) {
    env->clear_events();
    m.resize(16 + BROADCAST_TEXT_MAX);
    m.resize((size_t)build_broadcast(m.data(), c.cid, 4, "first"));
    zone->send_raw(m);
    env->lines(*zone);
    EXPECT_EQ(env->events(), Lines{c.event}) << "cid " << c.cid;
  }
}

TEST_F(Billing, TextsAreCutAtTheirLimits) {
  zone_in(*zone);
  player_in(*zone, "Bob", 3);
  env->clear_events();
  std::string channel(32, 'c'), text(300, 't');
  std::vector<unsigned char> m = raw(Z2B_CHAT, 37 + 300, 3);
  memcpy(m.data() + 5, channel.data(), 32);
  memcpy(m.data() + 37, text.data(), 300);
  zone->send_raw(m);
  m = raw(Z2B_BROADCAST, 11 + 300, -1);
  memcpy(m.data() + 11, text.data(), 300);
  zone->send_raw(m);
  env->lines(*zone);
  EXPECT_EQ(env->events(), (Lines{"chat Bob [" + channel.substr(0, 31) + "] " + text.substr(0, 249),
                                  "privmsg [Zone] 0 " + text.substr(0, 249)}));
}

std::vector<std::string> scores;
void score_handler(Player *p, uint32_t a, uint32_t b, uint32_t c, uint16_t d) {
  std::lock_guard<std::mutex> g(testdb->mtx);
  scores.push_back(std::string(p->name) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
                   std::to_string(c) + " " + std::to_string(d));
}

TEST_F(Billing, AScoreIsLoggedWithOrWithoutHandlers) {
  zone_in(*zone);
  player_in(*zone, "Bob", 3);
  byte data[14];
  for (int i = 0; i < 14; i++) data[i] = (byte)(i + 1);
  std::vector<unsigned char> m(SCORE_MIN);
  build_score(m.data(), 3, data);
  zone->send_raw(m);
  const std::string line = "BI <billing> score for [Bob]: 513/1027 (1541,168364039,235736075)";
  EXPECT_EQ(env->billing_lines(*zone), Lines{line});

  env->mm->RegCallback(CB_SCORE, reinterpret_cast<void *>(score_handler));
  zone->send_raw(m);
  EXPECT_EQ(env->billing_lines(*zone), Lines{line});
  env->mm->UnregCallback(CB_SCORE, reinterpret_cast<void *>(score_handler));
  std::lock_guard<std::mutex> g(testdb->mtx);
  EXPECT_EQ(scores, Lines{"Bob 67305985 134678021 202050057 3597"});
}

TEST_F(Billing, DemographicsReachTheirHandlersWithOrWithoutAPlayer) {
  zone_in(*zone);
  player_in(*zone, "Bob", 3);
  env->clear_events();
  std::vector<unsigned char> m = raw(Z2B_DEMOGRAPHICS, 8, 3);
  m[5] = 42;
  zone->send_raw(m);
  m = raw(Z2B_DEMOGRAPHICS, 8, 99);
  m[5] = 43;
  zone->send_raw(m);
  EXPECT_TRUE(env->billing_lines(*zone).empty());
  EXPECT_EQ(env->events(), (Lines{"demographics Bob 42", "demographics none 43"}));
}

TEST_F(Billing, ACommandRunsAfterTheCapabilityCheckAndItsLineHidesTheParameters) {
  zone_in(*zone);
  player_in(*zone, "Bob", 3);
  env->clear_events();
  zone->send_command(3, "?x=secret more");
  Lines lines = env->billing_lines(*zone);
  EXPECT_EQ(lines, Lines{"BI <billing> command attempt from [Bob]: ?x"});
  UserText t;
  ASSERT_TRUE(zone->receive_text(t, 10000));
  EXPECT_STREQ(t.text, "hello Bob");

  zone->send_command(3, "y secret");
  ASSERT_TRUE(zone->receive_text(t, 10000));
  EXPECT_STREQ(t.text, "You are not allowed to use ?y.");
  EXPECT_EQ(env->billing_lines(*zone), Lines{"BI <billing> command attempt from [Bob]: y"});
  EXPECT_EQ(env->events(), Lines{"command x Bob [secret more]"});
}

TEST_F(Billing, GetplayerbycidFindsTheGrantedPlayerForEveryMessage) {
  zone_in(*zone);
  player_in(*zone, "Bob", -5);
  env->clear_events();
  zone->send_chat(-5, "ch", "hi");
  env->lines(*zone);
  EXPECT_EQ(env->events(), Lines{"chat Bob [ch] hi"});
}

// --------------------------------------------------------------- threads

TEST_F(Billing, CompletionsOnAnotherThreadInterleaveWithTheZonesMessages) {
  zone_in(*zone);
  add_user("Stored0", "pw");
  hold_loads();
  const int n = 40;
  std::atomic<bool> done{false};
  std::thread db([&] {
    while (!done) {
      std::unique_lock<std::mutex> lk(testdb->mtx);
      testdb->cv.wait_for(lk, std::chrono::milliseconds(50), [] { return !testdb->held.empty(); });
      bool any = !testdb->held.empty();
      lk.unlock();
      if (any) env->release_loads(1);
    }
  });
  player_in(*zone, "Base", 1000);
  for (int i = 0; i < n; i++) {
    std::string name = (i % 4 == 0) ? "stored0" : "p" + std::to_string(i);
    zone->send_player_login(name, "pw", i);
    zone->send_command(1000, "x");
    zone->send_chat(1000, "ch", "line");
    zone->send_raw(raw(Z2B_CHAT, CHAT_MIN, i));
    zone->send_ping();
  }
  int answers = 0, texts = 0;
  while (answers < n) {
    std::vector<unsigned char> r;
    ASSERT_TRUE(zone->receive(r, 10000)) << answers;
    if (r[0] == B2Z_PLAYER_LOGIN_RESPONSE) {
      answers++;
      PlayerLoginResponse pr = read_player_login_response(r.data(), (int)r.size());
      EXPECT_TRUE(pr.code == LOGIN_OK || pr.code == LOGIN_NEW) << (int)pr.code;
    } else {
      texts++;
    }
  }
  done = true;
  db.join();
  for (auto &r : env->until_sync(*zone)) texts += r[0] == B2Z_USER_MESSAGE;
  EXPECT_EQ(texts, n);
  EXPECT_EQ(env->player("stored0").copies, 1);
  EXPECT_EQ(env->player("stored0").links, n / 4);
  env->pd->Lock();
  EXPECT_EQ(LLCount(&env->pd->playerlist), 2 + n - n / 4);
  env->pd->Unlock();
}

}  // namespace
