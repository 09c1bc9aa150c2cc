// The admin API against the real biller: tokens, capabilities, bodies, every endpoint, the
// refused loads, TLS, and billerctl driving it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/biller_fixture.h"
#include "tests/support/free_port.h"
#include "tools/http_client.h"
#include "util/json.h"

namespace {

using namespace e2e;

// Both tokens are 22 characters long, above the minimum of 16 that RefusesToLoad checks. The last
// digit of alice's matters too: the tests change it to 8 to make a wrong token.
const char kAliceToken[] = "alice-token-0123456789";
const char kBobToken[] = "bob-token-9876543210ab";

// LoginsByNameOrAddress looks for "billing\n" in this list and inserts a module in front of it.
// Without that entry find gives npos and the insert throws.
const char admin_modules[] =
    "logman\nlog_console\nmainloop\nconfig\nnet\nproto_core\nplayerdata\nzonedata\nsql\n"
    "data_sql\ntext\ncapman\ncmdman\nbans\npassword\nbilling\nprivs\nsquads\nchats\nusercmd\n"
    "bancmd\nadmin\n";

// sysop may do everything the API offers; bob's group "default" only what players may.
const char admin_groupdef[] =
    "[default]\ncmd_squadjoin = 1\n"
    "[sysop]\nisstaff = 1\nhigher_than_default = 1\ncmd_bban = 1\ncmd_bunban = 1\n"
    "cmd_bbaninfo = 1\ncmd_find = 1\ncmd_bstatus = 1\ncmd_adduser = 1\ncmd_addzone = 1\n"
    "cmd_bwarn = 1\ncmd_buptime = 1\ncmd_blistmodules = 1\ncmd_bremovemodule = 1\n";

// A server's settings on a port of its own. The order of the fields matters: url is built from
// port, so port has to be initialised before it.
struct AdminServer {
  BillerFixture b;
  int port = free_tcp_port();
  std::string url = "http://127.0.0.1:" + std::to_string(port);

