/*
 * Runs the configuration line reader and the path helpers next to it against real files in a
 * temporary directory. A reader test writes its files, opens a context with a recording finder and
 * error callback, drains the lines and compares them, and the messages, with exact lists. The
 * callbacks reach their test through globals that are reset before each reader test. The helper
 * tests cover macro expansion, the search along a path list, which needs the working directory
 * moved into the temporary one, and two plain path functions.
 */
#include "util/linereader.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// The reader's callbacks are plain function pointers with no closure argument, so what they see
// has to be kept in globals.
std::vector<std::string> errors;
std::string base;
// One entry per finder call in both lists, failed lookups included, so a test can check what the
// reader passed for all its files.
std::vector<int> finder_lens;
std::vector<std::string> finder_arenas;

// Builds a std::string from the message, so the reader may reuse its buffer once this returns.
void record_error(const char *msg) {
  errors.push_back(msg);
}

// Names starting with "nofind" are not found; every other name is taken below base.
int test_finder(char *dest, int destlen, const char *arena, const char *name) {
  finder_lens.push_back(destlen);
  // A std::string cannot be built from a null pointer, so a null arena is stored under a marker
  // that a test can compare.
  finder_arenas.push_back(arena ? arena : "<null>");
  // The null test must come first, since strncmp may not be given a null name.
  if (!name || !strncmp(name, "nofind", 6)) return -1;
  snprintf(dest, (size_t)destlen, "%s/%s", base.c_str(), name);
  return 0;
}

// Googletest builds a new fixture for each test, so files written by one test are not there for
// the next; the globals outlive the fixture and need SetUp.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    errors.clear();
    finder_lens.clear();
    finder_arenas.clear();
    // The finder resolves names below this directory, so it has to be set before a file is added.
    base = dir.path();
  }

  std::string path(const std::string &name) const { return dir.path() + "/" + name; }

  // Files are added in list order, which is also the order they are read in. The caller frees the
  // context. A name the finder rejects leaves an entry in errors but does not stop the rest.
  APPContext *open(const std::vector<std::string> &files, const char *arena = nullptr) {
    APPContext *ctx = APPInitContext(test_finder, record_error, arena);
    for (const auto &f : files) APPAddFile(ctx, f.c_str());
    return ctx;
  }

  // Reads until the reader returns 0. The lines are taken as C strings, so one ends at its first
  // zero byte.
  static std::vector<std::string> drain(APPContext *ctx, int buflen = 4096) {
    std::vector<std::string> lines;
    std::vector<char> buf((size_t)buflen);
    while (APPGetLine(ctx, buf.data(), buflen)) lines.push_back(buf.data());
    return lines;
  }

  // The whole cycle for a test with a single main file. Tests that need definitions or several
  // files call open and drain themselves.
  std::vector<std::string> read_file(const std::string &name, const std::string &content) {
    dir.write(name, content);
    APPContext *ctx = open({name});
    auto lines = drain(ctx);
    APPFreeContext(ctx);
    return lines;
  }

  TempDir dir;
};

using Lines = std::vector<std::string>;

// The joined text keeps the blank that starts the second physical line. Both physical lines are
// counted: the pair is 1 and 2, "next" is 3, so the stray #else is reported at 4.
TEST_F(AppTest, ContinuationJoinsLinesAndCountsBoth) {
  auto lines = read_file("a.conf", "key = one\\\n two\nnext\n#else\n");
  EXPECT_EQ(lines, (Lines{"key = one two", "next"}));
  EXPECT_EQ(errors, (Lines{"Unexpected #else directive (" + path("a.conf") + ":4)"}));
}

// A backslash before CR LF continues a line too. The one that ends one.conf has no further line in
// its own file, so "d" is joined with the first line of two.conf.
TEST_F(AppTest, ContinuationChainsAndCrossesFiles) {
  dir.write("one.conf", "a\\\nb\\\r\nc\nd\\\n");
  dir.write("two.conf", "e\n");
  APPContext *ctx = open({"one.conf", "two.conf"});
  EXPECT_EQ(drain(ctx), (Lines{"abc", "de"}));
  APPFreeContext(ctx);
}

