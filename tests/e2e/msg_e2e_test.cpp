// Private, squad and chat messages between players on two zones, through the real
// biller and its database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "proto/protocol.h"
#include "tests/support/free_port.h"
#include "tests/support/mariadb.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tools/zoneclient.h"

namespace {

using namespace bproto;

// Generous bounds against a hanging test; sanitizer builds are slow.
const int WAIT_MS = 30000;

const char modules_conf[] =
    "logman\nlog_console\nmainloop\nconfig\nnet\nproto_core\nenc_zun\nplayerdata\nzonedata\n"
    "sql\ndata_sql\ntext\ncapman\ncmdman\nbilling\nprivs\nsquads\nchats\n";

const char groupdef_conf[] = "[default]\ncmd_squadjoin = 1\ncmd_squad = 1\ncmd_chat = 1\n";

bool is_text(const std::vector<unsigned char> &m) {
  return !m.empty() &&
         (m[0] == B2Z_USER_PRIVATE || m[0] == B2Z_USER_CHAT || m[0] == B2Z_USER_MESSAGE);
}

// What a zone received for its players: private messages carry no cid (-1 here).
struct Got {
  byte type;
  int cid;
  int sound;  // private: the sound byte; chat: the channel
  std::string text;
  bool operator==(const Got &o) const {
    return type == o.type && cid == o.cid && sound == o.sound && text == o.text;
  }
};
std::ostream &operator<<(std::ostream &os, const Got &g) {
  return os << "{type " << int(g.type) << ", cid " << g.cid << ", " << g.sound << ", \"" << g.text
            << "\"}";
}

class MsgE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    db().exec("DELETE FROM Users; DELETE FROM Zones");
    port = free_udp_port();
    dir.write("conf/modules.conf", modules_conf);
    dir.write("conf/global.conf", db().sql_settings() +
                                      "[Listen]\nServersPort = " + std::to_string(port) +
                                      "\nServersIP = 127.0.0.1\n[Security]\nAllowAllZones = 1\n");
    dir.write("conf/groupdef.conf", groupdef_conf);
    dir.write("conf/staff.conf", "[Global]\n");
  }

  void TearDown() override {
    zones.clear();
    if (biller && !biller->exited()) stop();
  }

  static PrivateMariaDb &db() { return PrivateMariaDb::shared(); }

  void start() {
    zones.clear();
    biller = std::make_unique<Process>(BILLER_BINARY, dir.path());
    ASSERT_TRUE(biller->wait_for_output("<billing> Listening for servers on port", WAIT_MS))
        << biller->out();
    // Modules after the billing one still load once the port is open.
    ASSERT_TRUE(biller->wait_for_output("BI <main> Running main loop", WAIT_MS)) << biller->out();
  }

  void stop() {
    zones.clear();
    biller->send_signal(SIGTERM);
    EXPECT_EQ(biller->wait_exit(), 1) << biller->out() << biller->err();
  }

  ZoneClient &zone(uint32_t serverid) {
    zones.push_back(std::make_unique<ZoneClient>("127.0.0.1", port));
    ZoneClient &z = *zones.back();
    int code = z.login_zone(serverid, "zonepass", "zone" + std::to_string(serverid), WAIT_MS);
    EXPECT_TRUE(code == LOGIN_OK || code == LOGIN_NEW) << code;
    return z;
  }

  PlayerLoginResponse login(ZoneClient &z, const std::string &name, int cid) {
    PlayerLoginResponse r = z.login_player(name, "secret", cid, WAIT_MS);
    EXPECT_TRUE(r.code == LOGIN_OK || r.code == LOGIN_NEW) << name << " " << int(r.code);
    return r;
  }

  // Every text the zone received until the reply to a command the player with cid sends
  // now; the server handles the zones' messages in the order they were sent.
  std::vector<Got> received(ZoneClient &z, int cid) {
    z.send_command(cid, "?chat");
    std::vector<Got> out;
    for (;;) {
      std::vector<unsigned char> m;
      if (!z.receive_match(m, WAIT_MS, is_text)) {
        ADD_FAILURE() << "no reply to the marker of cid " << cid;
        return out;
      }
      UserText t{};
      EXPECT_TRUE(read_user_text(m.data(), static_cast<int>(m.size()), &t));
      if (t.type == B2Z_USER_MESSAGE && t.cid == cid &&
          std::string(t.text).rfind("Chats: ", 0) == 0)
        return out;
      if (t.type == B2Z_USER_PRIVATE) {
        EXPECT_EQ(m.size(), 257u);
        out.push_back({t.type, -1, t.sound, t.text});
      } else {
        out.push_back({t.type, t.cid, t.type == B2Z_USER_CHAT ? t.sound : 0, t.text});
      }
    }
  }

  // alice (cid 1) on the first zone, bob (cid 1) and carol (cid 2) on the second.
  void three_players(ZoneClient &a, ZoneClient &b) {
    login(a, "alice", 1);
    login(b, "bob", 1);
    login(b, "carol", 2);
  }

  void command(ZoneClient &z, int cid, const std::string &line, const std::string &reply) {
    z.send_command(cid, line);
    UserText t{};
    ASSERT_TRUE(z.receive_text(t, WAIT_MS, [cid](const UserText &u) {
      return u.type == B2Z_USER_MESSAGE && u.cid == cid;
    })) << line;
    EXPECT_EQ(std::string(t.text), reply) << line;
  }

  TempDir dir;
  int port = 0;
  std::unique_ptr<Process> biller;
  std::vector<std::unique_ptr<ZoneClient>> zones;
};

