/*
 * Runs the main loop module through the real manager and checks its timers, stop codes, pass
 * callback, worker threads and unloading. The fixture loads the module and keeps its interface in
 * the global ml, through which the plain timer and job functions reach the loop. A typical test
 * starts timers, calls run_loop and then examines the counters those functions filled in; KillML
 * ends the loop and its code becomes the result. The stop code stays set, so a second run needs a
 * freshly loaded module. Tests involving several threads use mutexes and condition variables to
 * fix the order of events.
 */
#include "core/mainloop.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/module.h"
#include "tests/support/test_loader.h"

using namespace std::chrono_literals;

namespace {

// Stop code of the guard that ends a loop whose timers never stop it.
const int GUARD_CODE = 99;

ModmanIface *mm;
MainloopIface *ml;

class Mainloop : public ::testing::Test {
 protected:
  void SetUp() override {
    mm = InitModuleManager();
    RegTestLoader(mm);
    ASSERT_EQ(mm->LoadModule_("<test> mainloop"), 0);
    ml = GetIface<MainloopIface>(mm, I_MAINLOOP);
    ASSERT_NE(ml, nullptr);
  }
  void TearDown() override {
    // A test that has unloaded the module itself leaves ml null, so nothing is released twice.
    if (ml) {
      mm->ReleaseInterface(ml);
      EXPECT_EQ(mm->UnloadModule("mainloop"), 0);
    }
    ml = nullptr;
    UnregTestLoader(mm);
    DeInitModuleManager(mm);
  }
};

// Runs the loop on this thread; a guard ends it with GUARD_CODE if nothing else
// does within a generous time.
int run_loop() {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread guard([&] {
    std::unique_lock<std::mutex> lk(m);
    // KillML may be called from this second thread. The predicate makes the guard leave at once if
    // done was set before it began to wait.
    if (!cv.wait_for(lk, 60s, [&] { return done; })) ml->KillML(GUARD_CODE);
  });
  int code = ml->RunLoop();
  {
    // Set under the lock, so the change cannot fall between the guard's check and its wait and be
    // missed.
    std::lock_guard<std::mutex> lk(m);
    done = true;
  }
  cv.notify_one();
  // The guard uses locals of this function, so it must have ended before they go.
  guard.join();
  return code;
}

// Stops the loop after it has run a given number of times, each at least a tick apart.
struct Stopper {
  // Runs still to come, counting the one that stops the loop.
  int left;
};

// With left at 10, nine runs return 1 to be called again and the tenth stops the loop. A timer
// without an interval runs once, so it needs left to be 1.
int stopper_timer(void *param) {
  Stopper *s = static_cast<Stopper *>(param);
  if (--s->left > 0) return 1;
  ml->KillML(1);
  return 0;
}

// Handed to a timer as its parameter. The result is what the timer function returns and so helps
// decide whether it repeats; the two tick fields show how long the first run took to come.
struct Counted {
  int runs = 0;
  int result = 1;
  int started = 0;
  int first_run = 0;
};

int counted_timer(void *param) {
  Counted *c = static_cast<Counted *>(param);
  if (c->runs++ == 0) c->first_run = current_ticks();
  return c->result;
}

// Behaves like counted_timer but has another address, which lets the test check that clearing
// compares the function too.
int other_timer(void *param) {
  return counted_timer(param);
}

TEST_F(Mainloop, RepeatsOnlyWithIntervalAndNonzeroResult) {
  struct Case {
    int delay, interval, result;
    bool repeats;
  } cases[] = {
      {0, 0, 1, false},
      {0, 1, 0, false},
      {2, 1, 0, false},
      {0, 1, 1, true},
  };
  // Sized once and not grown later, because the timers keep pointers to its elements.
  std::vector<Counted> timers(std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    timers[i].result = cases[i].result;
    // Read before the timer starts, so the measured delay cannot come out shorter than the real
    // one.
    timers[i].started = current_ticks();
    ml->StartTimer(counted_timer, cases[i].delay, cases[i].interval, &timers[i], nullptr);
  }
  // Starts later than the cases and runs ten times, which gives the repeating case time to run
  // more than once.
  Stopper stop{10};
  ml->StartTimer(stopper_timer, 5, 1, &stop, nullptr);

  ASSERT_EQ(run_loop(), 1);
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(i);
    if (cases[i].repeats)
      EXPECT_GT(timers[i].runs, 1);
    else
      EXPECT_EQ(timers[i].runs, 1);
    // Due only on a tick strictly after the start tick plus the delay.
    EXPECT_GT(TICK_DIFF(timers[i].first_run, timers[i].started), cases[i].delay);
  }
}

