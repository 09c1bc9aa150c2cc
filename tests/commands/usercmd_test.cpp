// The built-in commands loaded into the test process with the real stack below them, so
// the tests can move the clock, add modules of their own and run the main loop
// themselves. Replies arrive over loopback UDP at the player's zone.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "billing/billing.h"
#include "commands/capman.h"
#include "commands/cmdman.h"
#include "config/config.h"
#include "core/mainloop.h"
#include "net/net.h"
#include "proto/text.h"
#include "registry/player.h"
#include "tests/support/loopback_zone.h"
#include "tests/support/module_env.h"
#include "tests/support/stacks.h"

namespace {

constexpr const auto &stack = stacks::kUsercmd;

const std::string groupdef_conf =
    "[staff]\n"
    "cmd_buptime = 1\n"
    "cmd_find = 1\n"
    "cmd_bowner = 1\n"
    "cmd_bname = 1\n"
    "cmd_bset = 1\n"
    "cmd_bget = 1\n"
    "cmd_blistmodules = 1\n"
    "cmd_blistmod = 1\n"
    "cmd_binsertmodule = 1\n"
    "cmd_bremovemodule = 1\n"
    "cmd_plain = 1\n"
    "isstaff = 1\n";

// A command of the test's own modules, and the modules themselves: plainmod adds it;
// gatemod, at load, waits for the test before it adds its own.
CmdmanIface *cm;
// Counts the runs of "plain". The command sends no text, so this counter is how a test sees that
// it ran. SetUp sets it back to zero.
int plain_runs;
void Cplain(Player *, const char *, const char *) {
  plain_runs++;
}

std::mutex gate_mtx;
std::condition_variable gate_cv;
// Both flags are read and written under gate_mtx. gate_entered tells the test that the load is
// inside MM_gatemod; gate_open lets that load go on. SetUp clears them before each test.
bool gate_entered, gate_open;
void Cgated(Player *, const char *, const char *) {}

// Returns once MM_gatemod is inside its load. The wait tests the flag first, so it also works when
// the module got there before the test did.
void wait_until_gate_entered() {
  std::unique_lock<std::mutex> g(gate_mtx);
  gate_cv.wait(g, [] { return gate_entered; });
}

void open_gate() {
  {
    std::lock_guard<std::mutex> g(gate_mtx);
    // Set under the mutex so that MM_gatemod can't test the flag, find it false and then miss the
    // notification while going to sleep.
    gate_open = true;
  }
  gate_cv.notify_all();
}

// A bound against hanging: a command waiting for the manager's lock never returns.
void expect_returns(std::future<void> &typed, const char *what) {
  // The limit only matters on failure; a command that returns at once costs no time here.
  if (typed.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << what << " waits for the module manager's lock";
    fflush(stdout);
    // The future comes from std::async, whose destructor waits for the task. Returning or throwing
    // from here would hang on the very command that is stuck, so the process ends at once. _exit
    // doesn't flush stdio, hence the fflush before it.
    _exit(1);
  }
}

}  // namespace

// Returns 0 for a load or unload that worked and 1 for a missing interface or another action. The
// interface taken at load stays in cm, since the unload arrives in a separate call and needs it
// again.
EXPORT int MM_plainmod(ModmanIface *mm, int action) {
  if (action == MODACT_LOAD) {
    cm = static_cast<CmdmanIface *>(mm->GetInterface(I_CMDMAN));
    if (!cm) return 1;
    cm->AddCommand("plain", Cplain, nullptr);
    return 0;
  }
  if (action == MODACT_UNLOAD) {
    // The command goes before the interface does: RemoveCommand is called through the pointer that
    // the next line gives back.
    cm->RemoveCommand("plain", Cplain);
    mm->ReleaseInterface(cm);
    return 0;
  }
  return 1;
}

// Blocks inside its own load until open_gate is called, so the tests run that load on a thread of
// their own. While it waits, LoadModule_ hasn't returned, and that is the state in which they type
// commands.
EXPORT int MM_gatemod(ModmanIface *mm, int action) {
  static CmdmanIface *gc;
  if (action == MODACT_LOAD) {
    gc = static_cast<CmdmanIface *>(mm->GetInterface(I_CMDMAN));
    if (!gc) return 1;
    std::unique_lock<std::mutex> g(gate_mtx);
    gate_entered = true;
    gate_cv.notify_all();
    // Waiting gives up gate_mtx, which open_gate needs in order to set the flag. A gate that is
    // already open passes straight through.
    gate_cv.wait(g, [] { return gate_open; });
    // The gate's mutex is let go before the call into the command manager, so the two locks are
    // never held together here.
    g.unlock();
    gc->AddCommand("gated", Cgated, nullptr);
    return 0;
  }
  if (action == MODACT_UNLOAD) {
    gc->RemoveCommand("gated", Cgated);
    mm->ReleaseInterface(gc);
    return 0;
  }
  return 1;
}

