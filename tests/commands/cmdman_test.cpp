// The command manager with the real capability and text modules; replies arrive over
// loopback UDP at the player's zone.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "billing/billing.h"
#include "commands/capman.h"
#include "commands/cmdman.h"
#include "core/mainloop.h"
#include "net/net.h"
#include "proto/text.h"
#include "registry/player.h"
#include "tests/support/loopback_zone.h"
#include "tests/support/module_env.h"
#include "tests/support/stacks.h"

namespace {

// Exactly the length at which a command word is cut: the splitting cases put more letters right
// behind it, and those letters come out as parameters although no space stands between.
const std::string word30 = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters

// Running a command needs the capability cmd_ plus its registered name, so every name the tests
// expect to run is listed here, even the odd "?x". The "guest" group has no section, which is what
// the denial tests rely on.
const std::string groupdef_conf =
    "[default]\n"
    "cmd_find = 1\n"
    "cmd_bset = 1\n"
    "cmd_both = 1\n"
    "cmd_twice = 1\n"
    "cmd_pass = 1\n"
    "cmd_multi = 1\n"
    "cmd_unplug = 1\n"
    "cmd_nest = 1\n"
    "cmd_hold = 1\n"
    "cmd_echo = 1\n"
    "cmd_later = 1\n"
    "cmd_quiet = 1\n"
    "cmd_?x = 1\n"
    "cmd_" +
    word30 + " = 1\n";

// One handler run as the handler saw it. Equality lets a test compare the whole list at once, so a
// missing, extra or reordered run fails alike.
struct Call {
  std::string who, command, params;
  bool operator==(const Call &o) const {
    return who == o.who && command == o.command && params == o.params;
  }
};
std::ostream &operator<<(std::ostream &os, const Call &c) {
  return os << c.who << "(" << c.command << ", " << c.params << ")";
}

// Handlers are plain functions without a context argument, so they record here. There is no lock:
// the handlers that append run on the test thread, and those that run on the main loop do not
// touch it.
std::vector<Call> calls;
CmdmanIface *cm;
ModmanIface *cur_mm;

// A command whose reply would come later from another thread holds the backlog; the
// hold runs on the test thread first, then on the main loop.
std::atomic<void *> hold_made;
// Must be set by a test before it types a command whose handler replies; SetUp does not set it.
TextIface *replies;
void holding(Player *p, const char *, const char *) {
  // The hold is stored before the reply goes out, so a test that has read "holding" can rely on
  // hold_made. Each run overwrites the last value.
  hold_made = cm->HoldBacklog(p);
  replies->SendCommandResponse(p, "holding");
}
void echo(Player *p, const char *, const char *par) {
  // The parameters go in as an argument, not as the format, so a percent sign typed by a player is
  // sent as it is.
  replies->SendCommandResponse(p, "%s", par);
}

void h1(Player *, const char *c, const char *par) {
  calls.push_back({"h1", c, par});
}
void h2(Player *, const char *c, const char *par) {
  calls.push_back({"h2", c, par});
}
void h3(Player *, const char *c, const char *par) {
  calls.push_back({"h3", c, par});
}
// For the default handler the last argument is the whole typed line, not just what follows the
// word.
void deflt(Player *, const char *c, const char *par) {
  calls.push_back({"default", c, par});
}

// Counts the questions cmdman asks; the newest "capman" registration is the one found.
CapmanIface *real_cap;
int cap_asked;
int counting_has(Player *p, const char *cap) {
  cap_asked++;
  return real_cap->HasCapability(p, cap);
}
// This and the next function only forward, so cap_asked counts HasCapability questions and nothing
// else.
int counting_by_name(const char *n, const char *c) {
  return real_cap->HasCapabilityByName(n, c);
}
int counting_higher(Player *a, Player *b) {
  return real_cap->HigherThan(a, b);
}
CapmanIface counting_cap = {
    .head = INTERFACE_HEAD_INIT(I_CAPMAN, "capman-counting"),
    .HasCapability = counting_has,
    .HasCapabilityByName = counting_by_name,
    .HigherThan = counting_higher,
};

class CmdmanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    cap_asked = 0;
    env = std::make_unique<testenv::Env>(std::vector<std::pair<std::string, std::string>>{
        {"conf/groupdef.conf", groupdef_conf}, {"conf/staff.conf", "[Global]\n"}});
    cur_mm = env->mm;
    for (const char *m : stacks::kBelowCmdman) ASSERT_EQ(env->load(m), 0) << m;
    // Must be fetched before counting_cap is registered. Afterwards the lookup would find
    // counting_cap itself, and counting_has would call itself without end.
    real_cap = static_cast<CapmanIface *>(env->mm->GetInterface(I_CAPMAN));
    env->mm->RegInterface(&counting_cap);
    // Loaded after the counting interface is in place, so that the capability lookup of cmdman
    // finds that one.
    ASSERT_EQ(env->load("cmdman"), 0);
    cm = env->iface<CmdmanIface>(I_CMDMAN);
    pd = env->iface<PlayerIface>(I_PLAYER);
    gm = env->iface<GroupmanIface>(I_GROUPMAN);
    text = env->iface<TextIface>(I_TEXT);
    ASSERT_TRUE(cm && pd && gm && text);
    zone = std::make_unique<LoopbackZone>(env->iface<NetIface>(I_NET));

