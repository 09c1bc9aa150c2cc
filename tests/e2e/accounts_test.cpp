// Account protection in the real biller against the private MariaDB: passwords stored as
// Argon2id hashes, plain rows moved over at their next login, weak hashes made anew, the
// order of logins of one name; no password or hash in any output.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

#include "accounts/bans.h"
#include "tests/support/biller_fixture.h"
#include "util/util.h"

namespace {

using namespace bproto;
using e2e::BillerFixture;
using e2e::db;
using e2e::WAIT_MS;

// Small hashes keep the tests quick, also under the sanitizers.
const char hashing_conf[] =
    "[Security]\nAllowAllZones = 1\nPasswordHash = argon2id\nHashOpsLimit = 1\n"
    "HashMemLimitKiB = 8192\nHashThreads = 2\n";

// Staff for ?adduser and ?addzone: the name Staff is in the group staff.
const char staff_groupdef[] =
    "[default]\n[staff]\ncmd_adduser = 1\ncmd_addzone = 1\ncmd_bget = 1\n";

std::string user_password(const std::string &name) {
  return db().scalar("SELECT Password FROM Users WHERE Name=" + db().quote(name)).value_or("");
}

// Polls a stored value until pred holds; a write is queued when the login is answered.
template <typename Pred>
bool eventually(const std::function<std::string()> &read, Pred pred) {
  for (int waited = 0; waited < WAIT_MS; waited += 20) {
    if (pred(read())) return true;
    fullsleep(20);
  }
  return false;
}

bool is_hash(const std::string &v) {
  return v.rfind("$argon2id$", 0) == 0;
}

bool verifies(const std::string &hash, const std::string &password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    if (!db().running()) db().start();
    db().exec("DELETE FROM Users; DELETE FROM Zones");
    b.write_conf(hashing_conf);
  }

  void TearDown() override {
    if (b.proc && !b.proc->exited()) {
      EXPECT_EQ(b.stop(), 1);
    }
    if (!b.proc) return;
    // Nothing secret anywhere in what the server printed, before a restart too.
    std::string all = earlier + b.proc->out() + b.proc->err();
    EXPECT_EQ(all.find("$argon2id$"), std::string::npos);
    for (const std::string &s : secrets) EXPECT_EQ(all.find(s), std::string::npos) << s;
    EXPECT_EQ(b.sanitizer_report(), "");
  }

  void start() {
    ASSERT_TRUE(b.start()) << b.proc->out();
    z = b.zone(1);
    ASSERT_NE(z, nullptr);
  }

  void restart() {
    z.reset();
    std::string out = b.proc->out() + b.proc->err();
    EXPECT_EQ(b.stop(), 1);
    earlier += out;
    start();
  }

  int login(const std::string &name, const std::string &pw, int cid) {
    return z->login_player(name, pw, cid, WAIT_MS).code;
  }

  // A login from the player address ip, as the login's ip field carries it.
  int login_from(const std::string &name, const std::string &pw, int cid, uint32_t ip) {
    return e2e::login_from(*z, name, pw, cid, ip);
  }

  BillerFixture b;
  std::unique_ptr<ZoneClient> z;
  std::string earlier;
  // Texts that must never be printed: every password a test types.
  std::vector<std::string> secrets;
};

TEST_F(Accounts, NewUserIsStoredAsAHashAndLogsInAfterARestart) {
  secrets = {"Tr0ub4dor-x", "wrong-guess"};
  start();
  EXPECT_EQ(login("Ann", "Tr0ub4dor-x", 1), LOGIN_NEW);
  ASSERT_TRUE(eventually([] { return user_password("Ann"); }, is_hash));
  EXPECT_TRUE(verifies(user_password("Ann"), "Tr0ub4dor-x"));
  EXPECT_EQ(login("Ann", "Tr0ub4dor-x", 2), LOGIN_OK);
  EXPECT_EQ(login("Ann", "wrong-guess", 3), LOGIN_BADPASSWORD);
  restart();
  EXPECT_EQ(login("ann", "wrong-guess", 4), LOGIN_BADPASSWORD);
  EXPECT_EQ(login("ann", "Tr0ub4dor-x", 5), LOGIN_OK);
  EXPECT_EQ(earlier.find("Tr0ub4dor-x"), std::string::npos);
  EXPECT_EQ(earlier.find("$argon2id$"), std::string::npos);
}

TEST_F(Accounts, PlainRowLogsInAndIsAHashAfterwards) {
  secrets = {"plain-secret", "not-it"};
  db().exec("INSERT INTO Users SET Name='Bea', Password='plain-secret'");
  db().exec("INSERT INTO Users SET Name='Cid', Password='plain-secret'");
  start();
  EXPECT_EQ(login("Cid", "not-it", 1), LOGIN_BADPASSWORD);
  EXPECT_EQ(login("Bea", "plain-secret", 2), LOGIN_OK);
  ASSERT_TRUE(eventually([] { return user_password("Bea"); }, is_hash));
  EXPECT_TRUE(verifies(user_password("Bea"), "plain-secret"));
  // The stored record holds the hash now: the next logins are checked against it.
  EXPECT_EQ(login("Bea", "not-it", 3), LOGIN_BADPASSWORD);
  EXPECT_EQ(login("Bea", "plain-secret", 4), LOGIN_OK);
  // A wrong password leaves the plain row as it is.
  EXPECT_EQ(user_password("Cid"), "plain-secret");
}