// Modules that do nothing, for the module list.
#define IDLE_MODULE(name)                                            \
  EXPORT int MM_##name(ModmanIface *, int action) {                  \
    return action == MODACT_LOAD || action == MODACT_UNLOAD ? 0 : 1; \
  }
// Each line defines one entry point MM_<name> that accepts load and unload and refuses other
// actions. The eleven long names have 30 characters each; the text-splitting test counts on that
// length and on the four-digit numbering.
IDLE_MODULE(extra1)
IDLE_MODULE(extra2)
IDLE_MODULE(a_module_with_a_long_name_0000)
IDLE_MODULE(a_module_with_a_long_name_0001)
IDLE_MODULE(a_module_with_a_long_name_0002)
IDLE_MODULE(a_module_with_a_long_name_0003)
IDLE_MODULE(a_module_with_a_long_name_0004)
IDLE_MODULE(a_module_with_a_long_name_0005)
IDLE_MODULE(a_module_with_a_long_name_0006)
IDLE_MODULE(a_module_with_a_long_name_0007)
IDLE_MODULE(a_module_with_a_long_name_0008)
IDLE_MODULE(a_module_with_a_long_name_0009)
IDLE_MODULE(a_module_with_a_long_name_0010)

namespace {

// Gives each test a fresh module stack, a loopback zone and one connected player, Alice, whose
// commands are typed with Command and whose answers are read from the zone. The main loop isn't
// running until a test calls start_loop, so a test can leave module commands waiting on purpose.
class UsercmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plain_runs = 0;
    gate_entered = gate_open = false;
    // The files must be in place before the modules load. The SQL password here is the value that
    // the password test later searches for in the log.
    env = std::make_unique<testenv::Env>(std::vector<std::pair<std::string, std::string>>{
        {"conf/global.conf", "[General]\nPerPlayerBytes = 4000\n[SQL]\nPassword = hunter2\n"},
        {"conf/groupdef.conf", groupdef_conf},
        {"conf/staff.conf", "[Global]\nAlice = staff\n"}});
    // ASSERT ends SetUp at the first module that fails, which leaves zone unset; TearDown allows
    // for that.
    for (const char *m : stack) ASSERT_EQ(env->load(m), 0) << m;
    cmd = env->iface<CmdmanIface>(I_CMDMAN);
    pd = env->iface<PlayerIface>(I_PLAYER);
    cfg = env->iface<ConfigIface>(I_CONFIG);
    ml = env->iface<MainloopIface>(I_MAINLOOP);
    text = env->iface<TextIface>(I_TEXT);
    ASSERT_TRUE(cmd && pd && cfg && ml && text);
    zone = std::make_unique<LoopbackZone>(env->iface<NetIface>(I_NET));
    p = zone->connect(pd, "Alice", 7);
    // The fixture raises the player callback itself, after connect has returned the player, so
    // modules that listen for it hear about Alice before the first command.
    DoCallbacks<PlayerActionFunc>(env->mm, CB_PLAYERACTION, p, 1);
    env->lines("");
  }

  // The order matters. The loop thread is stopped first because it runs code of the loaded
  // modules; the player is released while the playerdata interface still exists; the environment
  // that supplied the interfaces goes last.
  void TearDown() override {
    stop_loop();
    if (zone) zone->release(pd);
    zone.reset();
    env.reset();
  }

  // The module commands run their work from the main loop, which this thread stands in
  // for.
  void start_loop() {
    loop = std::thread([this] { ml->RunLoop(); });
  }
  // May be called twice or without start_loop: a thread that was never started or is already
  // joined isn't joinable, and the call does nothing. TearDown relies on this after tests that
  // stop the loop themselves.
  void stop_loop() {
    if (!loop.joinable()) return;
    // The loop must be told to end before the join, which would otherwise wait for a RunLoop that
    // never returns.
    ml->KillML(1);
    loop.join();
  }

  // Reads exactly one text. A command that sends more leaves the rest for the next read, where
  // they would pass for the answer to a later command. Module commands answer only while the loop
  // runs.
  std::string reply(const std::string &line) {
    cmd->Command(line.c_str(), p, 0);
    return zone->next_text().text;
  }
  // n has to be the exact number of texts the command sends, for the same reason as in reply.
  std::vector<std::string> replies(const std::string &line, size_t n) {
    cmd->Command(line.c_str(), p, 0);
    std::vector<std::string> out;
    for (size_t i = 0; i < n; i++) out.push_back(zone->next_text().text);
    return out;
  }

  // The interface pointers below come from this environment and are of use only until TearDown
  // resets it.
  std::unique_ptr<testenv::Env> env;
  std::unique_ptr<LoopbackZone> zone;
  CmdmanIface *cmd = nullptr;
  PlayerIface *pd = nullptr;
  ConfigIface *cfg = nullptr;
  MainloopIface *ml = nullptr;
  TextIface *text = nullptr;
  Player *p = nullptr;
  // Must be joined before the fixture is destroyed, since destroying a joinable std::thread ends
  // the process; TearDown sees to it through stop_loop.
  std::thread loop;
};

