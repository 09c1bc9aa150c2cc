// The built-in staff commands in the running biller, against the private MariaDB:
// a zone and its players log in over UDP, type commands and read the replies.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "proto/protocol.h"
#include "tests/support/free_port.h"
#include "tests/support/mariadb.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tools/zoneclient.h"

using Lines = std::vector<std::string>;

namespace {

// groupdef_conf() turns each name into a cmd_ right for the staff group, and
// EveryCommandIsDeniedToAPlayerInDefault types each one as Pleb. A command added here is therefore
// granted to staff and checked for denial at once.
const char *const all_commands[] = {
    "recyclebiller", "shutdownbiller", "adduser",  "addzone",     "bremovemodule", "binsertmodule",
    "bmoduleinfo",   "blistmodules",   "blistmod", "bgrouplogin", "bremovegroup",  "bsetgroup",
    "bgetgroup",     "bset",           "bget",     "breloadconf", "bwarn",         "find",
    "bversion",      "bname",          "bowner",   "buptime"};

// The order matters: BlistmodulesSortsAndFilters expects ?blistmodules without -s to print the
// names in just this order, split over two lines. Adding or moving a module here means changing
// that expectation too.
const char *const modules_conf =
    "logman\nlog_console\nmainloop\nconfig\nnet\nproto_core\nenc_null\nplayerdata\n"
    "zonedata\nsql\ndata_sql\ntext\ncapman\ncmdman\nbilling\nusercmd\n";

// Builds the groups the tests play against each other. What a group lacks counts as much as what
// it has: staff has no higher_than_boss, so moves into or out of 'boss' are refused; helper may
// warn but has no isstaff, so its warnings carry no name; secret has no isstaff, so ?blistmod
// shows it to boss, which has seeallstaff, but not to staff.
std::string groupdef_conf() {
  std::string staff = "[staff]\n";
  for (const char *c : all_commands) staff += std::string("cmd_") + c + " = 1\n";
  // cmdmodping is granted apart from all_commands because the command exists only while the cmdmod
  // library is loaded.
  return staff +
         "cmd_cmdmodping = 1\n"
         "isstaff = 1\n"
         "higher_than_default = 1\n"
         "higher_than_mod = 1\n"
         "[helper]\n"
         "cmd_bwarn = 1\n"
         "cmd_bgetgroup = 1\n"
         "[joiner]\n"
         "cmd_bgrouplogin = 1\n"
         "cmd_bgetgroup = 1\n"
         "[mod]\n"
         "isstaff = 1\n"
         "cmd_bgetgroup = 1\n"
         "[boss]\n"
         "isstaff = 1\n"
         "seeallstaff = 1\n"
         "cmd_blistmod = 1\n"
         "cmd_bgetgroup = 1\n"
         "[secret]\n"
         "cmd_bgetgroup = 1\n";
}

// Puts players into groups by name; a player not listed, such as Pleb, is in 'default'. The odd
// entries are deliberate test data: CaseTgt spells default in mixed case, NoneTgt is in a group
// called none, and the password of 'mod' holds blanks to show that the rest of the line is taken
// whole.
const char *const staff_conf =
    "[Global]\n"
    "Staff = staff\n"
    "Helper = helper\n"
    "Joiner = joiner\n"
    "Joiner2 = joiner\n"
    "Joiner3 = joiner\n"
    "Joiner4 = joiner\n"
    "CaseTgt = DeFault\n"
    "NoneTgt = none\n"
    "PermTgt = mod\n"
    "BossTgt = boss\n"
    "Boss1 = boss\n"
    "Mod1 = mod\n"
    "Secret1 = secret\n"
    "Lister = staff\n"
    "Hasher = staff\n"
    "[GroupPasswords]\n"
    "mod = open sesame now\n";

// The same with the password module, which hashes with Security:PasswordHash = argon2id.
const char *const modules_conf_password =
    "logman\nlog_console\nmainloop\nconfig\nnet\nproto_core\nenc_null\nplayerdata\n"
    "zonedata\nsql\ndata_sql\ntext\ncapman\ncmdman\npassword\nbilling\nusercmd\n";

// One biller in a folder of its own, with a logged-in zone.
class Server {
 public:
  // extra is appended to global.conf (colon keys there override the settings above).
  // A server that hashes writes hashes into the shared database's rows: it takes a zone
  // (serverid) and players of its own, which the others never log in with.
  explicit Server(const std::string &extra = "", const char *modules = modules_conf,
                  uint32_t serverid = 1000)
      : port_(free_udp_port()) {
    // The configuration files and the module library have to be in place before the process below
    // starts, since it runs in this folder and takes its port, modules and groups from them.
    dir.write("conf/modules.conf", modules);
    // The port goes into the file, so the biller listens where client() connects. Info:Owner is
    // the text that the ?bowner and ?bget tests expect. The written() helper relies on the flush
    // interval being on; a test can turn it off through extra.
    dir.write("conf/global.conf",
              "[Config]\nFlushDirtyValuesInterval = 10\n"
              "[Listen]\nServersPort = " +
                  std::to_string(port_) +
                  "\nServersIP = 127.0.0.1\n"
                  "[Security]\nAllowAllZones = 1\n"
                  "[Info]\nOwner = Test Owner\n" +
                  PrivateMariaDb::shared().sql_settings() + extra);
    dir.write("conf/groupdef.conf", groupdef_conf());
    dir.write("conf/staff.conf", staff_conf);
    std::filesystem::create_directories(dir.path() + "/bin");
    // bin/ is one of the folders that libraries may be loaded from, so ?binsertmodule
    // cmdmod:cmdmod finds the file there.
    std::filesystem::copy_file(TEST_MODULE_DIR "/cmdmod.so", dir.path() + "/bin/cmdmod.so");
    proc = std::make_unique<Process>(BILLER_BINARY, dir.path());
    // Modules after the billing one still load once the port is open.
    ready = proc->wait_for_output("<billing> Listening for servers on port") &&
            proc->wait_for_output("BI <main> Running main loop");
    // After a failed start zone stays null, so a test has to assert ready before it calls login()
    // or sends a command.
    if (!ready) return;
    zone = client();
    // "Zed" is the zone name that the replies of ?find and ?addzone show. The first login of a
    // serverid in the shared database may give LOGIN_NEW and a later server's LOGIN_OK, so both
    // count as success.
    int code = zone->login_zone(serverid, "zpw", "Zed");
    ready = code == bproto::LOGIN_OK || code == bproto::LOGIN_NEW;
  }

  ~Server() {
    // The client goes first, while the biller is still running; the process is stopped after it.
    zone.reset();
    // A stop signal ends the server like shutdownbiller; a sanitizer report changes the
    // status.
    if (proc && !proc->exited()) {
      proc->send_signal(SIGTERM);
      // EXPECT rather than ASSERT: googletest's fatal assertions return from the function and
      // cannot be used in a destructor. A test that has already waited for the exit, such as
      // Farewell with its status 2, skips this check.
      EXPECT_EQ(proc->wait_exit(), 1) << proc->err();
    }
  }

  // Each call gives a separate client on the same port. The constructor uses one for its zone, and
  // AddzoneCreatesAZoneInTheDatabase takes a second to log in as another zone.
  std::unique_ptr<ZoneClient> client() const {
    return std::make_unique<ZoneClient>("127.0.0.1", port_);
  }

