#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "billing/protocol.h"
#include "net/core.h"
#include "tests/billing/billing_env.h"
#include "tests/support/free_port.h"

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
    [](const auto &info) { return std::string(info.param.what); });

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
    [](const auto &info) { return std::string(info.param.what); });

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
                         [](const auto &info) { return std::string(info.param.what); });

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
  };
  for (const UnconnectedCase &c : cases) {
    SCOPED_TRACE(c.line);
    zone->send_raw(raw(c.type, c.len, 77));
    EXPECT_EQ(env->billing_lines(*zone), Lines{c.line});
  }
  EXPECT_TRUE(env->events().empty());
  EXPECT_TRUE(env->until_sync(*zone).empty());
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