// ------------------------------------------------------------------ uptime

struct UptimeCase {
  long long millis;
  const char *text;
};

// Units before the first non-zero one are left out, later ones stay even when zero: 3600000 ms
// gives "1 hour,0 minutes and 0 seconds", and 301000 ms past a day gives "1 day,0 hours,5 minutes
// and 1 second". A count of one takes the singular. At zero no unit is left, so only the opening
// words remain.
TEST_F(UsercmdTest, UptimeNamesEveryPartFromTheFirstNonZeroOne) {
  const UptimeCase cases[] = {
      {0, "This server has been online for "},
      {59000, "This server has been online for 59 seconds."},
      {61000, "This server has been online for 1 minute and 1 second."},
      {3600000, "This server has been online for 1 hour,0 minutes and 0 seconds."},
      {86400000, "This server has been online for 1 day,0 hours,0 minutes and 0 seconds."},
      {86400000 + 301000, "This server has been online for 1 day,0 hours,5 minutes and 1 second."},
      {2 * 86400000LL + 3600000 + 2000,
       "This server has been online for 2 days,1 hour,0 minutes and 2 seconds."},
  };
  for (const UptimeCase &c : cases) {
    SCOPED_TRACE(c.text);
    // The uptime counts from the module's load.
    ASSERT_EQ(env->mm->UnloadModule("usercmd"), 0);
    ASSERT_EQ(env->load("usercmd"), 0);
    // The clock moves only after the load, so the start time is the old reading and the difference
    // is what the case asks for.
    clock_shift_millis(c.millis);
    EXPECT_EQ(reply("buptime"), c.text);
  }
}

// ----------------------------------------------------------- owner and name

struct InfoCase {
  // Null means that nothing is set before the command, so the case sees the configuration as the
  // earlier cases left it.
  const char *key;
  const char *value;
  const char *command;
  const char *text;
};

// Far more stored players than one hold of the registry lock searches: the answer is
// still an exact name anywhere, else the earliest position, first in the list on a tie.
TEST_F(UsercmdTest, FindAnswersAsOneWalkOverManyPlayers) {
  // Shows up as the [Zed] in each answer that finds someone.
  astrncpy(zone->zone.name, "Zed", sizeof zone->zone.name);
  std::vector<Player *> stored;
  auto add = [&](const std::string &name) {
    Player *x = pd->NewPlayer();
    astrncpy(x->name, name.c_str(), sizeof x->name);
    x->zone = &zone->zone;
    // Name and zone are filled in before the player joins the shared list, and the list itself is
    // changed only under the registry lock, so a search can't meet a half-made entry.
    pd->Lock();
    LLAddLast(&pd->playerlist, x);
    pd->Unlock();
    stored.push_back(x);
  };
  // The three special names sit far apart among 10000 fillers, with the exact match near the end,
  // so an answer that is settled after the first part of the list comes out wrong.
  for (int i = 0; i < 10000; i++) {
    if (i == 100) add("xxtarget");
    if (i == 3000) add("atarget");
    if (i == 9000) add("Target");
    add("fill" + std::to_string(i));
  }
  EXPECT_EQ(reply("?find TARGET"), "[Target] is in [Zed].");
  // "arget" starts at position 3 in xxtarget, 2 in atarget and 1 in Target, so the last of the
  // three to be stored wins without being an exact match.
  EXPECT_EQ(reply("?find arget"), "[Target] is in [Zed].");
  EXPECT_EQ(reply("?find xtarg"), "[xxtarget] is in [Zed].");
  EXPECT_EQ(reply("?find XTaRG"), "[xxtarget] is in [Zed].");
  // One character more than the 32 that a name field holds, so no stored name can contain it.
  EXPECT_EQ(reply("?find " + std::string(33, 'f')),
            "[" + std::string(33, 'f') + "] is currently offline.");
  // fill12, fill120 and many others hold the text at position 1; the tie goes to fill12, which was
  // stored first.
  EXPECT_EQ(reply("?find ill12"), "[fill12] is in [Zed].");
  EXPECT_EQ(reply("?find fill9999"), "[fill9999] is in [Zed].");
  EXPECT_EQ(reply("?find nobody"), "[nobody] is currently offline.");
  for (Player *x : stored) pd->FreePlayer(x);
}

