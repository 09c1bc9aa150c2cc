// The module manager driven through its own interface, with small fake loaders.
#include "core/module.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The head is the first member, so a pointer to the whole struct is also a pointer to its head.
// That lets the tests hand &a to the manager and compare what a lookup returns directly with &a.
struct TestIface {
  InterfaceHead head;
  int which;
};

struct LoaderCall {
  int action;
  std::string module;
  // Tells a load from the later actions: post-load and unload reach the loader with a null
  // specifier, and the tests check for that.
  bool has_specifier;
};

// Global rather than a fixture member because fake_loader and the lambdas without captures need it
// too. A test that shuts the manager down itself must set this to null, or TearDown would use it
// again.
ModmanIface *mm;
std::vector<LoaderCall> calls;
std::vector<std::string> unloads;
// Holds names as fake_loader stored them, and the match is case-sensitive: "first" must be
// inserted even when the test unloads "FIRST".
std::set<std::string> refuse;  // module names whose unload returns refuse_value
int refuse_value = 1;
// Keyed by what is left after the signature and blanks are removed: "<t>broken" is looked up as
// "broken".
std::map<std::string, int> fail_load;  // specifier -> load result
// SetUp does not reset this, so it means something only after a load in the same test.
std::string last_specifier;

// What the entry functions of "offers" and "essential" do while they load.
TestIface offered = {INTERFACE_HEAD_INIT("offered-1", "offered"), 1};

// Records every action before acting on it, so a load that fails still shows up in calls. For
// post-load it does nothing more and returns 0.
int fake_loader(int action, ModuleRecord *mod, const char *spec) {
  // While loading, the record has no name yet, as this function fills it in further down, so the
  // specifier is recorded in its place.
  calls.push_back({action, action == MODACT_LOAD ? std::string(spec) : std::string(mod->name),
                   spec != nullptr});
  if (action == MODACT_LOAD) {
    last_specifier = spec;
    auto f = fail_load.find(spec);
    // Returns before the name is copied, so a failing load leaves the record as it came.
    if (f != fail_load.end()) return f->second;
    // The whole specifier becomes the module's name, and this is the name the manager lists and
    // searches from then on.
    astrncpy(mod->name, spec, sizeof(mod->name));
    mod->info = strcmp(spec, "withinfo") == 0 ? "some info" : nullptr;
    // An entry function may load further modules: the manager's lock is recursive.
    if (strcmp(spec, "outer") == 0) return mm->LoadModule_("<t> inner");
    // The registration has to happen inside the load call, since that is what ties the interface
    // to this module when UnloadRefusal is asked about it.
    if (strcmp(spec, "offers") == 0) mm->RegInterface(&offered);
    if (strcmp(spec, "essential") == 0) mm->MarkEssential();
    return 0;
  }
  if (action == MODACT_UNLOAD) {
    // Noted before the refusal is decided, so unloads lists attempts, including the refused ones.
    unloads.push_back(mod->name);
    return refuse.count(mod->name) ? refuse_value : 0;
  }
  return 0;
}

// Leaves no trace in calls. When both loaders are registered, an unchanged calls.size() shows that
// this one did the work.
int other_loader(int action, ModuleRecord *mod, const char *spec) {
  if (action == MODACT_LOAD) astrncpy(mod->name, spec, sizeof(mod->name));
  return 0;
}

std::vector<std::string> listed() {
  std::vector<std::string> names;
  mm->EnumModules(
      [](const char *name, const char *, void *clos) {
        // EnumModules takes a plain function and a closure pointer, so the lambda captures nothing
        // and the vector travels through clos.
        static_cast<std::vector<std::string> *>(clos)->push_back(name);
      },
      &names);
  return names;
}