// Comments may be indented but directives may not: " #define" comes out as text and defines
// nothing, which is why the #ifdef after it hides its line. An unknown directive in the first
// column is dropped without a message.
TEST_F(AppTest, CommentsBlankLinesAndIndentation) {
  auto lines = read_file("a.conf",
                         "; comment\n"
                         "   ; indented comment\n"
                         "/ slash comment\n"
                         "\t// another\n"
                         "\n"
                         "   \t \n"
                         "\r\n"
                         "key = value ; stays\n"
                         "   indented = 1\n"
                         " #define NOT_A_DIRECTIVE\n"
                         "#ifdef NOT_A_DIRECTIVE\n"
                         "hidden\n"
                         "#endif\n"
                         "#unknown directive\n"
                         "last\r\n");
  EXPECT_EQ(lines,
            (Lines{"key = value ; stays", "   indented = 1", " #define NOT_A_DIRECTIVE", "last"}));
  EXPECT_TRUE(errors.empty());
}

// Shows what is trimmed: trailing blanks after a name, and braces or parentheses around it. A name
// with a value counts as defined, and words after #else or #endif are ignored.
TEST_F(AppTest, DefineUndefAndConditionals) {
  auto lines = read_file("a.conf",
                         "#define FOO\n"
                         "#define WITHVAL some value   \n"
                         "#ifdef FOO\n"
                         "foo1\n"
                         "#endif\n"
                         "#ifdef WITHVAL\n"
                         "withval\n"
                         "#endif\n"
                         "#undef FOO   \n"
                         "#ifdef FOO\n"
                         "bad\n"
                         "#else\n"
                         "foo2\n"
                         "#endif\n"
                         "#ifndef FOO\n"
                         "notfoo\n"
                         "#endif\n"
                         "#ifdef {WITHVAL}\n"
                         "braces\n"
                         "#endif\n"
                         "#ifndef (WITHVAL)  \n"
                         "bad\n"
                         "#else anything here\n"
                         "parens\n"
                         "#endif trailing words\n");
  EXPECT_EQ(lines, (Lines{"foo1", "withval", "foo2", "notfoo", "braces", "parens"}));
  EXPECT_TRUE(errors.empty());
}

TEST_F(AppTest, PredefinedNamesAreCaseInsensitive) {
  dir.write("a.conf", "#ifdef DEBUG\nyes\n#endif\n#ifdef Gone\nno\n#endif\n");
  APPContext *ctx = open({"a.conf"});
  APPAddDef(ctx, "debug", "1");
  APPAddDef(ctx, "gone", "x");
  // Defined twice, yet the single removal below, in other case, is enough to make #ifdef fail.
  APPAddDef(ctx, "gone", "y");
  APPRemoveDef(ctx, "GONE");
  // Removing an unknown name must leave the reader working.
  APPRemoveDef(ctx, "never-defined");
  EXPECT_EQ(drain(ctx), (Lines{"yes"}));
  APPFreeContext(ctx);
}

// FOO is defined here, so an inner #ifdef that ignored its hidden parent would print "a". The
// later lines prove that hidden directives had no effect: "e" shows that FOO survived the #undef,
// and the missing "bad" that BAR was not defined.
TEST_F(AppTest, FalseBranchHidesNestedBlocksAndDirectives) {
  dir.write("inc.conf", "included\n");
  dir.write("a.conf",
            "#ifdef NOPE\n"
            "#ifdef FOO\n"
            "a\n"
            "#else\n"
            "b\n"
            "#endif\n"
            "#define BAR\n"
            "#include inc.conf\n"
            "#undef FOO\n"
            "c\n"
            "#else\n"
            "d\n"
            "#ifdef FOO\n"
            "e\n"
            "#endif\n"
            "#endif\n"
            "#ifdef BAR\n"
            "bad\n"
            "#endif\n"
            "f\n");
  APPContext *ctx = open({"a.conf"});
  APPAddDef(ctx, "FOO", "1");
  EXPECT_EQ(drain(ctx), (Lines{"d", "e", "f"}));
  EXPECT_TRUE(errors.empty());
  APPFreeContext(ctx);
}