  // Writes the files but starts nothing, so a test can still replace any of them before it calls
  // b.start() itself.
  AdminServer() {
    b.dir.write("conf/modules.conf", admin_modules);
    b.dir.write("conf/groupdef.conf", admin_groupdef);
    b.write_conf(settings(listen()));
  }
  std::string listen() const { return "Listen = 127.0.0.1:" + std::to_string(port) + "\n"; }
  // The [Admin] section comes last and security lands inside [Security]. A caller may therefore
  // append a whole further section to the result, as long as each piece passed in ends with a
  // newline. With tokens false the Tokens line is left out, so that admin_extra can bring its own
  // or none.
  std::string settings(const std::string &admin_extra, bool tokens = true,
                       const std::string &security = "") const {
    std::string t = tokens ? std::string("Tokens = alice:sysop:") + kAliceToken +
                                 ", bob:default:" + kBobToken + "\n"
                           : "";
    return "[Security]\nAllowAllZones = 1\n" + security + "[Admin]\n" + t + admin_extra;
  }
  // Sends one request as alice unless told otherwise. An empty token stands for a request without
  // one, and a status of 0 in the answer is what the tests expect where no HTTP answer came back.
  HttpAnswer call(const std::string &method, const std::string &path, const std::string &body = "",
                  const std::string &token = kAliceToken) const {
    return http_request(url, method, path, token, body, WAIT_MS);
  }
};

// A body that does not parse marks the test failed but does not end it, since a fatal assertion
// cannot be used in a function that returns a value. The caller goes on with whatever v holds.
json::Value parsed(const HttpAnswer &a) {
  json::Value v;
  std::string error;
  EXPECT_TRUE(json::parse(a.body, &v, &error)) << error << " in " << a.body;
  return v;
}

// The reply lines of an answer, one per line.
std::string lines_of(const HttpAnswer &a) {
  json::Value v = parsed(a);
  std::string out;
  // An answer without "lines" gives an empty string, so a search for text in it fails in the
  // caller instead of crashing here.
  if (const json::Value *l = v.get("lines"))
    for (const json::Value &x : l->items) out += x.s + "\n";
  return out;
}

// One request and a piece of text its successful answer must contain. The rows share one server
// and run in order, so a row may rely on what an earlier one did.
struct EndpointCase {
  const char *method;
  const char *path;
  const char *body;
  // In the answer to the sysop's token.
  const char *answer;
};

TEST(AdminApi, EveryEndpointChecksTokenCapabilityAndBody) {
  AdminServer s;
  ASSERT_TRUE(s.b.start());
  auto z = s.b.zone(7);
  ASSERT_TRUE(z);
  // dave has to be online before the table runs: the rows expect one player in zone 7, find him by
  // name, and count him as the one receiver of the broadcast.
  ASSERT_EQ(z->login_player("dave", "davepw", 1, WAIT_MS).code, bproto::LOGIN_NEW);

  // The order carries state: mallory is banned, then listed, then unbanned, and newbie is created
  // before the password is reset. The players row searches for "AV" and must find dave, so the
  // name filter matches a part of the name and ignores case.
  const EndpointCase cases[] = {
      {"POST", "/api/command", R"({"line": "?bbaninfo dave"})", "dave is not banned."},
      {"GET", "/api/zones", "", R"("serverid":7,"name":"zone7","connected":true,"online":1)"},
      {"GET", "/api/players?name=AV&zone=7", "", R"("name":"dave","squad":"","zone":7)"},
      {"POST", "/api/bans", R"({"kind": "player", "key": "mallory", "duration": "90d",
         "reason": "cheating"})",
       "Banned mallory until"},
      {"GET", "/api/bans", "", R"("kind":"player","key":"mallory")"},
      {"DELETE", "/api/bans/player/mallory", "", "Unbanned mallory."},
      {"POST", "/api/users", R"({"name": "newbie", "password": "secret1"})",
       "Created the user [newbie]."},
      {"POST", "/api/users/newbie/password", R"({"password": "secret2"})",
       R"({"changed":"newbie"})"},
      {"GET", "/api/users/dave", "",
       R"({"name":"dave","group":"default","banned":false,"squad":"","online":true,)"
       R"("created":null,"lastlogin":")"},
      {"POST", "/api/zones", R"({"serverid": 77, "password": "zonepw77"})", "Created ServerID 77."},
      {"POST", "/api/broadcast", R"({"text": "restart at noon", "zone": 7})", R"({"sent":1})"},
  };
  for (const EndpointCase &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The permitted request goes first and takes effect. The refused ones after it repeat the same
    // method, path and body, so only the token can explain the different status.
    HttpAnswer ok = s.call(c.method, c.path, c.body);
    EXPECT_EQ(ok.status, 200) << ok.error << ok.body;
    // Command endpoints wrap their text in "lines", which is decoded before the search. Other
    // answers are compared as raw JSON, so the order of members and the lack of blanks count as
    // well.
    std::string shown = ok.body.find("\"lines\"") != std::string::npos ? lines_of(ok) : ok.body;
    EXPECT_NE(shown.find(c.answer), std::string::npos) << shown;

    // This differs from alice's token in the last digit only and has the same length, so a
    // comparison of the length or of a prefix would wrongly accept it.
    HttpAnswer wrong = s.call(c.method, c.path, c.body, "alice-token-0123456788");
    EXPECT_EQ(wrong.status, 401) << wrong.body;
    EXPECT_NE(parsed(wrong).str("error"), nullptr);
    HttpAnswer none = s.call(c.method, c.path, c.body, "");
    EXPECT_EQ(none.status, 401);

    // Bob's token is valid, hence 403 where an unknown token gets 401. The message has to name his
    // group and the capability that is lacking.
    HttpAnswer lacking = s.call(c.method, c.path, c.body, kBobToken);
    EXPECT_EQ(lacking.status, 403) << lacking.body;
    json::Value refusal = parsed(lacking);
    const std::string *e = refusal.str("error");
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->find("default lacks the capability cmd_"), std::string::npos) << *e;

    if (strcmp(c.method, "POST") == 0) {
      // In turn: an object cut off, an array at the top level, text after the object, an empty
      // body, and a member given twice. A parser that kept the last duplicate would let the final
      // one past the syntax check.
      for (const char *bad : {"{\"line\": ", "[1, 2]", "{\"a\": 1} x", "", "{\"a\":1,\"a\":2}"}) {
        HttpAnswer malformed = s.call(c.method, c.path, bad);
        EXPECT_EQ(malformed.status, 400) << bad << ": " << malformed.body;
        EXPECT_NE(parsed(malformed).str("error"), nullptr) << malformed.body;
      }
      // Well-formed JSON without the members the endpoint needs.
      HttpAnswer missing = s.call(c.method, c.path, "{\"other\": true}");
      EXPECT_EQ(missing.status, 400) << missing.body;
    }
  }

  // The reset password is newbie's now, the old one no longer.
  EXPECT_EQ(z->login_player("newbie", "secret1", 2, WAIT_MS).code, bproto::LOGIN_BADPASSWORD);
  EXPECT_EQ(z->login_player("newbie", "secret2", 3, WAIT_MS).code, bproto::LOGIN_OK);
  // Both requests are well formed and come from a capable token, so the 404 can only be about the
  // user.
  EXPECT_EQ(s.call("GET", "/api/users/nobody").status, 404);
  EXPECT_EQ(s.call("POST", "/api/users/nobody/password", R"({"password": "x"})").status, 404);

  // The broadcast reached dave as ?bwarn's warning, signed by the token's name.
  bproto::UserText t;
  // The predicate passes over texts that are not coloured, so other chat arriving first does not
  // disturb the check.
  ASSERT_TRUE(z->receive_text(t, WAIT_MS, [](const bproto::UserText &u) { return u.coloured; }));
  EXPECT_EQ(std::string(t.text), "WARNING: restart at noon -api:alice");
  // No token reaches the log, neither a valid one nor a wrong guess.
  EXPECT_EQ(s.b.count("token-"), 0);
  EXPECT_EQ(s.b.stop(), 1);
  EXPECT_EQ(s.b.sanitizer_report(), "");
}

