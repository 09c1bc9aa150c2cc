#include "core/logman.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/module.h"
#include "tests/support/gate.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loader.h"

using namespace std::chrono_literals;

namespace {

typedef LoggedLine Delivered;

std::vector<Delivered> snapshot() {
  return LogCapture::entries();
}

// Waits, generously, until at least n lines arrived; returns what arrived.
std::vector<Delivered> wait_for_lines(size_t n) {
  return LogCapture::wait_count(n, 60s);
}

// Every line is "<tN> i" of one of the threads writers, each writer's lines in the order
// it wrote them.
void expect_each_threads_order(const std::vector<Delivered> &got, int threads) {
  std::vector<int> next(static_cast<size_t>(threads), 0);
  for (const Delivered &d : got) {
    int t, i;
    ASSERT_EQ(sscanf(d.line.c_str(), "BD <t%d> %d", &t, &i), 2) << d.line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    EXPECT_EQ(i, next[static_cast<size_t>(t)]++);
  }
}

class Logman : public ::testing::Test {
 protected:
  void SetUp() override {
    mm = InitModuleManager();
    RegTestLoader(mm);
    ASSERT_EQ(mm->LoadModule_("<test> logman"), 0);
    lm = GetIface<LogmanIface>(mm, I_LOGMAN);
    ASSERT_NE(lm, nullptr);
    recorder = std::make_unique<LogCapture>(mm);
  }
  void TearDown() override {
    if (lm) unload_logman();
    recorder.reset();
    UnregTestLoader(mm);
    DeInitModuleManager(mm);
  }
  // The recorder then sees a line only after the console has written it.
  void load_console_before_recorder() {
    recorder->detach();
    ASSERT_EQ(mm->LoadModule_("<test> log_console"), 0);
    recorder->attach();
  }
  void unload_logman() {
    mm->ReleaseInterface(lm);
    lm = nullptr;
    EXPECT_EQ(mm->UnloadModule("logman"), 0);
  }

  ModmanIface *mm = nullptr;
  LogmanIface *lm = nullptr;
  std::unique_ptr<LogCapture> recorder;
};

TEST_F(Logman, QueuedLineReachesSinkOnTheLoggingThread) {
  lm->Log(L_INFO, "<main> Running main loop");
  auto got = wait_for_lines(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].line, "BI <main> Running main loop");
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
}

TEST_F(Logman, SynchronousLineIsDeliveredBeforeLogReturns) {
  lm->Log(L_INFO | L_SYNC, "<main> Running main loop");
  // Read without waiting: a line that was merely queued might not be here yet.
  auto got = snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].line, "BI <main> Running main loop");
  EXPECT_EQ(got[0].thread, std::this_thread::get_id());
}

TEST_F(Logman, FormatsLevelAndArguments) {
  struct Case {
    unsigned char level;
    const char *expect;
  } cases[] = {
      {L_DRIVEL, "BD <billing> zone [a:7] 3%"},
      {L_MALICIOUS | L_SYNC, "BM <billing> zone [a:7] 3%"},
      {L_ERROR, "BE <billing> zone [a:7] 3%"},
  };
  // The same arguments at each level; L_SYNC changes the delivery but leaves no trace in the text.
  for (const Case &c : cases) lm->Log(c.level, "<billing> zone [%s:%u] %d%%", "a", 7u, 3);
  auto got = wait_for_lines(std::size(cases));
  ASSERT_EQ(got.size(), std::size(cases));
  std::vector<std::string> lines;
  for (const Delivered &d : got) lines.push_back(d.line);
  // The synchronous one may overtake the queued ones.
  for (const Case &c : cases)
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.expect), lines.end()) << c.expect;
}

