// Private, squad and chat messages with the real registry, text, command and capability
// modules. Every test player is stored and linked to a zone of its own, whose address is
// a local socket, so each datagram read there is what that one player's zone receives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <strings.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "billing/billing.h"
#include "commands/cmdman.h"
#include "config/config.h"
#include "messaging/privs.h"
#include "net/net.h"
#include "proto/protocol.h"
#include "proto/text.h"
#include "registry/player.h"
#include "registry/zone.h"
#include "tests/support/module_env.h"
#include "tests/support/stacks.h"
#include "tools/zoneclient.h"

namespace {

using namespace bproto;

// Each key permits the command named after its cmd_ prefix, and these are the three commands the
// tests here send; a test that uses a further command needs its key added.
const std::string groupdef_conf =
    "[default]\n"
    "cmd_squadjoin = 1\n"
    "cmd_squad = 1\n"
    "cmd_chat = 1\n";

constexpr const auto &stack = stacks::kMessaging;

// Letters run from first and wrap after 26, so chars(28) ends in "zab". A shorter result is a
// prefix of a longer one with the same first, which the tests of length limits rely on: chars(40)
// and chars(31) agree in their first 31 characters.
std::string chars(int n, char first = 'a') {
  std::string s;
  for (int i = 0; i < n; i++) s += static_cast<char>(first + i % 26);
  return s;
}

// The record p belongs to the registry, while the zone and the link it points at live here. The
// object must therefore keep its address for as long as the record is in use, which is why the map
// holds it by unique_ptr.
struct TestPlayer {
  Zone zone{};
  std::unique_ptr<ZoneClient> client;
  Player *p = nullptr;
  PlayerLink link{};
};

// What one zone received: a text message of a kind, or nothing before the marker.
struct Got {
  byte type;
  int sound;  // sound of a private message, channel of a chat line
  std::string text;
  // Sound or channel takes part in the comparison, so a line delivered on the wrong channel number
  // fails even when its text is right.
  bool operator==(const Got &o) const {
    return type == o.type && sound == o.sound && text == o.text;
  }
};
std::ostream &operator<<(std::ostream &os, const Got &g) {
  return os << "{type " << int(g.type) << ", " << g.sound << ", \"" << g.text << "\"}";
}
Got priv(int sound, const std::string &t) {
  return {B2Z_USER_PRIVATE, sound, t};
}
Got chat(int channel, const std::string &t) {
  return {B2Z_USER_CHAT, channel, t};
}
// The 0 matches what received() stores for this type, whose messages carry no sound to compare.
Got reply(const std::string &t) {
  return {B2Z_USER_MESSAGE, 0, t};
}

class MsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = std::make_unique<testenv::Env>(std::vector<std::pair<std::string, std::string>>{
        {"conf/groupdef.conf", groupdef_conf}, {"conf/staff.conf", "[Global]\n"}});
    // The modules load in the order the stack lists them, and the first failure ends the setup, so
    // no test body runs on half a stack.
    for (const char *m : stack) ASSERT_EQ(env->load(m), 0) << m;
    pd = env->iface<PlayerIface>(I_PLAYER);
    text = env->iface<TextIface>(I_TEXT);
    cm = env->iface<CmdmanIface>(I_CMDMAN);
    NetIface *net = env->iface<NetIface>(I_NET);
    ASSERT_TRUE(pd && text && cm && net);
    // The messages under test leave through this location as real datagrams, so it must be
    // connected before a test sends anything.
    net->CreateNewSocket(LOC_BILLING, 1);
    net->CreateNewEndpoint(LOC_BILLING, "127.0.0.1", 0);
    ASSERT_EQ(net->ConnectToLocation(LOC_BILLING), 1);
  }

  void TearDown() override {
    // The records stay listed and are freed with the registry; their links are ours.
    for (auto &tp : players) LLEmpty(&tp.second->p->links);
    // The environment goes first, while the zones that the records still point at exist; clearing
    // players before it would leave those pointers dangling during the unload.
    env.reset();
    players.clear();
  }

  // A stored player linked to a zone of its own; name is copied into the whole field.
  Player *add(const std::string &name, const std::string &squad = "") {
    auto tp = std::make_unique<TestPlayer>();
    // Here the client is just a local socket with a port of its own: that port becomes the zone's
    // address below, so what the biller sends to this zone can be read from it.
    tp->client = std::make_unique<ZoneClient>("127.0.0.1", 9);
    tp->zone.addr.sin_family = AF_INET;
    tp->zone.addr.sin_port = htons(static_cast<uint16_t>(tp->client->local_port()));
    tp->zone.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string zname = "Z-" + name;
    // The copy is bounded by the field and adds no terminator. A name as long as the field fills
    // it to the last byte, the case that the tests of whole fields need.
    memcpy(tp->zone.name, zname.data(), std::min(zname.size(), sizeof tp->zone.name));
    // Counted before the insertion below, so the first player gets server ID 100 and the second
    // 101. The cid in the link uses the same number, and the expected log lines spell these IDs
    // out.
    tp->zone.serverid = 100 + static_cast<uint32_t>(players.size());
    Player *p = pd->NewPlayer();
    memcpy(p->name, name.data(), std::min(name.size(), sizeof p->name));
    memcpy(p->squad, squad.data(), std::min(squad.size(), sizeof p->squad));
    p->zone = &tp->zone;
    tp->link = {&tp->zone, p, 100 + static_cast<int>(players.size())};
    // The record gets its zone and link before it enters the shared list, so whoever walks the
    // list finds it complete. It is appended at the tail, which makes the list's order the order
    // of the add calls.
    LLAddFirst(&p->links, &tp->link);
    pd->Lock();
    LLAddLast(&pd->playerlist, p);
    pd->Unlock();
    DoCallbacks<PlayerActionFunc>(env->mm, CB_PLAYERACTION, p, 1);
    tp->p = p;
    // Moving the pointer leaves the TestPlayer where it is, so the addresses handed out above stay
    // valid. Adding the same name twice would destroy the first one while its record is still
    // listed, so names must be unique within a test.
    players[name] = std::move(tp);
    return p;
  }

  Player *player(const std::string &name) { return players.at(name)->p; }

  // Everything the player's zone received, up to a marker sent to it now.
  std::vector<Got> received(const std::string &name) {
    TestPlayer &tp = *players.at(name);
    // The marker is sent after whatever is being checked and to the same socket, so reading up to
    // it shows that nothing else came, without waiting for a timeout. No test may send a private
    // message whose whole text is "marker".
    text->SendPrivate(tp.p, 0, "marker");
    std::vector<Got> out;
    for (;;) {
      std::vector<unsigned char> m;
      // The limit turns a lost marker into a failure that names the player, where an unbounded
      // read would hang the run.
      if (!tp.client->receive(m, 10000)) {
        ADD_FAILURE() << "marker lost at " << name;
        return out;
      }
      UserText t{};
      EXPECT_TRUE(read_user_text(m.data(), static_cast<int>(m.size()), &t)) << m.size();
      if (t.type == B2Z_USER_PRIVATE && std::string(t.text) == "marker") return out;
      if (t.type == B2Z_USER_MESSAGE) {
        EXPECT_EQ(t.cid, tp.link.cid);
      } else if (t.type == B2Z_USER_CHAT) {
        EXPECT_EQ(t.cid, tp.link.cid);
      } else {
        // What is neither a reply nor a chat line must be a private message, recognised further by
        // its fixed header bytes: a zero 32-bit field at offset 1 and a 2 at offset 5.
        EXPECT_EQ(t.type, B2Z_USER_PRIVATE);
        EXPECT_EQ(get_u32(&m[1]), 0u);
        EXPECT_EQ(m[5], 2);
      }
      out.push_back({t.type, t.type == B2Z_USER_MESSAGE ? 0 : t.sound, t.text});
    }
  }

  // A private text as the zone of player via forwards it.
  void privmsg(const std::string &via, const std::string &t, unsigned char sound = 0) {
    // The zone and the sender named in the text are given independently, so a test can have one
    // zone speak for a player of another. The handlers run within this call, so their effects are
    // there when it returns.
    DoCallbacks<PrivMsgFunc>(env->mm, CB_PRIVMSG, &players.at(via)->zone, sound, t.c_str());
  }
  void command(const std::string &who, const std::string &line) {
    cm->Command(line.c_str(), player(who), 0);
  }
  // Each command line and the one reply it must get.
  void expect_replies(const std::string &who,
                      const std::vector<std::pair<std::string, std::string>> &cases) {
    for (auto &c : cases) {
      SCOPED_TRACE(c.first);
      command(who, c.first);
      // Comparing with a list of one also catches a second reply, and reading up to the marker
      // leaves the socket empty for the next case.
      EXPECT_EQ(received(who), std::vector<Got>{reply(c.second)});
    }
  }
  void chatline(const std::string &who, const std::string &channel, const std::string &line) {
    DoCallbacks<ChatMsgFunc>(env->mm, CB_CHATMSG, player(who), channel.c_str(), line.c_str());
  }

  std::unique_ptr<testenv::Env> env;
  std::map<std::string, std::unique_ptr<TestPlayer>> players;
  PlayerIface *pd = nullptr;
  TextIface *text = nullptr;
  CmdmanIface *cm = nullptr;
};