// Gives each test a new manager with fake_loader under "t". The recording globals outlive a test,
// so SetUp empties those the assertions count on.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    unloads.clear();
    refuse.clear();
    refuse_value = 1;
    fail_load.clear();
    mm = InitModuleManager();
    mm->RegModuleLoader("t", fake_loader);
  }
  // The order matters: refusals are lifted first so that no unload is refused, modules go while
  // their loader is still registered, and the manager goes last, because it reports modules that
  // are left over.
  void TearDown() override {
    if (!mm) return;
    refuse.clear();
    mm->UnloadAllModules();
    mm->UnregModuleLoader("t", fake_loader);
    DeInitModuleManager(mm);
    mm = nullptr;
  }
  // Runs fn and returns what it wrote to standard error.
  template <typename Fn>
  std::string stderr_of(Fn fn) {
    // Google Test allows one capture at a time, so fn must not call stderr_of itself.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
  }
};

// Each successful lookup adds a reference, whether by identifier or by name: 1 from the start,
// plus two lookups, makes 3, and two releases bring it back to 1.
TEST_F(ModuleTest, ManagerRegistersItselfWithOneReference) {
  EXPECT_EQ(mm->head.refcount, 1);
  EXPECT_EQ(mm->GetInterface(I_MODMAN), mm);
  EXPECT_EQ(mm->GetInterfaceByName("modman"), mm);
  EXPECT_EQ(mm->head.refcount, 3);
  mm->ReleaseInterface(mm);
  mm->ReleaseInterface(mm);
  EXPECT_EQ(mm->head.refcount, 1);
}

// The lookup rules of interfaces, each a test of its own named after its case: the
// newest registration wins, by identifier as by name, either of them in any case, and a
// withdrawal removes only that pointer and gives the earlier one back.
struct LookupStep {
  enum Op { REG, UNREG, GET, BY_NAME } op;
  // REG, UNREG: the interface, 1 (a) or 2 (b). GET, BY_NAME: the one expected, or 0 for none.
  int which;
  // Null for REG and UNREG, which find the interface through which instead.
  const char *key;
};

// The steps of a case must withdraw whatever they register: the interfaces are locals of TestBody,
// and the manager is still in use in TearDown after they are gone.
const struct LookupCase {
  const char *test;
  const char *iid_a, *name_a, *iid_b, *name_b;
  std::vector<LookupStep> steps;
} lookup_cases[] = {
    {"NewestInterfaceWinsAndEarlierReturnsAfterWithdrawal",
     "demo-1",
     "demo-a",
     "demo-1",
     "demo-b",
     {{LookupStep::REG, 1, nullptr},
      {LookupStep::REG, 2, nullptr},
      {LookupStep::GET, 2, "demo-1"},
      {LookupStep::UNREG, 2, nullptr},
      {LookupStep::GET, 1, "demo-1"},
      {LookupStep::BY_NAME, 0, "demo-b"},
      {LookupStep::UNREG, 1, nullptr},
      {LookupStep::GET, 0, "demo-1"}}},
    {"InterfaceByNameFollowsTheSameOrder",
     "x-1",
     "shared",
     "y-1",
     "shared",
     {{LookupStep::REG, 1, nullptr},
      {LookupStep::REG, 2, nullptr},
      {LookupStep::BY_NAME, 2, "SHARED"},
      {LookupStep::UNREG, 2, nullptr},
      {LookupStep::BY_NAME, 1, "shared"},
      {LookupStep::UNREG, 1, nullptr}}},
    {"UnregInterfaceRemovesOnlyThatPointer",
     "demo-1",
     "demo",
     "demo-1",
     "demo",
     {{LookupStep::REG, 1, nullptr},
      {LookupStep::REG, 2, nullptr},
      {LookupStep::UNREG, 1, nullptr},
      {LookupStep::GET, 2, "demo-1"},
      {LookupStep::UNREG, 2, nullptr}}},
    {"InterfaceIdentifiersIgnoreCase",
     "demo-1",
     "demo",
     "demo-1",
     "demo",
     {{LookupStep::REG, 1, nullptr},
      {LookupStep::GET, 1, "DeMo-1"},
      {LookupStep::UNREG, 1, nullptr}}},
};