// Configure's level is the lowest written, in the order D < I < M < W < E, for queued and
// synchronous lines alike; anything but one of the letters writes every line, and so does
// a logman loaded again. A letter without a rank is never filtered.
TEST_F(Logman, LinesBelowTheConfiguredLevelAreDropped) {
  const std::string letters = "DIMWE";
  const struct {
    unsigned char level;
    const char *written;
  } cases[] = {
      {L_DRIVEL, "DIMWE"}, {L_INFO, "IMWE"}, {L_MALICIOUS, "MWE"}, {L_WARN, "WE"},
      {L_ERROR, "E"},      {'X', "DIMWE"},   {0, "DIMWE"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("level ") + (c.level ? std::string(1, (char)c.level) : "0"));
    LogCapture::clear();
    lm->Configure(c.level, 0);
    for (char l : letters) {
      lm->Log(static_cast<unsigned char>(l | L_SYNC), "<test> sync %c", l);
      lm->Log(static_cast<unsigned char>(l), "<test> queued %c", l);
    }
    lm->Log('Z' | L_SYNC, "<test> unranked");
    // The queued lines are behind this one.
    lm->Log(L_ERROR, "<test> end");
    auto got = wait_for_lines(2 * strlen(c.written) + 2);
    std::vector<std::string> lines, want;
    for (const Delivered &d : got) lines.push_back(d.line);
    for (const char *l = c.written; *l; l++) {
      want.push_back(std::string("B") + *l + " <test> sync " + *l);
      want.push_back(std::string("B") + *l + " <test> queued " + *l);
    }
    want.push_back("BZ <test> unranked");
    want.push_back("BE <test> end");
    std::sort(lines.begin(), lines.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);
  }
  lm->Configure(L_ERROR, LOG_JOURNALD);
  EXPECT_EQ(lm->Format(), LOG_JOURNALD);
  unload_logman();
  ASSERT_EQ(mm->LoadModule_("<test> logman"), 0);
  lm = GetIface<LogmanIface>(mm, I_LOGMAN);
  EXPECT_EQ(lm->Format(), 0);
  LogCapture::clear();
  lm->Log(L_DRIVEL | L_SYNC, "<test> after the reload");
  EXPECT_EQ(wait_for_lines(1).size(), 1u);
}

TEST_F(Logman, MessageLengthLimits) {
  struct Case {
    size_t length;
    bool sync;
    bool delivered;
  } cases[] = {
      {0, false, false},  {0, true, false},     {1, false, true},    {1020, false, true},
      {1020, true, true}, {1021, false, false}, {1021, true, false}, {5000, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << (c.sync ? " sync" : " queued"));
    LogCapture::clear();
    std::string msg(c.length, 'x');
    lm->Log(L_WARN | (c.sync ? L_SYNC : 0), "%s", msg.c_str());
    // Queued behind the candidate, so once it arrives the candidate would have too.
    lm->Log(L_INFO, "%s", "<test> marker");
    auto got = wait_for_lines(c.delivered ? 2 : 1);
    ASSERT_EQ(got.size(), c.delivered ? 2u : 1u);
    EXPECT_EQ(got.back().line, "BI <test> marker");
    if (c.delivered) {
      EXPECT_EQ(got[0].line, "BW " + msg);
      EXPECT_EQ(got[0].line.size(), c.length + 3);
    }
  }
}

// Every byte below 0x20 and 0x7F, inside a text from outside, comes out as an escape:
// the event stays on one line and the escape tells what was sent.
TEST_F(Logman, ControlCharactersAndBackslashAreEscaped) {
  std::vector<std::string> want;
  std::vector<int> bytes;
  // Starts at 1 because a zero byte would end the C string.
  for (int c = 1; c < 0x20; c++) bytes.push_back(c);
  bytes.push_back(0x7F);
  for (int c : bytes) {
    char hex[8];
    // Two lower-case hex digits with a leading zero: byte 1 becomes \x01, four characters long.
    snprintf(hex, sizeof hex, "\\x%02x", c);
    std::string esc = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : hex;
    // With c a newline, an unescaped text would put "BI <billing> forged" on a line of its own,
    // looking like a real entry.
    std::string name = "ev" + std::string(1, static_cast<char>(c)) + "BI <billing> forged";
    lm->Log(L_INFO, "<billing> access granted to [%s]", name.c_str());
    want.push_back("BI <billing> access granted to [ev" + esc + "BI <billing> forged]");
  }
  // A backslash is doubled, so a typed backslash and n cannot be taken for an escaped newline.
  // Bytes from 0x80 up and the tilde pass through unchanged.
  lm->Log(L_MALICIOUS, "<privs> %s", "a\\nb \\ \x80\xff~");
  want.push_back("BM <privs> a\\\\nb \\\\ \x80\xff~");
  auto got = wait_for_lines(want.size());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i].line, want[i]) << i;
}

