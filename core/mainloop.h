// The main loop: timers on the main thread, the stop code, and the worker pool.
#pragma once

#include "core/module.h"

#define I_MAINLOOP "mainloop-1"

// A nonzero result asks for another run.
typedef int (*TimerFunc)(void *param);
typedef void (*CleanupFunc)(void *param);
typedef void (*ThreadFunc)(void *param);

#define CB_MAINLOOP "mainloop"
typedef void (*MainLoopFunc)();

struct MainloopIface {
  InterfaceHead head;
  // Any thread. Delay and interval in ticks; interval 0 runs once.
  void (*StartTimer)(TimerFunc func, int initialdelay, int interval, void *param, void *key);
  // A null key matches every timer of func.
  void (*ClearTimer)(TimerFunc func, void *key);
  // cleanup(param) runs with the timer lock held; for the timer that is running
  // now it runs after that run's function has returned.
  void (*CleanupTimer)(TimerFunc func, void *key, CleanupFunc cleanup);
  // Main thread only: runs until a nonzero stop code and returns it.
  int (*RunLoop)();
  // Any thread; 0 does nothing.
  void (*KillML)(int code);
  // Queues func(param) for one of the five worker threads.
  void (*RunInThread)(ThreadFunc func, void *param);
};
