/*
 * Holds the process-wide counters and derives bucket counts, ages in seconds and the database's
 * connected state from them.
 */
#include "util/metrics.h"

namespace metrics {

Traffic traffic;
Database db;
Drops drops;
Queues queues;

// The steady clock measures uptime, which a change of the system's date must not disturb; the wall
// clock gives the start date.
static const int64_t started_ns = now_ns();
static const double started_wall = (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count() /
                                   1e9;

// Buckets are not cumulative: 300000 ns is 0.0003 s, above 0.00025 but within 0.0005, so only
// index 2 grows.
void Histogram::observe_ns(uint64_t ns) {
  double s = (double)ns / 1e9;
  int i = 0;
  while (i < BUCKETS - 1 && s > bucket_bounds[i]) i++;
  buckets[i].fetch_add(1, std::memory_order_relaxed);
  sum_ns.fetch_add(ns, std::memory_order_relaxed);
}

double uptime_seconds() {
  return (double)(now_ns() - started_ns) / 1e9;
}

double start_time_seconds() {
  return started_wall;
}

double db_oldest_queued_seconds() {
  int64_t oldest = db.oldest_queued_ns.load(std::memory_order_relaxed);
  if (!oldest) return 0;
  int64_t age = now_ns() - oldest;
  return age > 0 ? (double)age / 1e9 : 0;
}

bool db_connected() {
  if (!db.connected.load(std::memory_order_relaxed)) return false;
  int64_t oldest = db.oldest_queued_ns.load(std::memory_order_relaxed);
  // With no statement waiting, silence proves nothing, so the link's state decides.
  if (!oldest) return true;
  int64_t answered = db.answered_ns.load(std::memory_order_relaxed);
  // Silent since the later of the two: an idle server's last answer may be old.
  int64_t since = answered > oldest ? answered : oldest;
  return now_ns() - since < DB_SILENT_NS;
}

}  // namespace metrics