  // Logs a player in through the zone (new or stored, the password is always "pw").
  bool login(const std::string &name, int cid) {
    // The cid chosen here is the player's address from then on: commands are sent under it and
    // next() and coloured() filter by it. Names such as Staff are used on several servers over one
    // database, so a stored player is as good as a new one.
    int code = zone->login_player(name, "pw", cid).code;
    return code == bproto::LOGIN_OK || code == bproto::LOGIN_NEW;
  }

  // The next text for cid; other players' texts stay queued for them.
  std::string next(int cid) {
    bproto::UserText t;
    if (!zone->receive_text(t, 30000, [cid](const bproto::UserText &u) { return u.cid == cid; })) {
      ADD_FAILURE() << "no text for cid " << cid;
      return "<none>";
    }
    return t.text;
  }
  // n has to be the exact number of texts. One too many waits for the full timeout and fails; one
  // too few leaves a text queued, which the next read for this cid then gets in place of its own
  // reply.
  Lines texts(int cid, size_t n) {
    Lines out;
    for (size_t i = 0; i < n; i++) out.push_back(next(cid));
    return out;
  }
  // With n = 0 the command is sent and an empty list comes back without waiting, which is how the
  // Replies cases with no reply run.
  Lines run(int cid, const std::string &line, size_t n) {
    zone->send_command(cid, line);
    return texts(cid, n);
  }
  // texts() gives one entry per requested text even after a timeout, so the element [0] exists.
  std::string run(int cid, const std::string &line) { return run(cid, line, 1)[0]; }

  // The next coloured message for cid as the bytes of its datagram.
  std::vector<unsigned char> coloured(int cid) {
    std::vector<unsigned char> m;
    // The length is tested first, so the type byte, the cid in bytes 1 to 4 and byte 5 are read
    // within the datagram. Colour and text are not looked at here: the caller compares the whole
    // datagram with coloured_bytes().
    bool got = zone->receive_match(m, 30000, [cid](const std::vector<unsigned char> &v) {
      return v.size() >= 11 && v.size() != 255 && v[0] == bproto::B2Z_USER_MESSAGE && v[5] == 7 &&
             bproto::get_i32(v.data() + 1) == cid;
    });
    if (!got) ADD_FAILURE() << "no coloured message for cid " << cid;
    return m;
  }

  // Commands are handled in order: when a later command's reply is the next text for
  // cid, the earlier command sent that player nothing.
  void expect_quiet(int cid) {
    // ?bgetgroup suits this check for any player, because both outcomes start with "You ": "You
    // are in 'staff'." where it is allowed and "You are not allowed to use ?bgetgroup." where it
    // is not.
    std::string t = run(cid, "?bgetgroup");
    EXPECT_EQ(t.rfind("You ", 0), 0u) << "unexpected text: " << t;
  }

  // The text of a configuration file once the write-back has put what matches into it;
  // the bound only keeps a lost write from hanging the test.
  std::string written(const std::string &rel, const std::regex &what) {
    std::string text;
    // The reply to ?bset comes before the write-back, so the file has to be polled: 3000 rounds of
    // 10 ms give it at least 30 seconds. After that the last content is returned along with the
    // failure.
    for (int i = 0; i < 3000; i++) {
      text = dir.read("conf/" + rel);
      if (std::regex_search(text, what)) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "conf/" << rel << " never matched:\n" << text;
    return text;
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the process
  // that works in it.
  TempDir dir;
  std::unique_ptr<Process> proc;
  std::unique_ptr<ZoneClient> zone;
  // True only when the biller has printed both start-up lines and the zone's login was accepted.
  bool ready = false;

 private:
  int port_;
};

// Builds the full datagram that coloured() should have received: type byte, four bytes of cid, the
// 7, the colour, four zero bytes, then the text from offset 11 without a closing zero. "WARNING: "
// has 9 characters, so its datagram has 20 bytes.
std::vector<unsigned char> coloured_bytes(int cid, unsigned char colour, const std::string &text) {
  std::vector<unsigned char> m(11 + text.size(), 0);
  m[0] = bproto::B2Z_USER_MESSAGE;
  bproto::put_u32(m.data() + 1, static_cast<uint32_t>(cid));
  m[5] = 7;
  m[6] = colour;
  for (size_t i = 0; i < text.size(); i++) m[11 + i] = static_cast<unsigned char>(text[i]);
  return m;
}

// Gives one row of the ?blistmod table, with the name set right in 20 columns: "Boss1" gets 15
// blanks before it. The header row goes through the same format, with "[Name]" and "[Occupation]"
// as its fields.
std::string staff_line(const std::string &name, const std::string &group) {
  char buf[128];
  snprintf(buf, sizeof buf, ": %20s %s", name.c_str(), group.c_str());
  return buf;
}

// ---------------------------------------------------------- the shared server

const int STAFF = 1, PLEB = 2, HELPER = 3, JOINER = 4;

// One biller serves all tests of a suite, so settings, groups and players left by one test are
// seen by the next. Tests therefore bring players with names of their own. The fixtures derived
// from this one are suites of their own: each starts a new server through the same static pointer,
// after the previous suite has deleted its server.
class UsercmdE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv = new Server;
    // A failed ASSERT ends the set-up here with srv set but not ready; SetUp() then fails each
    // test before it touches the missing zone.
    ASSERT_TRUE(srv->ready) << srv->proc->out();
    ASSERT_TRUE(srv->login("Staff", STAFF));
    ASSERT_TRUE(srv->login("Pleb", PLEB));
    ASSERT_TRUE(srv->login("Helper", HELPER));
    ASSERT_TRUE(srv->login("Joiner", JOINER));
  }
  static void TearDownTestSuite() {
    // Deleting the server also stops the biller and checks its exit status, so a bad shutdown
    // shows up at the end of the suite.
    delete srv;
    srv = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(srv && srv->ready); }

  // A new player on the shared server, with a cid of its own.
  int player(const std::string &name) {
    int cid = next_cid++;
    // EXPECT, because a fatal assertion needs a function that returns void and this one returns
    // the cid.
    EXPECT_TRUE(srv->login(name, cid)) << name;
    return cid;
  }

  static Server *srv;
  static int next_cid;
};

Server *UsercmdE2E::srv;
// Starts well above the fixed cids 1 to 4. It is not reset between suites, so a cid from player()
// is not handed out twice in one run.
int UsercmdE2E::next_cid = 100;

// The number of replies says how many texts to wait for. An empty list means that the command has
// to stay unanswered.
struct ReplyCase {
  const char *line;
  Lines replies;
};

class Replies : public UsercmdE2E, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, StaffGetsTheReply) {
  const ReplyCase &c = GetParam();
  EXPECT_EQ(srv->run(STAFF, c.line, c.replies.size()), c.replies);
  // Catches a reply beyond the listed ones, and any reply at all where the list is empty.
  srv->expect_quiet(STAFF);
}

