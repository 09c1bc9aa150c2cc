// The real biller started in a private working directory: start-up failures, a full
// start and orderly stop, and library modules loaded from conf/modules.conf.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

// Standard output has to begin with this in each start-up failure, which shows that the program
// got as far as loading modules.
const char banner[] = "\nTolvarine Biller\nVersion 1.0.0\n\nBI <main> Loading modules\n";
// Order matters to the tests: reports made before logging is up go to standard error, and once
// log_console is loaded they go to standard output.
const char base_modules[] = "mainloop\nlogman\nlog_console\n";
const std::string modules_dir = TEST_MODULE_DIR;

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

class StartupTest : public ::testing::Test {
 protected:
  // A null modules_conf writes no file, which is different from an empty one. Each call starts a
  // new process in the same directory, so files from an earlier call are still there.
  std::unique_ptr<Process> start(const char *modules_conf) {
    if (modules_conf) dir_.write("conf/modules.conf", modules_conf);
    return std::make_unique<Process>(BILLER_BINARY, dir_.path());
  }
  // Copies a built library into the working directory, makes the directories it needs and returns
  // the full path. copy_file throws if the target exists, so a test can place a given file only
  // once.
  std::string place(const std::string &from, const std::string &rel) {
    std::string to = dir_.path() + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to);
    return to;
  }
  TempDir dir_;
};

// With neither module listed, the missing logman is the one reported. The mainloop message needs a
// file that has logman but lacks mainloop.
TEST_F(StartupTest, StartUpFailuresEndWithStatusFour) {
  struct Case {
    const char *modules_conf;  // null: no file at all
    const char *stderr_part;
  };
  const Case cases[] = {
      {"", "Unrecoverable error (4): <main> Logman module missing\n"},
      {"; nothing but a comment\n", "Unrecoverable error (4): <main> Logman module missing\n"},
      {"logman\nlog_console\n", "Unrecoverable error (4): <main> Mainloop module missing\n"},
      {nullptr,
       "Unrecoverable error (4): Error in modules: Can't open file 'conf/modules.conf' for "
       "reading\n"},
  };
  for (const Case &c : cases) {
    // All cases share one directory. Without this, the case with no file would find the one
    // written by the case before it.
    std::filesystem::remove_all(dir_.path() + "/conf");
    auto p = start(c.modules_conf);
    EXPECT_EQ(p->wait_exit(), 4) << c.stderr_part;
    EXPECT_TRUE(contains(p->err(), c.stderr_part)) << p->err();
    // rfind with position 0 can match only at the very start, so this checks a prefix.
    EXPECT_EQ(p->out().rfind(banner, 0), 0u) << p->out();
  }
}

TEST_F(StartupTest, UnknownBuiltInStopsAfterTheEntryLookupReport) {
  auto p = start("nosuchmod\nmainloop\n");
  EXPECT_EQ(p->wait_exit(), 4);
  std::string err = p->err();
  // Only the beginning is compared, because the rest of that line is the system's own error text.
  EXPECT_EQ(err.rfind("BI <cmod> Loading C module 'nosuchmod'\n"
                      "BE <cmod> Error in GetProcAddress: ",
                      0),
            0u)
      << err;
  EXPECT_TRUE(contains(err, "Unrecoverable error (4): Error in loading module 'nosuchmod'\n"))
      << err;
  // Loading stops at the first failure, so the next module in the file is not even tried.
  EXPECT_FALSE(contains(err, "'mainloop'")) << err;
}

TEST_F(StartupTest, RunsUntilAStopSignalThenUnloadsAndExitsWithOne) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto p = start(base_modules);
    // The signal must not go out before the loop runs, or the exact comparison of the output below
    // would depend on timing.
    ASSERT_TRUE(p->wait_for_output("BI <main> Running main loop\n")) << p->out() << p->err();
    p->send_signal(sig);
    // An orderly stop by either signal ends with status 1, while failed start-ups end with 4.
    EXPECT_EQ(p->wait_exit(), 1) << sig;

    std::string out = p->out();
    EXPECT_EQ(out, std::string(banner) +
                       "BI <main> Running main loop\n"
                       "BI <main> Exited main loop, unloading modules\n");
    // Loaded before the logging module: written to standard error by the loader. The
    // report for log_console goes through logging while no sink exists yet.
    EXPECT_EQ(p->err(),
              "BI <cmod> Loading C module 'mainloop'\n"
              "BI <cmod> Loading C module 'logman'\n");
  }
}