TEST_F(MsgE2E, PrivateMessageReachesAPlayerOnAnotherZone) {
  start();
  ZoneClient &a = zone(101);
  ZoneClient &b = zone(102);
  login(a, "alice", 1);
  login(b, "bob", 7);

  a.send_private(":bob:(alice)> hi", 0x2A);
  std::vector<unsigned char> m;
  ASSERT_TRUE(b.receive_match(m, WAIT_MS, is_text));
  std::vector<unsigned char> want(257, 0);
  want[0] = B2Z_USER_PRIVATE;
  want[5] = 2;
  want[6] = 0x2A;
  std::string line = "(alice)> hi";
  std::copy(line.begin(), line.end(), want.begin() + 7);
  EXPECT_EQ(m, want);

  a.send_private(":BOB:(alice)>", 3);
  EXPECT_EQ(received(b, 7), (std::vector<Got>{{B2Z_USER_PRIVATE, -1, 3, "(alice)> "}}));

  a.send_private(":nobody:(alice)> hi");
  EXPECT_EQ(received(a, 1),
            (std::vector<Got>{{B2Z_USER_MESSAGE, 1, 0, "The user 'nobody' is offline."}}));
  EXPECT_EQ(received(b, 7), std::vector<Got>{});

  // Once bob's last link is gone he is offline.
  b.send_logoff(7);
  a.send_private(":bob:(alice)> gone?");
  EXPECT_EQ(received(a, 1),
            (std::vector<Got>{{B2Z_USER_MESSAGE, 1, 0, "The user 'bob' is offline."}}));
  login(b, "bob", 7);

  a.send_private("bob:(alice)> hi");
  EXPECT_EQ(received(b, 7), std::vector<Got>{});
  EXPECT_TRUE(
      biller->wait_for_output("BM <privs> malformed private message: bob:(alice)> hi", WAIT_MS));
}

// A zone speaks only for its own players: for a sender named in the text who is not
// connected through the sending zone nothing is relayed, not even an offline reply.
TEST_F(MsgE2E, AZoneCannotSendInTheNameOfAnotherZonesPlayer) {
  start();
  ZoneClient &a = zone(101);
  ZoneClient &b = zone(102);
  three_players(a, b);
  command(a, 1, "?squadjoin Wolves", "Squad set to Wolves.");
  command(b, 1, "?squadjoin Wolves", "Squad set to Wolves.");

  b.send_private(":bob:(alice)> i am alice, really");
  b.send_private(":nosuchuser:(alice)> x");
  b.send_private(":#Wolves:(alice)> squad too");
  b.send_private(":alice:(ghost)> boo");
  EXPECT_EQ(received(b, 1), std::vector<Got>{});
  EXPECT_EQ(received(a, 1), std::vector<Got>{});
  const std::string refused =
      "BM <privs> zone [zone102:102] sent a private message from [alice], who is not on it\n";
  ASSERT_TRUE(biller->wait_for_output(
      "BM <privs> zone [zone102:102] sent a private message from [ghost], who is not on it\n",
      WAIT_MS));
  const std::string out = biller->out();
  size_t count = 0;
  for (size_t at = out.find(refused); at != std::string::npos; at = out.find(refused, at + 1))
    count++;
  EXPECT_EQ(count, 3u);

  // The player's own zone still speaks for it.
  a.send_private(":bob:(alice)> hi");
  EXPECT_EQ(received(b, 1), (std::vector<Got>{{B2Z_USER_PRIVATE, -1, 0, "(alice)> hi"}}));
}

TEST_F(MsgE2E, SquadMessageReachesEveryMemberOnEveryZone) {
  start();
  ZoneClient &a = zone(101);
  ZoneClient &b = zone(102);
  three_players(a, b);
  command(a, 1, "?squadjoin Wolves", "Squad set to Wolves.");
  command(b, 1, "?squadjoin wolves", "Squad set to wolves.");
  command(b, 2, "?squad bob", "[bob] is in wolves.");

  a.send_private(":#WOLVES:(alice)> hi");
  EXPECT_EQ(received(a, 1), (std::vector<Got>{{B2Z_USER_CHAT, 1, 0, "(WOLVES) alice> hi"}}));
  EXPECT_EQ(received(b, 2), (std::vector<Got>{{B2Z_USER_CHAT, 1, 0, "(WOLVES) alice> hi"}}));
}