// Plays the steps of one LookupCase. It derives from ModuleTest to get the same SetUp and
// TearDown, and supplies TestBody by hand because RegisterTest creates it instead of the TEST_F
// macro.
class InterfaceLookup : public ModuleTest {
 public:
  explicit InterfaceLookup(const LookupCase &c) : c_(c) {}
  void TestBody() override {
    TestIface a = {.head = INTERFACE_HEAD_INIT(c_.iid_a, c_.name_a), .which = 1};
    TestIface b = {.head = INTERFACE_HEAD_INIT(c_.iid_b, c_.name_b), .which = 2};
    // Index 0 is null, so a step that expects no interface compares through the same expression as
    // one that expects a or b.
    TestIface *ifaces[] = {nullptr, &a, &b};
    int n = 0;
    for (const LookupStep &s : c_.steps) {
      SCOPED_TRACE(testing::Message() << "step " << n++);
      switch (s.op) {
        case LookupStep::REG:
          mm->RegInterface(ifaces[s.which]);
          break;
        case LookupStep::UNREG:
          // A result of 0 means withdrawn. It relies on the lookup steps giving their references
          // back, since a held reference makes this call refuse.
          EXPECT_EQ(mm->UnregInterface(ifaces[s.which]), 0);
          break;
        case LookupStep::GET:
        case LookupStep::BY_NAME: {
          void *got =
              s.op == LookupStep::GET ? mm->GetInterface(s.key) : mm->GetInterfaceByName(s.key);
          EXPECT_EQ(got, ifaces[s.which]) << s.key;
          if (got) mm->ReleaseInterface(got);
          break;
        }
      }
    }
  }

 private:
  // A reference is enough because lookup_cases has static storage and outlives every test object.
  const LookupCase &c_;
};

// Registered in the suite of the other tests, under the names of the cases.
const bool lookup_registered = [] {
  // Runs during static initialisation, before the tests start. It must stay below lookup_cases, as
  // objects in one source file are initialised in order of definition. The factory returns
  // ModuleTest * because Google Test wants a single fixture class per suite, and the TEST_F tests
  // already use ModuleTest.
  for (const LookupCase &c : lookup_cases)
    testing::RegisterTest("ModuleTest", c.test, nullptr, nullptr, __FILE__, __LINE__,
                          [&c]() -> ModuleTest * { return new InterfaceLookup(c); });
  return true;
}();

// A refused withdrawal returns the number of references still held and changes nothing: 1 after
// the first lookup, then the interface is still found, then 2 after the second. Only with both
// released does it return 0.
TEST_F(ModuleTest, UnregInterfaceRefusesWhileReferenced) {
  TestIface a = {.head = INTERFACE_HEAD_INIT("demo-1", "demo"), .which = 1};
  mm->RegInterface(&a);
  void *got = mm->GetInterface("demo-1");
  ASSERT_EQ(got, &a);
  EXPECT_EQ(mm->UnregInterface(&a), 1);
  void *again = mm->GetInterface("demo-1");
  EXPECT_EQ(again, &a);
  EXPECT_EQ(mm->UnregInterface(&a), 2);
  mm->ReleaseInterface(again);
  mm->ReleaseInterface(got);
  EXPECT_EQ(a.head.refcount, 0);
  EXPECT_EQ(mm->UnregInterface(&a), 0);
  EXPECT_EQ(mm->GetInterface("demo-1"), nullptr);
  EXPECT_EQ(mm->GetInterfaceByName("demo"), nullptr);
}

// Both counts are checked, so a null release that lowered either the interface's count or the
// manager's own would show.
TEST_F(ModuleTest, ReleaseInterfaceOfNoneIsIgnored) {
  TestIface a = {.head = INTERFACE_HEAD_INIT("demo-1", "demo"), .which = 1};
  mm->RegInterface(&a);
  void *got = mm->GetInterface("demo-1");
  mm->ReleaseInterface(nullptr);
  EXPECT_EQ(a.head.refcount, 1);
  EXPECT_EQ(mm->head.refcount, 1);
  mm->ReleaseInterface(got);
  EXPECT_EQ(mm->UnregInterface(&a), 0);
}

