#include "core/mainloop.h"
#include "core/readiness.h"
#include "util/mutex.h"

#include <pthread.h>

#include <atomic>

#define WORKER_THREADS 5

struct TimerRecord {
  TimerFunc func;
  int interval;
  int when;
  void *param;
  void *key;
  int killme;
  // Set when CleanupTimer matched this timer while it ran; called once the run ends.
  CleanupFunc cleanup;
};

struct Job {
  ThreadFunc func;
  void *param;
};

static ModmanIface *mm;

// tmrmtx guards timers and thistimer; it is never held while a timer function runs.
static Mutex tmrmtx;
static LinkedList timers GUARDED_BY(tmrmtx);
static TimerRecord *thistimer GUARDED_BY(tmrmtx);

// Written from signal handlers, hence a lock-free atomic and nothing else.
static std::atomic<int> quit;
static_assert(std::atomic<int>::is_always_lock_free);

static MPQueue work_queue;
static pthread_t worker_threads[WORKER_THREADS];
static bool workers_running;

static void StartTimer(TimerFunc func, int initialdelay, int interval, void *param, void *key);
static void ClearTimer(TimerFunc func, void *key);
static void CleanupTimer(TimerFunc func, void *key, CleanupFunc cleanup);
static int RunLoop();
static void KillML(int code);
static void RunInThread(ThreadFunc func, void *param);

static MainloopIface mlint = {
    .head = INTERFACE_HEAD_INIT(I_MAINLOOP, "mainloop"),
    .StartTimer = StartTimer,
    .ClearTimer = ClearTimer,
    .CleanupTimer = CleanupTimer,
    .RunLoop = RunLoop,
    .KillML = KillML,
    .RunInThread = RunInThread,
};

// In unsigned arithmetic: near the 31-bit limit the int sum would overflow.
static int tick_add(int ticks, int delta) {
  return TICK_MAKE((unsigned)ticks + (unsigned)delta);
}

static void StartTimer(TimerFunc func, int initialdelay, int interval, void *param, void *key) {
  TimerRecord *t = static_cast<TimerRecord *>(amalloc(sizeof(TimerRecord)));
  t->func = func;
  t->interval = interval;
  t->param = param;
  t->key = key;
  MutexLock g(tmrmtx);
  t->when = tick_add(current_ticks(), initialdelay);
  LLAddLast(&timers, t);
}

static void ClearTimer(TimerFunc func, void *key) {
  CleanupTimer(func, key, nullptr);
}

static void CleanupTimer(TimerFunc func, void *key, CleanupFunc cleanup) EXCLUDES(tmrmtx) {
  MutexLock g(tmrmtx);
  Link *next;
  for (Link *l = LLGetHead(&timers); l; l = next) {
    next = l->next;
    TimerRecord *t = static_cast<TimerRecord *>(l->data);
    // A timer already cleared during its run counts as removed.
    if (t->func != func || (key && t->key != key) || t->killme) continue;
    if (t == thistimer) {
      // The running function may still use param, so its cleanup waits for the run to end.
      t->killme = 1;
      t->cleanup = cleanup;
    } else {
      if (cleanup) cleanup(t->param);
      LLRemove(&timers, t);
      afree(t);
    }
  }
}

// Runs the first due timer with tmrmtx released; returns 0 when none was due.
// Called on the main-loop thread with tmrmtx held.
static int run_one_timer() REQUIRES(tmrmtx) {
  int now = current_ticks();
  for (Link *l = LLGetHead(&timers); l; l = l->next) {
    TimerRecord *t = static_cast<TimerRecord *>(l->data);
    if (!t->func || TICK_DIFF(now, t->when) <= 0) continue;

    thistimer = t;
    tmrmtx.unlock();
    int again = t->func(t->param);
    tmrmtx.lock();
    thistimer = nullptr;

    if (t->interval && !t->killme && again) {
      t->when = tick_add(now, t->interval);
    } else {
      if (t->cleanup) t->cleanup(t->param);
      LLRemove(&timers, t);
      afree(t);
    }
    return 1;
  }
  return 0;
}

static int RunLoop() {
  readiness::loop_started();
  while (quit.load() == 0) {
    readiness::turned();
    DoCallbacks<MainLoopFunc>(mm, CB_MAINLOOP);

    {
      MutexLock held(tmrmtx);
      while (run_one_timer()) {
      }
    }

    fullsleep(5);
  }
  readiness::loop_ended();
  return quit.load();
}

static void KillML(int code) {
  if (code) quit.store(code);
}

static void RunInThread(ThreadFunc func, void *param) {
  Job *job = static_cast<Job *>(amalloc(sizeof(Job)));
  job->func = func;
  job->param = param;
  MPAdd(&work_queue, job);
}

static void *worker_thread(void *) {
  for (;;) {
    Job *job = static_cast<Job *>(MPRemove(&work_queue));
    if (!job) break;
    job->func(job->param);
    afree(job);
  }
  return nullptr;
}

static void start_workers() {
  for (pthread_t &thd : worker_threads)
    if (pthread_create(&thd, nullptr, worker_thread, nullptr))
      Error(EXIT_OUT_OF_MEMORY, "can't create worker thread");
  workers_running = true;
}

// Jobs queued before the stop markers still run: the queue is first in, first out.
static void stop_workers() {
  if (!workers_running) return;
  for (int i = 0; i < WORKER_THREADS; i++) MPAdd(&work_queue, nullptr);
  for (pthread_t thd : worker_threads) pthread_join(thd, nullptr);
  workers_running = false;
}

// A timer whose function is running (an unload from another thread) is only
// marked; the loop frees it when the function returns.
static void free_timers() {
  MutexLock g(tmrmtx);
  Link *next;
  for (Link *l = LLGetHead(&timers); l; l = next) {
    next = l->next;
    TimerRecord *t = static_cast<TimerRecord *>(l->data);
    if (t == thistimer) {
      t->killme = 1;
    } else {
      LLRemove(&timers, t);
      afree(t);
    }
  }
}

static int load() {
  quit.store(0);
  {
    MutexLock g(tmrmtx);
    LLInit(&timers);
    thistimer = nullptr;
  }
  MPInit(&work_queue);
  start_workers();
  readiness::expect(readiness::LOOP);
  mm->RegInterface(&mlint);
  return 0;
}

static int unload() {
  free_timers();
  stop_workers();
  // The queue outlives a refused unload: the modules still holding the
  // interface may queue jobs, which then wait for a later unload to discard.
  if (mm->UnregInterface(&mlint)) return 1;
  readiness::withdraw(readiness::LOOP);
  Job *job;
  while ((job = static_cast<Job *>(MPTryRemove(&work_queue)))) afree(job);
  MPDestroy(&work_queue);
  return 0;
}

EXPORT int MM_mainloop(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