// Some cases turn on small details. The two blanks in "bgrouplogin  pw" leave the group name
// empty. In "addzone 1000:x" the number is the ServerID of the server's own zone. "-F" is not the
// force option but a filter that no file name contains, so just the heading comes back. "bset
// Test:Alone" has no value, and "bsetgroup mod:Pleb " ends in a blank; both get no answer.
INSTANTIATE_TEST_SUITE_P(
    Commands, Replies,
    ::testing::Values(ReplyCase{"bowner", {"This billing server is owned by Test Owner."}},
                      ReplyCase{"bname", {"This billing server has no listed name."}},
                      ReplyCase{"bget Info:Owner", {"Info:Owner=Test Owner"}},
                      ReplyCase{"bget No:Such", {"No:Such not found."}},
                      ReplyCase{"find nobodyxyz", {"[nobodyxyz] is currently offline."}},
                      ReplyCase{"bwarn ghost:hi", {"The user 'ghost' is offline."}},
                      ReplyCase{"bgetgroup", {"You are in 'staff'."}},
                      ReplyCase{"bgetgroup helper", {"[Helper] is in 'helper'."}},
                      ReplyCase{"bgetgroup ghost", {"[ghost] is offline."}},
                      ReplyCase{"bsetgroup mod:ghost", {"[ghost] is offline."}},
                      ReplyCase{"bsetgroup -p modghost", {"Usage: ?bsetgroup [-p] <group:user>"}},
                      ReplyCase{"bremovegroup ghost", {"[ghost] is offline."}},
                      ReplyCase{"bgrouplogin mod", {"You must specify a group name and password."}},
                      ReplyCase{"bgrouplogin  pw", {"You must specify a group name and password."}},
                      ReplyCase{"bgrouplogin mod open sesame", {"Bad password for 'mod'."}},
                      ReplyCase{"addzone 77", {"Invalid syntax."}},
                      ReplyCase{"addzone 1000:x", {"The zone [Zed:1000] has that ServerID."}},
                      ReplyCase{"adduser nobody", {"Invalid syntax."}},
                      ReplyCase{"adduser staff:x", {"The user [Staff] already exists."}},
                      ReplyCase{"breloadconf", {"Reloading all modified config files."}},
                      ReplyCase{"breloadconf -F", {"Reloading config files containing '-F':"}},
                      ReplyCase{"breloadconf groupdef",
                                {"Reloading config files containing 'groupdef':",
                                 "  conf/groupdef.conf"}},
                      ReplyCase{"bset Test:Alone", {}}, ReplyCase{"bsetgroup mod:Pleb ", {}},
                      ReplyCase{"bsetgroup mod:", {}}, ReplyCase{"bsetgroup", {}},
                      ReplyCase{"bremovegroup", {}}));

TEST_F(UsercmdE2E, VersionAndUptimeHaveTheirForms) {
  // The day may be padded with a blank, as in the compiler's __DATE__. The word size is taken from
  // this test program, so test and biller have to be built for the same one.
  std::regex version(
      R"(\[Tolvarine Biller\] Version 1\.0\.0, built on [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} at )"
      R"([0-2][0-9]:[0-5][0-9]:[0-6][0-9], running on Linux )" +
      std::string(sizeof(void *) == 8 ? "64bit" : "32bit") + R"(\.)");
  std::string v = srv->run(STAFF, "bversion");
  EXPECT_TRUE(std::regex_match(v, version)) << v;
  std::string u = srv->run(STAFF, "?buptime");
  // Larger units need the smaller ones after them: days need hours, and hours need minutes. "5
  // seconds." passes, and so does "1 hour,2 minutes and 3 seconds.", while a number of hours
  // without minutes does not.
  EXPECT_TRUE(std::regex_match(
      u, std::regex(R"(This server has been online for ((([0-9]+ days?,)?[0-9]+ hours?,)?)"
                    R"([0-9]+ minutes? and )?([0-9]+ seconds?\.)?)")))
      << u;
}

TEST_F(UsercmdE2E, EveryCommandIsDeniedToAPlayerInDefault) {
  // The list includes shutdownbiller and recyclebiller, so a denial that failed to hold would end
  // the shared server and break the commands after it. The argument x:y has the group:user form,
  // yet the reply is still the denial.
  for (const char *c : all_commands) {
    SCOPED_TRACE(c);
    EXPECT_EQ(srv->run(PLEB, std::string("?") + c + " x:y"),
              std::string("You are not allowed to use ?") + c + ".");
  }
  EXPECT_TRUE(srv->proc->wait_for_output("BD <cmdman> [Pleb] permission denied for ?buptime"));
  EXPECT_EQ(srv->run(STAFF, "bgetgroup Pleb"), "[Pleb] is in 'default'.");
}

TEST_F(UsercmdE2E, FindPrefersAnExactNameThenTheEarliestPosition) {
  int a = player("bob7x");
  int b = player("bob7");
  player("atie9a");
  player("btie9b");
  player("robert7");
  player("obi7");
  // "BOB7" ignores case and picks the exact name, although bob7x logged in earlier and also begins
  // with it.
  EXPECT_EQ(srv->run(STAFF, "find BOB7"), "[bob7] is in [Zed].");
  EXPECT_EQ(srv->run(STAFF, "find b7x"), "[bob7x] is in [Zed].");
  // Both names hold "tie9" at position 1; atie9a, which logged in first, is the one reported.
  EXPECT_EQ(srv->run(STAFF, "find tie9"), "[atie9a] is in [Zed].");
  // "ob" stands at position 1 in bob7x, bob7 and robert7 but at position 0 in obi7, which wins
  // although it logged in last. Another player on this server whose name starts with "ob" could
  // upset this.
  EXPECT_EQ(srv->run(STAFF, "find ob"), "[obi7] is in [Zed].");
  srv->expect_quiet(a);
  srv->expect_quiet(b);
}

TEST_F(UsercmdE2E, BwarnSendsARedWarningNamingStaffSenders) {
  int t = player("Warned1");
  // The %s has to arrive unchanged, which shows that the message is not used as a format string.
  // The sender's name is added because Staff's group has isstaff.
  EXPECT_EQ(srv->run(STAFF, "bwarn warned1:mind the %s gap"), "Player [Warned1] warned.");
  EXPECT_EQ(srv->coloured(t), coloured_bytes(t, 8, "WARNING: mind the %s gap -Staff"));
  EXPECT_EQ(srv->run(HELPER, "bwarn Warned1:hello"), "Player [Warned1] warned.");
  EXPECT_EQ(srv->coloured(t), coloured_bytes(t, 8, "WARNING: hello"));
  // Without a colon there is no message, yet the player is still warned, with the bare prefix.
  EXPECT_EQ(srv->run(HELPER, "bwarn Warned1"), "Player [Warned1] warned.");
  EXPECT_EQ(srv->coloured(t), coloured_bytes(t, 8, "WARNING: "));
  srv->expect_quiet(t);
}

TEST_F(UsercmdE2E, BsetIsReadBackAndWrittenToGlobalConf) {
  EXPECT_EQ(srv->run(STAFF, "bset Test:Written=yes it is"), "Set Test:Written=yes it is");
  EXPECT_EQ(srv->run(STAFF, "bget Test:Written"), "Test:Written=yes it is");
  // A second colon separates the value just as = does: the key becomes Test:Colon and the value
  // two.
  EXPECT_EQ(srv->run(STAFF, "bset Test:Colon:two"), "Set Test:Colon=two");
  std::string conf = srv->written(
      "global.conf", std::regex("\n; Set by Staff on [A-Z][a-z]{2} [A-Z][a-z]{2} [0-3][0-9] "
                                "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\nTest:Written = yes "
                                "it is\n"));
  EXPECT_NE(conf.find("\nTest:Colon = two\n"), std::string::npos) << conf;
}