// The login log read by name or address, newest first; refused without one of them, with
// a wrong token or without the capability; unavailable while the log is off.
TEST(AdminApi, LoginsByNameOrAddress) {
  AdminServer s;
  std::string mods = admin_modules;
  // The list then reads password, loginlog, billing.
  mods.insert(mods.find("billing\n"), "loginlog\n");
  s.b.dir.write("conf/modules.conf", mods);
  // The sysop section is the last one in admin_groupdef, so the appended line belongs to it. Bob's
  // group stays without the capability, which the 403 below depends on.
  s.b.dir.write("conf/groupdef.conf", std::string(admin_groupdef) + "cmd_blogins = 1\n");
  s.b.write_conf(s.settings(s.listen()) + "[Accounts]\nLoginLog = 1\n");
  // Rows left by an earlier run would break the exact count of two below and could displace the
  // newest row.
  e2e::db().exec("DELETE FROM LoginLog");
  ASSERT_TRUE(s.b.start());
  auto z = s.b.zone(7);
  ASSERT_TRUE(z);
  // 10.0.0.1 and 10.0.0.2 as the login's ip field carries them.
  ASSERT_EQ(e2e::login_from(*z, "lena", "lenapw", 1, 0x0100000A), bproto::LOGIN_NEW);
  ASSERT_EQ(e2e::login_from(*z, "lena", "guess", 2, 0x0200000A), bproto::LOGIN_BADPASSWORD);
  ASSERT_EQ(e2e::login_from(*z, "marco", "marcopw", 3, 0x0100000A), bproto::LOGIN_NEW);
  // The rows are written within a tenth of a second or so; the bound is for slow machines.
  HttpAnswer byname;
  // Polls until lena's second login shows up, because the answer to a login does not wait for its
  // row. If it never appears the loop simply ends and the checks below report it. Asking for LENA
  // also shows that the name is matched without regard to case.
  for (int waited = 0; waited < WAIT_MS; waited += 50) {
    byname = s.call("GET", "/api/logins?name=LENA");
    if (byname.body.find("bad_password") != std::string::npos) break;
    fullsleep(50);
  }
  ASSERT_EQ(byname.status, 200) << byname.body;
  json::Value v = parsed(byname);
  const json::Value *rows = v.get("logins");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->items.size(), 2u) << byname.body;
  EXPECT_EQ(*rows->items[0].str("result"), "bad_password");
  EXPECT_EQ(*rows->items[0].str("ip"), "10.0.0.2");
  EXPECT_EQ(*rows->items[1].str("result"), "new");
  EXPECT_EQ(*rows->items[1].str("name"), "lena");
  HttpAnswer byip = s.call("GET", "/api/logins?ip=10.0.0.1&count=1");
  ASSERT_EQ(byip.status, 200);
  EXPECT_NE(byip.body.find(R"("name":"marco","serverid":7,"ip":"10.0.0.1","code":1)"),
            std::string::npos)
      << byip.body;
  EXPECT_EQ(byip.body.find("lena"), std::string::npos) << byip.body;
  // Neither key, both keys at once, a range in place of a single address, and a count of zero.
  for (const char *bad : {"/api/logins", "/api/logins?name=lena&ip=10.0.0.1",
                          "/api/logins?ip=10.0.0.0/8", "/api/logins?name=lena&count=0"})
    EXPECT_EQ(s.call("GET", bad).status, 400) << bad;
  EXPECT_EQ(s.call("GET", "/api/logins?name=lena", "", "alice-token-0123456788").status, 401);
  EXPECT_EQ(s.call("GET", "/api/logins?name=lena", "", kBobToken).status, 403);
  EXPECT_EQ(s.b.stop(), 1);

  // Without the log the endpoint says so.
  AdminServer off;
  std::string groupdef = std::string(admin_groupdef) + "cmd_blogins = 1\n";
  off.b.dir.write("conf/groupdef.conf", groupdef);
  ASSERT_TRUE(off.b.start());
  HttpAnswer none = off.call("GET", "/api/logins?name=lena");
  EXPECT_EQ(none.status, 503) << none.body;
  EXPECT_EQ(off.b.stop(), 1);
}

