// What a zone or a player can make the real biller do beyond its rights: act for another
// zone's player, act without having logged in, run commands without a capability, or
// smuggle SQL, format directives or configuration lines in names and texts.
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
using Row = PrivateMariaDb::Row;

const char *const builtin_commands[] = {
    "recyclebiller", "shutdownbiller", "adduser",      "addzone",  "bremovemodule",
    "binsertmodule", "bmoduleinfo",    "blistmodules", "blistmod", "bgrouplogin",
    "bremovegroup",  "bsetgroup",      "bgetgroup",    "bset",     "bget",
    "breloadconf",   "bwarn",          "find",         "bversion", "bname",
    "bowner",        "buptime",        "squadjoin",    "squad",    "chat"};

// The zone handles its datagrams in order: when the reply to a command sent now is the
// next datagram the zone gets, nothing was sent to it for what came before.
void expect_nothing_before_marker(ZoneClient &z, int cid) {
  z.send_command(cid, "?squad marker");
  std::vector<unsigned char> m;
  ASSERT_TRUE(z.receive(m, WAIT_MS));
  UserText t{};
  ASSERT_TRUE(read_user_text(m.data(), (int)m.size(), &t)) << "datagram type " << int(m[0]);
  EXPECT_EQ(t.cid, cid);
  EXPECT_STREQ(t.text, "[marker] is offline.");
}

class Security : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db().running()) db().start();
    db().exec("DELETE FROM Users; DELETE FROM Zones");
  }

  void start() { ASSERT_TRUE(biller.start()) << biller.proc->out(); }

  // A zone with one logged-in player.
  std::unique_ptr<ZoneClient> zone_with(uint32_t serverid, const std::string &name, int cid) {
    auto z = biller.zone(serverid);
    EXPECT_TRUE(z) << serverid;
    if (!z) return z;
    int code = z->login_player(name, "pw", cid, WAIT_MS).code;
    EXPECT_TRUE(code == LOGIN_OK || code == LOGIN_NEW) << name << " " << code;
    return z;
  }

  void stop() { EXPECT_EQ(biller.stop(), 1) << biller.proc->err(); }

  BillerFixture biller;
};

TEST_F(Security, ACidHeldOnAnotherZoneNeverActsForThatPlayer) {
  start();
  auto a = zone_with(400, "Alice", 7);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->login_player("Carol", "pw", 9, WAIT_MS).code, LOGIN_NEW);
  EXPECT_EQ(run(*a, 7, "?squadjoin AlphaSq"), "Squad set to AlphaSq.");
  EXPECT_EQ(run(*a, 7, "?chat alphach"), "Chats set to: alphach");
  EXPECT_EQ(run(*a, 9, "?chat alphach"), "Chats set to: alphach");
  auto b = zone_with(401, "Bob", 8);
  ASSERT_TRUE(b);

  // Zone B names Alice's cid in every kind of player message.
  b->send_command(7, "?squadjoin Hijacked");
  b->send_command(7, "?chat hijacked");
  b->send_chat(7, "1", "not from Alice");
  std::vector<unsigned char> banner(BANNER_MIN, 0x5A);
  build_banner(banner.data(), 7, std::vector<unsigned char>(BANNER_LEN, 0x5A).data());
  b->send_raw(banner);
  b->send_logoff(7);

  expect_nothing_before_marker(*b, 8);
  expect_nothing_before_marker(*a, 9);
  // Alice is still logged in at zone A, with what she set herself.
  EXPECT_EQ(run(*a, 7, "?squad alice"), "[Alice] is in AlphaSq.");
  EXPECT_EQ(run(*a, 7, "?chat"), "Chats: alphach");
  a->send_chat(7, "1", "from Alice");
  EXPECT_EQ(next_text(*a, 9), "Alice> from Alice");
  // Her banner is hers: a new login hands back the one she had (none).
  ASSERT_EQ(a->login_player("Alice", "pw", 17, WAIT_MS).code, LOGIN_OK);
  for (const char *line : {"BM <billing> got command from unconnected user 7",
                           "BM <billing> got chat from unconnected user 7",
                           "BM <billing> got banner from unconnected user 7",
                           "BM <billing> got user logoff request from unconnected user"})
    EXPECT_TRUE(biller.proc->wait_for_output(line, WAIT_MS)) << line;
  PlayerLoginResponse r = a->login_player("Alice", "pw", 18, WAIT_MS);
  EXPECT_EQ(r.code, LOGIN_OK);
  EXPECT_EQ(std::vector<unsigned char>(r.banner, r.banner + BANNER_LEN),
            std::vector<unsigned char>(BANNER_LEN, 0));
  EXPECT_STREQ(r.squad, "AlphaSq");

  a.reset();
  b.reset();
  stop();
  EXPECT_EQ(db().query("SELECT Name, Squad FROM Users ORDER BY Name"),
            (std::vector<Row>{{"Alice", "AlphaSq"}, {"Bob", ""}, {"Carol", ""}}));
}