struct FindCase {
  const char *what;
  // Stored in this order; a name starting with '-' is stored without it and with no zone.
  std::vector<std::string> names;
  // What follows "?find ", taken as it stands; an empty string makes a search for the empty text.
  std::string params;
  std::string answer;
};

// Each case stores its own players, searches once and frees them, so no case sees another's names.
// For "ab" among zzab, zab and qqqab the positions are 2, 1 and 3, and zab wins. Alice doesn't
// turn up in the answers: the search for "a" expects nobody although her name has that letter in
// it.
TEST_F(UsercmdTest, FindFollowsItsRuleCaseByCase) {
  astrncpy(zone->zone.name, "Zed", sizeof zone->zone.name);
  const std::string full(32, 'n');  // fills the name field, no terminator
  // Also 32 characters, with q at index 30 and z at 31: a search that stops one place early misses
  // "z", and one that looks for a terminator runs past the field.
  const std::string tail = std::string(30, 'n') + "qz";
  const FindCase cases[] = {
      {"an exact name beats an earlier partial one",
       {"xtarget", "Target"},
       "target",
       "[Target] is in [Zed]."},
      {"an exact name beats an earlier one at the front",
       {"targets", "tArGeT"},
       "TARGET",
       "[tArGeT] is in [Zed]."},
      {"the smaller position wins", {"zzab", "zab", "qqqab"}, "ab", "[zab] is in [Zed]."},
      {"an equal position keeps the first", {"qab", "zab"}, "ab", "[qab] is in [Zed]."},
      {"the first at the front wins", {"xab", "abx", "aby"}, "ab", "[abx] is in [Zed]."},
      {"the first occurrence in a name counts", {"aaab", "zab"}, "ab", "[zab] is in [Zed]."},
      {"a partial name with no zone is passed over", {"-abc", "xabc"}, "ab", "[xabc] is in [Zed]."},
      {"an exact name with no zone is passed over", {"-ab", "cab"}, "ab", "[cab] is in [Zed]."},
      {"after an exact name with no zone, a later one still wins",
       {"-Carl", "carly", "xcarl", "CARL"},
       "carl",
       "[CARL] is in [Zed]."},
      {"only zoneless players hold it",
       {"-ab", "-abc", "other"},
       "ab",
       "[ab] is currently offline."},
      {"the empty text is at the front of the first name",
       {"-nozone", "first", "second"},
       "",
       "[first] is in [Zed]."},
      {"an empty name equals the empty text", {"first", ""}, "", "[] is in [Zed]."},
      {"an empty name contains nothing", {"", "-xa"}, "a", "[a] is currently offline."},
      {"a text longer than any name",
       {full, "x"},
       full + "n",
       "[" + full + "n] is currently offline."},
      {"a name that fills its field", {"nnn", full}, full, "[" + full + "] is in [Zed]."},
      {"a text at the last positions of a full name", {tail}, "qz", "[" + tail + "] is in [Zed]."},
      {"a text at the last position of a full name", {tail}, "z", "[" + tail + "] is in [Zed]."},
      {"a text beyond the first eight letters",
       {"abcdefghijklmnopqrxyz"},
       "QRXY",
       "[abcdefghijklmnopqrxyz] is in [Zed]."},
      {"a text that starts many times but occurs nowhere",
       {"ababababababababababab"},
       "abc",
       "[abc] is currently offline."},
      {"letters fold, other characters do not", {"a[B]"}, "A{b}", "[A{b}] is currently offline."},
      {"letters fold both ways", {"MiXeD"}, "mIxEd", "[MiXeD] is in [Zed]."},
      {"no stored player at all", {}, "anyone", "[anyone] is currently offline."},
  };
  for (const FindCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Player *> stored;
    for (const std::string &n : c.names) {
      // The empty name is a real case and counts as having a zone; the test for empty comes before
      // the look at the first character.
      bool zoned = n.empty() || n[0] != '-';
      std::string name = zoned ? n : n.substr(1);
      Player *x = pd->NewPlayer();
      // A plain byte copy, because a copy that adds a terminator would cut the 32-character names
      // to 31. Shorter names get no terminator here either, so this counts on NewPlayer handing
      // out a zeroed name field.
      memcpy(x->name, name.data(), std::min(name.size(), sizeof x->name));
      x->zone = zoned ? &zone->zone : nullptr;
      pd->Lock();
      LLAddLast(&pd->playerlist, x);
      pd->Unlock();
      stored.push_back(x);
    }
    EXPECT_EQ(reply("?find " + c.params), c.answer);
    for (Player *x : stored) pd->FreePlayer(x);
    // Freed players are found no more.
    EXPECT_EQ(reply("?find " + c.params), "[" + c.params + "] is currently offline.");
  }
}