TEST_F(MsgE2E, ChatReachesChannelMembersOnEveryZone) {
  start();
  ZoneClient &a = zone(101);
  ZoneClient &b = zone(102);
  three_players(a, b);
  command(a, 1, "?chat Staff,Help", "Chats set to: Staff,Help");
  command(b, 1, "?chat help,staff", "Chats set to: help,staff");
  command(b, 2, "?chat staff", "Chats set to: staff");

  a.send_chat(1, "1", "hello");
  EXPECT_EQ(received(a, 1), std::vector<Got>{});
  EXPECT_EQ(received(b, 1), (std::vector<Got>{{B2Z_USER_CHAT, 1, 2, "alice> hello"},
                                              {B2Z_USER_CHAT, 2, 1, "alice> hello"}}));
  b.send_chat(1, "1", "hi back");
  EXPECT_EQ(received(a, 1), (std::vector<Got>{{B2Z_USER_CHAT, 1, 2, "bob> hi back"}}));
  EXPECT_EQ(received(b, 1), std::vector<Got>{});
}

TEST_F(MsgE2E, SquadIsSavedWithTheUser) {
  start();
  ZoneClient &a = zone(101);
  login(a, "alice", 1);
  command(a, 1, "?squadjoin Night Owls", "Squad set to Night Owls.");
  a.send_logoff(1);
  EXPECT_EQ(std::string(login(a, "alice", 2).squad), "Night Owls");
  stop();
  EXPECT_EQ(db().scalar("SELECT Squad FROM Users WHERE Name='alice'"), "Night Owls");

  // After a restart the squad comes back from the row, and the save at the next stop
  // keeps it instead of writing an empty one over it.
  start();
  ZoneClient &again = zone(101);
  EXPECT_EQ(std::string(login(again, "alice", 1).squad), "Night Owls");
  stop();
  EXPECT_EQ(db().scalar("SELECT Squad FROM Users WHERE Name='alice'"), "Night Owls");
}

}  // namespace

// Lines go to the players reached now, in the order the server first stored them, however
// they came and went since: logged off and on again in another order, or loaded from the
// database after a restart (logins decided on the database's result thread).
TEST_F(MsgE2E, LinesFollowLoginsAndLogoffsInTheStoredOrder) {
  start();
  ZoneClient &a = zone(101);
  ZoneClient &b = zone(102);
  three_players(a, b);
  command(a, 1, "?chat Public,x", "Chats set to: Public,x");
  command(b, 1, "?chat x,public", "Chats set to: x,public");
  command(b, 2, "?chat PUBLIC", "Chats set to: PUBLIC");
  command(b, 1, "?squadjoin Wolves", "Squad set to Wolves.");
  command(b, 2, "?squadjoin wolves", "Squad set to wolves.");
  const std::vector<Got> both = {{B2Z_USER_CHAT, 1, 2, "alice> hi"},
                                 {B2Z_USER_CHAT, 2, 1, "alice> hi"}};
  a.send_chat(1, "1", "hi");
  EXPECT_EQ(received(b, 1), both);

  // Back in the other order, bob on another cid: still bob first.
  b.send_logoff(2);
  b.send_logoff(1);
  a.send_chat(1, "1", "hi");
  EXPECT_EQ(received(a, 1), std::vector<Got>{});
  login(b, "carol", 2);
  a.send_chat(1, "1", "hi");
  EXPECT_EQ(received(b, 2), (std::vector<Got>{{B2Z_USER_CHAT, 2, 1, "alice> hi"}}));
  login(b, "bob", 3);
  a.send_chat(1, "1", "hi");
  EXPECT_EQ(received(b, 2), (std::vector<Got>{{B2Z_USER_CHAT, 3, 2, "alice> hi"},
                                              {B2Z_USER_CHAT, 2, 1, "alice> hi"}}));
  a.send_private(":#WOLVES:(alice)> yo");
  EXPECT_EQ(received(b, 2), (std::vector<Got>{{B2Z_USER_CHAT, 3, 0, "(WOLVES) alice> yo"},
                                              {B2Z_USER_CHAT, 2, 0, "(WOLVES) alice> yo"}}));

  // After a restart the squads come back from the database, carol's record first now.
  stop();
  start();
  ZoneClient &a2 = zone(101);
  ZoneClient &b2 = zone(102);
  login(a2, "alice", 1);
  login(b2, "carol", 2);
  login(b2, "bob", 1);
  a2.send_private(":#wolves:(alice)> back");
  EXPECT_EQ(received(b2, 1), (std::vector<Got>{{B2Z_USER_CHAT, 2, 0, "(wolves) alice> back"},
                                               {B2Z_USER_CHAT, 1, 0, "(wolves) alice> back"}}));
  EXPECT_EQ(received(a2, 1), std::vector<Got>{});
}
