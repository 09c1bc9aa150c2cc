/*
 * Exercises the config module end to end: each test writes settings files into a temporary
 * directory, loads real modules through the module manager, and checks what the config interface
 * returns, what it writes back and what it logs. The fixture owns that life cycle, and a test
 * normally writes global.conf before start(), because config does not load without it. Changes
 * made with SetStr or SetInt show in memory at once but reach the file, and the change callbacks,
 * only at a later flush, reload or unload. Many tests therefore compare memory, then flush, then
 * compare the file, then reload to prove that the text parses back. Captured log lines are
 * compared after stop().
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/logman.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loader.h"

namespace {

// The callback is registered as a bare function pointer with no closure argument, so its count has
// to live at file scope. SetUp clears it for each test.
int gconf_calls;

void count_gconf() {
  gconf_calls++;
}

// Moves the file's modification time by the given seconds, so a check sees it changed
// even when the edit falls in the same second as the load.
void shift_mtime(const std::string &path, int seconds) {
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // Sets access and modification time alike, counted from the file's present time and not from the
  // clock. A failed ASSERT leaves only this helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  struct timeval tv[2] = {{st.st_mtime + seconds, 0}, {st.st_mtime + seconds, 0}};
  ASSERT_EQ(0, utimes(path.c_str(), tv));
}

class ConfigTest : public ::testing::Test {
 protected:
  // Loads no module yet, so a test can first create its files. The change of directory matters
  // because config finds its files by relative paths such as conf/global.conf.
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(nullptr, getcwd(buf, sizeof(buf)));
    oldcwd = buf;
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    gconf_calls = 0;
    mm = InitModuleManager();
    RegTestLoader(mm);
    log = std::make_unique<LogCapture>(mm);
    mm->RegCallback(CB_GLOBALCONFIGCHANGED, reinterpret_cast<void *>(count_gconf));
  }

  // Undoes SetUp in reverse: modules go first, while their loader and the log capture still exist,
  // and the manager goes last. The old working directory is restored before the dir member is
  // destroyed.
  void TearDown() override {
    stop();
    mm->UnregCallback(CB_GLOBALCONFIGCHANGED, reinterpret_cast<void *>(count_gconf));
    log.reset();
    UnregTestLoader(mm);
    DeInitModuleManager(mm);
    EXPECT_EQ(0, chdir(oldcwd.c_str()));
  }

  // Call this after writing global.conf. On a failed ASSERT only this function returns, not the
  // test that called it.
  void start() {
    ASSERT_EQ(0, mm->LoadModule_("<test> mainloop"));
    ASSERT_EQ(0, mm->LoadModule_("<test> logman"));
    ASSERT_EQ(0, mm->LoadModule_("<test> config"));
    cfg = GetIface<ConfigIface>(mm, I_CONFIG);
    ASSERT_NE(nullptr, cfg);
  }

  // Gives the interface back before unloading, and expects the unload to succeed. The null check
  // makes a second call harmless, which matters because TearDown repeats what a test may already
  // have done.
  void stop_config() {
    if (!cfg) return;
    mm->ReleaseInterface(cfg);
    cfg = nullptr;
    EXPECT_EQ(0, mm->UnloadModule("config"));
  }

  // Unloading logman delivers every line queued before, so logged() is complete after.
  void stop() {
    // The two results below are not checked, because a module may already be unloaded by an
    // earlier stop() or, as in LoadsWithoutLogging, never have been loaded.
    stop_config();
    mm->UnloadModule("logman");
    mm->UnloadModule("mainloop");
  }

  static std::vector<std::string> logged() { return LogCapture::lines(); }

  std::string write(const std::string &rel, const std::string &content) {
    return dir.write(rel, content);
  }
  std::string read(const std::string &rel) { return dir.read(rel); }

  // Keeps a missing setting apart from an empty one in comparisons, and avoids building a
  // std::string from a null pointer, which is undefined.
  static std::string str(const char *s) { return s ? s : "<null>"; }

  TempDir dir;
  std::string oldcwd;
  ModmanIface *mm = nullptr;
  // Null until config is loaded and again after stop_config(), which uses it to tell whether there
  // is anything to unload.
  ConfigIface *cfg = nullptr;
  std::unique_ptr<LogCapture> log;
};

// A key in the file that holds a colon is already a full key, so the current section is not put
// before it: Other:Thing under [General] is found as Other:Thing and not as General:Other:Thing.
TEST_F(ConfigTest, SectionsAndColonKeys) {
  write("conf/global.conf",
        "Config:FlushDirtyValuesInterval = 0\n"
        "[General]\n"
        "PerPlayerBytes = 500\n"
        "Other:Thing = x\n");
  start();

  // The default of 4000 differs from the stored 500, so a failed lookup cannot pass for a hit. The
  // next lookup shows that case is ignored.
  EXPECT_EQ(500, cfg->GetInt(GLOBAL, "General", "PerPlayerBytes", 4000));
  EXPECT_EQ(500, cfg->GetInt(GLOBAL, "general", "perplayerbytes", 4000));
  EXPECT_EQ(4000, cfg->GetInt(GLOBAL, "General", "PerZoneBytes", 4000));
  // A full key may be given in either argument when the other is null. With both null there is
  // nothing to look up.
  EXPECT_EQ("0", str(cfg->GetStr(GLOBAL, "Config:FlushDirtyValuesInterval", nullptr)));
  EXPECT_EQ("0", str(cfg->GetStr(GLOBAL, nullptr, "Config:FlushDirtyValuesInterval")));
  EXPECT_EQ("x", str(cfg->GetStr(GLOBAL, "Other", "Thing")));
  EXPECT_EQ(nullptr, cfg->GetStr(GLOBAL, "General", "Other:Thing"));
  EXPECT_EQ(nullptr, cfg->GetStr(GLOBAL, nullptr, nullptr));
}

TEST_F(ConfigTest, LineForms) {
  // Both names are 70 characters, longer than the reader keeps: a section is cut to 64 characters
  // and a key to 63. The cut key ends up with an empty value, not with "v".
  std::string longsect(70, 's');
  std::string longkey(70, 'k');
  write("conf/global.conf",
        "[default]\n"
        "flagkey\n"
        "[[  General ]]\n"
        "  Key  =  value with ; semi  \n"
        "a\\=b\\\\c = d\\=e\\\\f\n"
        "mid = a\\;b\n"
        "dup = 1\n"
        "dup = 2\n"
        "= nokey\n"
        "[L]\n" +
            longkey + " = v\n" + "[" + longsect + "]\nx = 1\n");
  start();

  // A null value means the key must be absent. flagkey has no "=" and reads as an empty string,
  // which is a different result. For dup the later line wins, and the line with no key before its
  // "=" stores nothing.
  struct Case {
    std::string fullkey;
    const char *value;
  } cases[] = {
      {"default:flagkey", ""},
      {"General:Key", "value with ; semi"},
      {"General:a=b\\c", "d=e\\f"},
      {"General:mid", "a;b"},
      {"General:dup", "2"},
      {"General:", nullptr},
      {"L:" + longkey.substr(0, 63), ""},
      {"L:" + longkey, nullptr},
      {longsect.substr(0, 64) + ":x", "1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fullkey);
    EXPECT_EQ(str(c.value), str(cfg->GetStr(GLOBAL, c.fullkey.c_str(), nullptr)));
  }
}

TEST_F(ConfigTest, ValueOutsideSectionIsIgnored) {
  write("conf/global.conf", "loose = 1\n[S]\n");
  start();
  EXPECT_EQ(nullptr, cfg->GetStr(GLOBAL, "loose", nullptr));
  EXPECT_EQ(nullptr, cfg->GetStr(GLOBAL, "S", "loose"));
  // Queued log lines are complete only after this. The comparison covers the whole log, so any
  // extra line fails the test too.
  stop();
  std::vector<std::string> expected = {"BW <config> ignoring value not in any section"};
  EXPECT_EQ(expected, logged());
}

TEST_F(ConfigTest, GetIntForms) {
  struct Case {
    const char *value;
    int expected;
  } cases[] = {
      {"0x10", 16},  {"0X1f", 31}, {"010", 8}, {"yes", 1}, {"Yup", 1}, {"no", 0},
      {"12abc", 12}, {"", 0},      {"-7", -7}, {"+3", 3},  {"0", 0},   {"x1", 0},
  };
  std::string text = "[T]\n";
  int i = 0;
  // Case number i becomes key k0, k1 and so on; the checking loop restarts i at 0 to rebuild the
  // same names.
  for (const Case &c : cases) text += "k" + std::to_string(i++) + " = " + c.value + "\n";
  write("conf/global.conf", text);
  start();

  i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    std::string key = "k" + std::to_string(i++);
    // The default 4000 is none of the expected results, so "x1" giving 0 shows that the default
    // stands in for a missing key, not for text that is no number. A prefix sets the base, as in
    // 0x10 = 16 and 010 = 8, and 12abc stops at 12.
    EXPECT_EQ(c.expected, cfg->GetInt(GLOBAL, "T", key.c_str(), 4000));
  }
}

// Reset by the test that uses it, since the fixture does not clear it.
int changes;
void count_change(void *) {
  changes++;
}

TEST_F(ConfigTest, UnchangedValueQueuesNothingAndRunsNoCallback) {
  const std::string text = "[S]\nk = same\n";
  write("conf/other.conf", text);
  write("conf/global.conf", "");
  start();
  changes = 0;
  ConfigHandle h = cfg->OpenConfigFile(nullptr, "other.conf", count_change, nullptr);
  ASSERT_NE(nullptr, h);

  // Asks for a permanent change to the value already stored. Nothing is queued, so even the
  // comment stays out of the file.
  cfg->SetStr(h, "S", "k", "same", "comment", 1);
  cfg->FlushDirtyValues();
  EXPECT_EQ(text, read("conf/other.conf"));
  EXPECT_EQ(0, changes);

  // Values are compared with case, unlike keys, so this counts as a change. The last argument 0
  // makes it temporary: the callback runs, but the file keeps its text.
  cfg->SetStr(h, "S", "k", "Same", nullptr, 0);
  cfg->FlushDirtyValues();
  EXPECT_EQ(1, changes);
  EXPECT_EQ(text, read("conf/other.conf"));
  cfg->CloseConfigFile(h);
}

// Each permanent change is appended as its own block: an optional comment line, the full key and
// value, then an empty line. The older line for k is left in place, and a reload still yields
// "two" because the last line wins.
TEST_F(ConfigTest, PermanentChangesAppendedOldestFirst) {
  const std::string text = "[S]\nk = orig\n";
  write("conf/global.conf", text);
  start();

  cfg->SetStr(GLOBAL, "S", "k", "one", "first change", 1);
  cfg->SetStr(GLOBAL, "S", "k", "two", nullptr, 1);
  cfg->SetInt(GLOBAL, "S", "n", 42, "third", 1);
  EXPECT_EQ(text, read("conf/global.conf"));
  cfg->FlushDirtyValues();
  EXPECT_EQ(text +
                "; first change\nS:k = one\n\n"
                "S:k = two\n\n"
                "; third\nS:n = 42\n\n",
            read("conf/global.conf"));

  // Opening with all arguments null gives a handle on global.conf, needed here because the reload
  // is asked for through a handle.
  ConfigHandle h = cfg->OpenConfigFile(nullptr, nullptr, nullptr, nullptr);
  cfg->ReloadConfigFile(h);
  EXPECT_EQ("two", str(cfg->GetStr(GLOBAL, "S", "k")));
  EXPECT_EQ(42, cfg->GetInt(GLOBAL, "S", "n", 0));
  cfg->CloseConfigFile(h);
}

TEST_F(ConfigTest, EscapedKeyAndValueReadBackUnchanged) {
  write("conf/global.conf", "[S]\n");
  start();

  // Without escapes the reader would split the key at its own "=". In the file, a=b\c becomes
  // a\=b\\c, and the value is escaped the same way.
  cfg->SetStr(GLOBAL, "S", "a=b\\c", "x=y\\z", nullptr, 1);
  cfg->FlushDirtyValues();
  EXPECT_EQ("[S]\nS:a\\=b\\\\c = x\\=y\\\\z\n\n", read("conf/global.conf"));

  ConfigHandle h = cfg->OpenConfigFile(nullptr, nullptr, nullptr, nullptr);
  cfg->ReloadConfigFile(h);
  EXPECT_EQ("x=y\\z", str(cfg->GetStr(GLOBAL, "S", "a=b\\c")));
  cfg->CloseConfigFile(h);
}

// The reader counts the blank written before "=" as part of the key, and counts an
// escaped character once.
TEST_F(ConfigTest, KeysAtTheReadersLimit) {
  write("conf/global.conf", "[S]\n");
  start();

  // The limit is 63 characters, counting the blank. Sixty k's give 2 + 60 + 1 = 63 and fit;
  // sixty-one give 64 and do not. Fifty-nine k's and "=" also make 63, although the escape adds a
  // character to the file.
  struct Case {
    std::string key;  // the full key is "S:" and this
    bool written;
  } cases[] = {
      {std::string(60, 'k'), true},        {std::string(59, 'k') + "=", true},
      {std::string(59, 'k') + "\\", true}, {std::string(61, 'k'), false},
      {std::string(60, 'k') + "=", false},
  };
  std::string expected = "[S]\n";
  std::vector<std::string> warnings;
  for (const Case &c : cases) {
    cfg->SetStr(GLOBAL, "S", c.key.c_str(), "v", nullptr, 1);
    // A setting that cannot be written still takes effect in memory, so this holds for every case
    // before the reload.
    EXPECT_EQ("v", str(cfg->GetStr(GLOBAL, "S", c.key.c_str()))) << c.key;
    std::string escaped;
    // Rebuilds the form expected in the file, while the warning below quotes the key without
    // escapes.
    for (char ch : c.key) {
      if (ch == '=' || ch == '\\') escaped += '\\';
      escaped += ch;
    }
    if (c.written)
      expected += "S:" + escaped + " = v\n\n";
    else
      warnings.push_back("BW <config> not writing setting S:" + c.key +
                         ": key would not read back as a setting");
  }
  cfg->FlushDirtyValues();
  EXPECT_EQ(expected, read("conf/global.conf"));

  ConfigHandle h = cfg->OpenConfigFile(nullptr, nullptr, nullptr, nullptr);
  cfg->ReloadConfigFile(h);
  // The reload has replaced memory with what the file holds, so refused keys are now gone.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.written ? "v" : "<null>", str(cfg->GetStr(GLOBAL, "S", c.key.c_str())));
  }
  cfg->CloseConfigFile(h);

  stop();
  std::vector<std::string> seen;
  // Keeps only the warnings, in the order the settings were made; other log lines do not matter
  // here.
  for (const std::string &l : logged())
    if (l.compare(0, 3, "BW ") == 0) seen.push_back(l);
  EXPECT_EQ(warnings, seen);
}

TEST_F(ConfigTest, ReloadDropsTemporaryAndKeepsPermanentChanges) {
  write("conf/global.conf", "[S]\ntemp = old\nperm = old\n");
  start();
  ConfigHandle h = cfg->OpenConfigFile(nullptr, nullptr, nullptr, nullptr);

  // GLOBAL and h reach the same table, so changes made through one are read through the other. The
  // perm change has not been flushed when the reload starts, yet it must survive, while added
  // disappears because the file never had it.
  cfg->SetStr(GLOBAL, "S", "temp", "new", nullptr, 0);
  cfg->SetStr(h, "S", "perm", "new", nullptr, 1);
  cfg->SetStr(h, "S", "added", "yes", nullptr, 0);
  EXPECT_EQ("new", str(cfg->GetStr(h, "S", "temp")));
  cfg->ReloadConfigFile(h);

  EXPECT_EQ("old", str(cfg->GetStr(GLOBAL, "S", "temp")));
  EXPECT_EQ("new", str(cfg->GetStr(GLOBAL, "S", "perm")));
  EXPECT_EQ(nullptr, cfg->GetStr(GLOBAL, "S", "added"));
  cfg->CloseConfigFile(h);
}

// A reader on another thread may hold a text it read just before a reload; under the
// address sanitizer the first reload freeing it shows as a use after free.
TEST_F(ConfigTest, TextReadBeforeAReloadOutlivesIt) {
  write("conf/global.conf", "[S]\nk = before\n");
  start();
  ConfigHandle h = cfg->OpenConfigFile(nullptr, nullptr, nullptr, nullptr);
  const char *held = cfg->GetStr(GLOBAL, "S", "k");
  ASSERT_NE(nullptr, held);
  write("conf/global.conf", "[S]\nk = after\n");
  cfg->ReloadConfigFile(h);
  EXPECT_EQ("after", str(cfg->GetStr(GLOBAL, "S", "k")));
  // Reads through the old pointer after the table has moved on to "after"; this access is what the
  // sanitizer would catch.
  EXPECT_EQ("before", str(held));
  cfg->CloseConfigFile(h);
}

// Names of the callbacks in the order they ran; the test clears it before opening its handles.
std::vector<std::string> order;
void note_h1(void *) {
  order.push_back("h1");
}
void note_h2(void *) {
  order.push_back("h2");
}

TEST_F(ConfigTest, HandlesOnOnePathShareOneTable) {
  write("conf/global.conf", "");
  write("conf/other.conf", "[S]\nk = 1\n");
  start();
  order.clear();

  ConfigHandle h1 = cfg->OpenConfigFile(nullptr, "other.conf", note_h1, nullptr);
  ConfigHandle h2 = cfg->OpenConfigFile(nullptr, "other.conf", note_h2, nullptr);
  ASSERT_NE(nullptr, h1);
  ASSERT_NE(nullptr, h2);
  EXPECT_NE(h1, h2);
  // A further reference to h1 needs its own close, but it registers no callback of its own: the
  // list below holds two entries, not three.
  ConfigHandle h3 = cfg->AddRef(h1);

  cfg->SetStr(h1, "S", "k", "2", nullptr, 0);
  EXPECT_EQ("2", str(cfg->GetStr(h2, "S", "k")));
  EXPECT_EQ("2", str(cfg->GetStr(h3, "S", "k")));
  EXPECT_EQ(nullptr, cfg->GetStr(GLOBAL, "S", "k"));

  // SetStr ran no callback itself, so the pending change and the reload together are announced
  // once to each opened handle. The temporary "2" is dropped and k is "1" again.
  cfg->ReloadConfigFile(h1);
  std::vector<std::string> newest_first = {"h2", "h1"};
  EXPECT_EQ(newest_first, order);
  EXPECT_EQ("1", str(cfg->GetStr(h3, "S", "k")));

  cfg->CloseConfigFile(h3);
  cfg->CloseConfigFile(h2);
  cfg->CloseConfigFile(h1);
}

TEST_F(ConfigTest, ClosedFileIsWrittenAndFreedAtNextPass) {
  write("conf/global.conf", "");
  write("conf/other.conf", "[S]\na = 1\n");
  start();

  ConfigHandle h = cfg->OpenConfigFile(nullptr, "other.conf", nullptr, nullptr);
  ASSERT_NE(nullptr, h);
  cfg->SetStr(h, "S", "b", "2", nullptr, 1);
  cfg->CloseConfigFile(h);
  // Closing the last handle does not write; the change waits for the next flush.
  EXPECT_EQ("[S]\na = 1\n", read("conf/other.conf"));

  // Edits the file while the change is pending. The flush must append to the text now on disk,
  // keeping a = 3, and not write out the table it loaded earlier.
  write("conf/other.conf", "[S]\na = 3\n");
  cfg->FlushDirtyValues();
  EXPECT_EQ("[S]\na = 3\nS:b = 2\n\n", read("conf/other.conf"));

  // A file still loaded would be shared with its old table.
  h = cfg->OpenConfigFile(nullptr, "other.conf", nullptr, nullptr);
  EXPECT_EQ("3", str(cfg->GetStr(h, "S", "a")));
  EXPECT_EQ("2", str(cfg->GetStr(h, "S", "b")));
  cfg->CloseConfigFile(h);
}

// The count of announcements is followed step by step: 0 after a check with nothing changed, 1 and
// 2 after the two edits, 3 after the flush. A repeated check adds nothing.
TEST_F(ConfigTest, ModifiedFileIsReloadedAndGlobalChangeAnnounced) {
  std::string path = write("conf/global.conf", "[S]\nk = 1\n");
  start();

  cfg->CheckModifiedFiles();
  EXPECT_EQ(0, gconf_calls);

  write("conf/global.conf", "[S]\nk = 2\n");
  ASSERT_NO_FATAL_FAILURE(shift_mtime(path, 100));
  cfg->CheckModifiedFiles();
  EXPECT_EQ(2, cfg->GetInt(GLOBAL, "S", "k", 0));
  EXPECT_EQ(1, gconf_calls);

  cfg->CheckModifiedFiles();
  EXPECT_EQ(1, gconf_calls);

  // Earlier times count as changes too.
  write("conf/global.conf", "[S]\nk = 3\n");
  ASSERT_NO_FATAL_FAILURE(shift_mtime(path, -1000));
  cfg->CheckModifiedFiles();
  EXPECT_EQ(3, cfg->GetInt(GLOBAL, "S", "k", 0));
  EXPECT_EQ(2, gconf_calls);

  cfg->SetStr(GLOBAL, "S", "k", "4", nullptr, 1);
  cfg->FlushDirtyValues();
  EXPECT_EQ(3, gconf_calls);
  // The module's own write-back is not a change on disk.
  cfg->CheckModifiedFiles();
  EXPECT_EQ(3, gconf_calls);
}

// The closure argument is the vector to fill. Storing std::string copies keeps the list
// independent of the pointer passed in.
void collect_path(const char *path, void *clos) {
  static_cast<std::vector<std::string> *>(clos)->push_back(path);
}

TEST_F(ConfigTest, ForceReloadMatchesFragmentCaseSensitively) {
  write("conf/global.conf", "[S]\nk = 1\n");
  write("conf/staff.conf", "[S]\nk = 1\n");
  write("conf/OLDSTAFF.conf", "[S]\nk = 1\n");
  start();
  ConfigHandle staff = cfg->OpenConfigFile(nullptr, "staff.conf", nullptr, nullptr);
  ConfigHandle old = cfg->OpenConfigFile(nullptr, "OLDSTAFF.conf", nullptr, nullptr);
  ASSERT_NE(nullptr, staff);
  ASSERT_NE(nullptr, old);
  write("conf/global.conf", "[S]\nk = 2\n");
  write("conf/staff.conf", "[S]\nk = 2\n");
  write("conf/OLDSTAFF.conf", "[S]\nk = 2\n");

  std::vector<std::string> paths;
  // Only conf/staff.conf contains "staff" in this exact case, so the other two files keep their
  // old values although they were rewritten as well.
  cfg->ForceReload("staff", collect_path, &paths);
  std::vector<std::string> expected = {"conf/staff.conf"};
  EXPECT_EQ(expected, paths);
  EXPECT_EQ(2, cfg->GetInt(staff, "S", "k", 0));
  EXPECT_EQ(1, cfg->GetInt(old, "S", "k", 0));
  EXPECT_EQ(1, cfg->GetInt(GLOBAL, "S", "k", 0));

  paths.clear();
  // A null fragment matches every loaded file, the most recently opened first and global.conf,
  // opened at load, last. staff.conf is reloaded again without having changed since. Global.conf
  // is reloaded only in this second call, hence the single announcement.
  cfg->ForceReload(nullptr, collect_path, &paths);
  expected = {"conf/OLDSTAFF.conf", "conf/staff.conf", "conf/global.conf"};
  EXPECT_EQ(expected, paths);
  EXPECT_EQ(2, cfg->GetInt(old, "S", "k", 0));
  EXPECT_EQ(2, cfg->GetInt(GLOBAL, "S", "k", 0));
  EXPECT_EQ(1, gconf_calls);

  cfg->CloseConfigFile(old);
  cfg->CloseConfigFile(staff);
}

// Every case asks for a permanent change whose line would be misread later. A newline in a key or
// value, for instance, would start a second line that reads as a setting of its own, such as
// Global:carol = sysop.
TEST_F(ConfigTest, UnsafeSettingsStayInMemoryAndAreNotWritten) {
  const std::string staff_text = "[Global]\nalice = mod\n";
  const std::string global_text = "[SQL]\nPassword = secret\n";
  write("conf/staff.conf", staff_text);
  write("conf/global.conf", global_text);
  start();
  ConfigHandle staff = cfg->OpenConfigFile(nullptr, "staff.conf", nullptr, nullptr);
  ASSERT_NE(nullptr, staff);

  const char *control = "control character in key or value";
  const char *nosetting = "key would not read back as a setting";
  struct Case {
    bool global;
    const char *section;
    std::string key;
    std::string value;
    // The full key as the warning prints it, with each control character replaced by "?", so the
    // message itself stays on one line.
    std::string shown;
    const char *reason;
  } cases[] = {
      {false, "Global", "evil\nGlobal:bob", "sysop", "Global:evil?Global:bob", control},
      {false, "Global", "bob", "mod\nGlobal:carol = sysop", "Global:bob", control},
      {false, "Global", "c\rd", "x", "Global:c?d", control},
      {false, "Global",
       "e\x01"
       "f",
       "x", "Global:e?f", control},
      {false, "Global", "g\x7fh", "x", "Global:g?h", control},
      {true, "SQL", "Password", "hunter2\n", "SQL:Password", control},
      {false, nullptr, "#ifdef NEVER", "1", "#ifdef NEVER", nosetting},
      {false, nullptr, "[Other]", "x", "[Other]", nosetting},
      // Appended to the file it would be filed under the file's last section.
      {true, nullptr, "Owner", "nocolon", "Owner", "key has no section"},
      {false, "Global", std::string(60, 'k'), "x", "Global:" + std::string(60, 'k'), nosetting},
      {false, "Global", "long", std::string(1100, 'v'), "Global:long",
       "line too long to read back"},
      // A trailing backslash would continue the line into the next setting.
      {false, "Global", "bob", "mod\\", "Global:bob", "value ends with a backslash"},
  };
  std::vector<std::string> expected;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shown);
    ConfigHandle h = c.global ? GLOBAL : staff;
    cfg->SetStr(h, c.section, c.key.c_str(), c.value.c_str(), "Set by someone", 1);
    // Refusing to write does not refuse the change: the running server sees the value until the
    // next reload.
    EXPECT_EQ(c.value, str(cfg->GetStr(h, c.section, c.key.c_str())));
    expected.push_back("BW <config> not writing setting " + c.shown + ": " + c.reason);
  }

  // Neither file may change at all, so the comment passed with a refused setting must not be
  // written either.
  cfg->FlushDirtyValues();
  EXPECT_EQ(staff_text, read("conf/staff.conf"));
  EXPECT_EQ(global_text, read("conf/global.conf"));

  cfg->ReloadConfigFile(staff);
  // These names would exist after the reload if any part of the refused text had reached the file.
  for (const char *key : {"bob", "carol", "evil"})
    EXPECT_EQ(nullptr, cfg->GetStr(staff, "Global", key)) << key;
  EXPECT_EQ("mod", str(cfg->GetStr(staff, "Global", "alice")));

  cfg->CloseConfigFile(staff);
  stop();
  std::vector<std::string> lines = logged();
  std::vector<std::string> warnings;
  for (const std::string &l : lines) {
    if (l.compare(0, 3, "BW ") == 0) warnings.push_back(l);
    // The value of a refused setting must not show up in the log, here a password; the warning
    // names only the key and the reason.
    EXPECT_EQ(std::string::npos, l.find("hunter2")) << l;
  }
  EXPECT_EQ(expected, warnings);
}

// A written line that joined the file's last line would lose the change and spoil the
// setting before it.
TEST_F(ConfigTest, WriteBackNeverJoinsTheFilesLastLine) {
  write("conf/global.conf", "");
  // Ends in a continuation backslash, so a file that includes it last has its own next line joined
  // to this value.
  write("conf/inc.conf", "[S]\nx = y\\\n");
  start();
  // The separator is what must be added before the new line. A last line ending in one backslash
  // needs one empty line after it, one ending in two needs two, less what the text already has.
  // After "k = a\" the #include line is only part of the value, so nothing is added; as a real
  // include it brings in the open end of inc.conf and needs "\n".
  struct Case {
    std::string text, separator;
  } cases[] = {
      {"[S]\nk = a", "\n"},
      {"[S]\nk = a\\", "\n\n"},
      {"[S]\nk = a\\\n", "\n"},
      {"[S]\nk = a\\\r\n", "\n"},
      {"[S]\nk = a\\\\\n", "\n\n"},
      {"[S]\nk = a\\\\\n\n", "\n"},
      {"[S]\n\\\\\n", "\n\n"},
      {"[S]\nk = a\\\n#include inc.conf\n", ""},
      {"[S]\nk = a\n#include inc.conf\n", "\n"},
      {"[S]\nk = a\n", ""},
      {"", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    write("conf/fz.conf", c.text);
    ConfigHandle h = cfg->OpenConfigFile(nullptr, "fz.conf", nullptr, nullptr);
    ASSERT_NE(nullptr, h);
    cfg->SetStr(h, "S", "k", "b", nullptr, 1);
    cfg->FlushDirtyValues();
    EXPECT_EQ(c.text + c.separator + "S:k = b\n\n", read("conf/fz.conf"));
    cfg->ReloadConfigFile(h);
    EXPECT_EQ("b", str(cfg->GetStr(h, "S", "k")));
    cfg->CloseConfigFile(h);
    // Frees the closed file, so the next case loads its new text instead of sharing this table.
    cfg->FlushDirtyValues();
  }
}

// Reading trims lines, keys and values, so such a setting would come back changed.
TEST_F(ConfigTest, SettingsWithEdgeSpaceAreNotWritten) {
  const std::string text = "[S]\nk = a\n";
  write("conf/global.conf", text);
  start();
  const char *reason = "white space at the start or end";
  // Shown keeps the blank that caused the refusal, as in "S:k ". The last case passes a full key
  // without a section, so the blank stands at the very start of the line.
  struct Case {
    const char *section, *key, *value;
    std::string shown;
  } cases[] = {
      {"S", "k", " b", "S:k"},
      {"S", "k", "b ", "S:k"},
      {"S", "k ", "b", "S:k "},
      {nullptr, " S:k", "b", " S:k"},
  };
  std::vector<std::string> expected;
  for (const Case &c : cases) {
    cfg->SetStr(GLOBAL, c.section, c.key, c.value, nullptr, 1);
    EXPECT_EQ(c.value, str(cfg->GetStr(GLOBAL, c.section, c.key)));
    expected.push_back("BW <config> not writing setting " + c.shown + ": " + reason);
  }
  // A blank inside the value is kept by the reader, so this one is written, and the earlier
  // refusals for the same key do not hold it back.
  cfg->SetStr(GLOBAL, "S", "k", "b c", nullptr, 1);
  cfg->FlushDirtyValues();
  EXPECT_EQ(text + "S:k = b c\n\n", read("conf/global.conf"));
  stop();
  std::vector<std::string> warnings;
  for (const std::string &l : logged())
    if (l.compare(0, 3, "BW ") == 0) warnings.push_back(l);
  EXPECT_EQ(expected, warnings);
}

TEST_F(ConfigTest, CommentsNeverBreakLines) {
  write("conf/staff.conf", "[Global]\n");
  write("conf/global.conf", "");
  start();
  ConfigHandle staff = cfg->OpenConfigFile(nullptr, "staff.conf", nullptr, nullptr);

  // A bad comment costs only the comment: the setting is written without it and a warning is
  // logged.
  cfg->SetStr(staff, "Global", "dave", "mod", "Set by x\nGlobal:eve = sysop", 1);
  // The trailing backslashes are removed, because at the end of a comment line they would join the
  // setting below to the comment.
  cfg->SetStr(staff, "Global", "fred", "mod", "ends in \\\\", 1);
  // The comment is cut to 1021 characters, which with the leading "; " makes a line of 1023.
  cfg->SetStr(staff, "Global", "gina", "mod", std::string(2000, 'c').c_str(), 1);
  cfg->FlushDirtyValues();
  EXPECT_EQ("[Global]\nGlobal:dave = mod\n\n; ends in \nGlobal:fred = mod\n\n; " +
                std::string(1021, 'c') + "\nGlobal:gina = mod\n\n",
            read("conf/staff.conf"));

  cfg->ReloadConfigFile(staff);
  for (const char *key : {"dave", "fred", "gina"})
    EXPECT_EQ("mod", str(cfg->GetStr(staff, "Global", key))) << key;
  EXPECT_EQ(nullptr, cfg->GetStr(staff, "Global", "eve"));

  cfg->CloseConfigFile(staff);
  stop();
  std::vector<std::string> lines = logged();
  EXPECT_NE(lines.end(),
            std::find(lines.begin(), lines.end(),
                      "BW <config> not writing comment of setting Global:dave: control "
                      "character in comment"));
}

TEST_F(ConfigTest, GlobalHandleAndNullHandle) {
  write("conf/global.conf", "[General]\nName = biller\n");
  start();
  ConfigHandle h = cfg->OpenConfigFile(nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, h);

  // Numbers are stored as text, so the same setting reads as -42 through GetInt and as "-42"
  // through GetStr.
  cfg->SetInt(GLOBAL, "General", "Num", -42, nullptr, 0);
  EXPECT_EQ(-42, cfg->GetInt(h, "General", "Num", 0));
  EXPECT_EQ("-42", str(cfg->GetStr(GLOBAL, "General", "Num")));
  cfg->SetStr(h, "General", "Name", "other", nullptr, 0);
  EXPECT_EQ("other", str(cfg->GetStr(GLOBAL, "general", "name")));

  // A null handle is not a synonym for GLOBAL: lookups give null or the default, 7 here, although
  // the global table holds both keys. Setting through it, or with a null value or no key at all,
  // changes nothing.
  EXPECT_EQ(nullptr, cfg->GetStr(nullptr, "General", "Name"));
  EXPECT_EQ(7, cfg->GetInt(nullptr, "General", "Num", 7));
  cfg->SetStr(nullptr, "General", "Name", "x", nullptr, 1);
  cfg->SetInt(nullptr, "General", "Num", 1, nullptr, 1);
  cfg->SetStr(GLOBAL, "General", "Name", nullptr, nullptr, 1);
  cfg->SetStr(GLOBAL, nullptr, nullptr, "x", nullptr, 1);
  cfg->CloseConfigFile(nullptr);
  EXPECT_EQ("other", str(cfg->GetStr(GLOBAL, "General", "Name")));

  EXPECT_EQ(nullptr, cfg->OpenConfigFile(nullptr, "absent.conf", nullptr, nullptr));
  cfg->CloseConfigFile(h);
}

// Conf is searched first and the working directory second. staff.conf exists in both and the one
// in conf wins, while global.conf exists only in the working directory and is still found.
TEST_F(ConfigTest, FinderSearchesConfThenWorkingDirectory) {
  write("global.conf", "[S]\nwhere = cwd\n");
  write("arena.conf", "[S]\nwhere = arena\n");
  write("conf/staff.conf", "[S]\nwhere = conf\n");
  write("staff.conf", "[S]\nwhere = cwd\n");
  start();

  EXPECT_EQ("cwd", str(cfg->GetStr(GLOBAL, "S", "where")));
  ConfigHandle staff = cfg->OpenConfigFile(nullptr, "staff.conf", nullptr, nullptr);
  EXPECT_EQ("conf", str(cfg->GetStr(staff, "S", "where")));
  // An arena name with no file name opens arena.conf.
  ConfigHandle arena = cfg->OpenConfigFile("a1", nullptr, nullptr, nullptr);
  EXPECT_EQ("arena", str(cfg->GetStr(arena, "S", "where")));
  cfg->CloseConfigFile(arena);
  cfg->CloseConfigFile(staff);
}

TEST_F(ConfigTest, UnloadWritesPendingChanges) {
  write("conf/global.conf", "[S]\n");
  start();
  cfg->SetStr(GLOBAL, "S", "k", "v", "at shutdown", 1);
  EXPECT_EQ("[S]\n", read("conf/global.conf"));
  // Unloads config alone, without a flush before it, so the write can come only from the unload.
  stop_config();
  EXPECT_EQ("[S]\n; at shutdown\nS:k = v\n\n", read("conf/global.conf"));
}

// Loads the modules by hand because start() asserts that config loads. The failed load must leave
// no interface registered and no hold on the modules it uses.
TEST_F(ConfigTest, MissingGlobalFailsLoad) {
  write("conf/other.conf", "");
  ASSERT_EQ(0, mm->LoadModule_("<test> mainloop"));
  ASSERT_EQ(0, mm->LoadModule_("<test> logman"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, mm->LoadModule_("<test> config"));
  EXPECT_EQ("global.conf missing\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(nullptr, mm->GetInterface(I_CONFIG));
  // Refused while config still held them.
  EXPECT_EQ(0, mm->UnloadModule("logman"));
  EXPECT_EQ(0, mm->UnloadModule("mainloop"));
}

TEST_F(ConfigTest, LoadsWithoutLogging) {
  write("conf/global.conf", "loose = 1\n[S]\nk = 1\n");
  ASSERT_EQ(0, mm->LoadModule_("<test> mainloop"));
  // With logman absent the warning goes to stderr, without the leading B it has in the captured
  // log.
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, mm->LoadModule_("<test> config"));
  EXPECT_EQ("W <config> ignoring value not in any section\n",
            testing::internal::GetCapturedStderr());
  cfg = GetIface<ConfigIface>(mm, I_CONFIG);
  ASSERT_NE(nullptr, cfg);
  EXPECT_EQ(1, cfg->GetInt(GLOBAL, "S", "k", 0));
}

// Two threads change one key while this thread flushes, reloads and checks the file. No permanent
// change may be lost or written twice, whatever the interleaving.
TEST_F(ConfigTest, SettersAndReloadsOnSeveralThreads) {
  write("conf/global.conf", "[S]\nk = start\n");
  start();
  ConfigHandle h = cfg->OpenConfigFile(nullptr, nullptr, nullptr, nullptr);

  const int rounds = 500;
  auto setter = [this](int t) {
    for (int i = 0; i < rounds; i++) {
      // Thread and round make every value unique, such as 1-0 or 2-499, so no change is skipped as
      // equal to the stored one.
      std::string v = std::to_string(t) + "-" + std::to_string(i);
      // Every fifth round is permanent, which is 100 of 500 for each thread.
      cfg->SetStr(GLOBAL, "S", "k", v.c_str(), nullptr, i % 5 == 0);
      // The key is in the file from the start, so even a lookup during a reload must find some
      // value.
      EXPECT_NE(nullptr, cfg->GetStr(GLOBAL, "S", "k"));
    }
  };
  std::thread a(setter, 1), b(setter, 2);
  for (int i = 0; i < 50; i++) {
    cfg->FlushDirtyValues();
    cfg->ForceReload(nullptr, nullptr, nullptr);
    cfg->ReloadConfigFile(h);
    cfg->CheckModifiedFiles();
  }
  a.join();
  b.join();
  // Both threads are done, and this reload also writes changes still pending, so the file read
  // below is complete.
  cfg->ReloadConfigFile(h);
  cfg->CloseConfigFile(h);

  std::string text = read("conf/global.conf");
  int written = 0;
  // The newline in the pattern ties it to the start of a line, and pos++ moves past the match just
  // found. The expected count is 2 * 500 / 5 = 200.
  for (size_t pos = 0; (pos = text.find("\nS:k = ", pos)) != std::string::npos; pos++) written++;
  EXPECT_EQ(2 * rounds / 5, written);
}

}  // namespace