TEST_F(Security, ASenderThatHasNotLoggedInChangesNothing) {
  biller.write_conf("");
  start();
  auto legit = zone_with(0, "Alice", 1);
  ASSERT_TRUE(legit);
  EXPECT_EQ(run(*legit, 1, "?chat open"), "Chats set to: open");
  auto stranger = biller.client();

  std::vector<std::vector<unsigned char>> all;
  byte m[512];
  UserLogin ul{};
  memcpy(ul.name, "Intruder", 8);
  memcpy(ul.password, "pw", 2);
  ul.cid = 1;
  all.emplace_back(m, m + build_user_login(m, ul));
  all.emplace_back(m, m + build_user_logoff(m, 1, 0));
  all.emplace_back(m, m + build_broadcast(m, -1, 0, ":Alice:(Intruder)> hello"));
  all.emplace_back(m, m + build_broadcast(m, 1, 0, "broadcast"));
  all.emplace_back(m, m + build_command(m, 1, "?squadjoin Taken"));
  all.emplace_back(m, m + build_chat(m, 1, "1", "from nowhere"));
  std::vector<unsigned char> data(BANNER_LEN, 0x33);
  all.emplace_back(m, m + build_banner(m, 1, data.data()));
  all.emplace_back(m, m + build_score(m, 1, data.data()));
  all.emplace_back(m, m + build_capabilities(m, 3));
  std::vector<unsigned char> demo(DEMOGRAPHICS_MIN + 8, 0);
  demo[0] = Z2B_DEMOGRAPHICS;
  all.push_back(demo);
  all.push_back({Z2B_PING});
  all.push_back({Z2B_SERVER_LOGOFF});
  for (auto &d : all) stranger->send_raw(d);
  for (auto &d : all) stranger->send_raw(d, true);

  expect_nothing_before_marker(*legit, 1);
  EXPECT_EQ(run(*legit, 1, "?squad Alice"), "[Alice] is not in a squad.");
  EXPECT_EQ(run(*legit, 1, "?squad Intruder"), "[Intruder] is offline.");
  // Only the core acknowledgements of the reliable packets come back, and ZoneClient
  // consumes those.
  expect_nothing_before_key_response(*stranger);
  for (const char *line :
       {"got user login request from unconnected zone",
        "got user logoff request from unconnected zone", "got broadcast from unconnected zone",
        "got command from unconnected zone", "got chat from unconnected zone",
        "got banner from unconnected zone", "got score from unconnected zone",
        "got demographics from unconnected zone",
        "got server logoff request from unconnected zone"})
    EXPECT_TRUE(biller.proc->wait_for_output(std::string("BM <billing> ") + line, WAIT_MS)) << line;
  // The server logoff comes last in both rounds: once both are logged, so would be a line
  // for either round's capabilities.
  EXPECT_TRUE(biller.wait_for_count("got server logoff request from unconnected zone", 2));
  EXPECT_EQ(biller.count("got capabilities from"), 0);

  // Its login as a zone the rules do not admit: refused, nothing stored; the zone it
  // names by a wrong password stays as it is.
  EXPECT_EQ(stranger->login_zone(55, "pw", "Stranger", WAIT_MS), LOGIN_NOTFOUND);
  EXPECT_EQ(stranger->login_zone(0, "wrong", "Stranger", WAIT_MS), LOGIN_BADPASSWORD);
  stranger->send_player_login("Intruder", "pw", 2);
  expect_nothing_before_key_response(*stranger);
  expect_nothing_before_marker(*legit, 1);

  legit.reset();
  stranger.reset();
  stop();
  EXPECT_EQ(db().query("SELECT Name, Squad FROM Users"), (std::vector<Row>{{"Alice", ""}}));
  EXPECT_EQ(db().query("SELECT ServerID, Name, Password FROM Zones"),
            (std::vector<Row>{{"0", "zone0", "zonepw"}}));
}

