// The native-module loader through the real manager: built-in entries found in this
// executable's exported symbols, and the library modules demomod, failmod and markmod.
#include "core/cmod.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/logman.h"
#include "core/module.h"
#include "tests/modules/demomod.h"
#include "tests/support/temp_dir.h"

namespace {

// The actions the built-in entry received, in order. These three are globals because the entry is
// a plain function that the loader finds by symbol and that cannot reach the fixture.
std::vector<int> builtin_actions;
int builtin_load_result = 0;
// A value of 1 makes the entry refuse to unload, so TearDown sets it back to 0 before it empties
// the manager.
int builtin_unload_result = 0;

}  // namespace

// This and the entry below sit outside the unnamed namespace, where they would have internal
// linkage and could not be found by name. The part after info_ and MM_ is the module name given to
// the loader.
EXPORT const char info_cmodtest_builtin[] = "built into the test";

// The action is recorded before the result is chosen, so refused loads and unloads appear in the
// list too.
EXPORT int MM_cmodtest_builtin(ModmanIface *, int action) {
  builtin_actions.push_back(action);
  if (action == MODACT_LOAD) return builtin_load_result;
  if (action == MODACT_UNLOAD) return builtin_unload_result;
  return 0;
}

namespace {

struct LogLine {
  unsigned char level;
  std::string text;
};
std::vector<LogLine> logged;

// The text is formatted at once because the arguments are valid only during the call; anything
// past 1023 characters is cut. The level is stored with its flag bits, so tests can tell L_INFO
// from L_INFO | L_SYNC.
void fake_log(unsigned char level, const char *format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  logged.push_back({level, buf});
}

// Only Log is filled in, so code run against this interface must not call the other three. Tests
// read head.refcount to see that borrowed references were given back.
LogmanIface fake_lm = {.head = INTERFACE_HEAD_INIT(I_LOGMAN, "logman"),
                       .Log = fake_log,
                       .Hold = nullptr,
                       .Configure = nullptr,
                       .Format = nullptr};

const std::string modules_dir = TEST_MODULE_DIR;
// The paths depend on modules_dir being constructed first, which holds because globals in one
// source file are initialized in order of definition.
const std::string demomod_so = modules_dir + "/demomod.so";
const std::string failmod_so = modules_dir + "/failmod.so";
const std::string markmod_so = modules_dir + "/markmod.so";

// RTLD_NOLOAD gives a handle only if the library is already open, but that handle adds a
// reference. Without the dlclose, asking would itself keep the library open and spoil later
// checks.
bool is_loaded(const std::string &path) {
  void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// The level must match exactly, flags included, so a line logged with L_SYNC is not found by
// asking for L_INFO alone.
bool has_line(unsigned char level, const std::string &text) {
  for (const LogLine &l : logged)
    if (l.level == level && l.text == text) return true;
  return false;
}

// Gives each test a fresh manager and makes an empty temporary directory the working directory,
// since the loader's search folders are taken relative to it.
class CmodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The globals outlive the fixture, so what an earlier test left in them has to be cleared
    // here.
    builtin_actions.clear();
    builtin_load_result = 0;
    builtin_unload_result = 0;
    logged.clear();
    ASSERT_NE(getcwd(saved_cwd_, sizeof(saved_cwd_)), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    mm = InitModuleManager();
    RegCModLoader(mm);
  }
  void TearDown() override {
    // A test that stops early may leave this at 1, and the module would then refuse to go.
    builtin_unload_result = 0;
    // Modules go first, while the log interface they may be using is still registered.
    mm->UnloadAllModules();
    if (with_logman_) {
      // A result of 0 also shows that no module or loader still holds a reference to the fake.
      EXPECT_EQ(mm->UnregInterface(&fake_lm), 0);
    }
    UnregCModLoader();
    DeInitModuleManager(mm);
    // dir_ is destroyed after TearDown, so the process has to leave the directory before then.
    EXPECT_EQ(chdir(saved_cwd_), 0);
  }
  // Call this before load(): until a log interface is registered, the loader reports to standard
  // error. The flag tells TearDown to unregister it.
  void use_logman() {
    mm->RegInterface(&fake_lm);
    with_logman_ = true;
  }
  // Copies a built library module to rel below the working directory.
  std::string place(const std::string &from, const std::string &rel) {
    std::string to = dir_.path() + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    // Overwriting lets a test place a library at the same path again.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    return to;
  }
  int load(const std::string &spec, std::string *err = nullptr) {
    // Standard error is captured even when the caller does not ask for it, which keeps expected
    // error reports out of the test output.
    testing::internal::CaptureStderr();
    int ret = mm->LoadModule_(spec.c_str());
    std::string text = testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return ret;
  }

  ModmanIface *mm = nullptr;
  TempDir dir_;
  char saved_cwd_[PATH_MAX];
  bool with_logman_ = false;
};

// A successful load calls the entry twice, with MODACT_LOAD and then MODACT_POSTLOAD, before
// LoadModule_ returns. The whole of standard error is compared, so an extra report would fail the
// test.
TEST_F(CmodTest, BuiltInModuleBeforeLoggingReportsToStandardError) {
  std::string err;
  ASSERT_EQ(load("cmodtest_builtin", &err), 0);
  EXPECT_EQ(err, "BI <cmod> Loading C module 'cmodtest_builtin'\n");
  EXPECT_EQ(builtin_actions, (std::vector<int>{MODACT_LOAD, MODACT_POSTLOAD}));
  EXPECT_STREQ(mm->GetModuleInfo("cmodtest_builtin"), "built into the test");
  EXPECT_STREQ(mm->GetModuleLoader("cmodtest_builtin"), "c");

  EXPECT_EQ(mm->UnloadModule("cmodtest_builtin"), 0);
  EXPECT_EQ(builtin_actions, (std::vector<int>{MODACT_LOAD, MODACT_POSTLOAD, MODACT_UNLOAD}));
  EXPECT_EQ(mm->GetModuleInfo("cmodtest_builtin"), nullptr);
}

TEST_F(CmodTest, FileNameInternalMeansBuiltInInAnyCase) {
  std::string err;
  // The part before the colon names the file; this word selects the executable itself, so the
  // report has no "from" part as it has for a library.
  ASSERT_EQ(load("InTeRnAl:cmodtest_builtin", &err), 0);
  EXPECT_EQ(err, "BI <cmod> Loading C module 'cmodtest_builtin'\n");
  EXPECT_EQ(builtin_actions, (std::vector<int>{MODACT_LOAD, MODACT_POSTLOAD}));
}

TEST_F(CmodTest, ReportsGoThroughLoggingSynchronouslyWhenItIsLoaded) {
  use_logman();
  std::string err;
  ASSERT_EQ(load("cmodtest_builtin", &err), 0);
  EXPECT_EQ(err, "");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, L_INFO | L_SYNC);
  EXPECT_EQ(logged[0].text, "<cmod> Loading C module 'cmodtest_builtin'");
  // The loader must give back its reference to the log interface once it has reported.
  EXPECT_EQ(fake_lm.head.refcount, 0);
}