// ------------------------------------------------------------------ private messages

TEST_F(MsgTest, PrivateMessageParsing) {
  // The lengths sit on both sides of the limits: a sender of 29 characters is accepted and one of
  // 30 is malformed, while a recipient is cut to 31, so t31 with "tail" appended still finds t31.
  const std::string s29 = chars(29), s30 = chars(30), t31 = chars(31, 'A'),
                    long40 = std::string(40, 'q');
  add("alice");
  add("bob");
  add(t31);
  add(s29);
  auto malformed = [](const std::string &t) {
    return "BM <privs> malformed private message: " + t;
  };
  // alice is on zone 100, bob on 101.
  auto foreign = [](const std::string &zone, const std::string &sender) {
    return "BM <privs> zone [" + zone + "] sent a private message from [" + sender +
           "], who is not on it";
  };
  // A player missing from got must receive nothing, and an empty log means no <privs> line at all.
  // The cases also fix the order of the checks: a malformed text is reported before a foreign
  // sender (":#:(ghost)"), and a foreign sender before an offline recipient (":nobody:(ghost)").
  // After ")>" exactly one space is expected whether the input had none or one, and a second one
  // is kept.
  struct Case {
    std::string text;
    int sound;
    std::map<std::string, std::vector<Got>> got;
    std::string log = "";
    std::string via = "alice";
  } cases[] = {
      {":bob:(alice)> hi", 7, {{"bob", {priv(7, "(alice)> hi")}}}},
      {":bob:(alice)>", 3, {{"bob", {priv(3, "(alice)> ")}}}},
      {":bob:(alice)>hi", 0, {{"bob", {priv(0, "(alice)> hi")}}}},
      {":bob:(alice)>  two", 0, {{"bob", {priv(0, "(alice)>  two")}}}},
      {":BoB:(alice)> hi", 0, {{"bob", {priv(0, "(alice)> hi")}}}},
      {":bob:(ALICE)> hi", 0, {{"bob", {priv(0, "(ALICE)> hi")}}}},
      {":bob:(alice)> a)> b", 0, {{"bob", {priv(0, "(alice)> a)> b")}}}},
      {":bob:(" + s29 + ")> hi", 0, {{"bob", {priv(0, "(" + s29 + ")> hi")}}}, "", s29},
      {":" + t31 + ":(alice)> hi", 0, {{t31, {priv(0, "(alice)> hi")}}}},
      {":" + t31 + "tail:(alice)> hi", 0, {{t31, {priv(0, "(alice)> hi")}}}},
      {":nobody:(alice)> hi", 0, {{"alice", {reply("The user 'nobody' is offline.")}}}},
      {":nobody:(ALICE)> hi", 0, {{"alice", {reply("The user 'nobody' is offline.")}}}},
      {":" + long40 + ":(alice)> hi",
       0,
       {{"alice", {reply("The user '" + long40.substr(0, 31) + "' is offline.")}}}},
      // A zone speaks only for the players connected through it.
      {":alice:(bob)> i am bob", 0, {}, foreign("Z-alice:100", "bob")},
      {":bob:(alice)> i am alice, really", 0, {}, foreign("Z-bob:101", "alice"), "bob"},
      {":nosuchuser:(alice)> x", 0, {}, foreign("Z-bob:101", "alice"), "bob"},
      {":bob:(ghost)> hi", 0, {}, foreign("Z-alice:100", "ghost")},
      {":bob:()> hi", 0, {}, foreign("Z-alice:100", "")},
      {":nobody:(ghost)> hi", 0, {}, foreign("Z-alice:100", "ghost")},
      {"bob:(alice)> hi", 0, {}, malformed("bob:(alice)> hi")},
      {":bob:alice> hi", 0, {}, malformed(":bob:alice> hi")},
      {":#:(alice)> hi", 0, {}, malformed(":#:(alice)> hi")},
      {":#:(ghost)> hi", 0, {}, malformed(":#:(ghost)> hi")},
      {":bob(alice)> hi", 0, {}, malformed(":bob(alice)> hi")},
      {":bob:(alice> hi", 0, {}, malformed(":bob:(alice> hi")},
      {":bob:(alice)", 0, {}, malformed(":bob:(alice)")},
      {":bob:(" + s30 + ")> hi", 0, {}, malformed(":bob:(" + s30 + ")> hi")},
      {"", 0, {}, malformed("")},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    privmsg(c.via, c.text, static_cast<unsigned char>(c.sound));
    // Each player is read, not just the recipient, so a message that strays to a third zone fails
    // the case. For a name not in got, operator[] yields an empty list, which means nothing is
    // expected.
    for (auto &tp : players) EXPECT_EQ(received(tp.first), c.got[tp.first]) << tp.first;
    std::vector<std::string> want;
    if (!c.log.empty()) want.push_back(c.log);
    // The list holds this case's line alone, so the comparison depends on lines() returning what
    // was logged since it was last asked.
    EXPECT_EQ(env->lines("<privs>"), want);
  }
}