// ?blistmod goes through the players who are reached, in the order of the list, and
// counts every stored one: staff who logged off, or never logged in, are not listed.
TEST_F(UsercmdTest, BlistmodListsTheReachedStaffInListOrder) {
  GroupmanIface *gm = env->iface<GroupmanIface>(I_GROUPMAN);
  ASSERT_TRUE(gm);
  std::map<std::string, Player *> who;
  std::vector<PlayerLink> links(8);
  size_t used = 0;
  for (const char *name : {"Zed", "Gone", "Boss", "Never", "Pleb"}) {
    Player *x = pd->NewPlayer();
    astrncpy(x->name, name, sizeof x->name);
    pd->Lock();
    LLAddLast(&pd->playerlist, x);
    pd->Unlock();
    who[name] = x;
  }
  auto login = [&](const char *name, const char *group) {
    Player *x = who.at(name);
    PlayerLink &l = links[used];
    l = {&zone->zone, x, 20 + static_cast<int>(used++)};
    pd->Lock();
    x->zone = &zone->zone;
    LLAddFirst(&x->links, &l);
    DoCallbacks<PlayerReachFunc>(env->mm, CB_PLAYERREACH, x, 1);
    pd->Unlock();
    DoCallbacks<PlayerActionFunc>(env->mm, CB_PLAYERACTION, x, ACTION_LOGIN);
    if (group) gm->SetTempGroup(x, group);
  };
  login("Boss", "staff");
  login("Gone", "staff");
  login("Zed", "staff");
  login("Pleb", nullptr);
  Player *gone = who.at("Gone");
  pd->Lock();
  LLEmpty(&gone->links);
  gone->zone = nullptr;
  DoCallbacks<PlayerReachFunc>(env->mm, CB_PLAYERREACH, gone, 0);
  pd->Unlock();

  auto line = [](const char *name, const char *group) {
    char buf[80];
    snprintf(buf, sizeof buf, ": %20s %s", name, group);
    return std::string(buf);
  };
  EXPECT_EQ(replies("?blistmod", 4),
            (std::vector<std::string>{line("[Name]", "[Occupation]"), line("Zed", "staff"),
                                      line("Boss", "staff"),
                                      "2 visible staff members online, managing 5 users."}));
  zone->expect_nothing_before_marker(text, p);
  pd->Lock();
  for (auto &w : who) LLEmpty(&w.second->links);
  pd->Unlock();
}

TEST_F(UsercmdTest, OwnerAndNameComeFromTheInfoSection) {
  const InfoCase cases[] = {
      {nullptr, nullptr, "bowner", "This billing server has no listed owner."},
      {nullptr, nullptr, "bname", "This billing server has no listed name."},
      {"Owner", "Ann Example", "bowner", "This billing server is owned by Ann Example."},
      {"BillerName", "North %s Biller", "bname", "Biller Name: North %s Biller"},
  };
  // The order of the table matters: the first two cases need an Info section with neither key set,
  // and the later two fill it in. The %s in the biller name must come back unchanged, which shows
  // that the value isn't used as a format string.
  for (const InfoCase &c : cases) {
    SCOPED_TRACE(c.text);
    if (c.key) cfg->SetStr(GLOBAL, "Info", c.key, c.value, nullptr, 0);
    EXPECT_EQ(reply(c.command), c.text);
  }
}

// --------------------------------------------------------- password settings

