/*
 * Holds the process-wide counters and files each timed duration under a single latency bucket;
 * uptime runs from static initialization.
 */
#include "util/metrics.h"

namespace metrics {

Traffic traffic;
Database db;
Drops drops;

static const int64_t started_ns = now_ns();

// Buckets are not cumulative: 300000 ns is 0.0003 s, above the first two bounds, and counts in
// bucket 2 alone.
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

}  // namespace metrics
