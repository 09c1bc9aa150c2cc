// Capabilities and staff groups, with real groupdef.conf and staff.conf files.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

#include "billing/billing.h"
#include "commands/capman.h"
#include "config/config.h"
#include "registry/player.h"
#include "tests/support/module_env.h"
#include "tests/support/stacks.h"

namespace {

using testenv::Env;

// A group holds just what its own section lists. The sysop section leaves out cmd_find, so a group
// that ranks higher does not inherit from a lower one.
const char *const groupdef_conf =
    "[default]\n"
    "cmd_find = 1\n"
    "\n"
    "[mod]\n"
    "cmd_find = 1\n"
    "cmd_kick = 1\n"
    "higher_than_default = 1\n"
    "\n"
    "[sysop]\n"
    "cmd_kick = 1\n"
    "higher_than_default = 1\n"
    "higher_than_mod = 1\n";

// The long name has exactly 32 characters, the size of the name field. Only mod has a password,
// which lets the tests tell a wrong password from one that is not set.
const char *const staff_conf =
    "[Global]\n"
    "Alice = mod\n"
    "Carol = sysop\n"
    "Abcdefghijklmnopqrstuvwxyz012345 = mod\n"
    "\n"
    "[GroupPasswords]\n"
    "mod = Secret\n";

const std::string long_group = "g123456789012345678901234567890123456789";  // 40 characters

// Runs capman in an environment of its own for each test, with the config files given to start.
// Tests make players through the registry and send the player actions themselves, so the order of
// creation, login and leaving is in their hands.
class CapmanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start({{"conf/groupdef.conf", groupdef_conf}, {"conf/staff.conf", staff_conf}});
  }

  void start(const std::vector<std::pair<std::string, std::string>> &files) {
    env = std::make_unique<Env>(files);
    // The modules load in the order of the list; a failure here is fatal and keeps the test body
    // from running.
    for (const char *m : stacks::kCapman) ASSERT_EQ(env->load(m), 0) << m;
    pd = env->iface<PlayerIface>(I_PLAYER);
    cap = env->iface<CapmanIface>(I_CAPMAN);
    gm = env->iface<GroupmanIface>(I_GROUPMAN);
    cfg = env->iface<ConfigIface>(I_CONFIG);
    ASSERT_TRUE(pd && cap && gm && cfg);
  }

  // This also runs after a failed SetUp, when pd may be null; made is empty then, so pd is not
  // used. Players are freed before env goes, because the registry that frees them lives in it.
  void TearDown() override {
    for (Player *p : made) pd->FreePlayer(p);
    made.clear();
    env.reset();
  }

  // A player as the registry makes one; the name fills the 32-byte field unterminated
  // when it has 32 characters.
  Player *player(const std::string &name) {
    Player *p = pd->NewPlayer();
    memset(p->name, 0, sizeof p->name);
    memcpy(p->name, name.data(), std::min(name.size(), sizeof p->name));
    made.push_back(p);
    return p;
  }

  // Calls the registered handlers as the registry would. The tests use 0 for creation, 1 for login
  // and 2 for leaving.
  void action(Player *p, int act) {
    DoCallbacks<PlayerActionFunc>(env->mm, CB_PLAYERACTION, p, act);
  }

  Player *login(const std::string &name) {
    Player *p = player(name);
    action(p, 1);
    return p;
  }

  // Owns the module manager and the files; the interface pointers below are good only as long as
  // it lives.
  std::unique_ptr<Env> env;
  PlayerIface *pd = nullptr;
  CapmanIface *cap = nullptr;
  GroupmanIface *gm = nullptr;
  ConfigIface *cfg = nullptr;
  // Players handed out by player(), freed in TearDown.
  std::vector<Player *> made;
};

