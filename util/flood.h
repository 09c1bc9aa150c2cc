// Per-player bounds on what a player may send, shared by the modules that relay it:
// a token bucket per kind of message, and a count of what it dropped that is logged at
// most once per interval. Header only; the state lives in each module's per-player data.
#pragma once

#include "util/util.h"

// Counts what a bound turned away and logs it at most once per interval: the first
// time at once, later with the count since the previous line. Under the caller's lock.
struct DropCount {
  int pending = 0;
  int last = 0;
  bool logged = false;

  // True when the line with *n is due now; then the count starts again.
  bool due(int now, int interval, int *n) {
    if (pending == 0 || (logged && TICK_DIFF(now, last) < interval)) return false;
    *n = pending;
    pending = 0;
    last = now;
    logged = true;
    return true;
  }
};

// rate messages a second on average, with bursts of up to twice as many. Zero-filled
// it is full. Ints only: it lives in a player's data area, which is 4-byte aligned.
// Under the caller's lock.
struct RateLimit {
  // Thousandths of a message.
  int credit;
  int last;
  int started;

  // True when one more message may pass at now (current_millis()); rate <= 0 lets
  // everything pass.
  bool take(int rate, int now) {
    if (!ready(rate, now)) return false;
    if (rate > 0) credit -= 1000;
    return true;
  }

  // What take would answer after `promised` more takes: for costs that are known only
  // later, promised being those still to be known.
  bool ready_after(int rate, int now, int promised) {
    if (!ready(rate, now)) return false;
    return rate <= 0 || (long long)credit >= 1000LL * (promised + 1);
  }

  // What take would answer, without taking: for a cost that is known only later.
  bool ready(int rate, int now) {
    if (rate <= 0) return true;
    // Beyond this the credit would not fit; nobody sends that many anyway.
    if (rate > 1000000) rate = 1000000;
    int cap = 2000 * rate;
    if (!started) {
      credit = cap;
      started = 1;
    } else {
      // After two seconds the bucket is full whatever the rate.
      int ms = TICK_DIFF(now, last);
      if (ms > 2000) ms = 2000;
      if (ms > 0) credit = cap - credit > ms * rate ? credit + ms * rate : cap;
    }
    last = now;
    return credit >= 1000;
  }
};

// How long (ticks) the drops of a burst are gathered before their line is due: a
// flood comes in bursts, and a line at its first drop would say 1 of them.
#define FLOOD_GATHER_TICKS 100

// One kind of message of one player: its bucket and the count of what it dropped.
struct FloodBound {
  RateLimit rate;
  DropCount dropped;
  // current_ticks() of the first drop still to be logged.
  int gathering;

  // True when the message passes; otherwise it is counted. Either way *n is set to the
  // count dropped since this player's line before, when the next line is due: the drops
  // of the first FLOOD_GATHER_TICKS are gathered, and a line follows at most once per
  // 10 s. The player's next message of the kind, passed or not, says the count.
  bool pass(int limit, int *n) {
    *n = 0;
    bool ok = rate.take(limit, current_millis());
    if (ok && !dropped.pending) return true;
    int now = current_ticks();
    if (!ok && dropped.pending++ == 0) gathering = now;
    if (dropped.pending && TICK_DIFF(now, gathering) >= FLOOD_GATHER_TICKS)
      dropped.due(now, 1000, n);
    return ok;
  }

  // The count dropped since the line before and not yet in a line (0: none), which
  // starts again: for a line at once, as at the player's logoff.
  int take_pending() {
    int n = dropped.pending;
    if (n) dropped.due(current_ticks(), 0, &n);
    return n;
  }
};