// A null text is dropped without a word, unlike the empty text, which the parsing cases expect to
// be logged as malformed.
TEST_F(MsgTest, NullPrivateTextIsIgnored) {
  add("bob");
  DoCallbacks<PrivMsgFunc>(env->mm, CB_PRIVMSG, &players.at("bob")->zone,
                           static_cast<unsigned char>(0), static_cast<const char *>(nullptr));
  EXPECT_EQ(received("bob"), std::vector<Got>{});
  EXPECT_EQ(env->lines("<privs>"), std::vector<std::string>{});
}

// A stored player whose last link has gone is offline for a private message.
TEST_F(MsgTest, PrivateMessageToAPlayerWithoutLinksIsAnsweredOffline) {
  add("alice");
  add("bob");
  // Only the links go; the record keeps its zone pointer, so the marker can still reach alice's
  // socket. It is the empty link list that makes her offline to bob.
  LLEmpty(&player("alice")->links);
  privmsg("bob", ":alice:(bob)> still there?", 4);
  EXPECT_EQ(received("alice"), std::vector<Got>{});
  EXPECT_EQ(received("bob"), std::vector<Got>{reply("The user 'alice' is offline.")});
}

// A sender beyond its bound loses the excess; a burst of twice the rate passes, and the
// rate comes back with time. Each sender has a bound of its own.
TEST_F(MsgTest, PrivateMessagesBeyondTheSendersBoundAreDroppedAndCounted) {
  ConfigIface *cfg = env->iface<ConfigIface>(I_CONFIG);
  cfg->SetInt(GLOBAL, "Security", "MaxPrivateMessagesPerSecond", 1, nullptr, 0);
  add("alice");
  add("bob");
  add("carol");
  // Asks for the lines logged so far and discards them, so that later checks see just what the
  // messages below cause.
  env->lines("");
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; i++) privmsg("bob", ":alice:(bob)> m" + std::to_string(i));
  for (int i = 0; i < 2; i++) privmsg("carol", ":alice:(carol)> c" + std::to_string(i));
  // The allowance refills while the loop runs, so the upper bound below has to grow with the time
  // it took. A loop of 0.2 s allows 2 + 0 + 1 = 3 messages from bob, one of 1.4 s allows 4.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<Got> got = received("alice");
  size_t frombob = 0, fromcarol = 0;
  // rfind with position 0 tests for a prefix; whatever does not start with "(bob)" is counted as
  // carol's, the one other sender here.
  for (auto &g : got) (g.text.rfind("(bob)", 0) == 0 ? frombob : fromcarol)++;
  EXPECT_GE(frombob, 2u);
  EXPECT_LE(frombob, 2u + (size_t)seconds + 1) << seconds;
  EXPECT_EQ(got[0], priv(0, "(bob)> m0"));
  EXPECT_EQ(got[1], priv(0, "(bob)> m1"));
  EXPECT_EQ(fromcarol, 2u);
  // The burst's drops are gathered: its line comes with bob's next message a second
  // later, and counts all of them.
  EXPECT_EQ(env->lines("<privs>"), std::vector<std::string>{});
  // Shifting the clock by a second restores one message at the rate of 1 and makes the gathered
  // report due, with no real wait. If 2 of the 8 got through, the line must count 6.
  clock_shift_millis(1000);
  privmsg("bob", ":alice:(bob)> later");
  EXPECT_EQ(received("alice"), std::vector<Got>{priv(0, "(bob)> later")});
  EXPECT_EQ(env->lines("<privs>"),
            std::vector<std::string>{"BM <privs> [bob] sent more than "
                                     "Security:MaxPrivateMessagesPerSecond: " +
                                     std::to_string(8 - frombob) + " private messages dropped"});
  // A rate of 0 switches the bound off: five messages in a row, more than the earlier burst of
  // two, must all arrive.
  cfg->SetInt(GLOBAL, "Security", "MaxPrivateMessagesPerSecond", 0, nullptr, 0);
  for (int i = 0; i < 5; i++) privmsg("bob", ":alice:(bob)> free");
  EXPECT_EQ(received("alice").size(), 5u);
}