    // The number is the player's cid on this zone; replies carry it, and the denial test checks
    // for 42.
    p = zone->connect(pd, "Alice", 42);
    DoCallbacks<PlayerActionFunc>(env->mm, CB_PLAYERACTION, p, 1);
    // Reading log lines also takes them, so this drops what the start-up logged and a test sees
    // only its own lines.
    env->lines("");
  }

  void TearDown() override {
    // The zone is null when an assertion in SetUp stopped it early, since TearDown runs even then.
    if (zone) zone->release(pd);
    // A module whose interface is still held refuses to unload, so this also catches a reference
    // that a test forgot to release. It comes before the counting interface is withdrawn, because
    // cmdman uses that one.
    EXPECT_EQ(env->mm->UnloadModule("cmdman"), 0);
    EXPECT_EQ(env->mm->UnregInterface(&counting_cap), 0);
    env->mm->ReleaseInterface(real_cap);
    zone.reset();
    env.reset();
  }

  std::unique_ptr<testenv::Env> env;
  std::unique_ptr<LoopbackZone> zone;
  PlayerIface *pd = nullptr;
  GroupmanIface *gm = nullptr;
  TextIface *text = nullptr;
  Player *p = nullptr;
};

TEST_F(CmdmanTest, LineIsSplitIntoWordAndParameters) {
  struct Case {
    std::string registered, line, command, params;
  } cases[] = {
      {"find", "?find abc", "find", "abc"},
      {"find", "find abc", "find", "abc"},
      {"find", "FIND abc", "FIND", "abc"},
      {"find", "find", "find", ""},
      {"find", "?find", "find", ""},
      {"find", "find  = =abc  def ", "find", "abc  def "},
      {"bset", "bset=Info:Owner=x", "bset", "Info:Owner=x"},
      {word30, word30 + "vwxyz rest", word30, "vwxyz rest"},
      {"?x", "??x y", "?x", "y"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.line);
    calls.clear();
    cm->AddCommand(c.registered.c_str(), h1, nullptr);
    cm->Command(c.line.c_str(), p, 0);
    EXPECT_EQ(calls, (std::vector<Call>{{"h1", c.command, c.params}}));
    // Several cases register "find" again; an entry left behind would make h1 run twice in the
    // next one.
    cm->RemoveCommand(c.registered.c_str(), h1);
  }
}