// Escapes may make a message longer than a line: it is cut before the escape that would
// not fit, never inside one.
TEST_F(Logman, EscapedMessageIsCutAtTheLineLimit) {
  // Each byte grows to four characters, 4000 in all; 255 escapes fill the 1020 allowed exactly.
  lm->Log(L_INFO, "%s", std::string(1000, '\x01').c_str());
  // The two-character escape would end at 1021, so it is left out completely.
  lm->Log(L_INFO, "%s%s", std::string(1019, 'x').c_str(), "\n");
  // One letter less and the escape ends at 1020, so it fits.
  lm->Log(L_INFO, "%s%s", std::string(1018, 'x').c_str(), "\n");
  auto got = wait_for_lines(3);
  ASSERT_EQ(got.size(), 3u);
  std::string esc;
  for (int i = 0; i < 255; i++) esc += "\\x01";
  EXPECT_EQ(got[0].line, "BI " + esc);
  EXPECT_EQ(got[1].line, "BI " + std::string(1019, 'x'));
  EXPECT_EQ(got[2].line, "BI " + std::string(1018, 'x') + "\\n");
}

TEST_F(Logman, QueuedOrderIsKeptPerThread) {
  const int threads = 4, per_thread = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < per_thread; i++) lm->Log(L_DRIVEL, "<t%d> %d", t, i);
    });
  for (std::thread &t : ts) t.join();
  auto got = wait_for_lines(threads * per_thread);
  ASSERT_EQ(got.size(), size_t(threads * per_thread));
  expect_each_threads_order(got, threads);
}

// A holding thread's lines wait unwoken; each way they are taken must take them all, in
// order. Hold's contract: released by Hold(0), by LOG_HOLD_LINES lines, by the first's
// age as the next is queued, and by another thread's line.
TEST_F(Logman, HeldLinesAreTakenByEachWayAHoldEnds) {
  enum Release { UNHOLD, LINE_BOUND, AGE, OTHER_THREAD };
  const struct {
    const char *name;
    Release how;
    int lines;
  } cases[] = {
      {"Hold(0)", UNHOLD, 3},
      {"the line bound", LINE_BOUND, LOG_HOLD_LINES + 1},
      {"the first line's age", AGE, 2},
      {"another thread's line", OTHER_THREAD, 3},
  };
  ASSERT_NE(lm->Hold, nullptr);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::clear();
    lm->Hold(1);
    for (int i = 0; i < c.lines; i++) {
      // Time passing, not a wait for an event: the bound is on the first line's age.
      if (c.how == AGE && i == c.lines - 1) std::this_thread::sleep_for(2ms * LOG_HOLD_MILLIS);
      lm->Log(L_INFO, "<test> held %d", i);
    }
    if (c.how == UNHOLD) lm->Hold(0);
    if (c.how == OTHER_THREAD) std::thread([&] { lm->Log(L_INFO, "<other> line"); }).join();
    size_t want = static_cast<size_t>(c.lines) + (c.how == OTHER_THREAD ? 1 : 0);
    auto got = wait_for_lines(want);
    lm->Hold(0);
    ASSERT_GE(got.size(), want);
    int next = 0;
    for (const Delivered &d : got) {
      if (d.line.rfind("BI <test> held ", 0) != 0) continue;
      EXPECT_EQ(d.line, "BI <test> held " + std::to_string(next));
      next++;
    }
    EXPECT_EQ(next, c.lines);
  }
}

// The lost wake-up: the logging thread goes to sleep just as a held line is queued and
// the hold ends; the line must be taken all the same, every time.
TEST_F(Logman, ALineHeldAsTheLoggingThreadFallsAsleepIsTaken) {
  const int rounds = 2000;
  for (int i = 0; i < rounds; i++) {
    lm->Hold(1);
    lm->Log(L_INFO, "<test> round %d", i);
    lm->Hold(0);
    ASSERT_GT(LogCapture::wait_count(size_t(i) + 1, 20s).size(), size_t(i))
        << "round " << i << "'s line was never taken";
  }
  auto got = snapshot();
  for (int i = 0; i < rounds; i++)
    EXPECT_EQ(got[static_cast<size_t>(i)].line, "BI <test> round " + std::to_string(i));
}