TEST_F(Mainloop, ClearTimerMatchesFunctionAndKey) {
  struct Case {
    bool null_key;
    // Clearing with key2 removes both timers of that function and key, but leaves the other key
    // and the other function. A null key matches each key, so the first timer goes as well.
    int expect_f1, expect_f2a, expect_f2b, expect_g2;
  } cases[] = {
      {false, 1, 0, 0, 1},
      {true, 0, 0, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.null_key);
    // Just their addresses serve as keys; the values are not read.
    int key1, key2;
    Counted f1, f2a, f2b, g2;
    ml->StartTimer(counted_timer, 0, 0, &f1, &key1);
    ml->StartTimer(counted_timer, 0, 0, &f2a, &key2);
    ml->StartTimer(counted_timer, 0, 0, &f2b, &key2);
    ml->StartTimer(other_timer, 0, 0, &g2, &key2);
    ml->ClearTimer(counted_timer, c.null_key ? nullptr : &key2);
    Stopper stop{1};
    // The delay gives the timers that were not cleared time to run first.
    ml->StartTimer(stopper_timer, 3, 0, &stop, nullptr);

    ASSERT_EQ(run_loop(), 1);
    EXPECT_EQ(f1.runs, c.expect_f1);
    EXPECT_EQ(f2a.runs, c.expect_f2a);
    EXPECT_EQ(f2b.runs, c.expect_f2b);
    EXPECT_EQ(g2.runs, c.expect_g2);

    // The stop code stays set; a fresh load starts from 0.
    mm->ReleaseInterface(ml);
    ASSERT_EQ(mm->UnloadModule("mainloop"), 0);
    ASSERT_EQ(mm->LoadModule_("<test> mainloop"), 0);
    ml = GetIface<MainloopIface>(mm, I_MAINLOOP);
  }
}

// Separate from the parameter, so runs of the new timer are not mixed with runs of the one that
// clears itself.
Counted started_by_self_clearing;

// Returns 1 and has an interval, so without the clear it would run again.
int self_clearing_timer(void *param) {
  Counted *c = static_cast<Counted *>(param);
  c->runs++;
  // The timer lock is free here, so timer operations on any timer are allowed.
  ml->ClearTimer(self_clearing_timer, param);
  ml->StartTimer(counted_timer, 0, 0, &started_by_self_clearing, nullptr);
  return 1;
}

TEST_F(Mainloop, TimerClearingItselfFinishesAndIsRemoved) {
  started_by_self_clearing = Counted();
  Counted self;
  // The key equals the parameter, which is how the function can name its own timer when clearing.
  ml->StartTimer(self_clearing_timer, 0, 1, &self, &self);
  Stopper stop{10};
  ml->StartTimer(stopper_timer, 2, 1, &stop, nullptr);

  ASSERT_EQ(run_loop(), 1);
  EXPECT_EQ(self.runs, 1);
  EXPECT_EQ(started_by_self_clearing.runs, 1);
}

// Two runs ask for a stop with 0 and go on; the third stops with 2.
int kill_sequence_timer(void *param) {
  int *runs = static_cast<int *>(param);
  ++*runs;
  if (*runs < 3) {
    ml->KillML(0);
    return 1;
  }
  ml->KillML(2);
  return 0;
}

TEST_F(Mainloop, KillZeroIsIgnoredAndKillTwoIsReturned) {
  int runs = 0;
  ml->StartTimer(kill_sequence_timer, 0, 1, &runs, nullptr);
  EXPECT_EQ(run_loop(), 2);
  // Three runs prove that neither call with 0 ended the loop.
  EXPECT_EQ(runs, 3);
}

void kill_from_worker(void *param) {
  ml->KillML(*static_cast<int *>(param));
}

TEST_F(Mainloop, KillFromAnotherThreadStopsTheLoop) {
  int code = 2;
  // The worker may set the code before RunLoop begins. As the code stays set, the loop ends all
  // the same.
  ml->RunInThread(kill_from_worker, &code);
  EXPECT_EQ(run_loop(), 2);
}