TEST_F(StartupTest, StopSignalDuringLoadingStillStopsInOrder) {
  place(modules_dir + "/demomod.so", "bin/demomod.so");
  auto p = start("mainloop\nlogman\nlog_console\ndemomod:demomod\n");
  ASSERT_TRUE(p->wait_for_output("BI <main> Loading modules\n")) << p->out() << p->err();
  // Sent as soon as loading is announced, so it may arrive at any point of the start. The checks
  // therefore hold only what must be true in each case: status 1, the unloading line and no unload
  // error.
  p->send_signal(SIGTERM);
  EXPECT_EQ(p->wait_exit(), 1);
  EXPECT_TRUE(contains(p->out(), "BI <main> Exited main loop, unloading modules\n")) << p->out();
  EXPECT_EQ(p->err().find("Error unloading"), std::string::npos) << p->err();
}

TEST_F(StartupTest, LibraryModuleFromTheSearchList) {
  // bin/ is one of the directories libraries load from, so the bare name "demomod" before the
  // colon is enough to find the file.
  place(modules_dir + "/demomod.so", "bin/demomod.so");
  auto p = start("mainloop\nlogman\nlog_console\ndemomod:demomod\n");
  ASSERT_TRUE(p->wait_for_output("BI <main> Running main loop\n")) << p->out() << p->err();
  ASSERT_TRUE(p->wait_for_output("BI <demomod> demo interface registered\n")) << p->out();
  p->send_signal(SIGTERM);
  EXPECT_EQ(p->wait_exit(), 1);
  std::string out = p->out();
  EXPECT_TRUE(contains(out, "BI <cmod> Loading C module 'demomod' from 'demomod'\n")) << out;
  // Lines demomod queues while it unloads may miss the console, which unloads next.
  EXPECT_TRUE(contains(out, "BI <main> Exited main loop, unloading modules\n")) << out;
  EXPECT_FALSE(contains(p->err(), "Error unloading")) << p->err();
}

TEST_F(StartupTest, LibraryModuleByAbsolutePathStopsStartUpUnopened) {
  // The file exists and is a working module, so only its place outside the permitted directories
  // can cause the refusal.
  std::string so = place(modules_dir + "/demomod.so", "elsewhere/demo.so");
  // A line beginning with a slash is a comment to the reader, so the signature comes first.
  std::string conf = std::string(base_modules) + "<c> " + so + ":demomod\n";
  auto p = start(conf.c_str());
  EXPECT_EQ(p->wait_exit(), 4);
  EXPECT_TRUE(contains(p->out(), "BM <cmod> Refused to load 'demomod' from '" + so +
                                     "': libraries load only from localbin/, bin/, corebin/ "
                                     "or core/\n"))
      << p->out();
  // The module logs under its own name when it loads, so the absence of that name shows that its
  // code did not run.
  EXPECT_FALSE(contains(p->out(), "<demomod>")) << p->out();
  EXPECT_TRUE(contains(p->err(), "Unrecoverable error (4): Error in loading module")) << p->err();
}

TEST_F(StartupTest, FailingLibraryModuleStopsStartUp) {
  place(modules_dir + "/failmod.so", "bin/failmod.so");
  auto p = start("mainloop\nlogman\nlog_console\nfailmod:failmod\n");
  EXPECT_EQ(p->wait_exit(), 4);
  // The loader's report goes through logging to standard output, as log_console is already loaded.
  // The final error goes to standard error and quotes the whole specifier.
  EXPECT_TRUE(contains(p->out(),
                       "BI <cmod> Loading C module 'failmod' from 'failmod'\n"
                       "BE <cmod> Error loading module 'failmod'\n"))
      << p->out();
  EXPECT_TRUE(contains(p->err(),
                       "Unrecoverable error (4): Error in loading module "
                       "'failmod:failmod'\n"))
      << p->err();
}

TEST_F(StartupTest, MissingLibraryFileStopsStartUp) {
  // Nothing is placed in the directory, so the search finds no file. The message names only the
  // part before the colon.
  auto p = start("mainloop\nlogman\nlog_console\nnowhere:demomod\n");
  EXPECT_EQ(p->wait_exit(), 4);
  EXPECT_TRUE(contains(p->out(), "BE <cmod> Can't find file: nowhere\n")) << p->out();
  EXPECT_TRUE(contains(p->err(), "Error in loading module 'nowhere:demomod'")) << p->err();
}

}  // namespace