TEST_F(CmdmanTest, QuestionMarkCountsTowardsTheThirtyCharacters) {
  cm->AddCommand(word30.c_str(), h1, nullptr);
  cm->AddCommand(nullptr, deflt, nullptr);
  // The cut falls after 30 characters including the question mark, so the word is only the first
  // 29 characters of word30, ending in "012". That matches no command, and the default handler
  // gets it with the uncut line.
  cm->Command(("?" + word30 + "vwxyz").c_str(), p, 0);
  EXPECT_EQ(calls, (std::vector<Call>{{"default", word30.substr(0, 29), "?" + word30 + "vwxyz"}}));
  cm->RemoveCommand(nullptr, deflt);
  cm->RemoveCommand(word30.c_str(), h1);
}

TEST_F(CmdmanTest, SharedNameRunsAllHandlersAfterOneCheckAndLogsOnce) {
  cm->AddCommand("both", h1, "first");
  cm->AddCommand("both", h2, "second");
  cm->Command("both x y", p, 0);
  EXPECT_EQ(calls, (std::vector<Call>{{"h1", "both", "x y"}, {"h2", "both", "x y"}}));
  // The check belongs to the typed command, not to each handler: two handlers ran, one question
  // was asked.
  EXPECT_EQ(cap_asked, 1);
  EXPECT_EQ(env->lines("<cmdman>"),
            std::vector<std::string>{"BI <cmdman> command by Alice: both x y"});
  // The latest registration's help text wins, and the earlier one shows again once that entry is
  // removed. The lookup ignores case.
  EXPECT_STREQ(cm->GetHelpText("both"), "second");
  EXPECT_STREQ(cm->GetHelpText("BOTH"), "second");
  cm->RemoveCommand("both", h2);
  EXPECT_STREQ(cm->GetHelpText("both"), "first");
  cm->RemoveCommand("both", h1);
  EXPECT_EQ(cm->GetHelpText("both"), nullptr);
}

TEST_F(CmdmanTest, RemovingOneOfTwoIdenticalRegistrationsKeepsTheOther) {
  cm->AddCommand("twice", h1, nullptr);
  cm->AddCommand("twice", h1, nullptr);
  cm->Command("twice", p, 0);
  EXPECT_EQ(calls.size(), 2u);
  calls.clear();
  cm->RemoveCommand("twice", h1);
  // h2 was never registered under this name, so this must leave the remaining h1 entry alone.
  cm->RemoveCommand("twice", h2);
  cm->Command("twice", p, 0);
  EXPECT_EQ(calls, (std::vector<Call>{{"h1", "twice", ""}}));
  cm->RemoveCommand("twice", h1);
}

TEST_F(CmdmanTest, NullHandlerIsSkipped) {
  cm->AddCommand("find", nullptr, "placeholder");
  cm->AddCommand("find", h1, nullptr);
  cm->Command("find q", p, 0);
  EXPECT_EQ(calls, (std::vector<Call>{{"h1", "find", "q"}}));
  // An entry without a handler is removed by passing null again, as the handler is part of what
  // identifies an entry.
  cm->RemoveCommand("find", nullptr);
  cm->RemoveCommand("find", h1);
}

TEST_F(CmdmanTest, DeniedCommandRepliesAndLogsWithoutRunning) {
  // Moves the player to a group without the cmd_find capability; the commands typed from here on
  // are refused.
  gm->SetTempGroup(p, "guest");
  cm->AddCommand("find", h1, nullptr);
  cm->Command("?find secret", p, 0);
  EXPECT_TRUE(calls.empty());
  bproto::UserText t = zone->next_text();
  EXPECT_EQ(t.type, bproto::B2Z_USER_MESSAGE);
  EXPECT_EQ(t.cid, 42);
  // Neither the reply nor the log line below repeats the parameter "secret"; only the command word
  // is named.
  EXPECT_STREQ(t.text, "You are not allowed to use ?find.");
  EXPECT_EQ(env->lines("<cmdman>"),
            std::vector<std::string>{"BD <cmdman> [Alice] permission denied for ?find"});
  cm->RemoveCommand("find", h1);
}

