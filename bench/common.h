// What the benchmark programs share: the clock they time with, their optional numeric
// arguments, the quantile of their samples, the RESULT line of a failed set-up and a
// zone's login that fails it. bench/run reads the last "RESULT key=value ..." line of
// each program.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/zoneclient.h"

// The monotonic clock, in milliseconds and in seconds.
inline double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
inline double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// argv[i] as a number, or fallback when the command line stops before it.
inline int arg_int(int argc, char **argv, int i, int fallback) {
  return argc > i ? atoi(argv[i]) : fallback;
}
inline double arg_double(int argc, char **argv, int i, double fallback) {
  return argc > i ? atof(argv[i]) : fallback;
}
inline uint32_t arg_serverid(int argc, char **argv, int i, uint32_t fallback) {
  return argc > i ? static_cast<uint32_t>(strtoul(argv[i], nullptr, 10)) : fallback;
}

// The sample at q of v (0: the least; 1 and above: the greatest), -1 when there is none.
inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Logs z in as zone serverid; on a refusal or no answer within timeout_ms prints
// "RESULT error=<what>" (what bench/run shows as a failed figure) and returns false.
inline bool zone_login_or_fail(ZoneClient &z, uint32_t serverid, const std::string &password,
                               const std::string &name, const char *what, int timeout_ms = 10000) {
  if (z.login_zone(serverid, password, name, timeout_ms) >= 0) return true;
  printf("RESULT error=%s\n", what);
  return false;
}