TEST_F(UsercmdE2E, TemporarySettingIsGoneAfterAForcedReload) {
  EXPECT_EQ(srv->run(STAFF, "bset -t  Test:Temp=1"), "Set Test:Temp=1");
  EXPECT_EQ(srv->run(STAFF, "bget Test:Temp"), "Test:Temp=1");
  Lines reloaded = srv->run(STAFF, "breloadconf -f", 4);
  EXPECT_EQ(reloaded[0], "Reloading all config files.");
  // The order of the files is left open, so the three names are sorted while the heading keeps its
  // place in front.
  std::sort(reloaded.begin() + 1, reloaded.end());
  EXPECT_EQ(reloaded, (Lines{"Reloading all config files.", "  conf/global.conf",
                             "  conf/groupdef.conf", "  conf/staff.conf"}));
  EXPECT_EQ(srv->run(STAFF, "bget Test:Temp"), "Test:Temp not found.");
  // Written after it: once this one is in the file, the other would be too.
  EXPECT_EQ(srv->run(STAFF, "bset Test:AfterTemp=1"), "Set Test:AfterTemp=1");
  std::string conf = srv->written("global.conf", std::regex("\nTest:AfterTemp = 1\n"));
  EXPECT_EQ(conf.find("Test:Temp"), std::string::npos) << conf;
}

TEST_F(UsercmdE2E, DatabasePasswordIsNeitherShownNorLogged) {
  const std::string &pw = PrivateMariaDb::shared().password();
  // The searches at the end need a real password: an empty string is found in any text at position
  // 0.
  ASSERT_FALSE(pw.empty());
  EXPECT_EQ(srv->run(STAFF, "bget SQL:Password"), "SQL:Password=********");
  // The mask applies whatever the case of the key, and the reply repeats the key as it was typed.
  EXPECT_EQ(srv->run(STAFF, "bget sql:PASSWORD"), "sql:PASSWORD=********");
  // The value set is the password already in use, so the shared server keeps its database access,
  // and -t keeps the setting out of the file.
  EXPECT_EQ(srv->run(STAFF, "bset -t SQL:Password=" + pw), "Set SQL:Password=********");
  // A harmless command sent after the secret one. Once its log line has appeared, the earlier
  // command has been logged too, so the searches below look at output that would already hold the
  // password.
  EXPECT_EQ(srv->run(STAFF, "bset -t Test:After=1"), "Set Test:After=1");
  EXPECT_TRUE(srv->proc->wait_for_output("BI <cmdman> command by Staff: bset ...\n"));
  EXPECT_TRUE(srv->proc->wait_for_output("BI <cmdman> command by Staff: bset -t Test:After=1\n"));
  EXPECT_EQ(srv->proc->out().find(pw), std::string::npos);
  EXPECT_EQ(srv->proc->err().find(pw), std::string::npos);
}

TEST_F(UsercmdE2E, BsetgroupAssignsTemporarilyOrPermanently) {
  int t2 = player("Tgt2");
  int t1 = player("Tgt1");
  // The temporary assignment comes first on purpose: when the later, permanent one is found in
  // staff.conf and Tgt2 is not, the temporary one was not written.
  EXPECT_EQ(srv->run(STAFF, "bsetgroup mod:Tgt2"), "[Tgt2] is now temporarily in 'mod'.");
  // The target's notice has to be read here. Left in the queue, it would be what expect_quiet()
  // finds at the end.
  EXPECT_EQ(srv->next(t2), "[Staff] has temporarily assigned you to 'mod'.");
  EXPECT_EQ(srv->run(STAFF, "bsetgroup -p mod:tgt1"), "[tgt1] is now in 'mod'.");
  EXPECT_EQ(srv->next(t1), "[Staff] has assigned you to 'mod'.");
  EXPECT_EQ(srv->run(STAFF, "bgetgroup Tgt1"), "[Tgt1] is in 'mod'.");
  std::string conf =
      srv->written("staff.conf", std::regex("\n; Set by Staff on [^\n]+\nGlobal:Tgt1 = mod\n"));
  EXPECT_EQ(conf.find("Tgt2"), std::string::npos) << conf;

  // Refused although the player is already in the very group asked for: any group other than
  // default has to be removed first.
  EXPECT_EQ(srv->run(STAFF, "bsetgroup mod:Tgt1"),
            "[Tgt1] already has a group. You need to use ?brmgroup first.");
  EXPECT_TRUE(srv->proc->wait_for_output(
      "BW <usercmd> Staff tried to put [Tgt1] in 'mod', but they are in 'mod'\n"));
  srv->expect_quiet(t1);
  srv->expect_quiet(t2);
}

// options is put straight before "mod:<name>", so a word in it needs its own closing blank.
struct OptionCase {
  const char *options;
  bool permanent;
};

class BsetgroupOptions : public UsercmdE2E, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(BsetgroupOptions, PermAndPermanentWordsMakeItPermanent) {
  // The counter gives each case a new player. One left in 'mod' by an earlier case would be
  // refused as already having a group.
  static int n;
  std::string name = "OptTgt" + std::to_string(++n);
  int t = player(name);
  std::string line = std::string("bsetgroup ") + GetParam().options + "mod:" + name;
  if (GetParam().permanent) {
    EXPECT_EQ(srv->run(STAFF, line), "[" + name + "] is now in 'mod'.");
    EXPECT_EQ(srv->next(t), "[Staff] has assigned you to 'mod'.");
  } else {
    EXPECT_EQ(srv->run(STAFF, line), "[" + name + "] is now temporarily in 'mod'.");
    EXPECT_EQ(srv->next(t), "[Staff] has temporarily assigned you to 'mod'.");
  }
}

// Only the exact words count: "-P " is ignored like any other word, and "x -p " shows that the
// option need not come first. With "boss:" the line reads boss:mod:<name>, and the last two parts
// decide; had boss been taken as the group, Staff would have been refused.
INSTANTIATE_TEST_SUITE_P(Words, BsetgroupOptions,
                         ::testing::Values(OptionCase{"-p ", true}, OptionCase{"perm ", true},
                                           OptionCase{"permanent ", true}, OptionCase{"-P ", false},
                                           OptionCase{"other ", false}, OptionCase{"x -p ", true},
                                           OptionCase{"", false}, OptionCase{"boss:", false}));