TEST_F(CmdmanTest, UnloggedCommandHidesItsParameters) {
  cm->AddCommand("pass", h1, nullptr);
  cm->AddUnlogged("pass");
  // Typed in upper case to show that the unlogged mark matches without regard to case. The handler
  // still gets the real parameters; only the log line has "..." in their place.
  cm->Command("PASS hunter2", p, 0);
  EXPECT_EQ(calls, (std::vector<Call>{{"h1", "PASS", "hunter2"}}));
  EXPECT_EQ(env->lines("<cmdman>"),
            std::vector<std::string>{"BI <cmdman> command by Alice: PASS ..."});
  cm->RemoveUnlogged("pass");
  cm->Command("pass hunter2", p, 0);
  EXPECT_EQ(env->lines("<cmdman>"),
            std::vector<std::string>{"BI <cmdman> command by Alice: pass hunter2"});
  cm->RemoveCommand("pass", h1);
}

// Replies with its parameters and notes the thread it ran on.
std::atomic<std::thread::id> ran_on;
void noting_thread(Player *p, const char *, const char *par) {
  // Stored before the reply is sent, so a test that has received the reply reads the right thread.
  ran_on = std::this_thread::get_id();
  replies->SendCommandResponse(p, "%s", par);
}

// A table's flags act as AddUnlogged and AddDeferred of their rows' names would, and
// leave with the rows.
TEST_F(CmdmanTest, TableRowFlagsHideParametersAndDeferToTheMainLoop) {
  replies = text;
  MainloopIface *ml = env->iface<MainloopIface>(I_MAINLOOP);
  ASSERT_NE(ml, nullptr);
  const CommandDef rows[] = {
      {"pass", h1, nullptr, CMD_UNLOGGED},
      {"later", noting_thread, nullptr, CMD_DEFERRED},
      {"quiet", noting_thread, nullptr, CMD_UNLOGGED | CMD_DEFERRED},
  };
  cm->AddCommands(rows, std::size(rows));

  cm->Command("pass hunter2", p, 0);
  EXPECT_EQ(calls, (std::vector<Call>{{"h1", "pass", "hunter2"}}));
  EXPECT_EQ(env->lines("<cmdman>"),
            std::vector<std::string>{"BI <cmdman> command by Alice: pass ..."});

  // Nothing runs them until the main loop does.
  ran_on = std::thread::id();
  // The main loop is not running yet, so both deferred commands can only wait: no reply arrives
  // and ran_on keeps its empty value.
  cm->Command("later x", p, 0);
  cm->Command("quiet y", p, 0);
  zone->expect_nothing_before_marker(text, p);
  EXPECT_EQ(ran_on.load(), std::thread::id());
  std::thread loop([ml] { ml->RunLoop(); });
  // Taken while the thread is joinable; after join the thread object would give only the empty id.
  std::thread::id loop_id = loop.get_id();
  EXPECT_STREQ(zone->next_text().text, "x");
  EXPECT_STREQ(zone->next_text().text, "y");
  ml->KillML(1);
  loop.join();
  EXPECT_EQ(ran_on.load(), loop_id);
  EXPECT_EQ(env->lines("<cmdman>"),
            (std::vector<std::string>{"BI <cmdman> command by Alice: later x",
                                      "BI <cmdman> command by Alice: quiet ..."}));

  // Takes the flags away along with the entries. The same names are then added without flags:
  // "pass" shows its parameters in the log, and "quiet" runs on the typing thread at once, with no
  // main loop running.
  cm->RemoveCommands(rows, std::size(rows));
  EXPECT_EQ(cm->GetHelpText("pass"), nullptr);
  calls.clear();
  cm->AddCommand("pass", h1, nullptr);
  cm->AddCommand("quiet", noting_thread, nullptr);
  cm->Command("pass hunter2", p, 0);
  cm->Command("quiet z", p, 0);
  EXPECT_EQ(calls, (std::vector<Call>{{"h1", "pass", "hunter2"}}));
  EXPECT_EQ(ran_on.load(), std::this_thread::get_id());
  EXPECT_STREQ(zone->next_text().text, "z");
  EXPECT_EQ(env->lines("<cmdman>"),
            (std::vector<std::string>{"BI <cmdman> command by Alice: pass hunter2",
                                      "BI <cmdman> command by Alice: quiet z"}));
  cm->RemoveCommand("pass", h1);
  cm->RemoveCommand("quiet", noting_thread);
}