// --------------------------------------------------------------------- squad messages

TEST_F(MsgTest, SquadMessageReachesEveryMemberInAnyCase) {
  // "Wolvesx" and "Wolve" are one letter longer and one shorter than the squad, so a comparison by
  // prefix in either direction would reach erin or frank.
  add("alice", "Wolves");
  add("bob", "wolves");
  add("carol", "WOLVES");
  add("dave");
  add("erin", "Wolvesx");
  add("frank", "Wolve");
  struct Case {
    std::string via, text;
    std::vector<std::string> members;
    std::string line;
  } cases[] = {
      {"alice", ":#Wolves:(alice)> hi", {"alice", "bob", "carol"}, "(Wolves) alice> hi"},
      {"dave", ":#wOLVES:(dave)> hey", {"alice", "bob", "carol"}, "(wOLVES) dave> hey"},
      {"frank", ":#wolves:(Frank)>", {"alice", "bob", "carol"}, "(wolves) Frank> "},
      {"alice", ":#Wolvesx:(alice)> x", {"erin"}, "(Wolvesx) alice> x"},
      {"alice", ":#Cats:(alice)> hi", {}, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The sound of 9 must not show up: a squad line is expected as a chat line on channel 0.
    // Sending takes no membership (dave has no squad), a sender who is a member gets the line too,
    // and squad and sender appear as typed, not as stored. A squad without members is no error and
    // logs nothing.
    privmsg(c.via, c.text, 9);
    for (auto &tp : players) {
      bool member = std::find(c.members.begin(), c.members.end(), tp.first) != c.members.end();
      EXPECT_EQ(received(tp.first), member ? std::vector<Got>{chat(0, c.line)} : std::vector<Got>{})
          << tp.first;
    }
  }
  EXPECT_EQ(env->lines("<privs>"), std::vector<std::string>{});

  // A squad message from a player on another zone is refused like a private one.
  privmsg("dave", ":#Wolves:(alice)> i am alice");
  privmsg("alice", ":#Wolves:(ghost)> boo");
  for (auto &tp : players) EXPECT_EQ(received(tp.first), std::vector<Got>{}) << tp.first;
  EXPECT_EQ(
      env->lines("<privs>"),
      (std::vector<std::string>{
          "BM <privs> zone [Z-dave:103] sent a private message from [alice], who is not on it",
          "BM <privs> zone [Z-alice:100] sent a private message from [ghost], who is not on "
          "it"}));
}

// Enough members that their datagrams go out as copies of one: each member still gets
// exactly the line a small squad's member gets, with its own cid, and nobody else does.
TEST_F(MsgTest, LargeSquadGetsEachMembersOwnLine) {
  for (int i = 0; i < 80; i++) add("m" + std::to_string(i), i % 2 ? "Big" : "bIG");
  // A squad name that merely begins with "Big". The names of the two outsiders start with "o",
  // because the loop below tells members by their first letter "m".
  add("out1", "Bigger");
  add("out2");
  struct Case {
    std::string text;
    std::vector<Got> got;
  } cases[] = {
      {":#Big:(m0)> hello all", {chat(0, "(Big) m0> hello all")}},
      {":#big:(m3)> two\nlines", {chat(0, "(big) m3> two"), chat(0, "lines")}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Takes the two characters after "(" as the name of the zone's player, here "m0" and "m3", so
    // a sender in these cases must have a name of exactly two characters.
    privmsg(c.text.substr(c.text.find('(') + 1, 2), c.text);
    for (auto &tp : players) {
      bool member = tp.first[0] == 'm';
      EXPECT_EQ(received(tp.first), member ? c.got : std::vector<Got>{}) << tp.first;
    }
  }
}

TEST_F(MsgTest, FullSquadFieldMatchesByAllItsBytes) {
  // The 24 characters fill the squad field and leave no room for a terminator. bob's squad is the
  // same without the last letter, so a comparison that ignored the final byte would deliver to
  // him, and one that ran past it would miss alice.
  const std::string s24 = chars(24);
  add("alice", s24);
  add("bob", s24.substr(0, 23));
  privmsg("bob", ":#" + s24 + ":(bob)> hi");
  EXPECT_EQ(received("alice"), std::vector<Got>{chat(0, "(" + s24 + ") bob> hi")});
  EXPECT_EQ(received("bob"), std::vector<Got>{});
  command("bob", "?squad alice");
  EXPECT_EQ(received("bob"), std::vector<Got>{reply("[alice] is in " + s24 + ".")});
}

TEST_F(MsgTest, SquadMessagesAreDroppedWithoutTheSquadModule) {
  add("alice", "Wolves");
  // The private message module still parses the text, but nobody handles the squad callback any
  // more; the message vanishes with neither a reply nor a log line.
  ASSERT_EQ(env->mm->UnloadModule("squads"), 0);
  privmsg("alice", ":#Wolves:(alice)> hi");
  EXPECT_EQ(received("alice"), std::vector<Got>{});
  EXPECT_EQ(env->lines("<privs>"), std::vector<std::string>{});
}

// ----------------------------------------------------------------------- squad commands

TEST_F(MsgTest, SquadjoinSetsTheWholeParameterText) {
  const std::string s23 = chars(23), s24 = chars(24, 'A');
  add("alice");
  struct Case {
    std::string line, reply, squad;
  } cases[] = {
      {"?squadjoin Wolves", "Squad set to Wolves.", "Wolves"},
      {"?squadjoin " + s23, "Squad set to " + s23 + ".", s23},
      {"?squadjoin " + s24, "23 chars max, bro.", s23},
      {"?squadjoin Red Team ", "Squad set to Red Team .", "Red Team "},
      {"?squadjoin", "Squad set to .", ""},
  };
  // The cases build on one another: the rejected 24-character name must leave the squad set by the
  // case before it, s23. Inner and trailing spaces belong to the name, and an empty parameter
  // clears the squad.
  for (auto &c : cases) {
    SCOPED_TRACE(c.line);
    command("alice", c.line);
    EXPECT_EQ(received("alice"), std::vector<Got>{reply(c.reply)});
    EXPECT_EQ(std::string(player("alice")->squad), c.squad);
  }
}

TEST_F(MsgTest, SquadShowsAnotherPlayersSquad) {
  add("alice");
  add("bob", "Wolves");
  add("dave");
  // A name that fills its 32-byte field without a terminator must still be found and printed
  // whole.
  add(chars(32, 'A'), "Cats");
  expect_replies("alice", {
                              {"?squad bob", "[bob] is in Wolves."},
                              {"?squad BOB", "[bob] is in Wolves."},
                              {"?squad dave", "[dave] is not in a squad."},
                              {"?squad nobody", "[nobody] is offline."},
                              {"?squad", "[] is offline."},
                              {"?squad " + chars(32, 'A'), "[" + chars(32, 'A') + "] is in Cats."},
                          });
}

TEST_F(MsgTest, JoinedSquadReceivesSquadMessages) {
  add("alice");
  add("bob");
  command("bob", "?squadjoin Owls");
  EXPECT_EQ(received("bob"), std::vector<Got>{reply("Squad set to Owls.")});
  privmsg("alice", ":#owls:(alice)> welcome");
  EXPECT_EQ(received("bob"), std::vector<Got>{chat(0, "(owls) alice> welcome")});
  EXPECT_EQ(received("alice"), std::vector<Got>{});
  // Joining with no name leaves the squad; the next message to it must already pass bob by, just
  // as the first one reached him right after he joined.
  command("bob", "?squadjoin");
  EXPECT_EQ(received("bob"), std::vector<Got>{reply("Squad set to .")});
  privmsg("alice", ":#owls:(alice)> gone?");
  EXPECT_EQ(received("bob"), std::vector<Got>{});
}

// ---------------------------------------------------------------------------- chats

TEST_F(MsgTest, ChatCommandSetsAndShowsTheList) {
  add("alice");
  // Longer than both limits, of the reply and of the stored list. A reply ends at 250 characters:
  // "Chats set to: " takes 14 and leaves 236 of the list, while "Chats: " takes 7 and shows 243 of
  // the 249 that were stored.
  const std::string long300 = chars(300);
  expect_replies("alice", {
                              {"?chat", "Chats: "},
                              {"?chat Staff,Help", "Chats set to: Staff,Help"},
                              {"?chat", "Chats: Staff,Help"},
                              {"?chat  x, y ,", "Chats set to: x, y ,"},
                              {"?chat", "Chats: x, y ,"},
                              {"?chat " + long300, ("Chats set to: " + long300).substr(0, 250)},
                              {"?chat", ("Chats: " + long300.substr(0, 249)).substr(0, 250)},
                          });
}

TEST_F(MsgTest, ListIsKeptToItsFirst249Characters) {
  add("alice");
  add("bob");
  add("carol");
  // The 240 letters and the comma use 241 of the 249 characters, so 8 remain for the second entry
  // and it is stored as "abcdefgh". That is bob's chat, not carol's.
  command("alice", "?chat " + std::string(240, 'x') + ",abcdefghijkl");
  command("bob", "?chat abcdefgh");
  command("carol", "?chat abcdefghijkl");
  // Reads and discards the replies to the ?chat commands, which would otherwise be taken for the
  // result of the line below.
  for (auto &tp : players) received(tp.first);
  chatline("alice", "2", "cut");
  EXPECT_EQ(received("bob"), std::vector<Got>{chat(1, "alice> cut")});
  EXPECT_EQ(received("carol"), std::vector<Got>{});
}

TEST_F(MsgTest, ChatLinesAreNumberedInEachReceiversList) {
  add("alice");
  add("bob");
  add("carol");
  add("dave");
  add("erin");
  // The sender's number picks a name from the sender's list, and each receiver sees the position
  // of that name in its own: channel 1 is Staff, which is second in bob's list. The fourth entry
  // is cut to 31 characters, and so is erin's second, which makes them equal in spite of their
  // different tails.
  command("alice", "?chat Staff,Help,a," + chars(40));
  command("bob", "?chat help,staff");
  command("carol", "?chat a,A,x");
  // The space after the comma is part of the entry, so " staff" is not "staff" and dave gets
  // nothing on channel 1.
  command("dave", "?chat x, staff");
  command("erin", "?chat q," + chars(31) + "different tail");
  for (auto &tp : players) received(tp.first);

  struct Case {
    std::string channel;
    std::map<std::string, std::vector<Got>> got;
  } cases[] = {
      {"1", {{"bob", {chat(2, "alice> hello")}}}},
      {"2", {{"bob", {chat(1, "alice> hello")}}}},
      {"2abc", {{"bob", {chat(1, "alice> hello")}}}},
      {"3", {{"carol", {chat(1, "alice> hello"), chat(2, "alice> hello")}}}},
      {"4", {{"erin", {chat(2, "alice> hello")}}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.channel);
    chatline("alice", c.channel, "hello");
    for (auto &tp : players) EXPECT_EQ(received(tp.first), c.got[tp.first]) << tp.first;
  }
}

TEST_F(MsgTest, SenderNeverReceivesItsOwnLine) {
  add("alice");
  add("bob");
  // The name is listed twice, so alice would be a receiver by her own second entry if the sender
  // were not left out.
  command("alice", "?chat solo,solo");
  command("bob", "?chat other");
  received("alice");
  received("bob");
  chatline("alice", "1", "anyone?");
  EXPECT_EQ(received("alice"), std::vector<Got>{});
  EXPECT_EQ(received("bob"), std::vector<Got>{});
}

TEST_F(MsgTest, ChannelWithoutAnEntryDeliversNothing) {
  add("alice");
  add("bob");
  add("carol");
  // bob's list has empty entries (before the comma, between and after), carol's is empty.
  command("bob", "?chat ,x,,y,");
  received("bob");
  // alice has no list yet, so even channel 1 names nothing. Her missing entry must not match bob's
  // empty ones, and text that is no number, or one too large for an int, has to be harmless too.
  for (const char *ch : {"", "0", "-1", "abc", "1", "99999999999999999999"}) {
    SCOPED_TRACE(ch);
    chatline("alice", ch, "into the void");
    for (auto &tp : players) EXPECT_EQ(received(tp.first), std::vector<Got>{}) << tp.first;
  }
  command("alice", "?chat x,,y");
  received("alice");
  // In "x,,y" number 2 is an empty entry, and 4 and 5 lie past the end.
  for (const char *ch : {"0", "2", "4", "5"}) {
    SCOPED_TRACE(ch);
    chatline("alice", ch, "into the void");
    for (auto &tp : players) EXPECT_EQ(received(tp.first), std::vector<Got>{}) << tp.first;
  }
  // An empty entry still takes up a number: y is third in alice's "x,,y" and fourth in bob's
  // ",x,,y,".
  chatline("alice", "3", "y?");
  EXPECT_EQ(received("bob"), std::vector<Got>{chat(4, "alice> y?")});
}

TEST_F(MsgTest, ChatLineCarriesTheWholeSenderField) {
  const std::string n32 = chars(32, 'A');
  add(n32);
  add("bob");
  command(n32, "?chat c");
  command("bob", "?chat c");
  received(n32);
  received("bob");
  chatline(n32, "1", "hi");
  EXPECT_EQ(received("bob"), std::vector<Got>{chat(1, n32 + "> hi")});
}

TEST_F(MsgTest, CommandsCarryTheirHelpTexts) {
  EXPECT_STREQ(cm->GetHelpText("squadjoin"), "Args: <name>\nJoins a squad.\n");
  EXPECT_STREQ(cm->GetHelpText("squad"), "Args: <name>\nDisplays a user's squad.\n");
  EXPECT_STREQ(cm->GetHelpText("chat"), "Args: none\nSets chats.\n");
  ASSERT_EQ(env->mm->UnloadModule("chats"), 0);
  ASSERT_EQ(env->mm->UnloadModule("squads"), 0);
  EXPECT_EQ(cm->GetHelpText("squadjoin"), nullptr);
  EXPECT_EQ(cm->GetHelpText("squad"), nullptr);
  EXPECT_EQ(cm->GetHelpText("chat"), nullptr);
}

// ------------------------------------------------------------------------- loading

size_t handlers(ModmanIface *mm, const char *name) {
  // The lookup fills this list with the handlers registered under the name; it has to be given
  // back with FreeLookupResult, and only after the walk has finished reading it.
  LinkedList lst;
  mm->LookupCallback(name, &lst);
  size_t n = 0;
  for (Link *l = LLGetHead(&lst); l; l = l->next) n++;
  mm->FreeLookupResult(&lst);
  return n;
}

TEST(MsgLoad, EachModuleFailsWithoutAnInterfaceItNeeds) {
  struct Case {
    const char *module;
    const char *callback;
    std::vector<const char *> others;
  } cases[] = {
      {"privs", CB_PRIVMSG, {"logman", "net", "playerdata"}},
      {"privs", CB_PRIVMSG, {"logman", "net", "text"}},
      {"squads", CB_PRIVSQUADMSG, {"logman", "mainloop", "config", "net", "playerdata", "text"}},
      {"chats", CB_CHATMSG, {"logman", "mainloop", "config", "net", "playerdata", "text"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.module);
    testenv::Env env({});
    // Each list leaves out something the module needs: the first lacks text, the second
    // playerdata, and those of squads and chats have no command module.
    for (const char *m : c.others) ASSERT_EQ(env.load(m), 0) << m;
    EXPECT_NE(env.load(c.module), 0);
    // A load that fails must also leave no handler behind, or a later callback would call into a
    // module that is not running.
    EXPECT_EQ(handlers(env.mm, c.callback), 0u);
  }
}

TEST(MsgLoad, UnloadWithdrawsTheHandlers) {
  testenv::Env env(
      std::vector<std::pair<std::string, std::string>>{{"conf/staff.conf", "[Global]\n"}});
  for (const char *m : stack) ASSERT_EQ(env.load(m), 0) << m;
  EXPECT_EQ(handlers(env.mm, CB_PRIVMSG), 1u);
  EXPECT_EQ(handlers(env.mm, CB_PRIVSQUADMSG), 1u);
  EXPECT_EQ(handlers(env.mm, CB_CHATMSG), 1u);
  for (const char *m : {"chats", "squads", "privs"}) EXPECT_EQ(env.mm->UnloadModule(m), 0) << m;
  EXPECT_EQ(handlers(env.mm, CB_PRIVMSG), 0u);
  EXPECT_EQ(handlers(env.mm, CB_PRIVSQUADMSG), 0u);
  EXPECT_EQ(handlers(env.mm, CB_CHATMSG), 0u);
}

}  // namespace

// ------------------------------------------------------------ who a line reaches

// Several players on one zone, logging on and off, changing lists and squads: each chat
// line and squad message reaches exactly whom a walk of every stored record would find,
// in its order, beside stored players who are not reached, with lists and squads.
class ReachTest : public MsgTest {
 protected:
  // In these tests many players share one zone and therefore one socket, so the cid is what tells
  // the receivers apart.
  struct Seen {
    int cid;
    int channel;
    std::string text;
    bool operator==(const Seen &o) const {
      return cid == o.cid && channel == o.channel && text == o.text;
    }
  };
  friend std::ostream &operator<<(std::ostream &os, const Seen &s) {
    return os << "{cid " << s.cid << ", " << s.channel << ", \"" << s.text << "\"}";
  }

  // The player's link moves to the zone of host, as a login there would put it.
  void move_to(const std::string &name, const std::string &host) {
    TestPlayer &tp = *players.at(name);
    pd->Lock();
    // The link is changed along with the record because login() later takes the zone from it; a
    // player moved once returns to the same zone each time.
    tp.p->zone = tp.link.zone = &players.at(host)->zone;
    pd->Unlock();
  }
  // As billing changes a player's links: under the registry lock, telling who is reached.
  void logoff(const std::string &name) {
    Player *p = player(name);
    pd->Lock();
    LLEmpty(&p->links);
    p->zone = nullptr;
    // The callback comes after the links and the zone are cleared, so a listener that looks at the
    // record sees it as already unreachable.
    DoCallbacks<PlayerReachFunc>(env->mm, CB_PLAYERREACH, p, 0);
    pd->Unlock();
  }
  void login(const std::string &name) {
    TestPlayer &tp = *players.at(name);
    pd->Lock();
    // The link object kept its zone and cid through the logoff, so the player comes back on the
    // same zone under the same cid.
    LLAddFirst(&tp.p->links, &tp.link);
    tp.p->zone = tp.link.zone;
    DoCallbacks<PlayerReachFunc>(env->mm, CB_PLAYERREACH, tp.p, 1);
    pd->Unlock();
  }
  void set_chats(const std::string &name, const std::string &list) {
    command(name, "?chat " + list);
    // A copy of what the module should have stored, for the walk to use, with the same cut at 249
    // characters. The list must not begin with a space: the command drops extra spaces before its
    // parameter, and the copy would keep them.
    lists[player(name)] = list.substr(0, 249);
  }

  // The chat lines and squad messages host's zone received, up to a marker.
  std::vector<Seen> hub(const std::string &host) {
    TestPlayer &tp = *players.at(host);
    // The marker travels through the host's own zone, so the host has to stay logged in; that
    // holds for ann and away0, whom no step logs off.
    text->SendPrivate(tp.p, 0, "marker");
    std::vector<Seen> out;
    for (;;) {
      std::vector<unsigned char> m;
      if (!tp.client->receive(m, 10000)) {
        ADD_FAILURE() << "marker lost at " << host;
        return out;
      }
      UserText t{};
      EXPECT_TRUE(read_user_text(m.data(), static_cast<int>(m.size()), &t));
      if (t.type == B2Z_USER_PRIVATE && std::string(t.text) == "marker") return out;
      // Replies to commands of players on this zone are passed over here, so a step may run
      // commands without disturbing the comparison.
      if (t.type == B2Z_USER_CHAT) out.push_back({t.cid, t.sound, t.text});
    }
  }

  // What a walk of the stored records, the list's order, sends to host's zone for a line
  // on the sender's channel number n.
  std::vector<Seen> walk_chat(const std::string &host, Player *sender, int n,
                              const std::string &line) {
    Zone *z = &players.at(host)->zone;
    // The expectation is worked out afresh from the copied lists and the stored records,
    // independently of whatever the module keeps. A sender who never set a list has one empty
    // entry and thus reaches nobody.
    std::vector<std::string> mine = entries(lists[sender]);
    if (n < 1 || n > static_cast<int>(mine.size())) return {};
    const std::string name = mine[static_cast<size_t>(n - 1)];
    if (name.empty()) return {};
    std::vector<Seen> out;
    pd->Lock();
    for (Link *l = LLGetHead(&pd->playerlist); l; l = l->next) {
      Player *q = static_cast<Player *>(l->data);
      // Left out are the sender, players without a link and players on another zone; the walk
      // answers for one host at a time.
      if (q == sender || !LLGetHead(&q->links) || q->zone != z) continue;
      std::vector<std::string> theirs = entries(lists[q]);
      // There is no stop at the first match: a receiver who lists the name twice is owed the line
      // twice, once under each number. For Staff, "help,STAFF,staff" gives 2 and 3.
      for (size_t i = 0; i < theirs.size(); i++)
        if (strcasecmp(theirs[i].c_str(), name.c_str()) == 0)
          out.push_back({cid_of(q), static_cast<int>(i + 1),
                         std::string(sender->name, strnlen(sender->name, 32)) + "> " + line});
    }
    pd->Unlock();
    return out;
  }
  std::vector<Seen> walk_squad(const std::string &host, const std::string &squad,
                               const std::string &said) {
    Zone *z = &players.at(host)->zone;
    std::vector<Seen> out;
    pd->Lock();
    for (Link *l = LLGetHead(&pd->playerlist); l; l = l->next) {
      Player *q = static_cast<Player *>(l->data);
      std::string field(q->squad, strnlen(q->squad, sizeof q->squad));
      // The links are tested first because cid_of reads the first one. Unlike a chat line, a squad
      // message also goes to its sender if that player is a member.
      if (LLGetHead(&q->links) && q->zone == z && !squad.empty() &&
          strcasecmp(field.c_str(), squad.c_str()) == 0)
        out.push_back({cid_of(q), 0, said});
    }
    pd->Unlock();
    return out;
  }

  static std::vector<std::string> entries(const std::string &list) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
      // Empty entries are kept, since they count in the numbering: ",x,,y," gives five entries and
      // an empty list gives one. Each is cut to 31 characters, the length to which names are
      // compared.
      size_t comma = list.find(',', at);
      out.push_back(list.substr(at, comma == std::string::npos ? comma : comma - at).substr(0, 31));
      if (comma == std::string::npos) return out;
      at = comma + 1;
    }
  }
  // The first link decides, so after a new link is put in front its cid is the one expected. The
  // player must have at least one link.
  int cid_of(Player *q) { return static_cast<PlayerLink *>(LLGetHead(&q->links)->data)->cid; }

  std::map<Player *, std::string> lists;
  // A member and not a local of the step that links it in, because cid's record keeps pointing at
  // it until TearDown empties the links.
  PlayerLink second{};
};

TEST_F(ReachTest, LinesReachWhomAWalkOfTheStoredRecordsFinds) {
  // Stored players that nobody reaches, some with lists and squads they set before.
  for (int i = 0; i < 300; i++) {
    std::string name = "away" + std::to_string(i);
    add(name, i % 2 ? "Wolves" : "");
    // They share the zone of away0, so one socket shows whatever is sent to this whole group.
    move_to(name, "away0");
    if (i % 3 == 0) set_chats(name, "staff,help");
  }
  for (const char *n : {"ann", "bea", "cid", "dan", "eve", "fay"}) add(n, "wolves");
  for (const char *n : {"bea", "cid", "dan", "eve", "fay"}) move_to(n, "ann");
  // Starts at 1: away0 stays online as the second sender and as the reader of its zone. The others
  // keep their lists and squads while logged off, so a delivery that ignored the missing link
  // would show up there.
  for (int i = 1; i < 300; i++) logoff("away" + std::to_string(i));
  set_chats("ann", "Staff,help");
  set_chats("bea", "help,STAFF,staff");
  set_chats("cid", "x,staff");
  set_chats("dan", "Help");
  hub("ann");
  hub("away0");

  const std::string said = "(WOLVES) ann> hi";
  struct Step {
    const char *what;
    std::function<void()> act;
  } steps[] = {
      {"all on", [] {}},
      // Back in the reverse order of the list: delivery keeps the list's.
      {"off and on again",
       [&] {
         for (const char *n : {"bea", "cid", "dan"}) logoff(n);
         // With logins in the order dan, cid, bea, a delivery that followed the order of login
         // would differ from the walk, which goes by the list.
         for (const char *n : {"dan", "cid", "bea"}) login(n);
       }},
      {"a list changed while away",
       [&] {
         logoff("cid");
         // The list is set while cid has neither link nor zone and must count from the next login
         // on.
         set_chats("cid", "help,x");
         login("cid");
       }},
      {"lists changed while on",
       [&] {
         set_chats("bea", "sTaFf");
         // The middle entry is exactly 31 characters long, the most an entry keeps, and "help"
         // after it must still be number 3.
         set_chats("eve", "staff," + chars(31) + ",help");
         set_chats("dan", "nothing");
       }},
      {"squads joined and left",
       [&] {
         command("bea", "?squadjoin Cats");
         // fay and eve join the squad they are already in, one of them in other letters, and must
         // neither drop out nor be reached twice. away3 joins while logged off and must stay
         // unreached.
         command("fay", "?squadjoin WOLVES");
         command("eve", "?squadjoin wolves");
         command("away3", "?squadjoin Wolves");
       }},
      {"a second zone's link, then the first one's gone",
       [&] {
         TestPlayer &tp = *players.at("cid");
         second = {&players.at("ann")->zone, tp.p, 999};
         pd->Lock();
         // The new link goes in before the old one is taken out, so the player is never without a
         // link. No reach callback announces the change, yet the lines must carry the new cid 999
         // from then on.
         LLAddFirst(&tp.p->links, &second);
         LLRemove(&tp.p->links, &tp.link);
         pd->Unlock();
       }},
      {"a member logged off", [&] { logoff("fay"); }},
  };
  // The steps add up: each one starts from the lists, squads and links that those before it left.
  for (auto &s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    for (const char *host : {"ann", "away0"}) hub(host);
    // Number 3 is past the end of both senders' two-entry lists, so no delivery is expected for
    // it.
    for (int n : {1, 2, 3}) {
      SCOPED_TRACE(n);
      for (const char *sender : {"ann", "away0"}) {
        chatline(sender, std::to_string(n), "hello");
        for (const char *host : {"ann", "away0"})
          EXPECT_EQ(hub(host), walk_chat(host, player(sender), n, "hello")) << sender << host;
      }
    }
    // Raised directly, without the parsing of a private text, so what is compared is the choice of
    // members and the line made for them.
    DoCallbacks<PrivSquadMsgFunc>(env->mm, CB_PRIVSQUADMSG, "ann", "WOLVES", 0, "hi");
    for (const char *host : {"ann", "away0"})
      EXPECT_EQ(hub(host), walk_squad(host, "WOLVES", said)) << host;
  }
  // The steps reach someone, or the walk's answer would be no check at all.
  EXPECT_GE(walk_chat("ann", player("ann"), 1, "x").size(), 2u);
  EXPECT_GT(walk_squad("ann", "wolves", said).size(), 2u);
}