// Four threads make 2000 get and release pairs each, 8000 in all. If the counting were not atomic,
// a lost update could leave the count off zero, and the withdrawal at the end would then be
// refused.
TEST_F(ModuleTest, ReferenceCountsSurviveConcurrentUse) {
  TestIface a = {.head = INTERFACE_HEAD_INIT("demo-1", "demo"), .which = 1};
  mm->RegInterface(&a);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([] {
      for (int i = 0; i < 2000; i++) mm->ReleaseInterface(mm->GetInterface("demo-1"));
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(a.head.refcount, 0);
  EXPECT_EQ(mm->UnregInterface(&a), 0);
}

using InterfaceDeathTest = ModuleTest;

TEST_F(InterfaceDeathTest, MissingOrForeignInterfaceStopsTheProcess) {
  // The threadsafe style runs the test program anew for each death check instead of going on in a
  // forked copy, which matters in a program that also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Complete except for the magic number, so only the check of that number can stop the process.
  TestIface bad = {
      .head = {.magic = 0x12345678, .iid = "bad-1", .name = "bad", .reserved1 = 0, .refcount = 0},
      .which = 0};
  // The second argument is matched against what the dying process writes to standard error, here
  // the text of the failed condition.
  EXPECT_DEATH(mm->RegInterface(nullptr), "iface");
  EXPECT_DEATH(mm->UnregInterface(nullptr), "iface");
  EXPECT_DEATH(mm->RegInterface(&bad), "head->magic == MODMAN_MAGIC");
  EXPECT_DEATH(mm->UnregInterface(&bad), "head->magic == MODMAN_MAGIC");
  EXPECT_DEATH(mm->ReleaseInterface(&bad), "head->magic == MODMAN_MAGIC");
}

// ----------------------------------------------------------------- callbacks

std::vector<std::string> cb_trace;
void cb_one() {
  cb_trace.push_back("one");
}
void cb_two() {
  cb_trace.push_back("two");
}

TEST_F(ModuleTest, CallbacksRunOldestFirstAndTwiceWhenRegisteredTwice) {
  // SetUp does not clear the trace, so each callback test does it before counting.
  cb_trace.clear();
  mm->RegCallback("log", reinterpret_cast<void *>(cb_one));
  mm->RegCallback("log", reinterpret_cast<void *>(cb_two));
  mm->RegCallback("log", reinterpret_cast<void *>(cb_one));
  DoCallbacks<void (*)()>(mm, "log");
  EXPECT_EQ(cb_trace, (std::vector<std::string>{"one", "two", "one"}));

  cb_trace.clear();
  // One call removes one registration, the oldest that matches: from one, two, one it leaves two,
  // one. Had it taken the newest, the next pass would give one, two.
  mm->UnregCallback("log", reinterpret_cast<void *>(cb_one));
  // Callback identifiers ignore case, in the lookup here and in the withdrawal of "Log" below.
  DoCallbacks<void (*)()>(mm, "LOG");
  EXPECT_EQ(cb_trace, (std::vector<std::string>{"two", "one"}));

  mm->UnregCallback("log", reinterpret_cast<void *>(cb_two));
  mm->UnregCallback("Log", reinterpret_cast<void *>(cb_one));
  cb_trace.clear();
  DoCallbacks<void (*)()>(mm, "log");
  EXPECT_TRUE(cb_trace.empty());
}

TEST_F(ModuleTest, LookupWithoutRegistrationsIsEmpty) {
  LinkedList lst;
  // A junk start pointer proves that LookupCallback sets the list itself. With a clean list, the
  // test would also pass if the call did nothing.
  lst.start = reinterpret_cast<Link *>(0x1);
  mm->LookupCallback("nobody-registered-this", &lst);
  EXPECT_TRUE(LLIsEmpty(&lst));
  mm->FreeLookupResult(&lst);
}

// The list is taken while only cb_one is registered. Adding cb_two and withdrawing cb_one
// afterwards must not alter it, so it still holds exactly cb_one.
TEST_F(ModuleTest, LookupIsASnapshot) {
  mm->RegCallback("disconnect", reinterpret_cast<void *>(cb_one));
  LinkedList lst;
  mm->LookupCallback("DISCONNECT", &lst);
  mm->RegCallback("disconnect", reinterpret_cast<void *>(cb_two));
  mm->UnregCallback("disconnect", reinterpret_cast<void *>(cb_one));
  ASSERT_EQ(LLCount(&lst), 1);
  EXPECT_EQ(LLGetHead(&lst)->data, reinterpret_cast<void *>(cb_one));
  mm->FreeLookupResult(&lst);
  mm->UnregCallback("disconnect", reinterpret_cast<void *>(cb_two));
}

ModmanIface *self_mm;
// Replaces itself with cb_one under the same identifier while DoCallbacks is still running.
void cb_unregisters_itself() {
  cb_trace.push_back("self");
  self_mm->UnregCallback("x", reinterpret_cast<void *>(cb_unregisters_itself));
  self_mm->RegCallback("x", reinterpret_cast<void *>(cb_one));
}

// The first pass gives only "self", as the callback added during it must wait. The second finds
// cb_one alone and gives "one".
TEST_F(ModuleTest, CallbackMayChangeRegistrationsWhileCalled) {
  cb_trace.clear();
  self_mm = mm;
  mm->RegCallback("x", reinterpret_cast<void *>(cb_unregisters_itself));
  DoCallbacks<void (*)()>(mm, "x");
  DoCallbacks<void (*)()>(mm, "x");
  EXPECT_EQ(cb_trace, (std::vector<std::string>{"self", "one"}));
  mm->UnregCallback("x", reinterpret_cast<void *>(cb_one));
}

// ------------------------------------------------------------------- modules

TEST_F(ModuleTest, SignatureInBracketsSelectsTheLoader) {
  // "c" is the signature used when a specifier has no brackets, so "plain" below goes to
  // other_loader.
  mm->RegModuleLoader("c", other_loader);
  // Blanks before the bracket and after it are skipped, so the loader receives just "billing".
  EXPECT_EQ(mm->LoadModule_("  <t>   billing"), 0);
  EXPECT_EQ(last_specifier, "billing");
  EXPECT_STREQ(mm->GetModuleLoader("billing"), "t");
  EXPECT_EQ(mm->LoadModule_("\t\nplain"), 0);
  EXPECT_STREQ(mm->GetModuleLoader("plain"), "c");
  EXPECT_EQ(mm->GetModuleLoader("nothing"), nullptr);
  EXPECT_EQ(listed(), (std::vector<std::string>{"billing", "plain"}));
  // Done here rather than left to TearDown, so that "plain" is gone before the loader that loaded
  // it is withdrawn.
  mm->UnloadAllModules();
  mm->UnregModuleLoader("c", other_loader);
}

// All three fail before a loader is called, which is why calls stays empty. The third names no
// signature and falls back to "c", which the fixture does not register.
TEST_F(ModuleTest, SpecifierFailures) {
  struct Case {
    const char *specifier;
    const char *message;
  };
  const Case cases[] = {
      {"  <t billing", "E <module> Bad module specifier: '  <t billing'\n"},
      {"<nosuch> billing", "E <module> Can't find module loader for signature <nosuch>\n"},
      {"billing", "E <module> Can't find module loader for signature <c>\n"},
  };
  for (const Case &c : cases) {
    int ret = 0;
    std::string err = stderr_of([&] { ret = mm->LoadModule_(c.specifier); });
    EXPECT_EQ(ret, 1) << c.specifier;
    EXPECT_EQ(err, c.message) << c.specifier;
  }
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(calls.empty());
}

TEST_F(ModuleTest, LoadingTwiceFailsAndKeepsOneCopy) {
  EXPECT_EQ(mm->LoadModule_("<t>billing"), 0);
  int ret = 0;
  // Names are compared without regard to case, and the message repeats the spelling of the second
  // attempt.
  std::string err = stderr_of([&] { ret = mm->LoadModule_("<t> BILLING"); });
  EXPECT_EQ(ret, 1);
  EXPECT_EQ(err, "E <module> Tried to load 'BILLING' twice\n");
  EXPECT_EQ(listed(), std::vector<std::string>{"billing"});
  // A file name before a colon hides the duplicate from this test: the loader decides.
  EXPECT_EQ(mm->LoadModule_("<t>lib:billing"), 0);
  EXPECT_EQ(last_specifier, "lib:billing");
}

TEST_F(ModuleTest, LongSignaturesAreCut) {
  const std::string sig31(31, 's');
  mm->RegModuleLoader(sig31.c_str(), fake_loader);
  // The bracketed text is 44 characters long, yet it finds the loader registered under 31.
  // GetModuleLoader then gives back only 15 of them.
  std::string spec = "<" + sig31 + "extra-ignored> mod";
  EXPECT_EQ(mm->LoadModule_(spec.c_str()), 0);
  EXPECT_EQ(std::string(mm->GetModuleLoader("mod")), std::string(15, 's'));
  mm->UnloadAllModules();
  mm->UnregModuleLoader(sig31.c_str(), fake_loader);
}

TEST_F(ModuleTest, LoaderFailureValueIsReturnedAndNothingListed) {
  fail_load["broken"] = 7;
  fail_load["refused"] = 1;
  // The loader's own value comes through unchanged, 7 as 7, so callers must test for non-zero
  // rather than for 1.
  EXPECT_EQ(mm->LoadModule_("<t>broken"), 7);
  EXPECT_EQ(mm->LoadModule_("<t>refused"), 1);
  EXPECT_TRUE(listed().empty());
}

// Two loaders share "t" and the older is asked first. After fake_loader is withdrawn, "second"
// loads through other_loader and the count of calls stays at 2.
TEST_F(ModuleTest, EarliestLoaderRegistrationWinsUntilRemoved) {
  mm->RegModuleLoader("t", other_loader);
  EXPECT_EQ(mm->LoadModule_("<t>first"), 0);
  // Its load and, right after it, its post-load action.
  ASSERT_EQ(calls.size(), 2u);
  // A withdrawal goes by signature and function together, so other_loader stays registered under
  // "t".
  mm->UnregModuleLoader("t", fake_loader);
  EXPECT_EQ(mm->LoadModule_("<t>second"), 0);
  EXPECT_EQ(calls.size(), 2u);
  // Puts fake_loader back under "t", where TearDown expects to withdraw it.
  mm->RegModuleLoader("t", fake_loader);
  mm->UnregModuleLoader("t", other_loader);
  mm->UnloadAllModules();
}

TEST_F(ModuleTest, EntryMayLoadAnotherModule) {
  EXPECT_EQ(mm->LoadModule_("<t>outer"), 0);
  // A module joins the list once its loader has returned. "inner" finishes while the loader of
  // "outer" is still running, so it comes first.
  EXPECT_EQ(listed(), (std::vector<std::string>{"inner", "outer"}));
}

TEST_F(ModuleTest, EnumInfoAndStages) {
  ASSERT_EQ(mm->LoadModule_("<t>withinfo"), 0);
  ASSERT_EQ(mm->LoadModule_("<t>bare"), 0);
  EXPECT_STREQ(mm->GetModuleInfo("WITHINFO"), "some info");
  // Null stands both for a module without info and for a module that is not loaded, so the result
  // cannot tell the two apart.
  EXPECT_EQ(mm->GetModuleInfo("bare"), nullptr);
  EXPECT_EQ(mm->GetModuleInfo("absent"), nullptr);

  std::vector<std::string> infos;
  mm->EnumModules(
      [](const char *name, const char *info, void *clos) {
        static_cast<std::vector<std::string> *>(clos)->push_back(std::string(name) + "=" +
                                                                 (info ? info : "none"));
      },
      &infos);
  EXPECT_EQ(infos, (std::vector<std::string>{"withinfo=some info", "bare=none"}));

  // Loading already recorded a load and a post-load for each module, and only the calls made by
  // DoStage are to be counted.
  calls.clear();
  mm->DoStage(MODACT_POSTLOAD);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].action, MODACT_POSTLOAD);
  EXPECT_EQ(calls[0].module, "withinfo");
  EXPECT_FALSE(calls[0].has_specifier);
  EXPECT_EQ(calls[1].module, "bare");
}