TEST(AdminApi, CommandRunsAsTheTokensNameAndGroup) {
  AdminServer s;
  ASSERT_TRUE(s.b.start());
  HttpAnswer ban = s.call("POST", "/api/command", R"({"line": "?bban dave:1d:spam"})");
  ASSERT_EQ(ban.status, 200) << ban.body;
  EXPECT_NE(lines_of(ban).find("Banned dave until"), std::string::npos) << ban.body;
  // Sent without the leading question mark, which is optional here. The log line checked below
  // shows the command in that bare form.
  HttpAnswer info = s.call("POST", "/api/command", R"({"line": "bbaninfo dave"})");
  EXPECT_NE(lines_of(info).find("by api:alice: spam"), std::string::npos) << info.body;
  // As a staff player's line: the command manager's log line names the actor.
  EXPECT_TRUE(s.b.wait_for_count("<cmdman> command by api:alice: bbaninfo dave", 1));
  // A deferred command answers from the main loop's backlog, later.
  HttpAnswer mods = s.call("POST", "/api/command", R"({"line": "?blistmodules"})");
  EXPECT_NE(lines_of(mods).find("admin"), std::string::npos) << mods.body;
  // A command the group lacks is refused before it runs; an unknown word goes its way.
  HttpAnswer denied = s.call("POST", "/api/command", R"({"line": "?bban x:1d"})", kBobToken);
  EXPECT_EQ(denied.status, 403);
  HttpAnswer unknown = s.call("POST", "/api/command", R"({"line": "?nosuchword"})");
  EXPECT_EQ(unknown.status, 200) << unknown.body;
  EXPECT_EQ(s.call("GET", "/api/nothing").status, 404);
  // The module unloaded by a command of its own: that request is answered as the module
  // goes, and the server serves on without it.
  HttpAnswer gone = s.call("POST", "/api/command", R"({"line": "?bremovemodule admin"})");
  // Two outcomes are accepted, since the module goes away while its own request is open: a 503
  // answer, or a connection that ends without any HTTP answer, seen as 0.
  EXPECT_TRUE(gone.status == 503 || gone.status == 0) << gone.status << gone.body;
  EXPECT_TRUE(s.b.wait_for_count("<cmdman> command by api:alice: bremovemodule admin", 1));
  // Nothing serves the API any more, while the zone connecting next shows that the biller itself
  // goes on.
  EXPECT_EQ(s.call("GET", "/api/zones").status, 0);
  auto z = s.b.zone(12);
  EXPECT_TRUE(z);
  EXPECT_EQ(s.b.stop(), 1);
  EXPECT_EQ(s.b.sanitizer_report(), "");
}