// Each load that finds no zone ends in one refusal line: the lines count the statements.
TEST_F(Security, AnAddressTryingServerIdsCostsTheDatabaseOnlyItsBudget) {
  std::string zones = "INSERT INTO Zones (Name, Password, ServerID) VALUES ";
  for (int i = 0; i < 10; i++)
    zones += (i ? ",('" : "('") + std::string("hosted") + std::to_string(i) + "', 'hpw', " +
             std::to_string(500 + i) + ")";
  db().exec(zones);
  biller.write_conf("[Security]\nMaxAbsentZoneLoadsPerSecond = 1\n");
  start();
  auto legit = zone_with(0, "Alice", 1);
  ASSERT_TRUE(legit);
  // Zones the database has cost no budget, however many one address hosts.
  auto stranger = biller.client();
  for (uint32_t sid = 500; sid < 510; sid++)
    EXPECT_EQ(stranger->login_zone(sid, "hpw", "hosted", WAIT_MS), LOGIN_OK) << sid;
  const std::string refused = "is not in db, access denied.";
  auto started = std::chrono::steady_clock::now();
  const int tries = 100;
  for (int i = 0; i < tries; i++) {
    std::vector<unsigned char> m(SERVER_CONNECT_MIN);
    ServerConnect c{};
    c.serverid = 70000 + static_cast<uint32_t>(i);
    memcpy(c.name, "Guess", 5);
    memcpy(c.password, "pw", 2);
    build_server_connect(m.data(), c);
    stranger->send_raw(m);
    // A new player's load queues behind the zone load, if one was made, on the one
    // connection: once it is answered, that load has ended and logged its refusal.
    int code = legit->login_player("Guest" + std::to_string(i), "pw", 100 + i, WAIT_MS).code;
    ASSERT_EQ(code, LOGIN_NEW) << i;
  }
  long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  // Another IP has a budget of its own. Its refusal is logged after those of the loads
  // before it: once it is out, so are they.
  auto other = biller.client("127.0.0.2");
  EXPECT_EQ(other->login_zone(80000, "pw", "Other", WAIT_MS), LOGIN_NOTFOUND);
  ASSERT_TRUE(biller.proc->wait_for_output("zone [Other:80000] " + refused, WAIT_MS));
  // Two in a burst, then one a second (the last second begun counts whole).
  int loads = biller.count(refused) - 1;
  EXPECT_GE(loads, 2);
  EXPECT_LE(loads, 2 + static_cast<int>(seconds) + 1) << "over " << seconds << " s";
  // A zone in memory is answered as ever.
  EXPECT_EQ(stranger->login_zone(505, "hpw", "hosted", WAIT_MS), LOGIN_OK);
  legit.reset();
  stranger.reset();
  other.reset();
  stop();
}

TEST_F(Security, APlayerWithoutACapabilityCanRunNoCommand) {
  // Boss may set, so that a write-back shows what the others did not write.
  biller.dir.write("conf/groupdef.conf", "[default]\n[sysop]\ncmd_bset = 1\n");
  biller.dir.write("conf/staff.conf", "[Global]\nBoss = sysop\n");
  biller.write_conf("[Security]\nAllowAllZones = 1\n[Config]\nFlushDirtyValuesInterval = 10\n");
  std::string conf_before = biller.dir.read("conf/global.conf");
  start();
  ASSERT_TRUE(biller.proc->wait_for_output("BI <main> Running main loop", WAIT_MS));
  int loaded = biller.count("<cmod> Loading");
  auto z = zone_with(410, "Pleb", 3);
  ASSERT_TRUE(z);
  for (const char *c : builtin_commands) {
    for (std::string line : {std::string("?") + c, std::string("?") + c + " Sec:Key=1",
                             std::string("?") + c + " Other:pw"}) {
      SCOPED_TRACE(line);
      EXPECT_EQ(run(*z, 3, line), std::string("You are not allowed to use ?") + c + ".");
    }
  }
  // None of them had an effect: the server runs, nothing was set, created or loaded.
  EXPECT_EQ(run(*z, 3, "?bget Sec:Key"), "You are not allowed to use ?bget.");
  EXPECT_FALSE(biller.proc->exited());
  // A permanent setting made after them: the write-back that puts it into the file
  // would have written theirs too.
  ASSERT_EQ(z->login_player("Boss", "pw", 4, WAIT_MS).code, LOGIN_NEW);
  EXPECT_EQ(run(*z, 4, "?bset Test:Marker=1"), "Set Test:Marker=1");
  std::string conf = biller.dir.read("conf/global.conf");
  for (int i = 0; i < 3000 && conf.find("\nTest:Marker = 1\n") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    conf = biller.dir.read("conf/global.conf");
  }
  ASSERT_EQ(conf.rfind(conf_before, 0), 0u) << conf;
  EXPECT_TRUE(std::regex_match(conf.substr(conf_before.size()),
                               std::regex("\n*; Set by Boss on [^\n]+\nTest:Marker = 1\n+")))
      << conf;
  z.reset();
  stop();
  EXPECT_EQ(biller.dir.read("conf/global.conf"), conf);
  EXPECT_EQ(db().query("SELECT Name FROM Users ORDER BY Name"),
            (std::vector<Row>{{"Boss"}, {"Pleb"}}));
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Zones"), "1");
  EXPECT_EQ(biller.count("<cmod> Loading"), loaded) << "no module was loaded by a command";
}