TEST_F(CmdmanTest, FullLengthNameIsBoundedInLogLines) {
  // Copies 32 letters and digits without a terminator, which fills the name field. Code that
  // prints the name must bound its length, or it would run on into the bytes behind it.
  memcpy(p->name, "Abcdefghijklmnopqrstuvwxyz012345", 32);
  cm->AddCommand("find", h1, nullptr);
  cm->Command("find", p, 0);
  gm->SetTempGroup(p, "guest");
  cm->Command("find", p, 0);
  EXPECT_EQ(env->lines("<cmdman>"),
            (std::vector<std::string>{
                "BI <cmdman> command by Abcdefghijklmnopqrstuvwxyz012345: find ",
                "BD <cmdman> [Abcdefghijklmnopqrstuvwxyz012345] permission denied for ?find"}));
  // The refused command also sent a text; it is taken off the socket here.
  zone->next_text();
  cm->RemoveCommand("find", h1);
}

TEST_F(CmdmanTest, UnknownWordGoesToDefaultWithTheWholeLine) {
  gm->SetTempGroup(p, "guest");
  // With no default handler an unknown word is dropped silently.
  cm->Command("?nothing here", p, 0);
  EXPECT_TRUE(calls.empty());

  cm->AddCommand(nullptr, deflt, "ignored");
  cm->Command("?nothing=here", p, 0);
  EXPECT_EQ(calls, (std::vector<Call>{{"default", "nothing", "?nothing=here"}}));
  // Unknown words reach the default handler without a capability question, which is why a guest
  // gets there too, and cmdman logs nothing for them.
  EXPECT_EQ(cap_asked, 0);
  EXPECT_TRUE(env->lines("<cmdman>").empty());
  zone->expect_nothing_before_marker(text, p);

  calls.clear();
  // A handler that is not the registered default removes nothing, so deflt still runs on the next
  // line.
  cm->RemoveCommand(nullptr, h1);
  cm->Command("nothing", p, 0);
  EXPECT_EQ(calls.size(), 1u);
  calls.clear();
  cm->RemoveCommand(nullptr, deflt);
  cm->Command("nothing", p, 0);
  EXPECT_TRUE(calls.empty());
}

// Removes the other entries of the command it runs in.
void remover(Player *, const char *c, const char *par) {
  calls.push_back({"remover", c, par});
  // h2 and h3 are registered after this handler, so they are still due in the current run when
  // they disappear.
  cm->RemoveCommand("multi", h2);
  cm->RemoveCommand("multi", h3);
}

TEST_F(CmdmanTest, EntriesRemovedDuringTheRunAreNotCalled) {
  cm->AddCommand("multi", h1, nullptr);
  cm->AddCommand("multi", remover, nullptr);
  cm->AddCommand("multi", h2, nullptr);
  cm->AddCommand("multi", h3, nullptr);
  cm->Command("multi", p, 0);
  EXPECT_EQ(calls, (std::vector<Call>{{"h1", "multi", ""}, {"remover", "multi", ""}}));
  EXPECT_EQ(env->lines("<cmdman>"),
            std::vector<std::string>{"BI <cmdman> command by Alice: multi "});
  calls.clear();
  // The second run finds only h1 and the remover left; removing the absent entries again does no
  // harm.
  cm->Command("multi", p, 0);
  EXPECT_EQ(calls, (std::vector<Call>{{"h1", "multi", ""}, {"remover", "multi", ""}}));
  cm->RemoveCommand("multi", h1);
  cm->RemoveCommand("multi", remover);
}