TEST_F(Accounts, HashWithLowerParametersIsMadeAnew) {
  secrets = {"rehash-me"};
  char weak[crypto_pwhash_STRBYTES];
  ASSERT_EQ(crypto_pwhash_str(weak, "rehash-me", 9, 1, 8192 * 1024), 0);
  db().exec("INSERT INTO Users SET Name='Dee', Password=" + db().quote(weak));
  b.write_conf(
      "[Security]\nAllowAllZones = 1\nPasswordHash = argon2id\nHashOpsLimit = 2\n"
      "HashMemLimitKiB = 16384\nHashThreads = 1\n");
  start();
  EXPECT_EQ(login("Dee", "rehash-me", 1), LOGIN_OK);
  ASSERT_TRUE(eventually([] { return user_password("Dee"); },
                         [&](const std::string &v) { return v != weak; }));
  std::string now = user_password("Dee");
  EXPECT_NE(now.find("m=16384,t=2,"), std::string::npos) << now.substr(0, 30);
  EXPECT_TRUE(verifies(now, "rehash-me"));
  EXPECT_EQ(login("Dee", "rehash-me", 2), LOGIN_OK);
}

TEST_F(Accounts, LoginsOfOneNameAreDecidedInArrivalOrder) {
  secrets = {"first-pw", "second-pw"};
  start();
  EXPECT_EQ(login("Eve", "first-pw", 1), LOGIN_NEW);
  // A wrong password needs the hash; the right one right behind it must wait for it.
  for (int i = 0; i < 3; i++) {
    z->send_player_login("Eve", "second-pw", 10 + 2 * i);
    z->send_player_login("Eve", "first-pw", 11 + 2 * i);
  }
  std::vector<std::pair<int, int>> got;
  std::vector<unsigned char> r;
  while (got.size() < 6 && z->receive_match(r, WAIT_MS, [](const std::vector<unsigned char> &v) {
    return v.size() == PLAYER_LOGIN_RESPONSE_LEN && v[0] == B2Z_PLAYER_LOGIN_RESPONSE;
  })) {
    PlayerLoginResponse resp = read_player_login_response(r.data(), (int)r.size());
    got.emplace_back(resp.cid, resp.code);
  }
  std::vector<std::pair<int, int>> want;
  for (int i = 0; i < 3; i++) {
    want.emplace_back(10 + 2 * i, LOGIN_BADPASSWORD);
    want.emplace_back(11 + 2 * i, LOGIN_OK);
  }
  EXPECT_EQ(got, want);
}

TEST_F(Accounts, NewZonesAndAddedRecordsAreStoredAsHashes) {
  secrets = {"zonepw", "added-user-pw", "added-zone-pw", "staffpw"};
  b.dir.write("conf/groupdef.conf", staff_groupdef);
  b.dir.write("conf/staff.conf", "[Global]\nStaff = staff\n");
  start();
  auto zone1 = [] {
    return db().scalar("SELECT Password FROM Zones WHERE ServerID=1").value_or("");
  };
  ASSERT_TRUE(eventually(zone1, is_hash));
  EXPECT_TRUE(verifies(zone1(), "zonepw"));
  ASSERT_EQ(login("Staff", "staffpw", 1), LOGIN_NEW);
  z->send_command(1, "?adduser Fay:added-user-pw");
  UserText t;
  ASSERT_TRUE(z->receive_text(t, WAIT_MS));
  EXPECT_STREQ(t.text, "Created the user [Fay].");
  z->send_command(1, "?addzone 77:added-zone-pw");
  ASSERT_TRUE(z->receive_text(t, WAIT_MS));
  EXPECT_STREQ(t.text, "Created ServerID 77.");
  ASSERT_TRUE(eventually([] { return user_password("Fay"); }, is_hash));
  EXPECT_TRUE(verifies(user_password("Fay"), "added-user-pw"));
  auto zone77 = [] {
    return db().scalar("SELECT Password FROM Zones WHERE ServerID=77").value_or("");
  };
  ASSERT_TRUE(eventually(zone77, is_hash));
  EXPECT_TRUE(verifies(zone77(), "added-zone-pw"));
  // The zone and user log in with their passwords, the zone again after a restart.
  EXPECT_EQ(login("Fay", "added-user-pw", 2), LOGIN_OK);
  EXPECT_EQ(b.client()->login_zone(77, "added-zone-pw", "z77", WAIT_MS), LOGIN_OK);
  EXPECT_EQ(b.client()->login_zone(77, "added-user-pw", "z77", WAIT_MS), LOGIN_BADPASSWORD);
  // ?bget shows settings, never a stored password.
  z->send_command(1, "?bget Security:PasswordHash");
  ASSERT_TRUE(z->receive_text(t, WAIT_MS));
  EXPECT_EQ(std::string(t.text).find("$argon2id$"), std::string::npos);
  restart();
  EXPECT_EQ(b.client()->login_zone(77, "added-zone-pw", "z77", WAIT_MS), LOGIN_OK);
}