TEST_F(AppTest, MisplacedElseAndEndifReportPathAndLine) {
  auto lines = read_file("a.conf",
                         "#else\n"
                         "#ifdef X\n"
                         "a\n"
                         "#else\n"
                         "b\n"
                         "#else\n"
                         "c\n"
                         "#endif\n"
                         "#endif\n"
                         "d\n");
  EXPECT_EQ(lines, (Lines{"b", "c", "d"}));
  const std::string p = path("a.conf");
  EXPECT_EQ(errors, (Lines{"Unexpected #else directive (" + p + ":1)",
                           "Multiple #else directives (" + p + ":6)",
                           "No #if blocks to end (" + p + ":9)"}));
}

// A block opened in an included file goes on hiding lines of the including file until an #endif
// there. The block left open at the end of a.conf likewise swallows b.conf, and reaching the end
// with it open is no error.
TEST_F(AppTest, BlocksAreNotTiedToFiles) {
  dir.write("open.conf", "#ifdef NOPE\ninner\n");
  dir.write("a.conf", "#include open.conf\nhidden\n#endif\nshown\n#ifdef NOPE\n");
  dir.write("b.conf", "never\n");
  APPContext *ctx = open({"a.conf", "b.conf"});
  EXPECT_EQ(drain(ctx), (Lines{"shown"}));
  EXPECT_TRUE(errors.empty());
  APPFreeContext(ctx);
}

// Angle brackets, quotes, both nested, or neither are stripped to the same name, with blanks or a
// tab before it and blanks after it.
TEST_F(AppTest, IncludeFormsNameTheSameFile) {
  dir.write("inc.conf", "inc\n");
  auto lines = read_file("a.conf",
                         "first\n"
                         "#include <inc.conf>\n"
                         "second\n"
                         "#include \"inc.conf\"  \n"
                         "#include   inc.conf\n"
                         "#include\t<\"inc.conf\">\n"
                         "last\n");
  EXPECT_EQ(lines, (Lines{"first", "inc", "second", "inc", "inc", "inc", "last"}));
  EXPECT_TRUE(errors.empty());
}

// The file opens itself until 50 copies are open; the include in the fiftieth is refused with one
// message. Reading then unwinds, so all 50 "before" lines precede the 50 "after" lines.
TEST_F(AppTest, SelfIncludeStopsAtFiftyOpenFiles) {
  auto lines = read_file("self.conf", "before\n#include self.conf\nafter\n");
  Lines expected(50, "before");
  expected.insert(expected.end(), 50, "after");
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(errors, (Lines{"Maximum #include recursion depth reached while adding 'self.conf'"}));
}

// Files waiting in the queue use the same 50 places as nested includes, so the 51st add is refused
// although nothing is nested.
TEST_F(AppTest, AddedFilesCountTowardsTheLimit) {
  dir.write("a.conf", "a\n");
  APPContext *ctx = APPInitContext(test_finder, record_error, nullptr);
  for (int i = 0; i < 51; i++) APPAddFile(ctx, "a.conf");
  EXPECT_EQ(drain(ctx), Lines(50, "a"));
  EXPECT_EQ(errors, (Lines{"Maximum #include recursion depth reached while adding 'a.conf'"}));
  APPFreeContext(ctx);
}