int passes;

void count_pass() {
  if (++passes == 3) ml->KillML(1);
}

TEST_F(Mainloop, MainloopCallbackRunsOncePerPass) {
  passes = 0;
  mm->RegCallback(CB_MAINLOOP, reinterpret_cast<void *>(count_pass));
  // The result is kept and checked later, so that the callback is unregistered first.
  int code = run_loop();
  mm->UnregCallback(CB_MAINLOOP, reinterpret_cast<void *>(count_pass));
  EXPECT_EQ(code, 1);
  // The stop code set during the third pass ends the loop before a fourth.
  EXPECT_EQ(passes, 3);
}

// Moves the tick counter so that it reads `ticks_below` ticks short of 2^31, and
// moves it back at the end.
class ClockNearWrap {
 public:
  explicit ClockNearWrap(int ticks_below) {
    long long target = (1LL << 31) - ticks_below;
    // Masking makes the shift a forward one even if the counter is already past the target.
    long long shift_ticks = (target - current_ticks()) & TICK_MASK;
    // A tick is ten milliseconds, and the clock is shifted in milliseconds.
    shift_ = shift_ticks * 10;
    clock_shift_millis(shift_);
  }
  ~ClockNearWrap() { clock_shift_millis(-shift_); }

 private:
  long long shift_;
};

struct WrapRecord {
  int started = 0;
  // -1 stands for not fired yet, as 0 is a possible tick value.
  int fired = -1;
};

int wrap_oneshot(void *param) {
  static_cast<WrapRecord *>(param)->fired = current_ticks();
  return 0;
}

// Watches for the wrap by comparing each tick reading with the one before.
struct WrapRepeat {
  const WrapRecord *once;
  int runs = 0;
  int last = 0;
  bool crossed = false;
};

int wrap_repeating(void *param) {
  WrapRepeat *r = static_cast<WrapRepeat *>(param);
  int now = current_ticks();
  // The first run has nothing to compare with, so it is skipped. Later, a smaller reading means
  // that the counter wrapped.
  if (r->runs++ && now < r->last) r->crossed = true;
  r->last = now;
  // Keeps going until the wrap has been seen and the one-shot has fired; stopping at the first of
  // the two would leave the other untested.
  if (!r->crossed || r->once->fired == -1) return 1;
  ml->KillML(1);
  return 0;
}

TEST_F(Mainloop, TimersFireAcrossTheTickWrap) {
  ClockNearWrap near(10);
  WrapRecord once;
  WrapRepeat repeat{&once};
  once.started = current_ticks();
  // Confirms that the shift worked: the counter should be about ten ticks below 2^31.
  ASSERT_GT(once.started, (1 << 30));
  // Started 10 ticks before the wrap with a delay of 20, it falls due about 10 ticks after it.
  ml->StartTimer(wrap_oneshot, 20, 0, &once, nullptr);
  ml->StartTimer(wrap_repeating, 0, 2, &repeat, nullptr);

  ASSERT_EQ(run_loop(), 1);
  ASSERT_NE(once.fired, -1);
  // Fired after the counter wrapped to small values, and not before its due tick.
  EXPECT_LT(once.fired, once.started);
  // TICK_DIFF gives the distance across the wrap, where the later reading is the smaller number.
  EXPECT_GT(TICK_DIFF(once.fired, once.started), 20);
  EXPECT_TRUE(repeat.crossed);
}

// Shared by the timer function, the cleanup and the clearing thread, all under m. The flags fix
// the order of events; the counts of cleanups record what each side saw at its moment.
struct CleanupState {
  std::mutex m;
  std::condition_variable cv;
  bool running = false;
  bool cleared = false;
  bool function_returned = false;
  int runs = 0;
  int cleanups = 0;
  int cleanups_seen_by_function = -1;
  int cleanups_seen_by_clearer = -1;
  bool returned_before_cleanup = false;
};
// The timer and cleanup functions reach the state through this, so each test points it at its own
// local before starting a timer.
CleanupState *cstate;

// Reports that it runs, then stays inside until cleared is set. It returns 1, so with an interval
// it would run again unless its timer was removed meanwhile.
int blocking_timer(void *) {
  std::unique_lock<std::mutex> lk(cstate->m);
  cstate->runs++;
  cstate->running = true;
  cstate->cv.notify_all();
  // Waiting gives up the mutex, which the other thread needs to set the flag.
  cstate->cv.wait(lk, [] { return cstate->cleared; });
  cstate->cleanups_seen_by_function = cstate->cleanups;
  cstate->function_returned = true;
  return 1;
}