// The actions the fake loader saw, as "action module".
std::vector<std::string> seen() {
  std::vector<std::string> out;
  // In the expected strings 0 is a load, 1 a post-load and 3 an unload.
  for (const LoaderCall &c : calls) out.push_back(std::to_string(c.action) + " " + c.module);
  return out;
}

TEST_F(ModuleTest, PostLoadComesRightAfterTheLoadUnlessHeld) {
  ASSERT_EQ(mm->LoadModule_("<t>early"), 0);
  EXPECT_EQ(seen(), (std::vector<std::string>{"0 early", "1 early"}));

  calls.clear();
  // From here on, post-load actions are kept back until ReleasePostLoad, and the loads themselves
  // go on as usual.
  HoldPostLoad();
  ASSERT_EQ(mm->LoadModule_("<t>first"), 0);
  ASSERT_EQ(mm->LoadModule_("<t>outer"), 0);
  fail_load["broken"] = 1;
  EXPECT_EQ(mm->LoadModule_("<t>broken"), 1);
  ASSERT_EQ(mm->LoadModule_("<t>gone"), 0);
  ASSERT_EQ(mm->UnloadModule("gone"), 0);
  ASSERT_EQ(mm->LoadModule_("<t>last"), 0);
  // Nothing but loads (and the unload) while held.
  EXPECT_EQ(seen(), (std::vector<std::string>{"0 first", "0 outer", "0 inner", "0 broken", "0 gone",
                                              "3 gone", "0 last"}));

  calls.clear();
  ReleasePostLoad();
  // In load order, the module loaded from an entry before the one that loaded it, and
  // none for the failed load or the module unloaded meanwhile.
  EXPECT_EQ(seen(), (std::vector<std::string>{"1 first", "1 inner", "1 outer", "1 last"}));

  calls.clear();
  // The hold ends with the release: a later load gets its post-load at once again.
  ASSERT_EQ(mm->LoadModule_("<t>later"), 0);
  EXPECT_EQ(seen(), (std::vector<std::string>{"0 later", "1 later"}));
}

