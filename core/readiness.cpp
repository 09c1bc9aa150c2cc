#include "core/readiness.h"

#include <systemd/sd-daemon.h>

#include <atomic>

#include "util/metrics.h"
#include "util/util.h"

namespace readiness {

enum State : int { ABSENT, WAITING, MET };

static std::atomic<int> state[CONDITIONS];

// What /readyz says of each condition that is not met.
static const char *const waiting_for[CONDITIONS] = {
    "the main loop is not running",
    "not listening for zones",
    "the database is not connected",
    "the bans have not been read",
};

// The main loop's last pass, in ticks, and whether it runs.
static std::atomic<int> lastturn;
static std::atomic<bool> running;

// The main-loop thread's own.
static bool readysent;
static int64_t watchdog_ns, nextwatchdog_ns;

void expect(Condition c) {
  state[c].store(WAITING);
}

// A report that races with the withdrawal (a thread of the module ending while it
// unloads) must not bring the condition back.
void report(Condition c, bool met) {
  if (c == DATABASE) return;
  int now = state[c].load();
  while (now != ABSENT && !state[c].compare_exchange_weak(now, met ? MET : WAITING)) {
  }
}

void withdraw(Condition c) {
  state[c].store(ABSENT);
}

static bool unmet(int c) {
  int s = state[c].load();
  // The same judgement as biller_db_connected: linked, and no statement waiting on a
  // database that has stopped answering.
  if (c == DATABASE) return s != ABSENT && !metrics::db_connected();
  return s == WAITING;
}

static bool all_met() {
  for (int c = 0; c < CONDITIONS; c++)
    if (unmet(c)) return false;
  return true;
}

std::string missing() {
  std::string why;
  for (int c = 0; c < CONDITIONS; c++) {
    if (!unmet(c)) continue;
    if (!why.empty()) why += "; ";
    why += waiting_for[c];
  }
  return why;
}

void loop_started() {
  uint64_t usec = 0;
  // Half the watchdog's time between two keep-alives, as sd_watchdog_enabled suggests:
  // one late pass must not cost the process.
  watchdog_ns = sd_watchdog_enabled(0, &usec) > 0 ? (int64_t)usec * 500 : 0;
  nextwatchdog_ns = metrics::now_ns();
  readysent = false;
  lastturn.store(current_ticks(), std::memory_order_relaxed);
  running.store(true);
  report(LOOP, true);
}

void turned() {
  lastturn.store(current_ticks(), std::memory_order_relaxed);
  if (!readysent && all_met()) {
    // Without NOTIFY_SOCKET sd_notify returns at once and sends nothing.
    sd_notify(0, "READY=1");
    readysent = true;
  }
  if (!watchdog_ns) return;
  int64_t now = metrics::now_ns();
  if (now < nextwatchdog_ns) return;
  sd_notify(0, "WATCHDOG=1");
  nextwatchdog_ns = now + watchdog_ns;
}

void loop_ended() {
  report(LOOP, false);
  running.store(false);
  sd_notify(0, "STOPPING=1");
}

int ticks_since_turn() {
  if (!running.load()) return -1;
  int d = TICK_DIFF(current_ticks(), lastturn.load(std::memory_order_relaxed));
  return d < 0 ? 0 : d;
}

}  // namespace readiness