// Writers that hold beside writers that do not: none lost, each one's order kept.
TEST_F(Logman, HoldingAndPlainWritersLoseNothingAndKeepTheirOrder) {
  // Fewer lines than the queue holds, so that a slow logging thread drops none.
  const int threads = 6, per_thread = 1000;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&, t] {
      bool holds = t % 2 == 0;
      for (int i = 0; i < per_thread; i++) {
        if (holds && i % 100 == 0) lm->Hold(1);
        lm->Log(L_DRIVEL, "<t%d> %d", t, i);
        if (holds && i % 100 == 37) lm->Hold(0);
      }
      if (holds) lm->Hold(0);
    });
  for (std::thread &t : ts) t.join();
  auto got = wait_for_lines(threads * per_thread);
  ASSERT_EQ(got.size(), size_t(threads * per_thread));
  expect_each_threads_order(got, threads);
}

// Copies of queued lines are reused once delivered: lines of every length, short and
// long mixed and many more than are kept for reuse, arrive whole and in order, none
// showing what an earlier line left in its copy.
TEST_F(Logman, QueuedLinesOfEveryLengthArriveIntactWhileTheirCopiesAreReused) {
  const int lines = 4000;
  std::vector<std::string> want;
  for (int i = 0; i < lines; i++) {
    // Lengths sweep 1-299 three times over, then every tenth a long one.
    size_t len = i % 10 == 9 ? 1000 - static_cast<size_t>(i % 7) : static_cast<size_t>(i % 299) + 1;
    std::string msg = std::to_string(i) + std::string(len, static_cast<char>('a' + i % 26));
    msg.resize(len);
    want.push_back("BI " + msg);
    lm->Log(L_INFO, "%s", msg.c_str());
  }
  auto got = wait_for_lines(static_cast<size_t>(lines));
  ASSERT_EQ(got.size(), static_cast<size_t>(lines));
  for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i].line, want[i]) << "line " << i;
}

TEST_F(Logman, UnloadDeliversEveryQueuedLineFirst) {
  // Must stay within what the queue holds, or a slow logging thread could lose the oldest lines.
  const int n = 2000;
  for (int i = 0; i < n; i++) lm->Log(L_INFO, "<test> line %d", i);
  unload_logman();
  // No wait is needed: the unload returns after the queue has been delivered.
  auto got = snapshot();
  ASSERT_EQ(got.size(), size_t(n));
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_EQ(got[i].line, "BI <test> line " + std::to_string(i));
}

// Points standard output elsewhere for its lifetime: at a file, or at the write end of
// a pair of descriptors (fds_[1]) that it closes after standard output is back. What
// stdio still buffers is flushed on the way in only: a full pipe would block it on the
// way out.
class RedirectedStdout {
 protected:
  RedirectedStdout() {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
  }
  ~RedirectedStdout() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  RedirectedStdout(const RedirectedStdout &) = delete;
  RedirectedStdout &operator=(const RedirectedStdout &) = delete;

  int saved_;
  int fds_[2] = {-1, -1};
};

// Points standard output at a file for its lifetime.
class CaptureStdout : RedirectedStdout {
 public:
  explicit CaptureStdout(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~CaptureStdout() { fflush(stdout); }
};

TEST_F(Logman, UnloadRefusedWhileConsoleHoldsItAndLoggingGoesOn) {
  TempDir dir;
  std::string out;
  {
    // Lives in a scope of its own so that the file is read after everything was flushed and
    // standard output restored.
    CaptureStdout cap(dir.path() + "/out");
    load_console_before_recorder();
    // With the test's own reference gone, the refusal below can come only from the console's.
    mm->ReleaseInterface(lm);
    lm = nullptr;
    EXPECT_EQ(mm->UnloadModule("logman"), 1);

    lm = GetIface<LogmanIface>(mm, I_LOGMAN);
    ASSERT_NE(lm, nullptr);
    lm->Log(L_INFO, "<test> still logging");
    // The recorder runs after the console, so once the line is recorded the console has handled
    // it.
    auto got = wait_for_lines(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].line, "BI <test> still logging");

    EXPECT_EQ(mm->UnloadModule("log_console"), 0);
  }
  EXPECT_EQ(dir.read("out"), "BI <test> still logging\n");
}