// Lockout, in plain mode: the counting is the same whatever the passwords are.
class Lockouts : public Accounts {
 protected:
  void SetUp() override {
    Accounts::SetUp();
    db().exec("INSERT INTO Users (Name, Password) VALUES ('Gus', 'gus-pw'), ('Hal', 'hal-pw')");
  }

  // Waits until the log holds the answer line of each of the n logins so far. A login's
  // lockout line is logged before its answer's, so the lockout lines are all there then.
  void logged_answers(int n) {
    auto answered = [this] {
      return b.count("<billing> player [") + b.count("<billing> access granted to ");
    };
    for (int waited = 0; answered() < n && waited < WAIT_MS; waited += 20) fullsleep(20);
    ASSERT_EQ(answered(), n) << b.proc->out();
  }
};

// 10.0.0.1 and 10.0.0.2 as the login's ip field carries them.
const uint32_t ip1 = 0x0100000A, ip2 = 0x0200000A;

TEST_F(Lockouts, NameIsLockedAfterTheLimitUntilTheWindowEnds) {
  secrets = {"gus-pw", "guess"};
  b.write_conf("[Security]\nAllowAllZones = 1\nMaxFailedLogins = 3\nLockoutSeconds = 2\n");
  start();
  EXPECT_EQ(login_from("Gus", "guess", 1, ip1), LOGIN_BADPASSWORD);
  EXPECT_EQ(login_from("Gus", "guess", 2, ip2), LOGIN_BADPASSWORD);
  logged_answers(2);
  EXPECT_EQ(b.count("is locked out"), 0);
  EXPECT_EQ(login_from("gus", "guess", 3, ip1), LOGIN_BADPASSWORD);
  // Locked: even the right password is refused, from any address.
  EXPECT_EQ(login_from("Gus", "gus-pw", 4, ip2), LOGIN_BANNED);
  EXPECT_TRUE(
      b.proc->wait_for_output("<password> player [Gus] from 10.0.0.2 is locked out", WAIT_MS))
      << b.proc->out();
  // Other names are not affected.
  EXPECT_EQ(login_from("Hal", "hal-pw", 5, ip1), LOGIN_OK);
  fullsleep(2100);
  EXPECT_EQ(login_from("Gus", "gus-pw", 6, ip1), LOGIN_OK);
}

TEST_F(Lockouts, CounterEndsWithItsWindowAndASuccessResetsIt) {
  secrets = {"gus-pw", "guess"};
  b.write_conf("[Security]\nAllowAllZones = 1\nMaxFailedLogins = 2\nLockoutSeconds = 2\n");
  start();
  // A success resets the name's counter.
  EXPECT_EQ(login_from("Gus", "guess", 1, ip1), LOGIN_BADPASSWORD);
  EXPECT_EQ(login_from("Gus", "gus-pw", 2, ip1), LOGIN_OK);
  EXPECT_EQ(login_from("Gus", "guess", 3, ip1), LOGIN_BADPASSWORD);
  EXPECT_EQ(login_from("Gus", "gus-pw", 4, ip1), LOGIN_OK);
  // Without a success the counter ends with its window: a miss after it counts anew.
  EXPECT_EQ(login_from("Gus", "guess", 5, ip1), LOGIN_BADPASSWORD);
  fullsleep(2100);
  EXPECT_EQ(login_from("Gus", "guess", 6, ip1), LOGIN_BADPASSWORD);
  EXPECT_EQ(login_from("Gus", "gus-pw", 7, ip1), LOGIN_OK);
  logged_answers(7);
  EXPECT_EQ(b.count("is locked out"), 0);
}

TEST_F(Lockouts, AddressIsLockedAcrossNames) {
  secrets = {"gus-pw", "hal-pw", "guess"};
  b.write_conf(
      "[Security]\nAllowAllZones = 1\nAllowAllPlayers = 0\nMaxFailedLoginsPerIP = 2\n"
      "LockoutSeconds = 60\n");
  start();
  EXPECT_EQ(login_from("Gus", "guess", 1, ip1), LOGIN_BADPASSWORD);
  EXPECT_EQ(login_from("Hal", "guess", 2, ip1), LOGIN_BADPASSWORD);
  EXPECT_EQ(login_from("Hal", "hal-pw", 3, ip1), LOGIN_BANNED);
  EXPECT_EQ(login_from("Gus", "gus-pw", 4, ip1), LOGIN_BANNED);
  EXPECT_TRUE(
      b.proc->wait_for_output("<password> player [Gus] from 10.0.0.1 is locked out", WAIT_MS))
      << b.proc->out();
  // Another address is not, nor the unknown address 0 of a zone that does not tell.
  EXPECT_EQ(login_from("Gus", "gus-pw", 5, ip2), LOGIN_OK);
  for (int i = 0; i < 3; i++) EXPECT_EQ(login_from("Gus", "guess", 10 + i, 0), LOGIN_BADPASSWORD);
  EXPECT_EQ(login_from("Gus", "gus-pw", 13, 0), LOGIN_OK);
}