TEST_F(CmodTest, UnknownBuiltInFailsAtTheEntryLookup) {
  std::string err;
  EXPECT_EQ(load("nosuch_module", &err), 1);
  // rfind with position 0 tests for a prefix. What follows is the system's own error text, so only
  // the symbol name is looked for in it.
  EXPECT_EQ(err.rfind("BI <cmod> Loading C module 'nosuch_module'\n"
                      "BE <cmod> Error in GetProcAddress: ",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find("MM_nosuch_module"), std::string::npos) << err;
  EXPECT_EQ(mm->GetModuleInfo("nosuch_module"), nullptr);
}

TEST_F(CmodTest, SpecifierIsCutAt258Characters) {
  std::string err;
  EXPECT_EQ(load("internal:" + std::string(300, 'a'), &err), 1);
  // "internal:" takes 9 of the 258 characters, which leaves 249 of the 300 letters for the module
  // name.
  const std::string kept = "MM_" + std::string(258 - 9, 'a');
  size_t at = err.find(kept);
  ASSERT_NE(at, std::string::npos) << err;
  // Without this, a longer name would pass as well, since it also contains the 249 letters.
  EXPECT_NE(err[at + kept.size()], 'a');
}

TEST_F(CmodTest, LibraryFoundOnTheSearchListLoadsAndUnloads) {
  use_logman();
  std::string in_bin = place(demomod_so, "bin/demomod.so");
  // A different library under the same file name in core/, which comes later in the search:
  // picking it by mistake would make the load fail.
  std::string in_core = place(failmod_so, "core/demomod.so");
  ASSERT_EQ(load("demomod:demomod"), 0);
  EXPECT_TRUE(has_line(L_INFO | L_SYNC, "<cmod> Loading C module 'demomod' from 'demomod'"));
  EXPECT_TRUE(has_line(L_INFO, "<demomod> demo interface registered"));
  EXPECT_TRUE(is_loaded(in_bin));
  EXPECT_FALSE(is_loaded(in_core));
  EXPECT_STREQ(mm->GetModuleInfo("demomod"), "demomod 1.0: a library module for the test suite");

  // The buffer starts empty, so finding the name in it proves that the library's callback ran.
  // That same call is the one Calls() counts below.
  char name[16] = "";
  DoCallbacks<DemoFunc>(mm, CB_DEMO, name, sizeof(name));
  EXPECT_STREQ(name, "demomod");
  DemoIface *demo = GetIface<DemoIface>(mm, I_DEMO);
  ASSERT_NE(demo, nullptr);
  EXPECT_EQ(demo->Calls(), 1);

  // Refused while its interface is held: the library stays open.
  EXPECT_EQ(mm->UnloadModule("demomod"), 1);
  EXPECT_TRUE(is_loaded(in_bin));
  EXPECT_EQ(demo->Calls(), 1);

  // The pointer must not be used after the unload, which closes the library that holds its code.
  mm->ReleaseInterface(demo);
  EXPECT_EQ(mm->UnloadModule("demomod"), 0);
  EXPECT_TRUE(has_line(L_INFO, "<demomod> demo interface withdrawn"));
  EXPECT_FALSE(is_loaded(in_bin));
  EXPECT_EQ(mm->GetInterface(I_DEMO), nullptr);
  EXPECT_EQ(fake_lm.head.refcount, 0);
}

TEST_F(CmodTest, SearchListOrder) {
  struct Case {
    const char *winner;
    const char *loser;
  };
  // Each pair is two neighbours in the search order, and the loser of one is the winner of the
  // next, so three passes fix the order of all four folders.
  const Case cases[] = {{"localbin", "bin"}, {"bin", "corebin"}, {"corebin", "core"}};
  use_logman();
  for (const Case &c : cases) {
    // Both folders are emptied first, as the bin/ copy left from the first pass has to be replaced
    // by the one this pass places.
    std::filesystem::remove_all(dir_.path() + "/" + c.loser);
    std::filesystem::remove_all(dir_.path() + "/" + c.winner);
    std::string win = place(demomod_so, std::string(c.winner) + "/lib.so");
    std::string lose = place(demomod_so, std::string(c.loser) + "/lib.so");
    ASSERT_EQ(load("lib:demomod"), 0) << c.winner;
    EXPECT_TRUE(is_loaded(win)) << c.winner;
    EXPECT_FALSE(is_loaded(lose)) << c.loser;
    EXPECT_EQ(mm->UnloadModule("demomod"), 0);
    // The winner has to go, or it would win the next pass too: a library left in localbin/ would
    // hide the one in bin/.
    std::filesystem::remove_all(dir_.path() + "/" + c.winner);
  }
}

// A staff member can name the library: only the module folders may hold it, and a
// refused one is never opened, since opening runs its code.
TEST_F(CmodTest, LibraryOutsideTheModuleFoldersIsRefusedUnopened) {
  use_logman();
  const std::string outside = place(markmod_so, "elsewhere/markmod.so");
  // This copy serves twice: as the target of a path that leaves bin/ and comes back, which is
  // still refused, and as the accepted load at the end.
  place(markmod_so, "bin/inside.so");
  struct Case {
    std::string spec;
    // A leading "<c> " selects the loader and is not part of the file name, so the first two cases
    // expect the same text.
    std::string file;  // as the refusal names it
  };
  const Case cases[] = {
      {outside + ":markmod", outside},
      {"<c> " + outside + ":markmod", outside},
      {"../elsewhere/markmod:markmod", "../elsewhere/markmod"},
      {"bin/../../elsewhere/markmod:markmod", "bin/../../elsewhere/markmod"},
      {"sub/../../bin/inside:markmod", "sub/../../bin/inside"},
      {"..:markmod", ".."},
      {"./../x:markmod", "./../x"},
      {"x/..:markmod", "x/.."},
  };
  for (const Case &c : cases) {
    const std::string &spec = c.spec;
    // The first two cases produce the same refusal, so a line kept from one would satisfy the
    // check for the other.
    logged.clear();
    EXPECT_EQ(load(spec), 1) << spec;
    EXPECT_TRUE(has_line(L_MALICIOUS | L_SYNC,
                         "<cmod> Refused to load 'markmod' from '" + c.file +
                             "': libraries load only from localbin/, bin/, corebin/ or core/"))
        << spec;
    // The library leaves one marker when it is opened and another when its entry runs, both in the
    // working directory. Neither may exist after a refusal.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/markmod-opened")) << spec;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/markmod-ran")) << spec;
  }
  // The same library inside a module folder is opened, which the marker shows.
  EXPECT_EQ(load("inside:markmod"), 1);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/markmod-opened"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/markmod-ran"));
}

