// The main loop: timers on the main thread, the stop code, and the worker pool.
#pragma once

#include "core/module.h"

#define I_MAINLOOP "mainloop-1"

// Runs on the main-loop thread with no lock held. A nonzero result asks for another run.
typedef int (*TimerFunc)(void *param);
typedef void (*CleanupFunc)(void *param);
// Runs on a worker thread; param stays the caller's to free.
typedef void (*ThreadFunc)(void *param);

// "mainloop": called on the main-loop thread once per pass, before the due timers.
#define CB_MAINLOOP "mainloop"
typedef void (*MainLoopFunc)();

// "reloadconfig": called on the main-loop thread, from a timer, when the operator asks
// for the configuration files to be read again (SIGHUP, taken by main.cpp's signal
// thread).
#define CB_RELOADCONFIG "reloadconfig"
typedef void (*ReloadConfigFunc)();

struct MainloopIface {
  InterfaceHead head;
  // Any thread; takes the timer lock. Delay and interval in ticks (hundredths of a
  // second); interval 0 runs once. param and key stay the caller's: the main loop only
  // hands them back.
  void (*StartTimer)(TimerFunc func, int initialdelay, int interval, void *param, void *key);
  // Any thread; takes the timer lock. Removes the matching timers; a null key matches
  // every timer of func. Called from the timer's own function, the timer ends when
  // that run returns.
  void (*ClearTimer)(TimerFunc func, void *key);
  // ClearTimer that also calls cleanup(param) for each timer removed (null: none).
  // cleanup runs with the timer lock held; for the timer that is running now it runs
  // after that run's function has returned.
  void (*CleanupTimer)(TimerFunc func, void *key, CleanupFunc cleanup);
  // Main thread only: runs until a nonzero stop code and returns it. Each pass calls
  // the "mainloop" callbacks, runs every due timer, then sleeps 5 milliseconds; the
  // passes are what systemd and /healthz see of it (core/readiness.h).
  int (*RunLoop)();
  // Any thread, signal handlers included (one atomic store); 0 does nothing. The loop
  // stops after the pass it is in, and the server exits with code (util/exit_status.h).
  void (*KillML)(int code);
  // Any thread; returns at once. Queues func(param) for one of the five worker threads,
  // first in, first out; jobs queued before the module unloads still run.
  void (*RunInThread)(ThreadFunc func, void *param);
};