TEST_F(UsercmdE2E, BsetgroupChecksTheTargetsGroupAndTheCapability) {
  int c = player("CaseTgt");
  int none = player("NoneTgt");
  int other = player("OtherTgt");
  // The group is shown as staff.conf spells it, but the assignment below treats 'DeFault' as
  // default and lets it through. 'none' gets no such treatment and counts as a group the player
  // already has.
  EXPECT_EQ(srv->run(STAFF, "bgetgroup CaseTgt"), "[CaseTgt] is in 'DeFault'.");
  EXPECT_EQ(srv->run(STAFF, "bsetgroup mod:CaseTgt"), "[CaseTgt] is now temporarily in 'mod'.");
  EXPECT_EQ(srv->next(c), "[Staff] has temporarily assigned you to 'mod'.");
  EXPECT_EQ(srv->run(STAFF, "bsetgroup mod:NoneTgt"),
            "[NoneTgt] already has a group. You need to use ?brmgroup first.");
  // OtherTgt is in default, so nothing but the missing higher_than_boss right stands in the way.
  EXPECT_EQ(srv->run(STAFF, "bsetgroup boss:OtherTgt"),
            "You don't have permission to put users in 'boss'.");
  EXPECT_TRUE(srv->proc->wait_for_output(
      "BW <usercmd> Staff doesn't have permission to put users in 'boss'\n"));
  EXPECT_EQ(srv->run(STAFF, "bgetgroup OtherTgt"), "[OtherTgt] is in 'default'.");
  srv->expect_quiet(none);
  srv->expect_quiet(other);
}

TEST_F(UsercmdE2E, BremovegroupOnAPermanentGroupWritesDefault) {
  int t = player("PermTgt");
  player("BossTgt");
  // Typed in lower case, the name comes back as PermTgt, the spelling the player logged in with.
  EXPECT_EQ(srv->run(STAFF, "bremovegroup permtgt"), "[PermTgt] has been removed from 'mod'.");
  EXPECT_EQ(srv->next(t), "You have been removed 'mod'.");
  EXPECT_EQ(srv->run(STAFF, "bgetgroup PermTgt"), "[PermTgt] is in 'default'.");
  // The removal does not just drop the entry: default is written as the player's group, with a
  // note of who set it.
  srv->written("staff.conf", std::regex("\n; Set by Staff on [^\n]+\nGlobal:PermTgt = default\n"));

  // Removing follows the same rule as assigning: without a right over 'boss', Staff can neither
  // put players in nor take them out.
  EXPECT_EQ(srv->run(STAFF, "bremovegroup BossTgt"),
            "You don't have permission to remove from 'boss'.");
  EXPECT_TRUE(srv->proc->wait_for_output(
      "BW <usercmd> Staff doesn't have permission to remove from 'boss'\n"));
  EXPECT_EQ(srv->run(STAFF, "bgetgroup BossTgt"), "[BossTgt] is in 'boss'.");
}

TEST_F(UsercmdE2E, BgrouploginTakesTheRestOfTheLineAsPassword) {
  // "open sesame" is the start of the real password; its refusal shows that all of the words are
  // compared.
  EXPECT_EQ(srv->run(JOINER, "bgrouplogin mod open sesame"), "Bad password for 'mod'.");
  // Counted or not (the lockout is off here), every bad password is logged.
  EXPECT_TRUE(
      srv->proc->wait_for_output("BM <usercmd> [Joiner] gave a bad password for group 'mod'\n"));
  // Joiner stays in 'mod' for the rest of the suite, and that group has no cmd_bgrouplogin. A
  // later test that needs a group login should bring a player of its own.
  EXPECT_EQ(srv->run(JOINER, "bgrouplogin mod open sesame now"), "You are now in 'mod'.");
  EXPECT_EQ(srv->run(JOINER, "bgetgroup"), "You are in 'mod'.");
  EXPECT_TRUE(srv->proc->wait_for_output("BI <cmdman> command by Joiner: bgrouplogin ...\n"));
  // Both the wrong and the right password contain these words, so one search covers both.
  EXPECT_EQ(srv->proc->out().find("open sesame"), std::string::npos);
}

TEST_F(UsercmdE2E, BlistmodulesSortsAndFilters) {
  EXPECT_EQ(srv->run(STAFF, "blistmodules -s data", 2),
            (Lines{"Loaded modules:", " data_sql playerdata zonedata"}));
  // Without -s the names keep the order of modules_conf. The list has to match exactly, so a test
  // that inserts a module into the shared server must remove it again.
  EXPECT_EQ(srv->run(STAFF, "blistmodules", 3),
            (Lines{"Loaded modules:",
                   " logman log_console mainloop config net proto_core enc_null playerdata "
                   "zonedata sql",
                   " data_sql text capman cmdman billing usercmd"}));
}

TEST_F(UsercmdE2E, LibraryModuleIsInsertedAndRemovedWithItsCommand) {
  // A load that fails gets one line in reply and leaves the server able to load the real library
  // next.
  EXPECT_EQ(srv->run(STAFF, "binsertmodule nosuch:nosuch"), "Loading nosuch:nosuch failed.");
  EXPECT_EQ(srv->run(STAFF, "binsertmodule cmdmod:cmdmod"), "Loaded cmdmod:cmdmod successfully.");
  EXPECT_EQ(srv->run(STAFF, "cmdmodping a b"), "cmdmod pong: a b");
  EXPECT_EQ(srv->run(STAFF, "bmoduleinfo cmdmod", 4),
            (Lines{"Module: cmdmod", "Loader: c", "Info: cmdmod 1.0",
                   ":     adds the command cmdmodping"}));
  EXPECT_EQ(srv->run(STAFF, "blistmodules cmdmod", 2), (Lines{"Loaded modules:", " cmdmod"}));
  EXPECT_EQ(srv->run(STAFF, "bremovemodule cmdmod"), "Unloaded cmdmod successfully.");
  // Sent without waiting for a reply, because the command went away with its module;
  // expect_quiet() then confirms the silence.
  srv->zone->send_command(STAFF, "cmdmodping a b");
  srv->expect_quiet(STAFF);
  EXPECT_EQ(srv->run(STAFF, "bremovemodule cmdmod"), "Unloading cmdmod failed.");
}

TEST_F(UsercmdE2E, ModuleInfoOfBilling) {
  srv->zone->send_command(STAFF, "bmoduleinfo billing");
  // Module jobs run in order: the reply for a module that is not loaded ends the list.
  srv->zone->send_command(STAFF, "bmoduleinfo nosuch");
  Lines got;
  const std::string end = "No information available for the 'nosuch' module.";
  for (std::string t; (t = srv->next(STAFF)) != end && t != "<none>";) got.push_back(t);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "Module: billing");
  EXPECT_EQ(got[1], "Loader: c");
  EXPECT_EQ(got[2].rfind("Info: ", 0), 0u) << got[2];
  for (size_t i = 3; i < got.size(); i++) EXPECT_EQ(got[i].rfind(":     ", 0), 0u) << got[i];
}

// Every secret setting is masked, in ?bget, in ?bset's reply and in its log line; the
// token of the metrics module was shown and logged in clear.
TEST_F(UsercmdE2E, TokenIsNeitherShownNorLogged) {
  // The word t0ken4e2e is chosen to turn up nowhere else, so finding it in the output can only
  // mean a leak. -t keeps it out of global.conf.
  EXPECT_EQ(srv->run(STAFF, "bset -t Metrics:Token=t0ken4e2e"), "Set Metrics:Token=********");
  EXPECT_EQ(srv->run(STAFF, "bget Metrics:Token"), "Metrics:Token=********");
  EXPECT_EQ(srv->run(STAFF, "bget metrics:token"), "metrics:token=********");
  EXPECT_EQ(srv->run(STAFF, "bset -t Test:Afterwards=1"), "Set Test:Afterwards=1");
  EXPECT_TRUE(
      srv->proc->wait_for_output("BI <cmdman> command by Staff: bset -t Test:Afterwards=1\n"));
  EXPECT_EQ(srv->proc->out().find("t0ken4e2e"), std::string::npos);
}