// Bans, with the ban modules loaded and two staff groups: staff may ban everyone in
// the default group and mods, mods only the default group.
class Bans : public Accounts {
 protected:
  void SetUp() override {
    Accounts::SetUp();
    b.write_conf("[Security]\nAllowAllZones = 1\n");
    b.dir.write("conf/modules.conf",
                "logman\nlog_console\nmainloop\nconfig\nnet\nproto_core\nplayerdata\nzonedata\n"
                "sql\ndata_sql\ntext\ncapman\ncmdman\nbans\npassword\nbilling\nusercmd\nbancmd\n");
    const char *cmds = "cmd_bban = 1\ncmd_bunban = 1\ncmd_bbaninfo = 1\n";
    b.dir.write("conf/groupdef.conf", std::string("[default]\n[staff]\n") + cmds +
                                          "higher_than_default = 1\nhigher_than_mod = 1\n[mod]\n" +
                                          cmds + "higher_than_default = 1\n");
    b.dir.write("conf/staff.conf", "[Global]\nStaff = staff\nMod = mod\n");
    db().exec("DELETE FROM Bans");
    db().exec("INSERT INTO Users (Name, Password) VALUES ('Ivy', 'ivy-pw')");
  }

  void start_staff() {
    start();
    ASSERT_EQ(login("Staff", "staff-pw", 1), LOGIN_NEW);
  }

  // The first line the command brings its sender.
  std::string run(int cid, const std::string &line) {
    z->send_command(cid, line);
    UserText t;
    if (!z->receive_text(t, WAIT_MS, [cid](const UserText &u) { return u.cid == cid; }))
      return "(no answer)";
    return t.text;
  }

  long bans_rows() { return std::stol(db().scalar("SELECT COUNT(*) FROM Bans").value()); }

  // Waits until a statement that begins with head waits for a lock on a table.
  static bool waits_for_lock(const std::string &head) {
    return eventually(
        [&] {
          return std::to_string(db().admin_query("SELECT 1 FROM information_schema.PROCESSLIST "
                                                 "WHERE STATE LIKE 'Waiting%' AND INFO LIKE " +
                                                 db().quote(head + "%"))
                                    .size());
        },
        [](const std::string &n) { return n == "1"; });
  }
};

// A statement that undoes a test's change to the shared database: run by now(), or at the
// end of the scope when a failed check left before it, so the next test finds it as it was.
struct Undo {
  std::string sql;
  void now() {
    db().exec(sql);
    sql.clear();
  }
  ~Undo() {
    if (sql.empty()) return;
    try {
      db().exec(sql);
    } catch (const std::exception &e) {
      ADD_FAILURE() << sql << ": " << e.what();
    }
  }
};