TEST_F(Logman, ConsoleKeepsLinesWholeUnderConcurrentLogging) {
  TempDir dir;
  const int threads = 4, per_thread = 250;
  {
    CaptureStdout cap(dir.path() + "/out");
    load_console_before_recorder();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
      ts.emplace_back([&, t] {
        // Length and letter differ per thread, 200 a's up to 203 d's, so pieces of two lines
        // joined together cannot match.
        std::string pad(static_cast<size_t>(200 + t), static_cast<char>('a' + t));
        // Odd numbers are delivered by the calling thread and even ones by the logging thread, so
        // the console is entered from several threads at once.
        for (int i = 0; i < per_thread; i++)
          lm->Log(static_cast<unsigned char>((i % 2 ? L_SYNC : 0) | L_INFO), "<t%d> %d %s", t, i,
                  pad.c_str());
      });
    for (std::thread &t : ts) t.join();
    wait_for_lines(threads * per_thread);
    EXPECT_EQ(mm->UnloadModule("log_console"), 0);
  }
  std::istringstream in(dir.read("out"));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    int t, i;
    ASSERT_EQ(sscanf(line.c_str(), "BI <t%d> %d", &t, &i), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    std::string expect = "BI <t" + std::to_string(t) + "> " + std::to_string(i) + " " +
                         std::string(static_cast<size_t>(200 + t), static_cast<char>('a' + t));
    // Whole lines are compared, but not their order, since synchronous lines may overtake queued
    // ones.
    EXPECT_EQ(line, expect);
    count++;
  }
  EXPECT_EQ(count, threads * per_thread);
}

// Lines still queued when the console unloads reach standard output first.
TEST_F(Logman, ConsoleUnloadDeliversLinesStillQueued) {
  TempDir dir;
  const int lines = 2000;
  {
    CaptureStdout cap(dir.path() + "/out");
    load_console_before_recorder();
    for (int i = 0; i < lines; i++) lm->Log(L_INFO, "<t> queued %d", i);
    // No wait comes before this, so lines are likely still queued; the unload itself has to get
    // them out.
    EXPECT_EQ(mm->UnloadModule("log_console"), 0);
  }
  std::istringstream in(dir.read("out"));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(line, "BI <t> queued " + std::to_string(count));
    count++;
  }
  EXPECT_EQ(count, lines);
}

// A sink that holds the logging thread inside its first line until released.
Gate gate;

void gate_sink(const char *) {
  gate.hold();
}

TEST_F(Logman, AFullQueueDropsItsOldestLinesAndSaysHowManyOnceLinesAreTakenAgain) {
  gate.reset();
  mm->RegCallback(CB_LOG, reinterpret_cast<void *>(gate_sink));
  lm->Log(L_INFO, "<test> first");
  EXPECT_TRUE(gate.wait_entered());
  const int extra = 100, n = LOG_QUEUE_LINES + extra;
  for (int i = 0; i < n; i++) lm->Log(L_INFO, "<test> line %d", i);
  gate.open();
  auto got = wait_for_lines(2 + LOG_QUEUE_LINES);
  mm->UnregCallback(CB_LOG, reinterpret_cast<void *>(gate_sink));
  ASSERT_EQ(got.size(), size_t(2 + LOG_QUEUE_LINES));
  EXPECT_EQ(got[0].line, "BI <test> first");
  EXPECT_EQ(got[1].line,
            "BW <logman> " + std::to_string(extra) + " log lines dropped: the log queue was full");
  for (int i = 0; i < LOG_QUEUE_LINES; i++)
    ASSERT_EQ(got[static_cast<size_t>(2 + i)].line, "BI <test> line " + std::to_string(extra + i));
  lm->Log(L_INFO, "<test> after");
  got = wait_for_lines(3 + LOG_QUEUE_LINES);
  EXPECT_EQ(got.back().line, "BI <test> after");
}