TEST_F(UsercmdTest, PasswordSettingsAreNeitherShownNorLogged) {
  EXPECT_EQ(reply("bget SQL:Password"), "SQL:Password=********");
  EXPECT_EQ(reply("bget sql:password"), "sql:password=********");
  EXPECT_EQ(reply("bget SQL:NoPassword"), "SQL:NoPassword not found.");
  EXPECT_EQ(reply("bset -t Test:Key=plain value"), "Set Test:Key=plain value");
  EXPECT_EQ(reply("bset -t SQL:Password=swordfish"), "Set SQL:Password=********");
  EXPECT_EQ(reply("bget SQL:Password"), "SQL:Password=********");
  EXPECT_EQ(reply("bset -t Test:Key=again"), "Set Test:Key=again");
  EXPECT_EQ(reply("bget Test:Key"), "Test:Key=again");

  std::vector<std::string> lines = env->lines("");
  std::vector<std::string> cmdlines;
  for (const std::string &l : lines) {
    EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    EXPECT_EQ(l.find("swordfish"), std::string::npos) << l;
    if (l.find("<cmdman>") != std::string::npos) cmdlines.push_back(l);
  }
  EXPECT_EQ(cmdlines, (std::vector<std::string>{
                          "BI <cmdman> command by Alice: bget SQL:Password",
                          "BI <cmdman> command by Alice: bget sql:password",
                          "BI <cmdman> command by Alice: bget SQL:NoPassword",
                          "BI <cmdman> command by Alice: bset -t Test:Key=plain value",
                          "BI <cmdman> command by Alice: bset ...",
                          "BI <cmdman> command by Alice: bget SQL:Password",
                          "BI <cmdman> command by Alice: bset -t Test:Key=again",
                          "BI <cmdman> command by Alice: bget Test:Key",
                      }));
}