bool starts_ends(const std::string &s, const std::string &head, const std::string &tail) {
  return s.size() > head.size() + tail.size() && s.rfind(head, 0) == 0 &&
         s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(Bans, TimedBanRefusesUntilLiftedOrRunOut) {
  secrets = {"ivy-pw", "staff-pw"};
  start_staff();
  ASSERT_EQ(login("Ivy", "ivy-pw", 2), LOGIN_OK);
  std::string r = run(1, "?bban Ivy:90s:cheating");
  EXPECT_TRUE(starts_ends(r, "Banned Ivy until ", ".")) << r;
  UserText t;
  ASSERT_TRUE(z->receive_text(t, WAIT_MS, [](const UserText &u) { return u.cid == 2; }));
  EXPECT_STREQ(t.text, "You have been banned: cheating");
  EXPECT_EQ(login("Ivy", "ivy-pw", 3), LOGIN_BANNED);
  EXPECT_TRUE(b.proc->wait_for_output("<billing> player [Ivy] is banned, access denied", WAIT_MS));
  EXPECT_TRUE(b.proc->wait_for_output("<bans> player [Ivy] is banned (until ", WAIT_MS));
  // A wrong password is still a wrong password.
  EXPECT_EQ(login("Ivy", "guess", 4), LOGIN_BADPASSWORD);
  r = run(1, "?bbaninfo ivy");
  EXPECT_TRUE(starts_ends(r, "ivy is banned until ", " by Staff: cheating")) << r;
  EXPECT_EQ(run(1, "?bunban Ivy"), "Unbanned Ivy.");
  EXPECT_EQ(run(1, "?bunban Ivy"), "Ivy is not banned.");
  EXPECT_EQ(run(1, "?bbaninfo Ivy"), "Ivy is not banned.");
  EXPECT_EQ(login("Ivy", "ivy-pw", 5), LOGIN_OK);
  ASSERT_TRUE(eventually([&] { return std::to_string(bans_rows()); },
                         [](const std::string &v) { return v == "0"; }));

  // A short ban stops applying when it has run out, without a restart, and its row goes.
  EXPECT_TRUE(starts_ends(run(1, "?bban Ivy:2s"), "Banned Ivy until ", "."));
  ASSERT_TRUE(eventually([&] { return std::to_string(bans_rows()); },
                         [](const std::string &v) { return v == "1"; }));
  EXPECT_EQ(login("Ivy", "ivy-pw", 6), LOGIN_BANNED);
  fullsleep(2100);
  EXPECT_EQ(login("Ivy", "ivy-pw", 7), LOGIN_OK);
  ASSERT_TRUE(eventually([&] { return std::to_string(bans_rows()); },
                         [](const std::string &v) { return v == "0"; }));
}

TEST_F(Bans, PermanentBansOfPlayersAndZonesSurviveARestart) {
  secrets = {"ivy-pw", "staff-pw", "zonepw"};
  start_staff();
  EXPECT_EQ(run(1, "?bban Ivy:0:for good"), "Banned Ivy permanently.");
  EXPECT_EQ(run(1, "?bban -z 5:0:rogue zone"), "Banned 5 permanently.");
  EXPECT_EQ(run(1, "?bban Ivy:5x"), "Invalid syntax.");
  // A ban that ends beyond 2038 keeps its end, not turning permanent on the way back.
  EXPECT_TRUE(starts_ends(run(1, "?bban -z 7:20000d:long"), "Banned 7 until ", "."));
  std::string long_ban = run(1, "?bbaninfo -z 7");
  EXPECT_TRUE(starts_ends(long_ban, "7 is banned until ", " by Staff: long")) << long_ban;
  ASSERT_EQ(b.client()->login_zone(6, "zonepw", "z6", WAIT_MS), LOGIN_NEW);
  ASSERT_TRUE(eventually([&] { return std::to_string(bans_rows()); },
                         [](const std::string &v) { return v == "3"; }));
  restart();
  ASSERT_EQ(login("Staff", "staff-pw", 1), LOGIN_OK);
  EXPECT_EQ(login("Ivy", "ivy-pw", 2), LOGIN_BANNED);
  EXPECT_EQ(b.client()->login_zone(5, "zonepw", "z5", WAIT_MS), LOGIN_BANNED);
  EXPECT_EQ(run(1, "?bbaninfo Ivy"), "Ivy is banned permanently by Staff: for good");
  EXPECT_EQ(run(1, "?bbaninfo -z 5"), "5 is banned permanently by Staff: rogue zone");
  EXPECT_EQ(run(1, "?bbaninfo -z 6"), "6 is not banned.");
  EXPECT_EQ(run(1, "?bbaninfo -z 7"), long_ban);
  EXPECT_EQ(run(1, "?bunban -z 5"), "Unbanned 5.");
  EXPECT_EQ(b.client()->login_zone(5, "zonepw", "z5", WAIT_MS), LOGIN_NEW);
}

// A ban of a name or ServerID that has no record yet holds from its first login, when it
// would be admitted as new, with passwords in plain text and as hashes alike.
TEST_F(Bans, ANameOrZoneWithoutARecordIsRefusedFromItsFirstLogin) {
  secrets = {"ghost-pw", "staff-pw", "zonepw"};
  struct Case {
    const char *conf, *name;
    uint32_t serverid;
  };
  const Case cases[] = {{"[Security]\nAllowAllZones = 1\n", "Ghost", 77},
                        {hashing_conf, "Spook", 78}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    b.write_conf(c.conf);
    if (b.proc) {
      restart();
      ASSERT_EQ(login("Staff", "staff-pw", 1), LOGIN_OK);
    } else {
      start_staff();
    }
    std::string name = c.name, sid = std::to_string(c.serverid);
    EXPECT_TRUE(
        starts_ends(run(1, "?bban " + name + ":1h:alt"), "Banned " + name + " until ", "."));
    EXPECT_TRUE(starts_ends(run(1, "?bban -z " + sid + ":1h"), "Banned " + sid + " until ", "."));
    EXPECT_EQ(login(name, "ghost-pw", 2), LOGIN_BANNED);
    EXPECT_TRUE(b.proc->wait_for_output("<bans> player [" + name + "] is banned (until ", WAIT_MS));
    EXPECT_EQ(b.client()->login_zone(c.serverid, "zonepw", "z", WAIT_MS), LOGIN_BANNED);
    EXPECT_TRUE(b.proc->wait_for_output("<bans> zone [" + sid + "] is banned (until ", WAIT_MS));
    // Refused, so never stored: once the bans are lifted they are admitted as new.
    EXPECT_EQ(run(1, "?bunban " + name), "Unbanned " + name + ".");
    EXPECT_EQ(run(1, "?bunban -z " + sid), "Unbanned " + sid + ".");
    EXPECT_EQ(login(name, "ghost-pw", 3), LOGIN_NEW);
    EXPECT_EQ(b.client()->login_zone(c.serverid, "zonepw", "z", WAIT_MS), LOGIN_NEW);
  }
}

// A ban lasts at most 100 years, however its duration is written; n x unit is bounded, not
// n alone, and a longer one is refused, never kept with an end that the table cannot hold.
TEST_F(Bans, DurationsBeyondAHundredYearsAreRefused) {
  secrets = {"staff-pw"};
  start_staff();
  const std::string too_long = "A ban lasts at most 36500 days; 0 bans permanently.";
  for (const char *d : {"3153600000d", "36501d", "876001h", "52560001m", "3153600001s",
                        "99999999999999999999d", "9223372036854775807s"})
    EXPECT_EQ(run(1, std::string("?bban Victim:") + d), too_long) << d;
  EXPECT_EQ(run(1, "?bbaninfo Victim"), "Victim is not banned.");
  EXPECT_EQ(run(1, "?bban Victim:-3d"), "Invalid syntax.");
  struct Case {
    const char *name, *duration;
  };
  const Case longest[] = {
      {"Va", "36500d"}, {"Vb", "876000h"}, {"Vc", "52560000m"}, {"Vd", "3153600000s"}};
  std::vector<std::string> shown;
  for (const Case &c : longest) {
    std::string name = c.name;
    EXPECT_TRUE(
        starts_ends(run(1, "?bban " + name + ":" + c.duration), "Banned " + name + " until ", "."))
        << c.duration;
    shown.push_back(run(1, "?bbaninfo " + name));
  }
  ASSERT_TRUE(eventually([&] { return std::to_string(bans_rows()); },
                         [](const std::string &v) { return v == "4"; }));
  restart();
  ASSERT_EQ(login("Staff", "staff-pw", 1), LOGIN_OK);
  for (size_t i = 0; i < shown.size(); i++)
    EXPECT_EQ(run(1, std::string("?bbaninfo ") + longest[i].name), shown[i]);
}

// The end of a timed ban is one absolute time: the second shown when it was set is the one
// read back after a restart, even when its row was written later (here, behind another
// row's write that waits for a lock on the table), and a row's Until is UTC.
TEST_F(Bans, ATimedBanEndsAtTheSameSecondAfterARestart) {
  secrets = {"staff-pw"};
  db().exec(
      "INSERT INTO Bans SET Kind='player', BanKey='Old', Until='2081-03-04 02:58:17', "
      "Reason='by hand', BannedBy='Op', Created=UTC_TIMESTAMP()");
  start_staff();
  struct tm utc = {};
  utc.tm_year = 2081 - 1900;
  utc.tm_mon = 2;
  utc.tm_mday = 4;
  utc.tm_hour = 2;
  utc.tm_min = 58;
  utc.tm_sec = 17;
  char end[64];
  ban_time(end, timegm(&utc));
  EXPECT_EQ(run(1, "?bbaninfo Old"), std::string("Old is banned until ") + end + " by Op: by hand");

  db().exec("LOCK TABLES Bans WRITE");
  Undo unlock{"UNLOCK TABLES"};
  EXPECT_TRUE(starts_ends(run(1, "?bban Ivy:1h"), "Banned Ivy until ", "."));
  ASSERT_TRUE(waits_for_lock("INSERT INTO Bans")) << "the first ban's row is not waiting";
  std::string r = run(1, "?bban Zed:2h:late row");
  EXPECT_TRUE(starts_ends(r, "Banned Zed until ", ".")) << r;
  std::string zed = "Zed is banned until " + r.substr(17, r.size() - 18) + " by Staff: late row";
  EXPECT_EQ(run(1, "?bbaninfo Zed"), zed);
  std::string ivy = run(1, "?bbaninfo Ivy");
  // The clock must move past the second the ban was set in before its row is written.
  fullsleep(2100);
  unlock.now();
  ASSERT_TRUE(eventually([&] { return std::to_string(bans_rows()); },
                         [](const std::string &v) { return v == "3"; }));
  restart();
  ASSERT_EQ(login("Staff", "staff-pw", 1), LOGIN_OK);
  EXPECT_EQ(run(1, "?bbaninfo Zed"), zed);
  EXPECT_EQ(run(1, "?bbaninfo Ivy"), ivy);
  EXPECT_EQ(run(1, "?bbaninfo Old"), std::string("Old is banned until ") + end + " by Op: by hand");
}

// Until the table Bans has been read nobody logs in, stored or new: a ban may be among the
// rows not read yet. The read is tried again until it succeeds; then the bans apply.
TEST_F(Bans, LoginsBeforeTheBansAreReadAreRefusedUntilTheyAre) {
  secrets = {"zonepw", "ivy-pw"};
  db().exec("INSERT INTO Zones SET ServerID=1, Password='zonepw', Name='z1'");
  db().exec(
      "INSERT INTO Bans SET Kind='zone', BanKey='9', Until=NULL, Reason='rogue', BannedBy='Op', "
      "Created=UTC_TIMESTAMP()");
  db().exec("RENAME TABLE Bans TO BansAway");
  Undo back{"RENAME TABLE BansAway TO Bans"};
  ASSERT_TRUE(b.start()) << b.proc->out();
  ASSERT_TRUE(b.proc->wait_for_output("<bans> error reading the bans: ", WAIT_MS));
  EXPECT_EQ(b.client()->login_zone(1, "zonepw", "z1", WAIT_MS), LOGIN_BANNED);
  EXPECT_TRUE(
      b.proc->wait_for_output("<bans> zone [1] refused: the bans have not been read yet", WAIT_MS));
  EXPECT_EQ(b.client()->login_zone(2, "zonepw", "z2", WAIT_MS), LOGIN_BANNED);
  EXPECT_TRUE(
      b.proc->wait_for_output("<bans> zone [2] refused: the bans have not been read yet", WAIT_MS));
  back.now();
  ASSERT_TRUE(b.proc->wait_for_output("<bans> 1 bans read", WAIT_MS));
  EXPECT_EQ(b.client()->login_zone(9, "zonepw", "z9", WAIT_MS), LOGIN_BANNED);
  z = b.zone(1);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(login("Ivy", "ivy-pw", 1), LOGIN_OK);
  EXPECT_EQ(b.client()->login_zone(2, "zonepw", "z2", WAIT_MS), LOGIN_NEW);
}

// A login that arrives while the table is being read (here the read waits for a lock on
// it) waits for the read and is decided with the bans it found, not refused meanwhile.
TEST_F(Bans, LoginsWhileTheBansAreReadWaitForThem) {
  secrets = {"zonepw"};
  db().exec("INSERT INTO Zones SET ServerID=1, Password='zonepw', Name='z1'");
  db().exec(
      "INSERT INTO Bans SET Kind='zone', BanKey='9', Until=NULL, Reason='rogue', BannedBy='Op', "
      "Created=UTC_TIMESTAMP()");
  db().exec("LOCK TABLES Bans WRITE");
  Undo unlock{"UNLOCK TABLES"};
  ASSERT_TRUE(b.start()) << b.proc->out();
  struct Case {
    uint32_t serverid;
    int code;
  };
  const Case cases[] = {{1, LOGIN_OK}, {9, LOGIN_BANNED}, {10, LOGIN_NEW}};
  std::vector<std::unique_ptr<ZoneClient>> clients;
  for (const Case &c : cases) {
    ServerConnect sc{};
    sc.serverid = c.serverid;
    memcpy(sc.password, "zonepw", 6);
    byte m[SERVER_CONNECT_MIN];
    clients.push_back(b.client());
    clients.back()->send_raw(m, build_server_connect(m, sc));
    // Handled in order with the login, so the login is in and unanswered.
    e2e::expect_nothing_before_key_response(*clients.back());
  }
  // The read was queued at start-up, ahead of the logins' loads.
  ASSERT_TRUE(waits_for_lock("SELECT Kind, BanKey")) << "the read of the bans is not waiting";
  unlock.now();
  for (size_t i = 0; i < clients.size(); i++) {
    std::vector<unsigned char> r;
    ASSERT_TRUE(clients[i]->receive_match(r, WAIT_MS, [](const std::vector<unsigned char> &v) {
      return v.size() == ZONE_LOGIN_RESPONSE_LEN && v[0] == B2Z_ZONE_LOGIN_RESPONSE;
    })) << cases[i].serverid;
    EXPECT_EQ(read_zone_login_response(r.data()).code, cases[i].code) << cases[i].serverid;
  }
  EXPECT_EQ(b.count("the bans have not been read yet"), 0);
}

// "a.b.c.d" as the login's ip field carries it (first octet in the low byte).
uint32_t wire_ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return a | b << 8 | c << 16 | d << 24;
}