void record_cleanup(void *) {
  std::lock_guard<std::mutex> lk(cstate->m);
  cstate->cleanups++;
  cstate->returned_before_cleanup = cstate->function_returned;
  // The cleanup itself ends the loop, so a result of 1 shows that it ran.
  ml->KillML(1);
}

TEST_F(Mainloop, CleanupOfTheRunningTimerWaitsForItsFunction) {
  CleanupState st;
  cstate = &st;
  int key;
  ml->StartTimer(blocking_timer, 0, 1, nullptr, &key);
  std::thread clearer([&] {
    std::unique_lock<std::mutex> lk(st.m);
    st.cv.wait(lk, [&] { return st.running; });
    // Unlocked for the call, because record_cleanup takes the same mutex; if it ran inside
    // CleanupTimer, this thread would block itself.
    lk.unlock();
    ml->CleanupTimer(blocking_timer, &key, record_cleanup);
    lk.lock();
    // Read after the call has returned and before the function is let go: a zero shows that the
    // cleanup was put off, not waited for.
    st.cleanups_seen_by_clearer = st.cleanups;
    st.cleared = true;
    st.cv.notify_all();
  });

  int code = run_loop();
  clearer.join();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(st.runs, 1);
  EXPECT_EQ(st.cleanups_seen_by_clearer, 0);
  EXPECT_EQ(st.cleanups_seen_by_function, 0);
  EXPECT_EQ(st.cleanups, 1);
  EXPECT_TRUE(st.returned_before_cleanup);
}

int cleanups_now;
void count_cleanup(void *param) {
  cleanups_now++;
  // Marks the parameter, which shows whose timer was cleaned up.
  static_cast<Counted *>(param)->result = -1;
}

TEST_F(Mainloop, CleanupOfAWaitingTimerRunsAtOnce) {
  cleanups_now = 0;
  Counted waiting, other;
  int key;
  // The loop is not run in this test, so the cleanup can come only from within CleanupTimer.
  ml->StartTimer(counted_timer, 1000, 0, &waiting, &key);
  ml->StartTimer(counted_timer, 1000, 0, &other, nullptr);
  ml->CleanupTimer(counted_timer, &key, count_cleanup);
  EXPECT_EQ(cleanups_now, 1);
  EXPECT_EQ(waiting.result, -1);
  EXPECT_EQ(other.result, 1);
  // Removed: a second clear finds nothing to clean up.
  ml->CleanupTimer(counted_timer, &key, count_cleanup);
  EXPECT_EQ(cleanups_now, 1);
}

// A thread whose join returned stays listed a moment: the kernel wakes the joiner as
// it lets go of the memory, before it ends the thread. Without memory it no longer
// counts.
bool task_has_memory(const char *tid) {
  std::string path = std::string("/proc/self/task/") + tid + "/status";
  FILE *f = fopen(path.c_str(), "r");
  // A thread that has ended has no status file and counts as gone.
  if (!f) return false;
  char line[256];
  bool has = false;
  while (!has && fgets(line, sizeof line, f)) has = strncmp(line, "VmSize:", 7) == 0;
  fclose(f);
  return has;
}

int count_tasks() {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  // An unreadable directory gives -1, which the caller's check for a positive base catches.
  if (!d) return -1;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.' && task_has_memory(e->d_name)) n++;
  closedir(d);
  return n;
}

// The threads once those above want have left, for the short moment in which a joined
// thread still has its memory. The bound only stops a hanging test.
int count_tasks_down_to(int want) {
  // Polls once a millisecond, at most 30000 times. Fewer threads than wanted also end the wait, so
  // the caller compares the result for equality.
  int n = count_tasks();
  for (int i = 0; i < 30000 && n > want; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = count_tasks();
  }
  return n;
}

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  // Jobs that have entered so far; it is not lowered when they leave.
  int inside = 0;
  std::vector<std::thread::id> ids;
};
// Outlives the test: the workers leave five_at_once only after the test body ends.
Gate *gate = new Gate;