// A piece holds at most 1023 characters, so 2000 are split into 1023 and 977. Each piece is
// counted as a line, which puts the #else at 3 instead of 2.
TEST_F(AppTest, LongPhysicalLineArrivesInPieces) {
  std::string longline;
  for (int i = 0; i < 2000; i++) longline += (char)('a' + i % 26);
  auto lines = read_file("a.conf", longline + "\n#else\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], longline.substr(0, 1023));
  EXPECT_EQ(lines[1], longline.substr(1023));
  EXPECT_EQ(lines[1].size(), 977u);
  EXPECT_EQ(errors, (Lines{"Unexpected #else directive (" + path("a.conf") + ":3)"}));
}

TEST_F(AppTest, ExactPieceLeavesItsLineFeedAsAnEmptyLine) {
  std::string piece(1023, 'x');
  auto lines = read_file("a.conf", piece + "\n#else\n");
  EXPECT_EQ(lines, (Lines{piece}));
  EXPECT_EQ(errors, (Lines{"Unexpected #else directive (" + path("a.conf") + ":3)"}));
}

// The joined line shares the 1023 characters: 3 from "abc" leave room for 1020 of the 1500, and
// the other 480 come as a line of their own.
TEST_F(AppTest, ContinuedLineIsLimitedToOneBuffer) {
  std::string tail(1500, 'y');
  auto lines = read_file("a.conf", "abc\\\n" + tail + "\n");
  EXPECT_EQ(lines, (Lines{"abc" + tail.substr(0, 1020), tail.substr(1020)}));
}

TEST_F(AppTest, CallerBufferIsCutAndTerminated) {
  dir.write("a.conf", "abcdefgh\nxy\n");
  APPContext *ctx = open({"a.conf"});
  char buf[16];
  memset(buf, '#', sizeof buf);
  // The length includes the terminator, so 5 leaves four characters. The cut "efgh" is lost: the
  // next call goes on with "xy", not with the remainder.
  ASSERT_EQ(APPGetLine(ctx, buf, 5), 1);
  EXPECT_STREQ(buf, "abcd");
  // Nothing past the stated length may be written, even though the array is larger.
  for (size_t i = 5; i < sizeof buf; i++) EXPECT_EQ(buf[i], '#') << i;
  memset(buf, '#', sizeof buf);
  ASSERT_EQ(APPGetLine(ctx, buf, 1), 1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], '#');
  EXPECT_EQ(APPGetLine(ctx, buf, 16), 0);
  // Asked again at the end, the reader keeps answering 0.
  EXPECT_EQ(APPGetLine(ctx, buf, 16), 0);
  APPFreeContext(ctx);
}

// Messages for added files come first because their lookup happens in APPAddFile, while includes
// are looked up only when reading reaches them. The 3006-character name must appear uncut. The
// finder accepts missing.conf, so that failure comes from opening it.
TEST_F(AppTest, FailuresToFindOrOpenAreReportedAndSkipped) {
  dir.write("a.conf", "a\n#include nofind.conf\n#include missing.conf\nb\n");
  std::string longname = "nofind" + std::string(3000, 'n');
  APPContext *ctx = open({"nofind.first", "a.conf"}, "arena1");
  APPAddFile(ctx, longname.c_str());
  APPAddFile(ctx, nullptr);
  EXPECT_EQ(drain(ctx), (Lines{"a", "b"}));
  EXPECT_EQ(errors, (Lines{"Can't find file for arena 'arena1', name 'nofind.first'",
                           "Can't find file for arena 'arena1', name '" + longname + "'",
                           "Can't find file for arena 'arena1', name '(null)'",
                           "Can't find file for arena 'arena1', name 'nofind.conf'",
                           "Can't open file '" + path("missing.conf") + "' for reading"}));
  // The finder is told the same destination length each time, whoever asked for the file.
  for (int len : finder_lens) EXPECT_EQ(len, 259);
  for (const auto &a : finder_arenas) EXPECT_EQ(a, "arena1");
  APPFreeContext(ctx);

  errors.clear();
  ctx = open({"nofind.conf"});
  // With no file to read, a null buffer of length 0 is accepted.
  EXPECT_EQ(APPGetLine(ctx, nullptr, 0), 0);
  EXPECT_EQ(errors, (Lines{"Can't find file for arena '(null)', name 'nofind.conf'"}));
  EXPECT_EQ(finder_arenas.back(), "<null>");
  APPFreeContext(ctx);
}