// The name is matched without regard to case, and a player missing from staff.conf gets the
// default group without a line.
TEST_F(CapmanTest, LoginAssignsGroupFromStaffFile) {
  struct Case {
    const char *name, *group;
    std::vector<std::string> lines;
  } cases[] = {
      {"alice", "mod", {"BD <capman> alice assigned to group 'mod'"}},
      {"Bob", "default", {}},
      // The name fills its field without a terminator.
      {"Abcdefghijklmnopqrstuvwxyz012345",
       "mod",
       {"BD <capman> Abcdefghijklmnopqrstuvwxyz012345 assigned to group 'mod'"}},
  };
  for (auto &c : cases) {
    Player *p = login(c.name);
    EXPECT_STREQ(gm->GetGroup(p), c.group) << c.name;
    EXPECT_EQ(env->lines("<capman>"), c.lines) << c.name;
  }
}

// Bob is not in staff.conf, so his answers come from the [default] section, which lists cmd_find
// but not cmd_kick.
TEST_F(CapmanTest, DefaultPlayerHoldsTheDefaultSection) {
  Player *p = login("Bob");
  EXPECT_EQ(cap->HasCapability(p, "cmd_find"), 1);
  EXPECT_EQ(cap->HasCapability(p, "cmd_kick"), 0);
}

// Alice has an entry in staff.conf, yet her group stays empty until the login action looks it up.
TEST_F(CapmanTest, BlockStartsEmptyAndCreationActionChangesNothing) {
  Player *p = player("Alice");
  EXPECT_STREQ(gm->GetGroup(p), "");
  action(p, 0);
  EXPECT_STREQ(gm->GetGroup(p), "");
}

// Leaving moves the player to the group "none", which has no section in groupdef.conf and
// therefore no capabilities, not even those of default.
TEST_F(CapmanTest, LeftPlayerIsInNoneAndHoldsNothing) {
  Player *p = login("Bob");
  ASSERT_EQ(cap->HasCapability(p, "cmd_find"), 1);
  action(p, 2);
  EXPECT_STREQ(gm->GetGroup(p), "none");
  EXPECT_EQ(cap->HasCapability(p, "cmd_find"), 0);
}

// No Player exists for these names: the group comes straight from staff.conf, whatever the case of
// the name.
TEST_F(CapmanTest, ByNameAnswersFromPermanentGroup) {
  struct Case {
    const char *name, *cap;
    int want;
  } cases[] = {
      {"Nobody", "cmd_find", 1},  // absent: section default
      {"Nobody", "cmd_kick", 0},       {"ALICE", "cmd_kick", 1}, {"Alice", "higher_than_mod", 0},
      {"Carol", "higher_than_mod", 1}, {"Carol", "cmd_find", 0},
  };
  for (auto &c : cases)
    EXPECT_EQ(cap->HasCapabilityByName(c.name, c.cap), c.want) << c.name << " " << c.cap;
}

TEST_F(CapmanTest, TemporaryGroupCountsForPlayerButNotForName) {
  Player *p = login("Bob");
  gm->SetTempGroup(p, "mod");
  EXPECT_STREQ(gm->GetGroup(p), "mod");
  EXPECT_EQ(cap->HasCapability(p, "cmd_kick"), 1);
  EXPECT_EQ(cap->HasCapabilityByName("Bob", "cmd_kick"), 0);

  // A null group is ignored and does not end the temporary one.
  gm->SetTempGroup(p, nullptr);
  EXPECT_STREQ(gm->GetGroup(p), "mod");

  // The next login replaces it.
  action(p, 1);
  EXPECT_STREQ(gm->GetGroup(p), "default");
}

// A player ranks above another when the own group holds higher_than_ followed by the other's
// group. Alice in mod has higher_than_default and so ranks above Bob, but mod has no
// higher_than_mod, so she does not rank above herself.
TEST_F(CapmanTest, HigherThanComparesWithTheOtherPlayersGroup) {
  Player *alice = login("Alice"), *bob = login("Bob"), *carol = login("Carol");
  EXPECT_EQ(cap->HigherThan(alice, bob), 1);
  EXPECT_EQ(cap->HigherThan(bob, alice), 0);
  EXPECT_EQ(cap->HigherThan(alice, alice), 0);
  EXPECT_EQ(cap->HigherThan(carol, alice), 1);
  EXPECT_EQ(cap->HigherThan(alice, carol), 0);
}