// Runs another command whose handler removes an entry of this one.
void nester(Player *p, const char *c, const char *par) {
  calls.push_back({"nester", c, par});
  // Runs at once on the same thread, inside the run of "nest", so the removal happens while the
  // outer command is part way through its entries.
  cm->Command("multi", p, 0);
}
void nest_remover(Player *, const char *c, const char *par) {
  calls.push_back({"nest_remover", c, par});
  cm->RemoveCommand("nest", h1);
}

TEST_F(CmdmanTest, EntriesRemovedByANestedCommandAreNotCalled) {
  cm->AddCommand("nest", nester, nullptr);
  cm->AddCommand("nest", h1, nullptr);
  cm->AddCommand("nest", h2, nullptr);
  cm->AddCommand("multi", nest_remover, nullptr);
  cm->Command("nest", p, 0);
  // "nest" calls nester, which types "multi"; nest_remover then drops h1 from "nest". Back in the
  // outer run h1 is skipped, but h2 behind it must still be called.
  EXPECT_EQ(calls, (std::vector<Call>{
                       {"nester", "nest", ""}, {"nest_remover", "multi", ""}, {"h2", "nest", ""}}));
  // One question for "nest" and one for the nested "multi", which is checked like a typed command.
  EXPECT_EQ(cap_asked, 2);
  cm->RemoveCommand("nest", nester);
  cm->RemoveCommand("nest", h2);
  cm->RemoveCommand("multi", nest_remover);
}

// A module that offers a command which unloads the module itself.
CmdmanIface *plugin_cm;

void unplug_first(Player *, const char *c, const char *par) {
  calls.push_back({"unplug_first", c, par});
  // The unload calls MM_cmdtest_plugin, which removes both "unplug" entries while this handler is
  // still running.
  EXPECT_EQ(cur_mm->UnloadModule("cmdtest_plugin"), 0);
}
void unplug_second(Player *, const char *c, const char *par) {
  calls.push_back({"unplug_second", c, par});
}

}  // namespace

// Both lock orders are the system's own: a module adds its commands while the module
// manager's lock is held, and a command that unloads a module takes that lock under the
// command lock. Only the report that involves this test's unloading handler is excused.
extern "C" const char *__tsan_default_suppressions() {
  // The pattern matches the function's name, so renaming unplug_first means changing it here as
  // well.
  return "deadlock:unplug_first\n";
}

// Stands outside the unnamed namespace because the loader finds a module by its exported name, MM_
// followed by the name given to load.
EXPORT int MM_cmdtest_plugin(ModmanIface *mm, int action) {
  if (action == MODACT_LOAD) {
    plugin_cm = static_cast<CmdmanIface *>(mm->GetInterface(I_CMDMAN));
    if (!plugin_cm) return 1;
    plugin_cm->AddCommand("unplug", unplug_first, nullptr);
    plugin_cm->AddCommand("unplug", unplug_second, nullptr);
    return 0;
  } else if (action == MODACT_UNLOAD) {
    // The commands go before the interface is released, since plugin_cm may not be used after
    // that.
    plugin_cm->RemoveCommand("unplug", unplug_first);
    plugin_cm->RemoveCommand("unplug", unplug_second);
    mm->ReleaseInterface(plugin_cm);
    return 0;
  }
  return 1;
}