// Frees the context after one line, with the first file half read, a second one waiting and a
// definition stored. There is no check after the free; a leak is left to a leak checker.
TEST_F(AppTest, FreeingMidwayClosesEverything) {
  dir.write("inc.conf", "#ifdef NOPE\ni1\ni2\n");
  dir.write("a.conf", "a\n#include inc.conf\nb\n");
  APPContext *ctx = open({"a.conf", "a.conf"});
  APPAddDef(ctx, "x", "1");
  char buf[64];
  ASSERT_EQ(APPGetLine(ctx, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "a");
  APPFreeContext(ctx);
}

TEST_F(AppTest, ArbitraryBytesAreSafe) {
  const char alphabet[] = {'#', '\\', '\n', '\r', '\0', ' ', '\t', ';',    '/',   'i',
                           'f', 'd',  'e',  'n',  'l',  's', 'u',  'c',    '<',   '>',
                           '"', '{',  ')',  'x',  'D',  'E', 'F',  '\x80', '\xff'};
  const char *directives[] = {"#ifdef", "#ifndef",  "#else", "#endif", "#define",
                              "#undef", "#include", "#if",   "#"};
  // A fixed seed gives the same content on each run, so a failure can be repeated.
  unsigned seed = 12345;
  auto next = [&seed] {
    // Unsigned arithmetic wraps by definition. The upper bits are returned because the low bits of
    // such a generator repeat after short periods.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  std::string content;
  for (int i = 0; i < 20000; i++) {
    unsigned r = next();
    if (r % 40 == 0) {
      // The line feed puts the directive in the first column, where it is recognised; random bytes
      // follow as its argument.
      content += "\n";
      content += directives[next() % (sizeof directives / sizeof *directives)];
    } else if (r % 97 == 0) {
      content += std::string(next() % 3000, 'z');
    } else {
      content += alphabet[next() % sizeof alphabet];
    }
  }
  dir.write("fuzz.conf", content);
  // The content is offered three times, twice as an include and once as a file of its own, so
  // blocks and definitions left by one pass carry into the next.
  dir.write("a.conf", "#include fuzz.conf\n#include fuzz.conf\n");
  APPContext *ctx = open({"a.conf", "fuzz.conf"});
  char buf[2048];
  int count = 0;
  while (APPGetLine(ctx, buf, sizeof buf)) {
    // Pieces stop at 1023 characters, so the limit holds although the buffer is twice as large.
    EXPECT_LT(strlen(buf), 1024u);
    count++;
  }
  EXPECT_GT(count, 0);
  APPFreeContext(ctx);
}

// ---------------------------------------------------------------- path helpers

const MacroEntry name_macro[] = {{'n', "global.conf"}};

// The result is the length without the terminator: "conf/" gives 5 and "global.conf" 11, together
// 16.
TEST(MacroExpand, ExpandsNameTemplate) {
  char dest[259];
  EXPECT_EQ(macro_expand_string(dest, sizeof dest, "conf/%n", name_macro, 1, '%'), 16);
  EXPECT_STREQ(dest, "conf/global.conf");
}

// On success the result is the text's length, on failure -1. With 'a' listed twice the first entry
// wins. An unknown letter and a lone final percent sign are failures.
TEST(MacroExpand, Cases) {
  const std::string long_value(300, 'v');
  const MacroEntry macros[] = {
      {'a', "AA"}, {'b', "12345"}, {'c', "123456"}, {'l', long_value.c_str()}, {'a', "second"}};
  struct Case {
    const char *tmpl;
    int destlen;
    int result;
    const char *text;
  };
  // The length needs more than one spare byte. In 10 bytes, 8 literal characters fit and 9 do not.
  // A macro value is held tighter: "ab%b" ends at 2 + 5 = 7 and fits, while "ab%c" would end at 8
  // and is refused.
  const Case cases[] = {
      {"100%%", 259, 4, "100%"},
      {"%a-%a", 259, 5, "AA-AA"},
      {"%%n", 259, 2, "%n"},
      {"", 259, 0, ""},
      {"plain", 259, 5, "plain"},
      {"%x", 259, -1, nullptr},
      {"ab%", 259, -1, nullptr},
      {"conf/%l", 259, -1, nullptr},
      {"abcdefgh", 10, 8, "abcdefgh"},
      {"abcdefghi", 10, -1, nullptr},
      {"ab%b", 10, 7, "ab12345"},
      {"ab%c", 10, -1, nullptr},
      {"abcdefg%%", 10, 8, "abcdefg%"},
      {"x", 2, -1, nullptr},
      {"x", 3, 1, "x"},
      {"", 1, -1, nullptr},
  };
  for (const Case &c : cases) {
    char dest[300];
    memset(dest, '#', sizeof dest);
    int r = macro_expand_string(dest, c.destlen, c.tmpl, macros, 5, '%');
    EXPECT_EQ(r, c.result) << c.tmpl << " in " << c.destlen;
    // After a failure the destination's content is not checked, only that nothing was written past
    // its length.
    if (c.text) {
      EXPECT_STREQ(dest, c.text) << c.tmpl;
    }
    for (size_t i = (size_t)c.destlen; i < sizeof dest; i++)
      ASSERT_EQ(dest[i], '#') << c.tmpl << " wrote at " << i;
  }
}

TEST(MacroExpand, ZeroLengthDestinationIsUntouched) {
  char dest[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(macro_expand_string(dest, 0, "x", name_macro, 1, '%'), -1);
  EXPECT_EQ(dest[0], '#');
}

// Search entries are relative paths, so the test works from inside its temporary directory.
// TearDown goes back first because the working directory belongs to the whole process and the
// fixture's directory object is destroyed afterwards.
class FindFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(oldcwd, sizeof oldcwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(oldcwd), 0); }

  int find(const char *path, int destlen = 259) {
    // Clears what an earlier call found, so a failed or silent call cannot pass for a match.
    memset(found, 0, sizeof found);
    return find_file_on_path(found, destlen, path, name_macro, 1);
  }

  TempDir dir;
  char oldcwd[4096];
  char found[300];
};

// Entries are tried from the left: the second one serves while the first does not exist, and the
// first takes over once it does.
TEST_F(FindFileTest, FallsBackToWorkingDirectory) {
  EXPECT_EQ(find("conf/%n:%n"), -1);
  dir.write("global.conf", "x\n");
  EXPECT_EQ(find("conf/%n:%n"), 0);
  EXPECT_STREQ(found, "global.conf");
  dir.write("conf/global.conf", "x\n");
  EXPECT_EQ(find("conf/%n:%n"), 0);
  EXPECT_STREQ(found, "conf/global.conf");
}

// A directory with the right name is passed over, and the search goes on to the next entry.
TEST_F(FindFileTest, NeverReturnsDirectory) {
  ASSERT_EQ(mkdir("conf", 0755), 0);
  ASSERT_EQ(mkdir("conf/global.conf", 0755), 0);
  ASSERT_EQ(mkdir("global.conf", 0755), 0);
  EXPECT_EQ(find("conf/%n:%n"), -1);
  dir.write("other/global.conf", "x\n");
  EXPECT_EQ(find("conf/%n:%n:other/%n"), 0);
  EXPECT_STREQ(found, "other/global.conf");
}

TEST_F(FindFileTest, SkipsEntriesThatFailToExpandAndChecksDestinationLength) {
  dir.write("conf/global.conf", "x\n");
  // The first entry has an unknown macro and the second is empty; neither ends the search.
  EXPECT_EQ(find("%x/%n::conf/%n"), 0);
  EXPECT_STREQ(found, "conf/global.conf");
  // The path has 16 characters, so 17 bytes with the terminator are enough and 16 are not. This is
  // looser than macro_expand_string, which refuses an 8-character macro result in 10 bytes.
  EXPECT_EQ(find("conf/%n", 17), 0);
  EXPECT_EQ(find("conf/%n", 16), -1);
  EXPECT_EQ(find("conf/%n:%n", 16), -1);
  EXPECT_EQ(find(""), -1);
}

TEST(PathUtil, IsValidPath) {
  struct Case {
    const char *path;
    int valid;
  };
  // Two dots are refused anywhere, even inside a name such as "a..b", while a single leading dot
  // is allowed. With C escapes removed, a single backslash passes and a doubled one does not, as
  // with slashes.
  const Case cases[] = {
      {nullptr, 0},
      {"/etc/passwd", 0},
      {"a/../b", 0},
      {"..", 0},
      {"a..b", 0},
      {"a//b", 0},
      {"a\\\\b", 0},
      {"c:x", 0},
      {"dir/", 0},
      {"a\tb", 0},
      {"a\x7f", 0},
      {"caf\xc3\xa9", 0},
      {"conf/global.conf", 1},
      {"a/b/c.conf", 1},
      {".hidden", 1},
      {"dir/.hidden", 1},
      {"a\\b", 1},
      {"global.conf", 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(is_valid_path(c.path), c.valid) << (c.path ? c.path : "(null)");
}

// Slash and backslash both separate, whichever comes last. A trailing separator gives an empty
// string, not null.
TEST(PathUtil, GetBasename) {
  EXPECT_STREQ(get_basename("conf/global.conf"), "global.conf");
  EXPECT_STREQ(get_basename("a\\b/c\\d.so"), "d.so");
  EXPECT_STREQ(get_basename("plain"), "plain");
  EXPECT_STREQ(get_basename("dir/"), "");
}

}  // namespace