TEST_F(ModuleTest, UnloadModuleByNameHonoursRefusal) {
  ASSERT_EQ(mm->LoadModule_("<t>first"), 0);
  ASSERT_EQ(mm->LoadModule_("<t>second"), 0);
  // An unknown name gives 1 without any loader being called, the same value a loader may give as a
  // refusal.
  EXPECT_EQ(mm->UnloadModule("absent"), 1);
  EXPECT_TRUE(unloads.empty());

  refuse.insert("first");
  refuse_value = 3;
  // The loader's value is handed back, and the refusing module stays listed. UnloadAllModules
  // differs: it drops such a module from the list.
  EXPECT_EQ(mm->UnloadModule("FIRST"), 3);
  EXPECT_EQ(listed(), (std::vector<std::string>{"first", "second"}));

  EXPECT_EQ(mm->UnloadModule("second"), 0);
  EXPECT_EQ(listed(), std::vector<std::string>{"first"});
  ASSERT_FALSE(calls.empty());
  EXPECT_FALSE(calls.back().has_specifier);
}

// What ?bremovemodule asks before it unloads: whether others hold an interface the
// module registered while loading, or the module declared itself essential. One
// registered outside any load is nobody's.
TEST_F(ModuleTest, UnloadRefusalNamesDependentsAndEssentialModules) {
  TestIface loose = {INTERFACE_HEAD_INIT("loose-1", "loose"), 2};
  // Registered by the test itself and not during a load, so holding it further down must not make
  // any module count as in use. It is a local, hence the withdrawal at the end.
  mm->RegInterface(&loose);
  ASSERT_EQ(mm->LoadModule_("<t>offers"), 0);
  ASSERT_EQ(mm->LoadModule_("<t>essential"), 0);
  ASSERT_EQ(mm->LoadModule_("<t>outer"), 0);
  EXPECT_EQ(mm->UnloadRefusal("absent"), -1);
  EXPECT_EQ(mm->UnloadRefusal("offers"), MODULE_REMOVABLE);
  EXPECT_EQ(mm->UnloadRefusal("ESSENTIAL"), MODULE_ESSENTIAL);
  EXPECT_EQ(mm->UnloadRefusal("outer"), MODULE_REMOVABLE);
  // Loaded from within the load of "outer", but that alone does not make either of them count as
  // in use.
  EXPECT_EQ(mm->UnloadRefusal("inner"), MODULE_REMOVABLE);

  void *held = mm->GetInterface("offered-1");
  ASSERT_EQ(held, &offered);
  void *other = mm->GetInterface("loose-1");
  EXPECT_EQ(mm->UnloadRefusal("offers"), MODULE_IN_USE);
  EXPECT_EQ(mm->UnloadRefusal("outer"), MODULE_REMOVABLE);
  mm->ReleaseInterface(held);
  EXPECT_EQ(mm->UnloadRefusal("offers"), MODULE_REMOVABLE);

  // A withdrawn interface is the module's no longer, whoever registers the struct again.
  EXPECT_EQ(mm->UnregInterface(&offered), 0);
  mm->RegInterface(&offered);
  held = mm->GetInterface("offered-1");
  EXPECT_EQ(mm->UnloadRefusal("offers"), MODULE_REMOVABLE);
  mm->ReleaseInterface(held);
  // The struct is shared by the whole file, so it is withdrawn before the test ends.
  EXPECT_EQ(mm->UnregInterface(&offered), 0);

  // The essential module still unloads when asked directly, as the stop does.
  EXPECT_EQ(mm->UnloadModule("essential"), 0);
  EXPECT_EQ(mm->UnloadRefusal("essential"), -1);
  mm->ReleaseInterface(other);
  EXPECT_EQ(mm->UnregInterface(&loose), 0);
}

