// The configuration manager inside the running biller.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

const char *modules = "mainloop\nlogman\nlog_console\nconfig\n";

TEST(ConfigE2E, LoadsAfterMainloopAndReloadsAnEditedFile) {
  TempDir dir;
  dir.write("conf/modules.conf", modules);
  std::string path = dir.write("conf/global.conf", "[Config]\nCheckModifiedFilesInterval = 20\n");

  Process p(BILLER_BINARY, dir.path());
  // Editing before this line appears could let the first load read the new text, and then no
  // reload message would come.
  ASSERT_TRUE(p.wait_for_output("BI <main> Running main loop"));

  dir.write("conf/global.conf", "[Config]\nCheckModifiedFilesInterval = 20\n[S]\nk = 1\n");
  struct stat st;
  // The edit may fall in the same second as the load, so the modification time is pushed 100
  // seconds ahead to make the change visible.
  ASSERT_EQ(0, stat(path.c_str(), &st));
  struct timeval tv[2] = {{st.st_mtime + 100, 0}, {st.st_mtime + 100, 0}};
  ASSERT_EQ(0, utimes(path.c_str(), tv));
  // The first check comes 1500 ticks after load.
  EXPECT_TRUE(p.wait_for_output("BI <config> reloading file from disk: conf/global.conf", 90000));

  p.send_signal(SIGTERM);
  EXPECT_EQ(1, p.wait_exit());
  // The process has ended by now, so a <config> error printed during shutdown fails the test too.
  EXPECT_EQ(std::string::npos, p.err().find("<config>")) << p.err();
}

TEST(ConfigE2E, MissingGlobalEndsStartUp) {
  TempDir dir;
  // With config in the module list and no global.conf, start-up must end with status 4 before the
  // main loop.
  dir.write("conf/modules.conf", modules);

  Process p(BILLER_BINARY, dir.path());
  EXPECT_EQ(4, p.wait_exit());
  EXPECT_NE(std::string::npos, p.out().find("global.conf missing\n")) << p.out();
  EXPECT_NE(std::string::npos, p.err().find("Error in loading module 'config'")) << p.err();
}

}  // namespace