TEST_F(CmodTest, LibraryInASubfolderOfAModuleFolderLoads) {
  use_logman();
  std::string so = place(demomod_so, "bin/sub/demo.so");
  // The name may contain a folder: it is appended to each search folder and given the .so ending,
  // which here leads to bin/sub/demo.so.
  ASSERT_EQ(load("sub/demo:demomod"), 0);
  EXPECT_TRUE(has_line(L_INFO | L_SYNC, "<cmod> Loading C module 'demomod' from 'sub/demo'"));
  EXPECT_TRUE(is_loaded(so));
  EXPECT_EQ(mm->UnloadModule("demomod"), 0);
  EXPECT_FALSE(is_loaded(so));
}

TEST_F(CmodTest, FailingLibraryModuleIsReportedAndClosed) {
  std::string so = place(failmod_so, "bin/failmod.so");
  std::string err;
  EXPECT_EQ(load("failmod:failmod", &err), 1);
  EXPECT_EQ(err,
            "BI <cmod> Loading C module 'failmod' from 'failmod'\n"
            "BE <cmod> Error loading module 'failmod'\n");
  // A module that fails to load must not leave its library open, or the file would stay mapped
  // with no module to unload it.
  EXPECT_FALSE(is_loaded(so));
  EXPECT_EQ(mm->GetModuleInfo("failmod"), nullptr);
}