// A refusal neither stops the sweep nor keeps the module: "second" is reported, "first" is still
// asked after it, and the list ends up empty.
TEST_F(ModuleTest, UnloadAllGoesInReverseAndReportsARefusal) {
  ASSERT_EQ(mm->LoadModule_("<t>first"), 0);
  ASSERT_EQ(mm->LoadModule_("<t>second"), 0);
  ASSERT_EQ(mm->LoadModule_("<t>third"), 0);
  refuse.insert("second");
  std::string err = stderr_of([] { mm->UnloadAllModules(); });
  EXPECT_EQ(unloads, (std::vector<std::string>{"third", "second", "first"}));
  EXPECT_EQ(err, "E <module> Error unloading module second\n");
  EXPECT_TRUE(listed().empty());
  // The name is free again once the list was emptied.
  refuse.clear();
  EXPECT_EQ(mm->LoadModule_("<t>second"), 0);
}

// With 2 instead of 1 the module is dropped just the same, but nothing is written.
TEST_F(ModuleTest, OnlyARefusalOfExactlyOneIsReported) {
  ASSERT_EQ(mm->LoadModule_("<t>odd"), 0);
  refuse.insert("odd");
  refuse_value = 2;
  std::string err = stderr_of([] { mm->UnloadAllModules(); });
  EXPECT_EQ(err, "");
  EXPECT_TRUE(listed().empty());
}