// Both ways of setting a group cut it. In the second case the result is the "x" and the first 30
// characters of long_group.
TEST_F(CapmanTest, LongGroupNamesAreCutTo31) {
  Player *p = login("Bob");
  gm->SetTempGroup(p, long_group.c_str());
  EXPECT_EQ(std::string(gm->GetGroup(p)), long_group.substr(0, 31));
  gm->SetPermGroup(p, ("x" + long_group).c_str(), 0, nullptr);
  EXPECT_EQ(std::string(gm->GetGroup(p)), ("x" + long_group).substr(0, 31));
}

// The group name may be in either case, but the password must match in case and length. A group
// without a password accepts nothing, the empty string included.
TEST_F(CapmanTest, CheckGroupPasswordIsExact) {
  struct Case {
    const char *group, *pw;
    int want;
  } cases[] = {
      {"mod", "Secret", 1},  {"MOD", "Secret", 1}, {"mod", "secret", 0}, {"mod", "Secre", 0},
      {"mod", "Secret ", 0}, {"mod", "", 0},       {"sysop", "", 0},     {"sysop", "Secret", 0},
  };
  for (auto &c : cases)
    EXPECT_EQ(gm->CheckGroupPassword(c.group, c.pw), c.want) << c.group << " '" << c.pw << "'";
}

TEST_F(CapmanTest, RemovingTemporaryGroupLeavesStaffFileAlone) {
  std::string before = env->dir.read("conf/staff.conf");
  Player *p = login("Bob");
  gm->SetTempGroup(p, "mod");
  gm->RemoveGroup(p, "Set by test on today");
  EXPECT_STREQ(gm->GetGroup(p), "default");
  // Config changes reach the file on a flush, so without this call the comparison would hold even
  // if a group had been stored.
  cfg->FlushDirtyValues();
  EXPECT_EQ(env->dir.read("conf/staff.conf"), before);
}

// Removing a group that came from staff.conf stores "default" for the name, since otherwise the
// next login would bring mod back.
TEST_F(CapmanTest, RemovingPermanentGroupWritesDefault) {
  std::string before = env->dir.read("conf/staff.conf");
  Player *p = login("Alice");
  gm->RemoveGroup(p, "Set by test on today");
  EXPECT_STREQ(gm->GetGroup(p), "default");
  // The new value counts at once, before it is written to the file.
  EXPECT_EQ(cap->HasCapabilityByName("Alice", "cmd_kick"), 0);
  cfg->FlushDirtyValues();
  std::string after = env->dir.read("conf/staff.conf");
  // The change is added at the end and the old text stays as it was, so the part after it holds
  // the comment, the name and the group.
  ASSERT_EQ(after.compare(0, before.size(), before), 0);
  std::string added = after.substr(before.size());
  EXPECT_NE(added.find("Set by test on today"), std::string::npos) << added;
  EXPECT_NE(added.find("Alice"), std::string::npos) << added;
  EXPECT_NE(added.find("default"), std::string::npos) << added;
}

// The third argument of SetPermGroup decides: with 0 the player holds the group but nothing is
// stored, so a question by name still finds default; with 1 the name is stored as well.
TEST_F(CapmanTest, PermanentGroupIsStoredOnlyWhenGlobal) {
  std::string before = env->dir.read("conf/staff.conf");
  Player *bob = login("Bob");
  gm->SetPermGroup(bob, "sysop", 0, "Set by test");
  EXPECT_STREQ(gm->GetGroup(bob), "sysop");
  EXPECT_EQ(cap->HasCapabilityByName("Bob", "higher_than_mod"), 0);
  cfg->FlushDirtyValues();
  EXPECT_EQ(env->dir.read("conf/staff.conf"), before);

  gm->SetPermGroup(bob, "sysop", 1, "Set by test");
  EXPECT_EQ(cap->HasCapabilityByName("Bob", "higher_than_mod"), 1);
  cfg->FlushDirtyValues();
  // Nothing was written up to here, so whatever follows the old length comes from the second call.
  std::string added = env->dir.read("conf/staff.conf").substr(before.size());
  EXPECT_NE(added.find("Bob"), std::string::npos) << added;
  EXPECT_NE(added.find("sysop"), std::string::npos) << added;

  // Now permanent, so removing it writes back as well.
  gm->RemoveGroup(bob, nullptr);
  EXPECT_EQ(cap->HasCapabilityByName("Bob", "higher_than_mod"), 0);
  // A new login reads the group again and shows that the stored sysop entry no longer applies.
  action(bob, 1);
  EXPECT_STREQ(gm->GetGroup(bob), "default");
}