// Slow clients hold the connections of Admin:MaxConnections and nothing else: the zones are
// served meanwhile, and a connection freed serves a request again.
TEST(AdminApi, SlowClientsHoldOnlyTheirConnections) {
  AdminServer s;
  // Replaces the settings the constructor wrote. The limit of two matches the two sockets opened
  // below, which together leave no connection free.
  s.b.write_conf(s.settings(s.listen() + "MaxConnections = 2\n"));
  ASSERT_TRUE(s.b.start());
  std::vector<int> slow;
  for (int i = 0; i < 2; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)s.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // The blank line that ends the headers is missing, so the server has to keep waiting for the
    // rest. The size less one leaves out the terminating null, and MSG_NOSIGNAL turns a closed
    // peer into a failed send instead of a signal that would kill the test program.
    const char partial[] = "GET /api/zones HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(send(fd, partial, sizeof partial - 1, MSG_NOSIGNAL), (ssize_t)sizeof partial - 1);
    slow.push_back(fd);
  }
  auto z = s.b.zone(11);
  ASSERT_TRUE(z) << "the zones were not served while the API was full";
  EXPECT_EQ(z->login_player("gina", "pw", 1, WAIT_MS).code, bproto::LOGIN_NEW);
  // A request waits for a free connection: the silent ones are closed after 10 seconds.
  HttpAnswer waited = s.call("GET", "/api/zones");
  EXPECT_EQ(waited.status, 200) << waited.error;
  for (int fd : slow) {
    // Without a receive timeout a connection the server left open would hang the test. With it
    // recv returns -1, which the check below tells apart from the 0 of an orderly close.
    timeval tv = {WAIT_MS / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0) << "a silent connection was not closed";
    close(fd);
  }
  EXPECT_EQ(s.b.stop(), 1);
}

// A broadcast is one warning per online player of the zone asked for, or of all: past 64
// receivers as copies of one datagram, each with its player's cid.
TEST(AdminApi, BroadcastWarnsEveryOnlinePlayerOnce) {
  AdminServer s;
  ASSERT_TRUE(s.b.start());
  auto many = s.b.zone(21), one = s.b.zone(22);
  ASSERT_TRUE(many && one);
  // Just past the 64 receivers at which the sending changes, so the loop below gives cids 1 to 70
  // and both sides of that limit are used.
  const int players = 70;
  for (int cid = 1; cid <= players; cid++)
    ASSERT_EQ(many->login_player("crowd" + std::to_string(cid), "pw", cid, WAIT_MS).code,
              bproto::LOGIN_NEW);
  ASSERT_EQ(one->login_player("loner", "pw", 5, WAIT_MS).code, bproto::LOGIN_NEW);
  // Reads up to count warnings and returns the distinct cids. A warning that never comes ends the
  // loop early and a repeated cid is stored once, so either leaves the set smaller than count.
  auto warned = [](ZoneClient &z, int count, const std::string &want) {
    std::set<int> cids;
    for (int i = 0; i < count; i++) {
      bproto::UserText t;
      if (!z.receive_text(t, WAIT_MS, [](const bproto::UserText &u) { return u.coloured; })) break;
      EXPECT_EQ(std::string(t.text), want);
      cids.insert(t.cid);
    }
    return cids;
  };

  HttpAnswer zone = s.call("POST", "/api/broadcast", R"({"text": "only here", "zone": 21})");
  EXPECT_EQ(zone.body, "{\"sent\":70}\n");
  std::set<int> got = warned(*many, players, "WARNING: only here -api:alice");
  EXPECT_EQ(got.size(), (size_t)players);
  // Seventy distinct cids with a smallest of 1 and a largest of 70 can only be the whole range
  // from 1 to 70.
  EXPECT_EQ(*got.begin(), 1);
  EXPECT_EQ(*got.rbegin(), players);
  // Zone 22 was not asked for, so its player must have received nothing.
  expect_nothing_before_key_response(*one);

  HttpAnswer all = s.call("POST", "/api/broadcast", R"({"text": "everyone"})");
  // Seventy in zone 21 and one in zone 22.
  EXPECT_EQ(all.body, "{\"sent\":71}\n");
  EXPECT_EQ(warned(*many, players, "WARNING: everyone -api:alice").size(), (size_t)players);
  EXPECT_EQ(warned(*one, 1, "WARNING: everyone -api:alice"), std::set<int>{5});
  // The set of cids cannot show a warning sent beyond the seventy read, so this checks that none
  // is left over.
  expect_nothing_before_key_response(*many);
  EXPECT_EQ(s.b.stop(), 1);
  EXPECT_EQ(s.b.sanitizer_report(), "");
}