// A key the setting cannot hold was dropped without a word.
TEST_F(UsercmdE2E, BsetRefusesAKeyOver128Characters) {
  // "Test:" and 140 letters make 145 characters, over the limit. The second command cuts the key
  // to exactly 128, which is still accepted, so both sides of the limit are covered.
  const std::string key = "Test:" + std::string(140, 'k');
  EXPECT_EQ(srv->run(STAFF, "bset -t " + key + "=1"),
            "The setting's name is longer than 128 characters.");
  EXPECT_EQ(srv->run(STAFF, "bset -t " + key.substr(0, 128) + "=1"),
            "Set " + key.substr(0, 128) + "=1");
}

// A staff member's ?binsertmodule named any library on the machine, which ran as it was
// opened. Only the module folders may hold one; markmod leaves a file in the working
// directory when it is opened and when its entry runs.
TEST_F(UsercmdE2E, LibraryOutsideTheModuleFoldersIsNeverOpened) {
  const std::string evil = srv->dir.path() + "/elsewhere/evil";
  std::filesystem::create_directories(srv->dir.path() + "/elsewhere");
  // bin/bin lets "bin/../../" climb out of the working directory's bin/.
  std::filesystem::create_directories(srv->dir.path() + "/bin/bin");
  // A real, loadable library is put there, so a failed load cannot pass for a refusal.
  std::filesystem::copy_file(TEST_MODULE_DIR "/markmod.so", evil + ".so");
  const std::string files[] = {evil + ".so", evil, "../elsewhere/evil", "bin/../../elsewhere/evil",
                               "./../elsewhere/evil"};
  for (const std::string &file : files) {
    // The absolute path without .so gets the loader name <c> in front. The reply repeats the whole
    // specification, while the log line names just the file.
    const std::string spec = (file == evil ? "<c> " : "") + file + ":markmod";
    EXPECT_EQ(srv->run(STAFF, "binsertmodule " + spec),
              "Loading " + spec +
                  " refused: libraries load only from localbin/, bin/, corebin/ or core/.");
    EXPECT_TRUE(srv->proc->wait_for_output("BM <cmod> Refused to load 'markmod' from '" + file +
                                           "': libraries load only from localbin/, bin/, "
                                           "corebin/ or core/\n"))
        << file;
  }
  // The biller's working directory is this folder, so a mark left by the library would appear
  // here. Neither may exist: the refusal has to come before the library is opened, not just before
  // its entry runs.
  EXPECT_FALSE(std::filesystem::exists(srv->dir.path() + "/markmod-opened"));
  EXPECT_FALSE(std::filesystem::exists(srv->dir.path() + "/markmod-ran"));
  EXPECT_EQ(srv->run(STAFF, "blistmodules markmod"), "Loaded modules:");
  srv->expect_quiet(STAFF);
}

// Module commands wait for the module manager and run on the main loop; the commands
// typed after them wait too, so a bot reading replies one after another never mixes
// them up. Another player's commands are not held up and keep their own order.
TEST_F(UsercmdE2E, RepliesComeInTheOrderOfTheCommands) {
  // The lists grow as the commands are sent and are compared after the last one. Each of the 20
  // rounds asks Staff's 8 commands, which give 9 texts, so 180 are expected for Staff and 40 for
  // Pleb.
  Lines want, pleb_want;
  for (int i = 0; i < 20; i++) {
    // The round number in the made-up module names makes those replies differ from round to round,
    // so a reply that slipped into another round does not go unnoticed.
    const std::string n = std::to_string(i);
    const std::pair<std::string, Lines> burst[] = {
        {"blistmodules -s data", {"Loaded modules:", " data_sql playerdata zonedata"}},
        {"bget Info:Owner", {"Info:Owner=Test Owner"}},
        {"bmoduleinfo nosuch" + n, {"No information available for the 'nosuch" + n + "' module."}},
        {"?bowner", {"This billing server is owned by Test Owner."}},
        {"binsertmodule nosuch:nosuch" + n, {"Loading nosuch:nosuch" + n + " failed."}},
        {"find Staff", {"[Staff] is in [Zed]."}},
        {"bremovemodule nosuch" + n, {"Unloading nosuch" + n + " failed."}},
        {"bgetgroup", {"You are in 'staff'."}},
    };
    for (const auto &c : burst) {
      srv->zone->send_command(STAFF, c.first);
      want.insert(want.end(), c.second.begin(), c.second.end());
    }
    srv->zone->send_command(PLEB, "blistmodules");
    srv->zone->send_command(PLEB, "bowner");
    pleb_want.push_back("You are not allowed to use ?blistmodules.");
    pleb_want.push_back("You are not allowed to use ?bowner.");
  }
  // Staff's texts are read first while Pleb's wait in the queue. The order is therefore checked
  // for each player alone, not between the two.
  EXPECT_EQ(srv->texts(STAFF, want.size()), want);
  EXPECT_EQ(srv->texts(PLEB, pleb_want.size()), pleb_want);
  srv->expect_quiet(STAFF);
}

// Once its last link is gone a player is nowhere: find and bwarn say it is offline.
TEST_F(UsercmdE2E, FindAfterALogoffSaysOffline) {
  int c = player("carol15");
  EXPECT_EQ(srv->run(STAFF, "find carol15"), "[carol15] is in [Zed].");
  srv->zone->send_logoff(c);
  EXPECT_EQ(srv->run(STAFF, "find carol15"), "[carol15] is currently offline.");
  EXPECT_EQ(srv->run(STAFF, "bwarn carol15:still there?"), "The user 'carol15' is offline.");
  // The same name and cid can log in again, and ?find then sees the player as before.
  ASSERT_TRUE(srv->login("carol15", c));
  EXPECT_EQ(srv->run(STAFF, "find carol15"), "[carol15] is in [Zed].");
}

// A key without a section would be appended to the file's last section and read back as
// another setting: it holds in memory only.
TEST_F(UsercmdE2E, SettingWithoutASectionIsNotWritten) {
  EXPECT_EQ(srv->run(STAFF, "bset Owner=nocolon"), "Set Owner=nocolon");
  EXPECT_TRUE(
      srv->proc->wait_for_output("BW <config> not writing setting Owner: key has no section\n"));
  EXPECT_EQ(srv->run(STAFF, "bget Owner"), "Owner=nocolon");
  // Written after it: once this one is in the file, the other would be too.
  EXPECT_EQ(srv->run(STAFF, "bset Test:AfterNoColon=1"), "Set Test:AfterNoColon=1");
  std::string conf = srv->written("global.conf", std::regex("\nTest:AfterNoColon = 1\n"));
  // The search is case-sensitive, so the "NoColon" in the marker setting's name does not match
  // "nocolon".
  EXPECT_EQ(conf.find("nocolon"), std::string::npos) << conf;
  // The forced reload drops the value that was held in memory. Info:Owner is asked for as well, to
  // show that the key without a section did not touch it.
  EXPECT_EQ(srv->run(STAFF, "breloadconf -f", 4)[0], "Reloading all config files.");
  EXPECT_EQ(srv->run(STAFF, "bget Info:Owner"), "Info:Owner=Test Owner");
  EXPECT_EQ(srv->run(STAFF, "bget Owner"), "Owner not found.");
}