TEST_F(CmodTest, MissingEntryInALibraryClosesIt) {
  std::string so = place(failmod_so, "bin/failmod.so");
  std::string err;
  // The library opens but has no MM_other, so the failure comes after dlopen and the handle has to
  // be closed on this path as well.
  EXPECT_EQ(load("failmod:other", &err), 1);
  EXPECT_NE(err.find("BE <cmod> Error in GetProcAddress: "), std::string::npos) << err;
  EXPECT_NE(err.find("MM_other"), std::string::npos) << err;
  EXPECT_FALSE(is_loaded(so));
}

TEST_F(CmodTest, LibraryLookupFailures) {
  // The file exists, so the search succeeds and the failure comes from opening it, with a
  // different report from that for a missing file.
  dir_.write("bin/garbage.so", "not a shared object\n");
  // A working directory so long that every candidate path exceeds 258 characters.
  std::string deep = dir_.path() + "/" + std::string(200, 'd') + "/" + std::string(40, 'e');
  std::filesystem::create_directories(deep + "/bin");
  std::filesystem::copy_file(demomod_so, deep + "/bin/demomod.so");

  std::string err;
  EXPECT_EQ(load("nofile:x", &err), 1);
  EXPECT_EQ(err,
            "BI <cmod> Loading C module 'x' from 'nofile'\n"
            "BE <cmod> Can't find file: nofile\n");

  EXPECT_EQ(load("garbage:x", &err), 1);
  EXPECT_EQ(err.rfind("BI <cmod> Loading C module 'x' from 'garbage'\n"
                      "BE <cmod> Error in LoadLibrary: ",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find("garbage.so"), std::string::npos) << err;

  ASSERT_EQ(chdir(deep.c_str()), 0);
  // The library is present under bin/ here, so only the length of the path can make the search
  // miss it.
  EXPECT_EQ(load("demomod:demomod", &err), 1);
  EXPECT_NE(err.find("BE <cmod> Can't find file: demomod\n"), std::string::npos) << err;
}

TEST_F(CmodTest, StagesReachTheEntryAndOtherActionsDoNot) {
  ASSERT_EQ(load("cmodtest_builtin"), 0);
  // Drops the load and post-load actions, so that only the stages sent below remain.
  builtin_actions.clear();
  // Of these, 1, 2, 4 and 5 reach the entry in the order sent, while 6, -1 and 100 are dropped
  // without a call.
  for (int action : {1, 2, 4, 5, 6, -1, 100}) mm->DoStage(action);
  EXPECT_EQ(builtin_actions, (std::vector<int>{1, 2, 4, 5}));
}

TEST_F(CmodTest, OnlyAResultOfOneRefusesTheUnload) {
  ASSERT_EQ(load("cmodtest_builtin"), 0);
  // With 1 the module stays registered, so its loader can still be asked for. With 2, also
  // nonzero, the unload goes through.
  builtin_unload_result = 1;
  EXPECT_EQ(mm->UnloadModule("cmodtest_builtin"), 1);
  EXPECT_NE(mm->GetModuleLoader("cmodtest_builtin"), nullptr);
  builtin_unload_result = 2;
  EXPECT_EQ(mm->UnloadModule("cmodtest_builtin"), 0);
  EXPECT_EQ(mm->GetModuleLoader("cmodtest_builtin"), nullptr);
}

TEST_F(CmodTest, FailedBuiltInLoadIsReported) {
  // Loading is judged differently from unloading: 3 fails the load here, while an unload result of
  // 2 does not stop the unload.
  builtin_load_result = 3;
  std::string err;
  EXPECT_EQ(load("cmodtest_builtin", &err), 1);
  EXPECT_EQ(err,
            "BI <cmod> Loading C module 'cmodtest_builtin'\n"
            "BE <cmod> Error loading module 'cmodtest_builtin'\n");
  // A failed load leaves no entry in the manager, so the name is unknown afterwards.
  EXPECT_EQ(mm->GetModuleInfo("cmodtest_builtin"), nullptr);
}

}  // namespace