// With hashing on, a login that checked out is remembered; the reset must end that too.
TEST(AdminApi, PasswordResetEndsTheOldPasswordWithHashing) {
  AdminServer s;
  // The hash settings go into [Security] through the third argument. 8192 KiB is 8 MiB of memory
  // for a hash, with a single pass.
  s.b.write_conf(s.settings(s.listen(), true,
                            "PasswordHash = argon2id\nHashOpsLimit = 1\nHashMemLimitKiB = 8192\n"));
  ASSERT_TRUE(s.b.start());
  auto z = s.b.zone(8);
  ASSERT_TRUE(z);
  HttpAnswer add = s.call("POST", "/api/users", R"({"name": "erin", "password": "first"})");
  EXPECT_NE(lines_of(add).find("Created the user [erin]."), std::string::npos) << add.body;
  // This login must come before the reset. It is what makes the server remember the old password
  // as checked; without it the refusal below would prove nothing about that memory.
  EXPECT_EQ(z->login_player("erin", "first", 1, WAIT_MS).code, bproto::LOGIN_OK);
  z->send_logoff(1);
  HttpAnswer reset = s.call("POST", "/api/users/erin/password", R"({"password": "second"})");
  EXPECT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(z->login_player("erin", "first", 2, WAIT_MS).code, bproto::LOGIN_BADPASSWORD);
  EXPECT_EQ(z->login_player("erin", "second", 3, WAIT_MS).code, bproto::LOGIN_OK);
  // The count is of a plain word, so a log message that used "second" for another reason would
  // fail this too. Keep that in mind when changing the password or the messages.
  EXPECT_EQ(s.b.count("second"), 0) << "a password reached the log";
  EXPECT_EQ(s.b.stop(), 1);
  EXPECT_EQ(s.b.sanitizer_report(), "");
}

// billerctl's exit status and what it printed, standard error after standard output.
struct Ctl {
  int status;
  std::string out;
};

// The arguments are shell text, so values with blanks need quotes of their own. It runs in the
// server's directory, which is why the tests can name ctl.conf and cert.pem without a path.
// Because of exec the exit status is billerctl's own, and with /dev/null as input it cannot wait
// for someone to type.
Ctl billerctl(const AdminServer &s, const std::string &shell_args, const std::string &env = "") {
  Process p("/bin/sh", s.b.dir.path(),
            {"-c", env + " exec " BILLERCTL_BINARY " " + shell_args + " </dev/null"});
  int status = p.wait_exit(WAIT_MS);
  return {status, p.out() + p.err()};
}

// Runs billerctl on a pseudo-terminal, answering each prompt with the password; returns
// the exit status, and all the terminal showed in *shown.
int billerctl_on_terminal(const std::vector<std::string> &args, const std::string &password,
                          std::string *shown) {
  int master;
  // The child gets the terminal as its standard input, output and error, so billerctl sees a real
  // terminal and asks for the password there.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char *> argv = {const_cast<char *>(BILLERCTL_BINARY)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(BILLERCTL_BINARY, argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and buffered output copied from
    // the test program, and 127 cannot be mistaken for the statuses 0, 1 and 2 the tests expect of
    // billerctl.
    _exit(127);
  }
  size_t answered = 0;
  for (;;) {
    pollfd pf = {master, POLLIN, 0};
    if (poll(&pf, 1, WAIT_MS) <= 0) break;
    char buf[512];
    ssize_t n = read(master, buf, sizeof buf);
    // On Linux, reading the master after the child has closed its side fails with EIO instead of
    // returning 0, so an error counts as the normal end here.
    if (n <= 0) break;
    shown->append(buf, (size_t)n);
    // One answer per prompt seen ("Password: ", then "Again: ").
    size_t prompts = 0;
    // Counts over everything shown so far, not just the latest piece. A prompt split between two
    // reads, "Password:" and then " ", is thus still found, and answered keeps it from being
    // answered twice.
    for (size_t at = shown->find(": "); at != std::string::npos; at = shown->find(": ", at + 1))
      prompts++;
    // The limit of two keeps later output that happens to contain a colon and a blank from being
    // taken for a third prompt.
    for (; answered < prompts && answered < 2; answered++) {
      std::string line = password + "\n";
      if (write(master, line.data(), line.size()) != (ssize_t)line.size()) break;
    }
  }
  // Closed before the wait: if the loop ended on a timeout, the hangup normally ends a child still
  // running, which waitpid would otherwise wait for without limit.
  close(master);
  int status;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The statuses checked are 0 for success, 1 for a request that was refused or failed, and 2 for a