// Texts from the wire cannot put a line of their own into the log.
TEST_F(UsercmdE2E, ControlCharactersFromTheWireAreEscapedInTheLog) {
  const std::string forged_name = "ev\nBI <billing> forged15";
  int c = player(forged_name);
  EXPECT_EQ(srv->run(c, "?bowner"), "You are not allowed to use ?bowner.");
  // Escaping is for the log alone: in the reply the line break is kept, and the reply arrives as
  // two texts.
  EXPECT_EQ(srv->run(STAFF, "?bgetgroup s\nBI <cmdman> command by Admin: shutdownbiller", 2),
            (Lines{"[s", "BI <cmdman> command by Admin: shutdownbiller] is offline."}));
  std::string params, escaped;
  // Runs through 0x01 to 0x1F and then jumps to 0x7F, the remaining ASCII control character; zero
  // is left out. The expected text uses \n, \r and \t for those three and a form such as \x01 or
  // \x7f for the others.
  for (int b = 1; b <= 0x7F; b = b == 0x1F ? 0x7F : b + 1) {
    params += static_cast<char>(b);
    char e[8];
    snprintf(e, sizeof e, "\\x%02x", b);
    escaped += b == '\n' ? "\\n" : b == '\r' ? "\\r" : b == '\t' ? "\\t" : e;
  }
  EXPECT_EQ(srv->run(STAFF, "bowner " + params), "This billing server is owned by Test Owner.");
  EXPECT_TRUE(srv->proc->wait_for_output("BI <cmdman> command by Staff: bowner " + escaped + "\n"));
  EXPECT_TRUE(
      srv->proc->wait_for_output("BI <cmdman> command by Staff: bgetgroup s\\nBI <cmdman> command "
                                 "by Admin: shutdownbiller\n"));
  EXPECT_TRUE(srv->proc->wait_for_output(
      "BD <cmdman> [ev\\nBI <billing> forged15] permission denied for ?bowner\n"));
  EXPECT_TRUE(
      srv->proc->wait_for_output("<billing> access granted to new player ev\\nBI "
                                 "<billing> forged15\n"));
  const std::string out = srv->proc->out();
  // The search starts with a real line break, so it matches a forged line but not the escaped
  // form, where a backslash and an n stand in its place.
  EXPECT_EQ(out.find("\nBI <billing> forged15"), std::string::npos);
  EXPECT_EQ(out.find("\nBI <cmdman> command by Admin"), std::string::npos);
}

TEST_F(UsercmdE2E, AdduserCreatesAUserInTheDatabase) {
  EXPECT_EQ(srv->run(STAFF, "adduser NewUser1:secret pw"), "Created the user [NewUser1].");
  EXPECT_TRUE(srv->proc->wait_for_output("BI <cmdman> command by Staff: adduser ...\n"));
  // LOGIN_OK rather than LOGIN_NEW is the point here: the account was there before this first
  // login. The password holds a blank, so it was stored whole.
  EXPECT_EQ(srv->zone->login_player("NewUser1", "secret pw", 900).code, bproto::LOGIN_OK);
  EXPECT_EQ(srv->proc->out().find("secret pw"), std::string::npos);
}

TEST_F(UsercmdE2E, AddzoneCreatesAZoneInTheDatabase) {
  EXPECT_EQ(srv->run(STAFF, "addzone 4242:zone pw"), "Created ServerID 4242.");
  auto other = srv->client();
  // A second client is used because the server's own zone is logged in as 1000. LOGIN_OK shows
  // that the zone existed already and that its password was kept with the blank.
  EXPECT_EQ(other->login_zone(4242, "zone pw", "Other"), bproto::LOGIN_OK);
}

// -------------------------------------------------------- servers of their own

TEST(UsercmdE2EAlone, BlistmodCountsShownStaffAndAllStoredPlayers) {
  // Needs a server of its own, since the table and both totals depend on exactly who has logged
  // in.
  Server s;
  ASSERT_TRUE(s.ready) << s.proc->out();
  ASSERT_TRUE(s.login("Boss1", 1));
  ASSERT_TRUE(s.login("Pleb", 2));
  const std::string header = staff_line("[Name]", "[Occupation]");
  EXPECT_EQ(s.run(1, "blistmod", 3), (Lines{header, staff_line("Boss1", "boss"),
                                            "1 visible staff member online, managing 2 users."}));
  ASSERT_TRUE(s.login("Mod1", 3));
  EXPECT_EQ(s.run(1, "blistmod", 4),
            (Lines{header, staff_line("Boss1", "boss"), staff_line("Mod1", "mod"),
                   "2 visible staff members online, managing 3 users."}));
  ASSERT_TRUE(s.login("Secret1", 4));
  ASSERT_TRUE(s.login("Lister", 5));
  // Boss1 has seeallstaff and so sees Secret1, whose group has no isstaff; Pleb in default is
  // still left out. The six texts are the header, four rows in login order and the totals.
  EXPECT_EQ(s.run(1, "blistmod", 6),
            (Lines{header, staff_line("Boss1", "boss"), staff_line("Mod1", "mod"),
                   staff_line("Secret1", "secret"), staff_line("Lister", "staff"),
                   "4 visible staff members online, managing 5 users."}));
  // Lister has no seeallstaff, so Secret1 is missing from the rows and from the staff count, 3
  // instead of 4. The number of users stays 5.
  EXPECT_EQ(
      s.run(5, "blistmod", 5),
      (Lines{header, staff_line("Boss1", "boss"), staff_line("Mod1", "mod"),
             staff_line("Lister", "staff"), "3 visible staff members online, managing 5 users."}));
}