// Every secret setting, not only a password: neither ?bget, nor ?bset's reply, nor its
// log line shows the value; other settings show theirs, even when named after a key.
TEST_F(UsercmdTest, SecretSettingsAreNeitherShownNorLogged) {
  struct Case {
    const char *key;
    bool secret;
  };
  const Case cases[] = {
      {"Metrics:Token", true},         {"SQL:Password", true},   {"Web:ApiKey", true},
      {"Web:api_key", true},           {"Tls:PrivateKey", true}, {"Hook:Client_Secret", true},
      {"Ldap:Credentials", true},      {"Ftp:Passwd", true},     {"GroupPasswords:Mod", true},
      {"Encryption:ClientKey", false}, {"Keys:HotKey", false},   {"Info:Owner", false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    const std::string value = "v4lue" + std::to_string(n++) + "x";
    const std::string shown = c.secret ? "********" : value;
    EXPECT_EQ(reply(std::string("bset -t ") + c.key + "=" + value),
              std::string("Set ") + c.key + "=" + shown);
    EXPECT_EQ(reply(std::string("bget ") + c.key), std::string(c.key) + "=" + shown);
    bool logged = false;
    for (const std::string &l : env->lines("")) {
      if (l.find(value) == std::string::npos) continue;
      logged = true;
      EXPECT_FALSE(c.secret) << l;
    }
    EXPECT_EQ(logged, !c.secret);
  }
}

// A key of more than 128 characters cannot be stored as it was typed: refused, and
// nothing of it is logged, since the cut may fall within a secret's name.
TEST_F(UsercmdTest, BsetRefusesAKeyOverTheLimit) {
  const std::string key = "Test:" + std::string(130, 'k') + "Password";
  EXPECT_EQ(reply("bset -t " + key + "=hunter2"),
            "The setting's name is longer than 128 characters.");
  EXPECT_EQ(reply("bget " + key.substr(0, 128)), key.substr(0, 128) + " not found.");
  for (const std::string &l : env->lines("")) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
}

// ------------------------------------------------------------- module list

TEST_F(UsercmdTest, TwelveModulesAreListedTenToALine) {
  // With the ten modules of the stack this makes twelve: one full line of ten names and a second
  // line with the remaining two.
  ASSERT_EQ(env->load("extra1"), 0);
  ASSERT_EQ(env->load("extra2"), 0);
  start_loop();
  EXPECT_EQ(replies("blistmodules", 3),
            (std::vector<std::string>{
                "Loaded modules:",
                " logman mainloop config net playerdata zonedata text capman cmdman usercmd",
                " extra1 extra2"}));
  // With -s the names are sorted before they are split into lines, so extra1 and extra2 move into
  // the first ten and usercmd drops to the second line.
  EXPECT_EQ(replies("blistmodules -s", 3),
            (std::vector<std::string>{
                "Loaded modules:",
                " capman cmdman config extra1 extra2 logman mainloop net playerdata text",
                " usercmd zonedata"}));
  // The word keeps only names that contain it, whatever the case: DATA matches playerdata and
  // zonedata.
  EXPECT_EQ(replies("blistmodules -s DATA", 2),
            (std::vector<std::string>{"Loaded modules:", " playerdata zonedata"}));
  // With the loop stopped, nothing more can come from it, so a surplus text would have to arrive
  // ahead of the marker.
  stop_loop();
  zone->expect_nothing_before_marker(text, p);
}

TEST_F(UsercmdTest, ALongListGoesOutInSeveralTextsThatEachFit) {
  std::vector<std::string> names;
  for (int i = 0; i <= 10; i++) {
    char name[32];
    snprintf(name, sizeof name, "a_module_with_a_long_name_%04d", i);
    names.push_back(name);
    ASSERT_EQ(env->load(name), 0);
  }
  start_loop();
  // The word "long" leaves out the modules of the stack, so just the eleven long names are listed.
  cmd->Command("blistmodules long", p, 0);
  EXPECT_STREQ(zone->next_text().text, "Loaded modules:");
  // Ten names of 30 characters with their spaces fill 310 bytes: the first line comes in
  // two texts, the eleventh name in a third.
  std::string all;
  std::vector<std::string> texts;
  // Reads until 341 bytes have come, eleven names of 30 characters with a space before each,
  // instead of assuming how many texts they take.
  while (all.size() < 11 * 31) {
    std::string t = zone->next_text().text;
    // An empty text would add nothing to the total and keep the loop going forever.
    ASSERT_FALSE(t.empty());
    EXPECT_LT(t.size(), 250u);
    texts.push_back(t);
    all += t;
  }
  std::string expected;
  for (const std::string &n : names) expected += " " + n;
  // Joined together, the texts must give the list without a gap or a repeat, wherever the cuts
  // fall.
  EXPECT_EQ(all, expected);
  EXPECT_EQ(texts.size(), 3u);
  stop_loop();
  zone->expect_nothing_before_marker(text, p);
}

// ----------------------------------------------------- loading and unloading

// A module load that holds the module manager's lock while it waits to add a command,
// and binsertmodule typed meanwhile: the command must not wait for the manager, and the
// load it asked for happens once the other load is done.
TEST_F(UsercmdTest, ModuleCommandDuringAnotherLoadDoesNotWaitForIt) {
  start_loop();
  std::thread other([this] { EXPECT_EQ(env->mm->LoadModule_("<test> gatemod"), 0); });
  wait_until_gate_entered();

  // The async policy is needed: a deferred task wouldn't start by itself, and wait_for would
  // report it as deferred, which expect_returns takes for a hang.
  auto typed = std::async(std::launch::async,
                          [this] { cmd->Command("binsertmodule <test> plainmod", p, 0); });
  // Has to come before open_gate. Once the other load is finished, even a command that did wait
  // for the manager would return, and the check would prove nothing.
  expect_returns(typed, "binsertmodule");
  open_gate();
  other.join();

  // A reply goes out while its command still heads the player's backlog, so the next
  // line may queue behind it: the player's command after it answers once it has run.
  EXPECT_STREQ(zone->next_text().text, "Loaded <test> plainmod successfully.");
  cmd->Command("plain", p, 0);
  // "plain" sends no reply of its own. The answer to bowner, typed after it, shows that "plain" is
  // done and that the counter can be read.
  EXPECT_EQ(reply("bowner"), "This billing server has no listed owner.");
  EXPECT_EQ(plain_runs, 1);
  EXPECT_STREQ(env->mm->GetModuleLoader("gatemod"), "test");

  EXPECT_EQ(reply("bremovemodule plainmod"), "Unloaded plainmod successfully.");
  // The command went away with its module, so the counter checked below stays at 1. The failing
  // second unload between them is a later command, so its reply shows that this line has been
  // dealt with.
  cmd->Command("plain", p, 0);
  EXPECT_EQ(reply("bremovemodule plainmod"), "Unloading plainmod failed.");
  EXPECT_EQ(plain_runs, 1);
  EXPECT_EQ(reply("binsertmodule <test> nosuchmod"), "Loading <test> nosuchmod failed.");
}

// Every reply of a command comes before any reply of the player's next command, also
// when a module command, which runs on the main loop, comes first.
TEST_F(UsercmdTest, RepliesKeepTheOrderOfTheCommands) {
  ASSERT_TRUE(cfg);
  cfg->SetStr(GLOBAL, "Test", "Order", "value", nullptr, 0);
  start_loop();
  std::vector<std::string> want;
  // Each round mixes two commands that run on the main loop with two that don't and expects five
  // texts, 100 in all. A plain command that overtakes a waiting module command puts its text in
  // the wrong place.
  for (int i = 0; i < 20; i++) {
    cmd->Command("blistmodules -s DATA", p, 0);
    cmd->Command("bget Test:Order", p, 0);
    cmd->Command("bremovemodule nosuch", p, 0);
    cmd->Command("bowner", p, 0);
    want.insert(want.end(),
                {"Loaded modules:", " playerdata zonedata", "Test:Order=value",
                 "Unloading nosuch failed.", "This billing server has no listed owner."});
  }
  std::vector<std::string> got;
  for (size_t i = 0; i < want.size(); i++) got.push_back(zone->next_text().text);
  EXPECT_EQ(got, want);
  zone->expect_nothing_before_marker(text, p);
}

// While another load holds the module manager, a module command and the commands after
// it wait without blocking the typist, and then run in order: the command that the load
// adds already exists when the next line runs.
TEST_F(UsercmdTest, CommandsAfterAModuleCommandWaitForItDuringAnotherLoad) {
  start_loop();
  std::thread other([this] { EXPECT_EQ(env->mm->LoadModule_("<test> gatemod"), 0); });
  wait_until_gate_entered();
  // All four lines are typed on another thread, so a block in any one of them shows up as a
  // timeout and doesn't hang the test itself.
  auto typed = std::async(std::launch::async, [this] {
    cmd->Command("binsertmodule <test> plainmod", p, 0);
    cmd->Command("bowner", p, 0);
    cmd->Command("plain", p, 0);
    cmd->Command("blistmodules -s mod", p, 0);
  });
  expect_returns(typed, "a command");
  // Nothing has run yet: the marker, sent around the commands, comes first.
  zone->expect_nothing_before_marker(text, p);
  EXPECT_EQ(plain_runs, 0);
  open_gate();
  other.join();

  // Four texts for four commands: "plain" is silent, and the module list has a heading and one
  // line. The list is typed after "plain", so by its arrival the counter must stand at 1.
  EXPECT_STREQ(zone->next_text().text, "Loaded <test> plainmod successfully.");
  EXPECT_STREQ(zone->next_text().text, "This billing server has no listed owner.");
  EXPECT_STREQ(zone->next_text().text, "Loaded modules:");
  // Both names contain "mod" and no module of the stack does. plainmod is listed because its load
  // came earlier in the player's queue.
  EXPECT_STREQ(zone->next_text().text, " gatemod plainmod");
  EXPECT_EQ(plain_runs, 1);
  stop_loop();
  zone->expect_nothing_before_marker(text, p);
}

// The loop isn't running while the two commands are typed, so both are still waiting when usercmd
// unloads. Running the loop afterwards gives any job left behind its chance: it would load
// plainmod or send a text.
TEST_F(UsercmdTest, JobsLeftWhenTheModuleUnloadsAreDropped) {
  cmd->Command("binsertmodule <test> plainmod", p, 0);
  cmd->Command("blistmodules", p, 0);
  ASSERT_EQ(env->mm->UnloadModule("usercmd"), 0);
  start_loop();
  stop_loop();
  EXPECT_EQ(env->mm->GetModuleLoader("plainmod"), nullptr);
  zone->expect_nothing_before_marker(text, p);
}

// The handler belongs to the module that it unloads, and its reply must still go out. Afterwards
// buptime has no handler and gets no answer. Loading usercmd again and asking it something shows
// that the unload left nothing in the way.
TEST_F(UsercmdTest, BremovemoduleCanUnloadItsOwnModule) {
  start_loop();
  EXPECT_EQ(reply("bremovemodule usercmd"), "Unloaded usercmd successfully.");
  EXPECT_EQ(env->mm->GetModuleLoader("usercmd"), nullptr);
  cmd->Command("buptime", p, 0);
  stop_loop();
  zone->expect_nothing_before_marker(text, p);
  EXPECT_EQ(env->load("usercmd"), 0);
  // Works with the loop stopped, since bowner isn't one of the commands that run there.
  EXPECT_EQ(reply("bowner"), "This billing server has no listed owner.");
}

}  // namespace
