// Whether the server is ready to serve, and whether its main loop turns: the conditions
// that higher modules report (the zones' port open, the database connected, the bans
// read), what systemd is told of them (READY=1, STOPPING=1, WATCHDOG=1 over
// NOTIFY_SOCKET; nothing without it) and what the health requests of the metrics module
// read. Not an interface of the module manager: like util/metrics.h, plain functions on
// process-wide atomics, so a report costs no lock and no lookup on any thread.
#pragma once

#include <string>

namespace readiness {

// A condition counts only while the module that reports it is loaded: a server without
// the bans module is ready without bans.
enum Condition {
  // The mainloop module: from the first pass of its loop to its stop.
  LOOP,
  // billing: the zones' port is open.
  LISTENING,
  // sql: a connection to the database is up, as biller_db_connected says
  // (metrics::db.connected, util/metrics.h): the probe and the metric share one truth, so
  // whatever the sql module learns of its connections shows in both. Its module expects
  // and withdraws it; report does nothing for it.
  DATABASE,
  // bans: the table has been read.
  BANS,
  CONDITIONS
};

// Any thread, lock-free. expect: the module that reports c has loaded, and c is not met
// until report(c, true) says so. report: c is met or no longer met; it does nothing
// before expect or after withdraw. withdraw: that module unloads, and c no longer counts.
void expect(Condition c);
void report(Condition c, bool met);
void withdraw(Condition c);

// Any thread. Empty when every condition that counts is met; otherwise why not, the
// reason of each one that is not, joined by "; ".
std::string missing();

// The main-loop thread only, from RunLoop. loop_started: at its start, before the first
// pass (reads WATCHDOG_USEC). turned: once per pass; records the pass, sends READY=1 the
// first time nothing is missing and WATCHDOG=1 every half of the watchdog's time, when
// systemd set one. loop_ended: after the last pass; sends STOPPING=1.
void loop_started();
void turned();
void loop_ended();

// Any thread. Hundredths of a second since the main loop's last pass, or -1 while it is
// not running (before its first pass and after its last).
int ticks_since_turn();

}  // namespace readiness