// Removing the module that serves the zones left them without any answer, the reply
// to the command included; removing one that others use would break them.
TEST(UsercmdE2EAlone, BremovemoduleRefusesWhatTheServerCannotDoWithout) {
  Server s;
  ASSERT_TRUE(s.ready) << s.proc->out();
  ASSERT_TRUE(s.login("Staff", 1));
  struct Case {
    const char *module;
    const char *why;
  };
  const Case cases[] = {
      {"text", "other modules depend on it"},   {"cmdman", "other modules depend on it"},
      {"capman", "other modules depend on it"}, {"playerdata", "other modules depend on it"},
      {"net", "other modules depend on it"},    {"billing", "the zones are served by it"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(s.run(1, std::string("bremovemodule ") + c.module),
              std::string("Unloading ") + c.module + " refused: " + c.why + ".");
  // A refusal must leave the server working: commands are still answered and billing is still in
  // the list.
  EXPECT_EQ(s.run(1, "bowner"), "This billing server is owned by Test Owner.");
  EXPECT_EQ(s.run(1, "blistmodules billing", 2), (Lines{"Loaded modules:", " billing"}));
  // What nothing needs still goes.
  EXPECT_EQ(s.run(1, "bremovemodule data_sql"), "Unloaded data_sql successfully.");
  EXPECT_EQ(s.run(1, "bowner"), "This billing server is owned by Test Owner.");
}

// Wrong group passwords were neither counted nor logged: many players could guess at a
// group's password as fast as their zone sent. They count against the player and the
// group with the login lockout's settings.
TEST(UsercmdE2EAlone, BadGroupPasswordsLockThePlayerAndTheGroupOut) {
  // MaxFailedLogins = 3 is the limit for one player here, and MaxFailedLoginsPerIP = 5 serves as
  // the limit for one group.
  Server s("Security:MaxFailedLogins = 3\nSecurity:MaxFailedLoginsPerIP = 5\n");
  ASSERT_TRUE(s.ready) << s.proc->out();
  for (int cid = 1; cid <= 4; cid++)
    ASSERT_TRUE(s.login(cid == 1 ? "Joiner" : "Joiner" + std::to_string(cid), cid));
  const std::string bad = "Bad password for 'mod'.";
  const std::string locked = "Too many bad passwords for 'mod'; try again later.";
  // Five misses from three players lock the group, for the right password too.
  EXPECT_EQ(s.run(1, "bgrouplogin mod guess one"), bad);
  EXPECT_EQ(s.run(1, "bgrouplogin mod guess two"), bad);
  EXPECT_EQ(s.run(2, "bgrouplogin mod guess three"), bad);
  EXPECT_EQ(s.run(2, "bgrouplogin mod guess four"), bad);
  // Typed in capitals, the name still counts against the same group: this fifth miss is the one
  // that locks 'mod'.
  EXPECT_EQ(s.run(3, "bgrouplogin MOD guess five"), "Bad password for 'MOD'.");
  EXPECT_TRUE(s.proc->wait_for_output(
      "BM <usercmd> [Joiner3] reached the bad group password limit for the group\n"));
  EXPECT_EQ(s.run(4, "bgrouplogin mod open sesame now"), locked);
  EXPECT_EQ(s.run(4, "bgetgroup"), "You are in 'joiner'.");
  EXPECT_TRUE(
      s.proc->wait_for_output("BM <usercmd> [Joiner4] is locked out of group logins for 'mod'\n"));
  // Three misses of one player lock that player out of every group.
  EXPECT_EQ(s.run(1, "bgrouplogin other guess six"), "Bad password for 'other'.");
  EXPECT_TRUE(s.proc->wait_for_output(
      "BM <usercmd> [Joiner] reached the bad group password limit for the player\n"));
  EXPECT_EQ(s.run(1, "bgrouplogin other2 x"),
            "Too many bad passwords for 'other2'; try again later.");
  for (const char *who : {"Joiner", "Joiner2", "Joiner3"})
    EXPECT_TRUE(s.proc->wait_for_output(std::string("BM <usercmd> [") + who +
                                        "] gave a bad password for group '"))
        << who;
  const std::string out = s.proc->out();
  // Each wrong guess that was counted contains "guess" and the right password contains "sesame",
  // so two searches cover them.
  EXPECT_EQ(out.find("guess"), std::string::npos);
  EXPECT_EQ(out.find("sesame"), std::string::npos);
}

// With hashing on, ?addzone and ?adduser answer from the password module's threads:
// their replies came after the next command's and in the order the hashes finished.
TEST(UsercmdE2EAlone, HashingCommandsAreAnsweredInTheOrderTyped) {
  // Four threads let the hashes finish in any order, which is what the test needs to tell typed
  // order from finishing order.
  Server s(
      "Security:PasswordHash = argon2id\nSecurity:HashMemLimitKiB = 8192\n"
      "Security:HashThreads = 4\n",
      modules_conf_password, 1001);
  ASSERT_TRUE(s.ready) << s.proc->out();
  ASSERT_TRUE(s.login("Hasher", 1));
  ASSERT_TRUE(s.login("HashPleb", 2));
  Lines want;
  for (int round = 0; round < 3; round++) {
    const std::string n = std::to_string(round);
    for (const std::string &line : {"addzone 71" + n + "1:pw1", "addzone 71" + n + "2:pw2",
                                    "adduser hashed" + n + "a:p1", "adduser hashed" + n + "b:p2"})
      s.zone->send_command(1, line);
    // Needs no hash and could be answered at once, but its reply has to wait for the four before
    // it. A round gives five texts, fifteen in all.
    s.zone->send_command(1, "bget Info:Owner");
    want.insert(want.end(), {"Created ServerID 71" + n + "1.", "Created ServerID 71" + n + "2.",
                             "Created the user [hashed" + n + "a].",
                             "Created the user [hashed" + n + "b].", "Info:Owner=Test Owner"});
  }
  // Another player is answered meanwhile.
  EXPECT_EQ(s.run(2, "bowner"), "You are not allowed to use ?bowner.");
  EXPECT_EQ(s.texts(1, want.size()), want);
  s.expect_quiet(1);
  // Logging in with the password given to ?adduser shows that the hash was stored for the right
  // user, not merely that the replies came in order.
  EXPECT_EQ(s.zone->login_player("hashed0b", "p2", 3).code, bproto::LOGIN_OK);
}

// With the write-back timer off, the orderly stop writes the change.
TEST(UsercmdE2EAlone, PermanentSettingIsInTheFileAfterAStopSignal) {
  // extra comes after the server's own settings, so this 0 overrides the interval of 10.
  Server s("Config:FlushDirtyValuesInterval = 0\n");
  ASSERT_TRUE(s.ready) << s.proc->out();
  ASSERT_TRUE(s.login("Staff", 1));
  EXPECT_EQ(s.run(1, "bset Test:AtStop=kept"), "Set Test:AtStop=kept");
  // Directly after the reply the setting is still in memory alone; without this check, an early
  // write would hide whether the stop wrote anything.
  EXPECT_EQ(s.dir.read("conf/global.conf").find("Test:AtStop"), std::string::npos);
  s.zone.reset();
  s.proc->send_signal(SIGTERM);
  // The file may be read only after the process has ended, since the write is part of the stop.
  // The destructor then finds the process gone and sends no second signal.
  EXPECT_EQ(s.proc->wait_exit(), 1) << s.proc->err();
  EXPECT_NE(s.dir.read("conf/global.conf").find("\nTest:AtStop = kept\n"), std::string::npos)
      << s.dir.read("conf/global.conf");
}

struct FarewellCase {
  const char *command;
  const char *text;
  int status;
};

// Each case starts a server of its own, because the command under test ends it.
class Farewell : public ::testing::TestWithParam<FarewellCase> {};

TEST_P(Farewell, SaysGoodbyeAndExitsWithItsStatus) {
  const FarewellCase &c = GetParam();
  Server s;
  ASSERT_TRUE(s.ready) << s.proc->out();
  ASSERT_TRUE(s.login("Staff", 1));
  s.zone->send_command(1, c.command);
  // The farewell is a coloured message and not a plain text, so next() would not return it.
  std::vector<unsigned char> m = s.coloured(1);
  EXPECT_EQ(m, coloured_bytes(1, 8, c.text));
  EXPECT_EQ(m.size(), 11 + strlen(c.text));
  // The status tells the two commands apart: 1 for a shutdown, the same as after a stop signal,
  // and 2 for a recycle.
  EXPECT_EQ(s.proc->wait_exit(), c.status) << s.proc->err();
}

// One command is typed with the leading ? and one without, as both forms are accepted.
INSTANTIATE_TEST_SUITE_P(Commands, Farewell,
                         ::testing::Values(FarewellCase{"shutdownbiller", "Goodbye :(", 1},
                                           FarewellCase{"?recyclebiller",
                                                        "***rides off into sunset***", 2}));

}  // namespace