TEST_F(ModuleTest, TeardownReportsWhatIsLeft) {
  ASSERT_EQ(mm->LoadModule_("<t>leftover"), 0);
  void *extra = mm->GetInterface(I_MODMAN);
  ASSERT_EQ(extra, mm);
  // With its loader withdrawn, "leftover" stays listed. Shutting the manager down reports it but
  // does not unload it, so unloads stays empty.
  mm->UnregModuleLoader("t", fake_loader);
  std::string err = stderr_of([] { DeInitModuleManager(mm); });
  // Keeps TearDown from using the manager that was just shut down.
  mm = nullptr;
  EXPECT_EQ(err,
            "All modules not unloaded!!!\n"
            "There are remaining references to the module manager!!!\n");
  EXPECT_TRUE(unloads.empty());
}

// The counterpart to the leftovers test: with modules unloaded and no extra reference held,
// neither message appears.
TEST_F(ModuleTest, CleanTeardownIsSilent) {
  ASSERT_EQ(mm->LoadModule_("<t>gone"), 0);
  mm->UnloadAllModules();
  mm->UnregModuleLoader("t", fake_loader);
  std::string err = stderr_of([] { DeInitModuleManager(mm); });
  mm = nullptr;
  EXPECT_EQ(err, "");
}

}  // namespace