namespace {

TEST_F(CmdmanTest, CommandThatUnloadsItsModuleStopsCallingItsEntries) {
  ASSERT_EQ(env->load("cmdtest_plugin"), 0);
  cm->Command("unplug now", p, 0);
  EXPECT_EQ(calls, (std::vector<Call>{{"unplug_first", "unplug", "now"}}));
  EXPECT_EQ(cm->GetHelpText("unplug"), nullptr);
  calls.clear();
  cm->AddCommand(nullptr, deflt, nullptr);
  cm->Command("unplug", p, 0);
  // The word now falls through to the default handler, so no entry of the unloaded module is left
  // under it.
  EXPECT_EQ(calls, (std::vector<Call>{{"default", "unplug", "unplug"}}));
  cm->RemoveCommand(nullptr, deflt);
}

TEST_F(CmdmanTest, UnloadIsRefusedWhileHeld) {
  void *held = env->mm->GetInterface(I_CMDMAN);
  EXPECT_NE(env->mm->UnloadModule("cmdman"), 0);
  // Without this release the unload in TearDown would be refused too.
  env->mm->ReleaseInterface(held);
  // TearDown unloads it.
}

TEST(CmdmanLoad, FailsWithoutText) {
  testenv::Env env({});
  // This stack stops short of the text module, which cmdman needs in order to load.
  for (const char *m : stacks::kCapman) ASSERT_EQ(env.load(m), 0) << m;
  EXPECT_NE(env.load("cmdman"), 0);
  // A failed load must not leave its interface registered.
  EXPECT_EQ(env.mm->GetInterface(I_CMDMAN), nullptr);
}

// A hold keeps the player's later commands behind it until it is released, from any
// thread, in the order typed; another player's commands do not wait.
TEST_F(CmdmanTest, AHoldKeepsOnlyItsPlayersLaterCommandsBehindIt) {
  replies = text;
  cm->AddCommand("hold", holding, nullptr);
  cm->AddCommand("echo", echo, nullptr);
  MainloopIface *ml = env->iface<MainloopIface>(I_MAINLOOP);
  ASSERT_NE(ml, nullptr);
  std::thread loop([ml] { ml->RunLoop(); });
  // Bob is on the same zone, under a cid of his own.
  Player *bob = pd->NewPlayer();
  astrncpy(bob->name, "Bob", sizeof bob->name);
  bob->zone = &zone->zone;
  // The link lives on this function's stack, so it has to leave the player's list before the
  // function ends.
  PlayerLink bob_link = {&zone->zone, bob, 43};
  LLAddFirst(&bob->links, &bob_link);
  DoCallbacks<PlayerActionFunc>(env->mm, CB_PLAYERACTION, bob, 1);

  // Only "echo first" and the first "hold" run at once; the three lines after them queue behind
  // the hold. Bob's line, typed last, is still answered.
  for (const char *line : {"echo first", "hold", "echo second", "hold", "echo third"})
    cm->Command(line, p, 0);
  cm->Command("echo bob", bob, 0);
  for (const char *want : {"first", "holding", "bob"}) {
    bproto::UserText t = zone->next_text();
    EXPECT_STREQ(t.text, want);
    EXPECT_EQ(t.cid, strcmp(want, "bob") == 0 ? 43 : 42) << want;
  }
  zone->expect_nothing_before_marker(text, p);
  // Pending says which player's replies are held: the last reply of a drain is sent under
  // the command lock that Pending takes, so it sees what the drain left.
  EXPECT_EQ(cm->Pending(p), 1);
  EXPECT_EQ(cm->Pending(bob), 0);

  // Kept aside because the release lets the queued second "hold" run, and that overwrites
  // hold_made.
  void *first = hold_made;
  std::thread([first] { cm->ReleaseBacklog(first); }).join();
  // The release runs the backlog only as far as the next hold: "second" and "holding" come out,
  // while "third" waits for the second release.
  EXPECT_STREQ(zone->next_text().text, "second");
  EXPECT_STREQ(zone->next_text().text, "holding");
  zone->expect_nothing_before_marker(text, p);
  EXPECT_NE(hold_made.load(), first);
  cm->ReleaseBacklog(hold_made);
  EXPECT_STREQ(zone->next_text().text, "third");
  EXPECT_EQ(cm->Pending(p), 0);

  // The loop thread is stopped before Bob is freed and the handlers are removed, so it cannot be
  // using them meanwhile.
  ml->KillML(1);
  loop.join();
  LLEmpty(&bob->links);
  pd->FreePlayer(bob);
  cm->RemoveCommand("hold", holding);
  cm->RemoveCommand("echo", echo);
}

}  // namespace