// wrong command line, which also prints the usage.
TEST(Billerctl, DrivesBansPasswordsAndCommandsWithItsExitStatuses) {
  AdminServer s;
  ASSERT_TRUE(s.b.start());
  auto z = s.b.zone(9);
  ASSERT_TRUE(z);
  std::string alice = "--url " + s.url + " --token " + kAliceToken;
  std::string bob = "--url " + s.url + " --token " + kBobToken;

  Ctl ban = billerctl(s, alice + " ban mallory 1d 'spamming the lobby'");
  EXPECT_EQ(ban.status, 0) << ban.out;
  EXPECT_NE(ban.out.find("Banned mallory until"), std::string::npos) << ban.out;
  Ctl info = billerctl(s, alice + " run '?bbaninfo mallory'");
  EXPECT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find("by api:alice: spamming the lobby"), std::string::npos) << info.out;
  // The ten characters compared are exactly {"lines":[, so --json must print the server's answer
  // as it is, with nothing before it.
  Ctl asjson = billerctl(s, alice + " --json run '?bbaninfo mallory'");
  EXPECT_EQ(asjson.out.compare(0, 10, "{\"lines\":["), 0) << asjson.out;

  Ctl refused = billerctl(s, bob + " ban carol 1d");
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("refused (403): the group default lacks the capability cmd_bban"),
            std::string::npos)
      << refused.out;
  Ctl wrong = billerctl(s, "--url " + s.url + " --token not-a-token-at-all run '?bbaninfo x'");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.out.find("refused (401)"), std::string::npos) << wrong.out;

  // No command, a ban without its duration, an unknown command, a user to add without a name, and
  // an unknown option.
  for (const char *bad : {"", "ban onlyname", "frobnicate", "user add", "--bogus zones"}) {
    SCOPED_TRACE(bad);
    Ctl usage = billerctl(s, alice + " " + bad);
    EXPECT_EQ(usage.status, 2) << usage.out;
    EXPECT_NE(usage.out.find("usage: billerctl"), std::string::npos) << usage.out;
  }

  // The environment, and a file of settings, instead of the options.
  Ctl unban = billerctl(s, "unban mallory", "BILLER_URL=" + s.url + " BILLER_TOKEN=" + kAliceToken);
  EXPECT_EQ(unban.status, 0) << unban.out;
  EXPECT_NE(unban.out.find("Unbanned mallory."), std::string::npos) << unban.out;
  // A name with a blank goes into the path percent-encoded, and arrives whole.
  EXPECT_EQ(billerctl(s, alice + " ban 'two words' 1d").status, 0);
  Ctl spaced = billerctl(s, alice + " unban 'two words'");
  EXPECT_NE(spaced.out.find("Unbanned two words."), std::string::npos) << spaced.out;
  // The first line of the file also checks that a comment is skipped.
  s.b.dir.write("ctl.conf", "# billerctl\nurl = " + s.url + "\ntoken = " + kAliceToken + "\n");
  Ctl status = billerctl(s, "--config ctl.conf status");
  EXPECT_EQ(status.status, 0) << status.out;
  // Zone 9 is connected and nobody has logged in yet, so this has to stay ahead of frank's logins
  // at the end.
  EXPECT_NE(status.out.find("1 of 1 zones connected, 0 players online"), std::string::npos)
      << status.out;

  // A user added with the password on standard input, then reset from a terminal.
  Process add("/bin/sh", s.b.dir.path(),
              {"-c", "echo first-pw | exec " BILLERCTL_BINARY " " + alice + " user add frank"});
  // billerctl() cannot be used for this, as it ties the input to /dev/null. The status of a
  // pipeline is that of its last command, so it is billerctl's.
  EXPECT_EQ(add.wait_exit(WAIT_MS), 0) << add.out() << add.err();
  EXPECT_NE(add.out().find("Created the user [frank]."), std::string::npos) << add.out();
  std::string shown;
  EXPECT_EQ(
      billerctl_on_terminal({"--url", s.url, "--token", kAliceToken, "user", "passwd", "frank"},
                            "second-pw", &shown),
      0)
      << shown;
  EXPECT_NE(shown.find("Password: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("The password of [frank] is changed."), std::string::npos) << shown;
  // Holds only if billerctl turns the echo off before it prompts, because the terminal would
  // otherwise repeat what is written to it.
  EXPECT_EQ(shown.find("second-pw"), std::string::npos) << "the terminal echoed: " << shown;
  EXPECT_EQ(z->login_player("frank", "first-pw", 1, WAIT_MS).code, bproto::LOGIN_BADPASSWORD);
  EXPECT_EQ(z->login_player("frank", "second-pw", 2, WAIT_MS).code, bproto::LOGIN_OK);
  EXPECT_EQ(s.b.stop(), 1);
}

struct RefusedCase {
  const char *what;
  const char *admin;
  // Whether the valid tokens of alice and bob are configured. The Listen case needs them, so that
  // its address is the only fault; the others supply a bad list or none.
  bool tokens;
  const char *logged;
};

TEST(AdminApi, RefusesToLoad) {
  const RefusedCase cases[] = {
      {"a short token", "Tokens = carol:sysop:short\n", false,
       "<admin> Admin:Tokens: the token of carol is shorter than 16 characters"},
      {"no token", "", false, "<admin> Admin:Tokens lists no token"},
      {"not a triple", "Tokens = carol-0123456789abcdef\n", false, "is not name:group:token"},
      {"off loopback without TLS", "Listen = 0.0.0.0:1\n", true,
       "<admin> Admin:Listen 0.0.0.0:1 is not a loopback address: set Admin:TlsCert"},
  };
  for (const RefusedCase &c : cases) {
    SCOPED_TRACE(c.what);
    AdminServer s;
    s.b.write_conf(s.settings(c.admin, c.tokens));
    // Started directly, because this process is meant to end by itself with status 4 and never to
    // serve.
    s.b.proc = std::make_unique<Process>(BILLER_BINARY, s.b.dir.path());
    EXPECT_EQ(s.b.proc->wait_exit(WAIT_MS * 2), 4);
    EXPECT_NE(s.b.proc->out().find(c.logged), std::string::npos) << s.b.proc->out();
    // These digits are part of the malformed entry and of alice's token, so the refusal may say
    // what is wrong with an entry but must not quote it.
    EXPECT_EQ(s.b.count("0123456789"), 0) << "a token reached the log";
  }
}

TEST(AdminApi, ServesTlsWithACertificate) {
  if (system("command -v openssl >/dev/null && command -v curl >/dev/null") != 0)
    GTEST_SKIP() << "openssl or curl is not installed";
  AdminServer s;
  std::string dir = s.b.dir.path();
  // The certificate is self-signed, so a client can be given the file itself as its authority. The
  // address is in subjectAltName because clients check it there, and -nodes leaves the key without
  // a passphrase.
  std::string make = "cd " + dir +
                     " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem "
                     "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                     ">/dev/null 2>&1";
  ASSERT_EQ(system(make.c_str()), 0);
  s.b.write_conf(
      s.settings(s.listen() + "TlsCert = " + dir + "/cert.pem\nTlsKey = " + dir + "/key.pem\n"));
  ASSERT_TRUE(s.b.start());
  EXPECT_TRUE(s.b.wait_for_count("<admin> serving https://", 1));
  // The body goes to out.json while the status code, printed without a newline, goes to the file
  // named code. That is why the comparison with "200" below is exact.
  std::string curl = "curl -s -o " + dir + "/out.json -w '%{http_code}' --max-time 20 --cacert " +
                     dir + "/cert.pem -H 'Authorization: Bearer " + kAliceToken +
                     "' https://127.0.0.1:" + std::to_string(s.port) + "/api/zones > " + dir +
                     "/code";
  // Without --fail curl exits with 0 even on an HTTP error, so this proves the TLS connection and
  // the answer, and the status is checked separately.
  ASSERT_EQ(system(curl.c_str()), 0);
  EXPECT_EQ(s.b.dir.read("code"), "200");
  EXPECT_EQ(s.b.dir.read("out.json"), "{\"zones\":[]}\n");
  // In the clear the TLS port answers nothing an HTTP client can read.
  EXPECT_EQ(s.call("GET", "/api/zones").status, 0);
  // billerctl with the certificate, and without it (the system's authorities do not know
  // it).
  std::string https =
      "--url https://127.0.0.1:" + std::to_string(s.port) + " --token " + kAliceToken + " ";
  Ctl ok = billerctl(s, https + "--cacert cert.pem status");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("0 of 0 zones connected"), std::string::npos) << ok.out;
  // A failed handshake counts as a failed request, status 1, and not as a wrong command line.
  Ctl unknown = billerctl(s, https + "status");
  EXPECT_EQ(unknown.status, 1) << unknown.out;
  EXPECT_NE(unknown.out.find("TLS handshake failed"), std::string::npos) << unknown.out;
  EXPECT_EQ(s.b.stop(), 1);
}

}  // namespace