TEST_F(Bans, AddressRangesRefuseTheirLoginsByTheLongestRange) {
  secrets = {"ivy-pw", "staff-pw"};
  b.write_conf("[Security]\nAllowAllZones = 1\nAddressBans = 1\n");
  start_staff();
  EXPECT_TRUE(starts_ends(run(1, "?bban -i 10.0.0.0/8:1h:wide"), "Banned 10.0.0.0/8 until ", "."));
  // The bits beyond the prefix are cleared: this is the range 10.1.0.0/16.
  EXPECT_EQ(run(1, "?bban -i 10.1.2.3/16:0:narrow"), "Banned 10.1.0.0/16 permanently.");
  EXPECT_EQ(run(1, "?bban -i 192.168.7.7:0:one"), "Banned 192.168.7.7 permanently.");
  for (const char *bad : {"10.0.0/8", "10.0.0.256", "10.0.0.0/33", "10.0.0.0/", "1.2.3.4 /8",
                          "01234.0.0.1", "-1.0.0.0"})
    EXPECT_EQ(run(1, std::string("?bban -i ") + bad + ":1h"), "Invalid syntax.") << bad;

  struct Case {
    uint32_t ip;
    int code;
  } cases[] = {
      {wire_ip(10, 1, 2, 3), LOGIN_BANNED},                    // in both: the /16 decides
      {wire_ip(10, 2, 0, 1), LOGIN_BANNED},                    // in the /8 only
      {wire_ip(11, 1, 2, 3), LOGIN_OK},                        // in none
      {wire_ip(192, 168, 7, 7), LOGIN_BANNED},                 // the single address
      {wire_ip(192, 168, 7, 8), LOGIN_OK},     {0, LOGIN_OK},  // a zone that reports no address
  };
  int cid = 10;
  for (const Case &c : cases) EXPECT_EQ(login_from("Ivy", "ivy-pw", cid++, c.ip), c.code) << c.ip;
  EXPECT_TRUE(b.proc->wait_for_output(
      "<bans> ip [10.1.2.3] is banned as 10.1.0.0/16 (until permanent) by Staff: narrow", WAIT_MS))
      << b.proc->out();
  EXPECT_EQ(run(1, "?bbaninfo -i 10.1.2.3"),
            "10.1.2.3 is in 10.1.0.0/16 and is banned permanently by Staff: narrow");
  EXPECT_EQ(run(1, "?bbaninfo -i 192.168.7.7"), "192.168.7.7 is banned permanently by Staff: one");
  EXPECT_EQ(run(1, "?bbaninfo -i 11.0.0.1"), "11.0.0.1 is not banned.");
  // A range is lifted by itself, not by an address in it; then the wider one decides.
  EXPECT_EQ(run(1, "?bunban -i 10.1.2.3"), "10.1.2.3 is not banned.");
  EXPECT_EQ(run(1, "?bunban -i 10.1.0.0/16"), "Unbanned 10.1.0.0/16.");
  std::string r = run(1, "?bbaninfo -i 10.1.2.3");
  EXPECT_TRUE(starts_ends(r, "10.1.2.3 is in 10.0.0.0/8 and is banned until ", " by Staff: wide"))
      << r;
  ASSERT_TRUE(eventually([&] { return std::to_string(bans_rows()); },
                         [](const std::string &v) { return v == "2"; }));
  EXPECT_EQ(db().scalar("SELECT GROUP_CONCAT(BanKey ORDER BY BanKey) FROM Bans WHERE Kind='ip'"),
            "10.0.0.0/8,192.168.7.7");

  // The ranges are read back after a restart; a short one runs out, and its row goes.
  restart();
  ASSERT_EQ(login("Staff", "staff-pw", 1), LOGIN_OK);
  EXPECT_EQ(login_from("Ivy", "ivy-pw", 30, wire_ip(10, 9, 9, 9)), LOGIN_BANNED);
  EXPECT_TRUE(starts_ends(run(1, "?bban -i 172.16.0.0/12:2s"), "Banned 172.16.0.0/12 until ", "."));
  EXPECT_EQ(login_from("Ivy", "ivy-pw", 31, wire_ip(172, 20, 1, 1)), LOGIN_BANNED);
  fullsleep(2100);
  EXPECT_EQ(login_from("Ivy", "ivy-pw", 32, wire_ip(172, 20, 1, 1)), LOGIN_OK);
  EXPECT_TRUE(b.proc->wait_for_output("<bans> the ban of ip [172.16.0.0/12] has run out", WAIT_MS));
  ASSERT_TRUE(eventually([&] { return std::to_string(bans_rows()); },
                         [](const std::string &v) { return v == "2"; }));
}