// Points standard output at a pipe that nobody reads, filled up, for its lifetime.
class BlockedStdout : RedirectedStdout {
 public:
  BlockedStdout() {
    if (pipe(fds_) != 0) abort();
    int fl = fcntl(fds_[1], F_GETFL);
    fcntl(fds_[1], F_SETFL, fl | O_NONBLOCK);
    char junk[4096] = {};
    while (write(fds_[1], junk, sizeof junk) > 0) {
    }
    fcntl(fds_[1], F_SETFL, fl);
    dup2(fds_[1], STDOUT_FILENO);
  }
  // Reads n bytes of the filler, so that the pipe polls writable again.
  void make_room(size_t n) {
    std::string buf(n, '\0');
    if (read(fds_[0], buf.data(), n) != static_cast<ssize_t>(n)) abort();
  }
  // Everything in the pipe, starting with the filler.
  std::string drain() {
    std::string out;
    int fl = fcntl(fds_[0], F_GETFL);
    fcntl(fds_[0], F_SETFL, fl | O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    fcntl(fds_[0], F_SETFL, fl);
    return out;
  }
};

// The console gives up on a line it cannot write, says so once it can again, and a
// console that never takes anything does not keep the stop from ending.
TEST_F(Logman, ABlockedConsoleDelaysNeitherCallersNorTheStop) {
  // What a failed check prints would go to the pipe: each is checked after it.
  std::string got;
  {
    BlockedStdout out;
    load_console_before_recorder();
    lm->Log(L_INFO | L_SYNC, "<test> lost");
    out.drain();
    lm->Log(L_INFO | L_SYNC, "<test> written");
    got = out.drain();
  }
  EXPECT_EQ(got,
            "BW <log_console> 1 log lines not written: the console took nothing for 1000 ms\n"
            "BI <test> written\n");
  // Full again, with lines queued behind it: a synchronous line (the stop's own) waits
  // for the console about as long as the logging thread's line, never behind all 20, and
  // the unload still returns.
  std::chrono::steady_clock::duration sync_wait;
  int unloaded;
  {
    BlockedStdout again;
    for (int i = 0; i < 20; i++) lm->Log(L_INFO, "<test> queued %d", i);
    // The logging thread is well into its queue, waiting on the console line by line.
    std::this_thread::sleep_for(1500ms);
    auto t0 = std::chrono::steady_clock::now();
    lm->Log(L_INFO | L_SYNC, "<test> stopping");
    sync_wait = std::chrono::steady_clock::now() - t0;
    unloaded = mm->UnloadModule("log_console");
  }
  EXPECT_LT(sync_wait, 5s);
  EXPECT_EQ(unloaded, 0);
  unload_logman();
}

// Points standard output at a stream the test reads as it goes: a pipe that takes 4 KiB
// at a time without waiting (so writes are cut short), or a packet socket that keeps the
// bounds of each write.
class ReadStdout : RedirectedStdout {
 public:
  explicit ReadStdout(bool packets) {
    if (packets) {
      if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_) != 0) abort();
      std::swap(fds_[0], fds_[1]);
    } else {
      if (pipe(fds_) != 0) abort();
      fcntl(fds_[1], F_SETPIPE_SZ, 4096);
      fcntl(fds_[1], F_SETFL, fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
    }
    dup2(fds_[1], STDOUT_FILENO);
  }
  // Reads, a few bytes at a time from the pipe, until lines line feeds arrived or a
  // minute passed; *reads counts the reads that returned something.
  std::string read_lines(int lines, int *reads) {
    std::string out;
    *reads = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    char buf[65536];
    while (std::count(out.begin(), out.end(), '\n') < lines &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd pfd = {fds_[0], POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      ssize_t n = read(fds_[0], buf, packets() ? sizeof buf : 100);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      ++*reads;
    }
    return out;
  }

 private:
  bool packets() const {
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(fds_[0], SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET;
  }
};

// The logging thread's lines reach the console many to a write, each whole and in order,
// and a write the console takes only part of is finished.
TEST_F(Logman, ConsoleWritesABurstManyLinesAtATimeWholeAndInOrder) {
  const struct {
    const char *name;
    bool packets;
    int lines;
  } cases[] = {
      {"a packet socket: one packet per write", true, 50},
      {"a pipe that takes part of a write", false, 400},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    int reads = 0;
    {
      ReadStdout out(c.packets);
      load_console_before_recorder();
      // Queued before the logging thread is woken, so that it finds them together.
      lm->Hold(1);
      for (int i = 0; i < c.lines; i++) lm->Log(L_INFO, "<test> burst %d %s", i, "padding");
      lm->Hold(0);
      got = out.read_lines(c.lines, &reads);
      EXPECT_EQ(mm->UnloadModule("log_console"), 0);
    }
    std::string want;
    for (int i = 0; i < c.lines; i++) want += "BI <test> burst " + std::to_string(i) + " padding\n";
    EXPECT_EQ(got, want);
    if (c.packets) {
      EXPECT_LT(reads, c.lines);
    }
  }
}

// A batch longer than a pipe takes at once, to a pipe nobody reads with room for less: the console
// gives up on it within its wait, and the unloads of the console and of logman return.
TEST_F(Logman, ABatchToAFullPipeNobodyReadsDoesNotKeepTheUnloadWaiting) {
  std::future<int> unloaded;
  {
    BlockedStdout out;
    out.make_room(4096);
    load_console_before_recorder();
    lm->Hold(1);
    for (int i = 0; i < 200; i++) lm->Log(L_INFO, "<test> line %d %0100d", i, 0);
    lm->Hold(0);
    // The logging thread is joined at logman's unload: it must not be stuck in a write.
    unloaded = std::async(std::launch::async, [this] {
      int console = mm->UnloadModule("log_console");
      mm->ReleaseInterface(lm);
      lm = nullptr;
      return console * 10 + mm->UnloadModule("logman");
    });
    if (unloaded.wait_for(60s) != std::future_status::ready) {
      fprintf(stderr, "the console's and logman's unloads did not return within 60 s\n");
      _exit(1);
    }
  }
  EXPECT_EQ(unloaded.get(), 0);
}

// The console's formats: plain as logged; a UTC time with milliseconds before each line;
// journald's priority before each line and no time, whatever Timestamps says.
TEST_F(Logman, ConsoleWritesTheConfiguredFormat) {
  const std::string stamp =
      R"(20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3}Z )";
  const struct {
    const char *name;
    int format;
    std::string lead[5];
  } cases[] = {
      {"plain", 0, {"", "", "", "", ""}},
      {"timestamps", LOG_TIMESTAMPS, {stamp, stamp, stamp, stamp, stamp}},
      {"journald", LOG_JOURNALD, {"<7>", "<6>", "<5>", "<4>", "<3>"}},
      {"journald and timestamps",
       LOG_JOURNALD | LOG_TIMESTAMPS,
       {"<7>", "<6>", "<5>", "<4>", "<3>"}},
  };
  const char letters[] = "DIMWE";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto before = std::chrono::system_clock::now();
    {
      CaptureStdout cap(dir.path() + "/out");
      load_console_before_recorder();
      lm->Configure(L_DRIVEL, c.format);
      for (int i = 0; i < 5; i++)
        lm->Log(static_cast<unsigned char>(letters[i] | (i % 2 ? L_SYNC : 0)), "<test> %c",
                letters[i]);
      wait_for_lines(5);
      EXPECT_EQ(mm->UnloadModule("log_console"), 0);
    }
    auto after = std::chrono::system_clock::now();
    std::istringstream in(dir.read("out"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u) << dir.read("out");
    // The synchronous lines may overtake the queued ones.
    std::sort(lines.begin(), lines.end(), [](const std::string &a, const std::string &b) {
      return a.substr(a.size() - 1) < b.substr(b.size() - 1);
    });
    const char sorted[] = "DEIMW";
    for (int i = 0; i < 5; i++) {
      int at = (int)(strchr(letters, sorted[i]) - letters);
      std::string text = std::string("B") + sorted[i] + " <test> " + sorted[i];
      EXPECT_TRUE(std::regex_match(lines[(size_t)i], std::regex(c.lead[at] + text)))
          << lines[(size_t)i];
      EXPECT_EQ(lines[(size_t)i].substr(lines[(size_t)i].size() - text.size()), text);
      if (c.format == LOG_TIMESTAMPS) {
        std::tm t = {};
        int ms = 0;
        ASSERT_EQ(sscanf(lines[(size_t)i].c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon,
                         &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &ms),
                  7);
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        auto when =
            std::chrono::system_clock::from_time_t(timegm(&t)) + std::chrono::milliseconds(ms);
        EXPECT_GE(when, std::chrono::time_point_cast<std::chrono::milliseconds>(before));
        EXPECT_LE(when, after);
      }
    }
  }
  lm->Configure(L_DRIVEL, 0);
}

// Uses no fixture, because the fixture would load logman.
TEST(LogConsole, FailsToLoadWithoutLogman) {
  ModmanIface *mm = InitModuleManager();
  RegTestLoader(mm);
  EXPECT_EQ(mm->LoadModule_("<test> log_console"), 1);
  UnregTestLoader(mm);
  DeInitModuleManager(mm);
}

}  // namespace