// The unload succeeds once held is released, although the fixture still has its own pointers;
// those from env->iface do not count as holds.
TEST_F(CapmanTest, UnloadIsRefusedWhileAnInterfaceIsHeld) {
  void *held = env->mm->GetInterface(I_GROUPMAN);
  ASSERT_NE(held, nullptr);
  EXPECT_NE(env->mm->UnloadModule("capman"), 0);
  // The capability interface was withdrawn before the refusal.
  EXPECT_EQ(env->mm->GetInterface(I_CAPMAN), nullptr);
  env->mm->ReleaseInterface(held);
  EXPECT_EQ(env->mm->UnloadModule("capman"), 0);
  EXPECT_EQ(env->mm->GetInterface(I_GROUPMAN), nullptr);
}

// Here the capability interface itself is held, and the unload must be refused for it as well.
TEST_F(CapmanTest, UnloadIsRefusedWhileCapmanIsHeld) {
  void *held = env->mm->GetInterface(I_CAPMAN);
  ASSERT_NE(held, nullptr);
  EXPECT_NE(env->mm->UnloadModule("capman"), 0);
  env->mm->ReleaseInterface(held);
  EXPECT_EQ(env->mm->UnloadModule("capman"), 0);
  EXPECT_EQ(env->mm->GetInterface(I_CAPMAN), nullptr);
}

// Loads the config modules alone, so capman finds no player registry; it must report failure and
// leave no interface registered.
TEST(CapmanLoad, FailsWithoutPlayerRegistry) {
  Env env({});
  for (const char *m : stacks::kConfig) ASSERT_EQ(env.load(m), 0) << m;
  EXPECT_NE(env.load("capman"), 0);
  EXPECT_EQ(env.mm->GetInterface(I_CAPMAN), nullptr);
}

// Without groupdef.conf and staff.conf a login still gives the group default, but no section
// grants anything. Setting and removing a permanent group must also work with no file to start
// from.
TEST(CapmanLoad, MissingFilesLeaveEveryoneDefaultWithoutCapabilities) {
  Env env({});
  for (const char *m : stacks::kCapman) ASSERT_EQ(env.load(m), 0) << m;
  auto *pd = env.iface<PlayerIface>(I_PLAYER);
  auto *cap = env.iface<CapmanIface>(I_CAPMAN);
  auto *gm = env.iface<GroupmanIface>(I_GROUPMAN);
  Player *p = pd->NewPlayer();
  astrncpy(p->name, "Alice", sizeof p->name);
  DoCallbacks<PlayerActionFunc>(env.mm, CB_PLAYERACTION, p, 1);
  EXPECT_STREQ(gm->GetGroup(p), "default");
  EXPECT_EQ(cap->HasCapability(p, "cmd_find"), 0);
  EXPECT_EQ(cap->HasCapabilityByName("Alice", "cmd_find"), 0);
  // The password of a group that is not configured must not match the empty string.
  EXPECT_EQ(gm->CheckGroupPassword("mod", ""), 0);
  gm->SetPermGroup(p, "mod", 1, "Set by test");
  EXPECT_STREQ(gm->GetGroup(p), "mod");
  gm->RemoveGroup(p, "Set by test");
  EXPECT_STREQ(gm->GetGroup(p), "default");
  EXPECT_TRUE(env.lines("<capman>").empty());
  // The registry goes away with env at the end of the test, so the player is freed first.
  pd->FreePlayer(p);
}

}  // namespace