TEST_F(Bans, WithoutAddressBansTheRowsAndTheOptionAreIgnored) {
  secrets = {"ivy-pw", "staff-pw"};
  db().exec(
      "INSERT INTO Bans (Kind, BanKey, Reason, BannedBy, Created) VALUES "
      "('ip', '10.0.0.0/8', 'wide', 'Op', UTC_TIMESTAMP())");
  start_staff();
  EXPECT_EQ(login_from("Ivy", "ivy-pw", 2, wire_ip(10, 1, 2, 3)), LOGIN_OK);
  // "-i" is no option: the rest is a name, as it was before address bans.
  EXPECT_EQ(run(1, "?bbaninfo -i 10.1.2.3"), "-i 10.1.2.3 is not banned.");
  EXPECT_TRUE(b.proc->wait_for_output("<bans> 0 bans read", WAIT_MS)) << b.proc->out();
}

TEST_F(Bans, AGroupBansOnlyLowerGroups) {
  secrets = {"ivy-pw", "staff-pw", "mod-pw"};
  start_staff();
  ASSERT_EQ(login("Mod", "mod-pw", 2), LOGIN_NEW);
  ASSERT_EQ(login("Ivy", "ivy-pw", 3), LOGIN_OK);
  EXPECT_EQ(run(2, "?bban Staff:1h:x"), "You don't have permission to ban [Staff].");
  EXPECT_EQ(run(2, "?bban Mod:1h:x"), "You don't have permission to ban [Mod].");
  EXPECT_EQ(run(3, "?bban Mod:1h:x"), "You are not allowed to use ?bban.");
  EXPECT_EQ(run(3, "?bbaninfo Mod"), "You are not allowed to use ?bbaninfo.");
  EXPECT_EQ(run(3, "?bunban Mod"), "You are not allowed to use ?bunban.");
  EXPECT_EQ(run(1, "?bbaninfo Mod"), "Mod is not banned.");
  EXPECT_TRUE(starts_ends(run(2, "?bban Ivy:1d:spam"), "Banned Ivy until ", "."));
  EXPECT_TRUE(starts_ends(run(1, "?bban Mod:1h"), "Banned Mod until ", "."));
}

}  // namespace