void five_at_once(void *) {
  std::unique_lock<std::mutex> lk(gate->m);
  gate->inside++;
  gate->ids.push_back(std::this_thread::get_id());
  gate->cv.notify_all();
  // No job leaves until five are inside, so a pool with fewer workers could not bring the count to
  // five before the timeout.
  gate->cv.wait_for(lk, 60s, [] { return gate->inside >= 5; });
}

TEST_F(Mainloop, FiveWorkersRunJobsInParallel) {
  Gate &g = *gate;
  for (int i = 0; i < 5; i++) ml->RunInThread(five_at_once, nullptr);
  std::unique_lock<std::mutex> lk(g.m);
  // The lock is held from here to the end of the test, so the workers stay inside while the ids
  // are examined.
  ASSERT_TRUE(g.cv.wait_for(lk, 60s, [&] { return g.inside == 5; }));
  for (std::thread::id id : g.ids) EXPECT_NE(id, std::this_thread::get_id());
  std::sort(g.ids.begin(), g.ids.end());
  // After sorting, unique finds no duplicates, so five different threads ran the jobs.
  EXPECT_EQ(std::unique(g.ids.begin(), g.ids.end()), g.ids.end());
}

// Atomic because several workers add to it at the same time.
std::atomic<int> jobs_done;
void slow_job(void *) {
  fullsleep(2);
  jobs_done++;
}

TEST_F(Mainloop, UnloadRunsEveryQueuedJobFirst) {
  jobs_done = 0;
  // More jobs than workers, so most are still waiting when the unload begins.
  for (int i = 0; i < 40; i++) ml->RunInThread(slow_job, nullptr);
  mm->ReleaseInterface(ml);
  ml = nullptr;
  ASSERT_EQ(mm->UnloadModule("mainloop"), 0);
  EXPECT_EQ(jobs_done.load(), 40);
}

bool mainloop_listed;
void find_mainloop(const char *name, const char *, void *) {
  if (std::string(name) == "mainloop") mainloop_listed = true;
}

TEST_F(Mainloop, UnloadWhileReferencedStopsWorkersAndRefuses) {
  // Taken with the module loaded, so the five workers are included.
  int base = count_tasks();
  ASSERT_GT(base, 0);
  jobs_done = 0;
  for (int i = 0; i < 10; i++) ml->RunInThread(slow_job, nullptr);

  // The interface is still held, so the unload is refused, but by then the queue has been worked
  // off and the workers have ended.
  EXPECT_EQ(mm->UnloadModule("mainloop"), 1);
  EXPECT_EQ(jobs_done.load(), 10);
  EXPECT_EQ(count_tasks_down_to(base - 5), base - 5);
  mainloop_listed = false;
  mm->EnumModules(find_mainloop, nullptr);
  EXPECT_TRUE(mainloop_listed);

  // No worker is left to run it; the final unload discards it.
  ml->RunInThread(slow_job, nullptr);
  mm->ReleaseInterface(ml);
  ml = nullptr;
  EXPECT_EQ(mm->UnloadModule("mainloop"), 0);
  // Still ten: the job queued after the workers stopped was not run.
  EXPECT_EQ(jobs_done.load(), 10);
}

TEST_F(Mainloop, RefusedUnloadDuringATimerRunLeavesTheLoopSound) {
  CleanupState st;
  cstate = &st;
  ml->StartTimer(blocking_timer, 0, 1, nullptr, nullptr);
  std::thread loop([&] { EXPECT_EQ(run_loop(), 1); });
  {
    std::unique_lock<std::mutex> lk(st.m);
    // A plain expectation, since returning early would destroy a thread that was not joined and
    // end the program.
    EXPECT_TRUE(st.cv.wait_for(lk, 60s, [&] { return st.running; }));
  }
  // The timer function is still blocked and is let go afterwards, so this call must return without
  // waiting for it.
  EXPECT_EQ(mm->UnloadModule("mainloop"), 1);
  {
    std::lock_guard<std::mutex> lk(st.m);
    st.cleared = true;
  }
  st.cv.notify_all();
  Stopper stop{3};
  // A timer started after the refused unload still runs and can stop the loop.
  ml->StartTimer(stopper_timer, 0, 1, &stop, nullptr);
  loop.join();
  // One run, although the function returned 1 and had an interval: the refused unload had already
  // removed its timer.
  EXPECT_EQ(st.runs, 1);
}

}  // namespace