std::string hex(const std::string &bytes) {
  std::string out;
  const char *digits = "0123456789ABCDEF";
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST_F(Security, HostileNamesAndTextsAreStoredAndRelayedAsData) {
  biller.dir.write("conf/groupdef.conf",
                   std::string(player_groupdef) + "[staff]\ncmd_bset = 1\ncmd_bget = 1\n" +
                       "cmd_squadjoin = 1\ncmd_squad = 1\ncmd_chat = 1\ncmd_breloadconf = 1\n");
  biller.dir.write("conf/staff.conf", "[Global]\nBoss = staff\n");
  biller.write_conf("[Security]\nAllowAllZones = 1\n[Config]\nFlushDirtyValuesInterval = 10\n");
  start();
  auto z = zone_with(420, "Boss", 1);
  ASSERT_TRUE(z);

  const std::vector<std::string> names = {
      "O'Brien'; DELETE FROM Users; --",
      "back\\slash\\",
      "%s%n%x%x%p",
      "quote\" OR \"1\"=\"1",
      "line\nfeed\rreturn",
      "tab\there\x01\x7F\xFF",
  };
  const std::vector<std::string> passwords = {"pw'", "p\\w", "%n%n", "\"", "a\nb", "\xFE"};
  for (size_t i = 0; i < names.size(); i++) {
    PlayerLoginResponse r = z->login_player(names[i], passwords[i], 10 + (int)i, WAIT_MS);
    EXPECT_EQ(r.code, LOGIN_NEW) << i;
    EXPECT_EQ(std::string(r.name), names[i].substr(0, RESPONSE_NAME_LEN)) << i;
  }
  // A field with a NUL before its end carries only what comes before the NUL.
  UserLogin ul{};
  memcpy(ul.name, "Nul\0Tail'--", 11);
  memcpy(ul.password, "pw\0hidden", 9);
  ul.cid = 30;
  byte m[USER_LOGIN_MIN];
  z->send_raw(m, build_user_login(m, ul));
  std::vector<unsigned char> resp;
  ASSERT_TRUE(z->receive_match(resp, WAIT_MS, [](const std::vector<unsigned char> &v) {
    return v.size() == PLAYER_LOGIN_RESPONSE_LEN && v[0] == B2Z_PLAYER_LOGIN_RESPONSE;
  }));
  PlayerLoginResponse r = read_player_login_response(resp.data(), (int)resp.size());
  EXPECT_EQ(r.code, LOGIN_NEW);
  EXPECT_STREQ(r.name, "Nul");
  EXPECT_EQ(z->login_player("Nul", "pw", 31, WAIT_MS).code, LOGIN_OK);

  // Squads and chat lists with quotes and directives, and texts relayed byte for byte.
  const std::string squad = "it's \\ %s%n\"";
  EXPECT_EQ(run(*z, 10, "?squadjoin " + squad), "Squad set to " + squad + ".");
  EXPECT_EQ(run(*z, 12, "?squad " + names[0]), "[" + names[0] + "] is in " + squad + ".");
  EXPECT_EQ(run(*z, 12, "?squad %s%n"), "[%s%n] is offline.");
  EXPECT_EQ(run(*z, 10, "?chat %s,x'y"), "Chats set to: %s,x'y");
  EXPECT_EQ(run(*z, 12, "?chat X'Y"), "Chats set to: X'Y");
  const std::string text = "%s%n %x%x %p '\" \\ ; -- DROP TABLE Users";
  z->send_chat(10, "2", text);
  std::vector<unsigned char> got;
  ASSERT_TRUE(z->receive_match(got, WAIT_MS, [](const std::vector<unsigned char> &v) {
    return !v.empty() && v[0] == B2Z_USER_CHAT;
  }));
  std::vector<unsigned char> want(USER_CHAT_LEN, 0);
  std::string line = names[0] + "> " + text;
  build_user_chat(want.data(), 12, 1, line.c_str(), (int)line.size());
  EXPECT_EQ(got, want);
  z->send_private(":" + names[1] + ":(" + names[2] + ")> " + text, 4);
  ASSERT_TRUE(z->receive_match(got, WAIT_MS, [](const std::vector<unsigned char> &v) {
    return !v.empty() && v[0] == B2Z_USER_PRIVATE;
  }));
  line = "(" + names[2] + ")> " + text;
  want.assign(USER_PRIVATE_LEN, 0);
  build_user_private(want.data(), 4, line.c_str(), (int)line.size());
  EXPECT_EQ(got, want);
  z->send_private(":#" + squad + ":(Boss)> " + text);
  UserText t;
  ASSERT_TRUE(
      z->receive_text(t, WAIT_MS, [](const UserText &u) { return u.type == B2Z_USER_CHAT; }));
  EXPECT_EQ(t.cid, 10);
  EXPECT_EQ(std::string(t.text), "(" + squad + ") Boss> " + text);

  // Settings: a line feed in a value never adds a line to the file; directives stay text.
  std::string conf_before = biller.dir.read("conf/global.conf");
  z->send_command(1, "?bset Sec:Inject=first\nInjected:Key = evil");
  z->send_command(1, "?bset Sec:Carriage=one\r[Injected]");
  z->send_command(1, "?bset Sec:Fmt=%s%n%x");
  // The replies of the first two, however they are cut into lines, come before.
  for (int i = 0; i < 10 && t.text != std::string("Set Sec:Fmt=%s%n%x"); i++)
    ASSERT_TRUE(z->receive_text(t, WAIT_MS, [](const UserText &u) { return u.cid == 1; }));
  EXPECT_STREQ(t.text, "Set Sec:Fmt=%s%n%x");
  EXPECT_EQ(run(*z, 1, "?bget Sec:Fmt"), "Sec:Fmt=%s%n%x");
  std::string conf;
  for (int i = 0; i < 3000; i++) {
    conf = biller.dir.read("conf/global.conf");
    if (conf.find("Sec:Fmt = %s%n%x\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(conf.find("\nSec:Fmt = %s%n%x\n"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("Injected"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("evil"), std::string::npos) << conf;
  EXPECT_EQ(conf.find('\r'), std::string::npos) << conf;
  EXPECT_EQ(conf.rfind(conf_before, 0), 0u) << "lines before the new ones changed";
  EXPECT_TRUE(biller.proc->wait_for_output("control character in key or value", WAIT_MS));
  z->send_command(1, "?breloadconf -f");
  z->send_command(1, "?bget Injected:Key");
  std::string reply;
  for (int i = 0; i < 10 && reply.rfind("Injected:Key", 0) != 0; i++) reply = next_text(*z, 1);
  EXPECT_EQ(reply, "Injected:Key not found.");

  z.reset();
  stop();
  conf = biller.dir.read("conf/global.conf");
  EXPECT_EQ(conf.find("Injected"), std::string::npos) << conf;
  auto rows = db().query("SELECT HEX(Name), HEX(Password) FROM Users ORDER BY UserID");
  std::vector<Row> expected = {{hex("Boss"), hex("pw")}};
  for (size_t i = 0; i < names.size(); i++) expected.push_back({hex(names[i]), hex(passwords[i])});
  expected.push_back({hex("Nul"), hex("pw")});
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(db().scalar("SELECT HEX(Squad) FROM Users WHERE Name = " + db().quote(names[0])),
            hex(squad));
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Zones"), "1");
}

}  // namespace
