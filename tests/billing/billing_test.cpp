/*
 * Sends messages to a running billing module as a zone would and checks what they lead to: the
 * lines it logs, the events recorded for handlers and commands, and the answers that come back. A
 * test usually begins with zone_in, then player_in where a linked player is needed, because
 * messages from an unconnected zone or an unlinked cid are dropped. Reading the lines or syncing
 * comes before the look at events or player state, so that the messages sent so far have been
 * handled by then. State shared with the database side sits in testdb and is used under
 * testdb->mtx.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "net/proto_core.h"
#include "proto/protocol.h"
#include "tests/billing/billing_fixture.h"
#include "tests/support/free_port.h"

namespace {

// ------------------------------------------------------------ floods

struct FloodCase {
  // Name of the setting within the Security section; the line about dropped messages repeats it.
  const char *key;
  byte type;
  // Event recorded for each message of Bob's that gets through.
  const char *event;
  // Noun that follows the count in the line about dropped messages.
  const char *what;
};

// Each bound drops what goes beyond a burst of twice its rate, counts the whole burst in
// one line a second later (with the player's next message), at most one per player per
// 10 s, and lets messages through again as time passes.
TEST_F(Billing, CommandsAndChatLinesBeyondThePlayersBoundAreDroppedAndCounted) {
  const FloodCase cases[] = {
      {"MaxCommandsPerSecond", Z2B_COMMAND, "command x Bob []", "commands"},
      {"MaxChatLinesPerSecond", Z2B_CHAT, "chat Bob [ch] hi", "chat lines"},
  };
  zone_in(*zone);
  // Two players of one zone show that the bound is kept per player: Bob floods on cid 3 while Ann
  // sends a single message on cid 4.
  player_in(*zone, "Bob", 3);
  player_in(*zone, "Ann", 4);
  for (const FloodCase &c : cases) {
    SCOPED_TRACE(c.key);
    set(c.key, 1);
    // Logging in leaves lines and events of its own, which would spoil the counts below.
    env->lines(*zone);
    env->clear_events();
    auto send = [&](int cid) {
      if (c.type == Z2B_COMMAND)
        zone->send_command(cid, "?x");
      else
        zone->send_chat(cid, "ch", "hi");
    };
    // The bound refills while the burst is being sent, so the time the burst takes decides how
    // many messages may pass.
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; i++) send(3);
    send(4);
    Lines l = env->billing_lines(*zone);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Lines e = env->events();
    size_t bob = (size_t)std::count(e.begin(), e.end(), c.event);
    // At a rate of 1 the burst is 2, so two of the eight messages pass at once. Each second adds
    // one more, and the extra 1 covers a started second: a burst lasting 0.3 s may let 3 through,
    // one lasting 1.4 s may let 4 through.
    EXPECT_GE(bob, 2u);
    EXPECT_LE(bob, 2u + (size_t)seconds + 1) << seconds;
    // Ann's message passes although Bob has used up his own allowance.
    EXPECT_EQ(std::count_if(e.begin(), e.end(),
                            [](const std::string &x) { return x.find("Ann") != x.npos; }),
              1);
    auto sent_more = [](const Lines &x) {
      return std::count_if(x.begin(), x.end(),
                           [](const std::string &y) { return y.find("sent more") != y.npos; });
    };
    // Nothing is reported during the burst itself; the count waits for Bob's next message a second
    // later.
    EXPECT_EQ(sent_more(l), 0);
    // Moving the clock stands in for a real wait. One second at a rate of 1 earns one message, so
    // the next send passes and also brings out the count.
    clock_shift_millis(1000);
    env->clear_events();
    send(3);
    l = env->billing_lines(*zone);
    EXPECT_EQ(env->events(), Lines{c.event});
    EXPECT_EQ(sent_more(l), 1);
    // The number covers the whole burst: if 2 of the 8 passed, the line says 6 dropped.
    EXPECT_TRUE(has(l, "BM <billing> [Bob] sent more than Security:" + std::string(c.key) + ": " +
                           std::to_string(8 - bob) + " " + c.what + " dropped"));
    set(c.key, 0);
  }
}

// ------------------------------------------------------------ dispatch

struct ShortCase {
  byte type;
  // Shortest length accepted for the type; one byte less is refused.
  int min;
  // The message's name as the "too small" line prints it.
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

// Each type is sent three times: twice one byte below its minimum, to see the billing line and
// then the network layer's line, and once at exactly the minimum, which must bring neither.
TEST_F(Billing, AShortMessageIsAnsweredByItsLineOnly) {
  zone_in(*zone);
  for (const ShortCase &c : short_cases) {
    SCOPED_TRACE(c.what);
    // No player has cid 77, so a message long enough to be read still changes no player.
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

    // At the exact minimum the message may still be refused for its contents or its cid, so only
    // the two length complaints are ruled out.
    zone->send_raw(raw(c.type, c.min, 77));
    for (const std::string &l : env->lines(*zone)) {
      EXPECT_EQ(l.find("too small"), std::string::npos) << l;
      EXPECT_EQ(l.find("unhandled packet"), std::string::npos) << l;
    }
    // Takes the answers this message may have had, since the next case expects to find none after
    // its short message.
    env->until_sync(*zone);
  }
  // The zone can still log in under its own name after all the refused messages.
  EXPECT_EQ(zone->login_zone(0, "zpw", "Zone"), LOGIN_OK);
}

// A user login from an unconnected zone gets no answer, so the second half also shows that the
// first message really connected the zone.
TEST_F(Billing, ShortestLoginsAreAnswered) {
  std::vector<unsigned char> m = connect_msg(0, "Zone", "pw");
  zone->send_raw(m);
  auto r = env->until_sync(*zone);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], B2Z_ZONE_LOGIN_RESPONSE);

  UserLogin u{};
  strcpy(u.name, "Bob");
  u.cid = 6;
  // The buffer has exactly the minimum length, leaving no room for anything after the fixed part
  // of the login.
  m.assign(USER_LOGIN_MIN, 0);
  build_user_login(m.data(), u);
  zone->send_raw(m);
  r = env->until_sync(*zone);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(read_player_login_response(r[0].data(), (int)r[0].size()).code, LOGIN_NEW);
}

// Shared by the tests for unconnected zones and for unlinked cids.
struct UnconnectedCase {
  byte type;
  int len;
  // Null when the message is dropped without a line.
  const char *line;
  // Used by the unlinked cid test alone; the unconnected zone test sends -1 throughout.
  int32_t cid = 77;
};

// No zone_in here: the client has never logged in, so each message must be dropped before it has
// an effect or gets an answer.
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
    // This login carries a real name, so that the check after the loop would find Bob if the
    // message had been acted on.
    if (c.type == Z2B_USER_LOGIN) {
      UserLogin u{};
      strcpy(u.name, "Bob");
      build_user_login(m.data(), u);
    }
    zone->send_raw(m);
    EXPECT_EQ(env->billing_lines(*zone), c.line ? Lines{c.line} : Lines{});
    EXPECT_TRUE(env->until_sync(*zone).empty());
  }
  // Neither a player record nor an event may remain from the whole series.
  EXPECT_FALSE(env->player("Bob").found);
  EXPECT_TRUE(env->events().empty());
}

// A zone's logoff also unlinks its players: Bob never logs off himself, yet ends with no links and
// not connected.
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

// A disconnect from the layer below has the same effect as the zone's own logoff message: the same
// event is recorded and Bob is no longer connected.
TEST_F(Billing, ACoreDisconnectEndsTheZonesConnection) {
  zone_in(*zone);
  player_in(*zone, "Bob", 3);
  env->clear_events();
  // These two bytes are the core layer's disconnect message, which the module answers with the
  // line expected below.
  unsigned char m[2] = {0x00, 0x07};
  zone->send_raw(m, 2);
  EXPECT_EQ(env->billing_lines(*zone), Lines{"BD <billing> disconnect"});
  EXPECT_EQ(env->events(), Lines{"zone 0 2"});
  // A ping from the now unconnected zone leaves no line, so the command's line stands alone.
  zone->send_ping();
  zone->send_raw(raw(Z2B_COMMAND, COMMAND_MIN, 3));
  EXPECT_EQ(env->billing_lines(*zone), Lines{"BM <billing> got command from unconnected zone"});
  EXPECT_EQ(env->player("Bob").connected, 0);
}

// Opens a second location next to the one billing uses and disconnects there. The module must log
// it and leave its own zone connected.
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
  // The packet travels over another socket than the zone's, so reading through the zone may come
  // too early for it; up to 100 reads give it time to arrive.
  for (int i = 0; i < 100 && !seen; i++) seen = has(env->billing_lines(*zone), line);
  EXPECT_TRUE(seen);
  core->StopUsingCoreProtocol(loc);
  // Both interfaces were taken by this test, so it gives them back itself; a module can refuse to
  // unload while an interface of its own is held.
  env->mm->ReleaseInterface(core);
  env->mm->ReleaseInterface(net);
  EXPECT_TRUE(env->events().empty());
  // The zone's name in the answer to a capabilities message proves that its connection survived.
  zone->send_raw(raw(Z2B_CAPABILITIES, CAPABILITIES_MIN));
  EXPECT_EQ(env->billing_lines(*zone), Lines{"BD <billing> got capabilities from [Zone:0]"});
}

// Bob is linked on cid 3, so the messages are dropped because of their cid and not because the
// zone has no players.
TEST_F(Billing, MessagesForAnUnlinkedCidAreDroppedWithTheirLine) {
  zone_in(*zone);
  player_in(*zone, "Bob", 3);
  env->clear_events();
  // A cid of -2 read as an unsigned 32-bit number is 4294967296 - 2 = 4294967294, the number
  // expected in the later lines.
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
  // 256 is 0x100 and 0x10000 has its one set bit higher still, so both are nonzero but have a low
  // byte of 0.
  for (int flag : {256, 0x10000}) {
    SCOPED_TRACE(flag);
    {
      std::lock_guard<std::mutex> g(testdb->mtx);
      testdb->found = flag;
    }
    zone->send_player_login("Bob", "pw", 3);
    EXPECT_TRUE(env->until_sync(*zone).empty());
    // A failed load must not leave a half-made player record behind.
    EXPECT_FALSE(env->player("Bob").found);
    other->send_raw(connect_msg(5, "Other", "zpw"));
    EXPECT_TRUE(env->until_sync(*other).empty());
  }
  {
    std::lock_guard<std::mutex> g(testdb->mtx);
    // 257 is 0x101: its low byte is 1, so the load counts as successful.
    testdb->found = 257;
  }
  EXPECT_EQ(zone->login_player("Bob", "pw", 4).code, LOGIN_NEW);
  EXPECT_EQ(other->login_zone(5, "zpw", "Other"), LOGIN_NEW);
  std::lock_guard<std::mutex> g(testdb->mtx);
  // Two failed player loads and one good one make 3. Zones have one more, because zone_in at the
  // top also loaded its zone: 1 + 2 + 1 = 4.
  EXPECT_EQ(testdb->playerloads, 3);
  EXPECT_EQ(testdb->zoneloads, 4);
}

TEST_F(Billing, CapabilitiesSetBothFlagsFromTheLowBits) {
  zone_in(*zone);
  // Bit 0 gives capflag1 and bit 1 gives capflag2. 3 sets both, and the 4 after it clears both, so
  // higher bits are ignored and each message replaces the flags of the one before.
  const std::pair<byte, int> cases[] = {{3, 1}, {4, 0}, {1, 1}, {2, 0}};
  for (auto [bits, flag1] : cases) {
    std::vector<unsigned char> m(CAPABILITIES_MIN);
    build_capabilities(m.data(), bits);
    zone->send_raw(m);
    EXPECT_EQ(env->billing_lines(*zone), Lines{"BD <billing> got capabilities from [Zone:0]"});
    // The zone record is read under the lock of the zone data, and the pointer is not used after
    // the unlock.
    env->zd->Lock();
    Zone *z = env->zd->FindZoneBySID(0);
    EXPECT_EQ(z->capflag1, flag1) << (int)bits;
    EXPECT_EQ(z->capflag2, (bits >> 1) & 1) << (int)bits;
    env->zd->Unlock();
  }
}

// Names match whatever their case: "bob" from the second zone is the same player as "Bob", so that
// login is LOGIN_OK and adds a second link to one record.
TEST_F(Billing, LogoffUnlinksTheCidAndAPlayerOfTwoZonesStaysConnected) {
  zone_in(*zone);
  auto second = env->client();
  zone_in(*second, 1, "Second");
  player_in(*zone, "Bob", 3);
  player_in(*second, "bob", 30, LOGIN_OK);
  ASSERT_EQ(env->player("bob").links, 2);

  // Only the link of the second zone goes; the player stays connected through cid 3 of the first.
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
  // The greeting uses the spelling of the latest login, "bob", although this zone logged him in as
  // "Bob".
  EXPECT_STREQ(t.text, "hello bob");
  EXPECT_TRUE(env->until_sync(*second).empty());

  zone->send_logoff(3);
  env->lines(*zone);
  // The record outlives its last link: it can still be found, with no links and not connected.
  BillingEnv::PlayerState s = env->player("bob");
  EXPECT_EQ(s.connected, 0);
  EXPECT_EQ(s.links, 0);
  EXPECT_TRUE(s.found);
}

// When a connected zone logs in again, the links made before are dropped and its players must log
// in anew.
TEST_F(Billing, AZoneLoginDropsThePlayersOfItsOldConnection) {
  zone_in(*zone);
  player_in(*zone, "Stale", 1);
  player_in(*zone, "Fresh", 2);
  // Command x answers the player named in its parameter, so the text arrives under Stale's cid 1
  // and not under the sender's 2.
  zone->send_command(2, "x Stale");
  UserText t;
  ASSERT_TRUE(zone->receive_text(t, 10000));
  EXPECT_EQ(t.cid, 1);

  ASSERT_EQ(zone->login_zone(0, "zpw", "Zone"), LOGIN_OK);
  player_in(*zone, "fresh", 20, LOGIN_OK);
  // Stale has no link any more, so of the two commands only the second brings a text.
  zone->send_command(20, "x Stale");
  zone->send_command(20, "x fresh");
  auto sent = env->until_sync(*zone);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(read_user_text(sent[0].data(), (int)sent[0].size(), &t));
  EXPECT_EQ(t.cid, 20);
  EXPECT_STREQ(t.text, "hello fresh");
  EXPECT_EQ(env->player("Stale").connected, 0);
  // One link, not two: the old one under cid 2 was removed before the new one under cid 20 was
  // made.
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
  // The buffer starts large enough for the longest text and is then shortened to the length
  // build_broadcast returns.
  std::vector<unsigned char> m(16 + BROADCAST_TEXT_MAX);
  m.resize((size_t)build_broadcast(m.data(), 3, 2, "loud"));
  zone->send_raw(m);
  env->lines(*zone);
  // The two broadcasts sent before Bob logged in have no player and become privmsg events; the
  // number after the name is the one sent along, 0 if none was given.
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
    // The round before shortened the buffer, so it must grow again before the next message is
    // built into it.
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
  // Neither string gets a terminator: the channel fills its 32 bytes from offset 5, and the text
  // starts at 5 + 32 = 37 and runs to the end of the message. The handler has to end both itself,
  // at 31 and 249 characters.
  std::string channel(32, 'c'), text(300, 't');
  std::vector<unsigned char> m = raw(Z2B_CHAT, 37 + 300, 3);
  memcpy(m.data() + 5, channel.data(), 32);
  memcpy(m.data() + 37, text.data(), 300);
  zone->send_raw(m);
  // A broadcast has its text at offset 11, and cid -1 makes it a privmsg, so the same limit is
  // checked on that path.
  m = raw(Z2B_BROADCAST, 11 + 300, -1);
  memcpy(m.data() + 11, text.data(), 300);
  zone->send_raw(m);
  env->lines(*zone);
  EXPECT_EQ(env->events(), (Lines{"chat Bob [" + channel.substr(0, 31) + "] " + text.substr(0, 249),
                                  "privmsg [Zone] 0 " + text.substr(0, 249)}));
}

// Filled by score_handler and read by the test, both under testdb->mtx.
std::vector<std::string> scores;
void score_handler(Player *p, uint32_t a, uint32_t b, uint32_t c, uint16_t d) {
  std::lock_guard<std::mutex> g(testdb->mtx);
  scores.push_back(std::string(p->name) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
                   std::to_string(c) + " " + std::to_string(d));
}

// The log line and the handlers split the same 14 bytes differently, so the expected numbers
// differ between the two.
TEST_F(Billing, AScoreIsLoggedWithOrWithoutHandlers) {
  zone_in(*zone);
  player_in(*zone, "Bob", 3);
  byte data[14];
  // Bytes 1 to 14 show in each number which bytes it was read from, and in which order.
  for (int i = 0; i < 14; i++) data[i] = (byte)(i + 1);
  std::vector<unsigned char> m(SCORE_MIN);
  build_score(m.data(), 3, data);
  zone->send_raw(m);
  // Little-endian fields of 2, 2, 2, 4 and 4 bytes: 0x0201 = 513, 0x0403 = 1027, 0x0605 = 1541,
  // 0x0A090807 = 168364039 and 0x0E0D0C0B = 235736075.
  const std::string line = "BI <billing> score for [Bob]: 513/1027 (1541,168364039,235736075)";
  EXPECT_EQ(env->billing_lines(*zone), Lines{line});

  env->mm->RegCallback(CB_SCORE, reinterpret_cast<void *>(score_handler));
  zone->send_raw(m);
  EXPECT_EQ(env->billing_lines(*zone), Lines{line});
  env->mm->UnregCallback(CB_SCORE, reinterpret_cast<void *>(score_handler));
  std::lock_guard<std::mutex> g(testdb->mtx);
  // Handlers get three 32-bit values and a 16-bit one: 0x04030201 = 67305985, 0x08070605 =
  // 134678021, 0x0C0B0A09 = 202050057 and 0x0E0D = 3597. The single entry also shows that the
  // score sent before registration was not kept for later.
  EXPECT_EQ(scores, Lines{"Bob 67305985 134678021 202050057 3597"});
}

TEST_F(Billing, DemographicsReachTheirHandlersWithOrWithoutAPlayer) {
  zone_in(*zone);
  player_in(*zone, "Bob", 3);
  env->clear_events();
  std::vector<unsigned char> m = raw(Z2B_DEMOGRAPHICS, 8, 3);
  // Byte 5 is the first after the type byte and the four bytes of the cid.
  m[5] = 42;
  zone->send_raw(m);
  m = raw(Z2B_DEMOGRAPHICS, 8, 99);
  m[5] = 43;
  zone->send_raw(m);
  EXPECT_TRUE(env->billing_lines(*zone).empty());
  // Cid 99 belongs to nobody, yet its handler is still called, without a player, and no line is
  // logged.
  EXPECT_EQ(env->events(), (Lines{"demographics Bob 42", "demographics none 43"}));
}

TEST_F(Billing, ACommandRunsAfterTheCapabilityCheckAndItsLineHidesTheParameters) {
  zone_in(*zone);
  player_in(*zone, "Bob", 3);
  env->clear_events();
  // The name ends at the "=" here as it would at a space, and the leading "?" is optional: the
  // line shows "?x" as typed, while the command runs as x with "secret more".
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
  // The refused y left its line and an answer to the player but never ran, so x has the only
  // event.
  EXPECT_EQ(env->events(), Lines{"command x Bob [secret more]"});
}

// The zone chooses the cid, and a negative one works for chat, although a broadcast with a
// negative cid counts as the zone's own.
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
      // The wait ends after 50 ms even if nothing is held, so that the loop notices done.
      testdb->cv.wait_for(lk, std::chrono::milliseconds(50), [] { return !testdb->held.empty(); });
      bool any = !testdb->held.empty();
      // The completion is delivered without testdb->mtx being held by this thread.
      lk.unlock();
      if (any) env->release_loads(1);
    }
  });
  // The load for Base is held like the others, so the releasing thread must be running before this
  // login or no answer would come.
  player_in(*zone, "Base", 1000);
  for (int i = 0; i < n; i++) {
    // Every fourth login is for the stored user, in another case than it was added: i = 0, 4, ...,
    // 36 gives 10 of the 40, each with its own cid. The other 30 names are new.
    std::string name = (i % 4 == 0) ? "stored0" : "p" + std::to_string(i);
    zone->send_player_login(name, "pw", i);
    zone->send_command(1000, "x");
    zone->send_chat(1000, "ch", "line");
    // The login of cid i may still be waiting, so this chat message is either dropped or taken;
    // neither gives the zone an answer to count.
    zone->send_raw(raw(Z2B_CHAT, CHAT_MIN, i));
    zone->send_ping();
  }
  int answers = 0, texts = 0;
  // Login answers and texts come in no fixed order, so both are counted as they arrive.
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
  // The thread refers to done on this stack and must end before the test does.
  db.join();
  // Texts still on their way after the last login answer are added here: one for each of the 40
  // commands from Base.
  for (auto &r : env->until_sync(*zone)) texts += r[0] == B2Z_USER_MESSAGE;
  EXPECT_EQ(texts, n);
  EXPECT_EQ(env->player("stored0").copies, 1);
  EXPECT_EQ(env->player("stored0").links, n / 4);
  env->pd->Lock();
  // Base and stored0 make 2, and the new names are 40 - 10 = 30, so 32 records are expected.
  EXPECT_EQ(LLCount(&env->pd->playerlist), 2 + n - n / 4);
  env->pd->Unlock();
}

}  // namespace
