// CPU time of a process and of the CPUs this process may run on, for the benchmarks that
// explain a rate by who had the cores (the server, the database, the load, the disk).
#pragma once

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

// utime + stime of pid in seconds, or -1 when it cannot be read.
inline double process_cpu_s(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return -1;
  char line[1024];
  bool ok = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const char *p = ok ? strrchr(line, ')') : nullptr;
  if (!p) return -1;
  unsigned long utime = 0, stime = 0;
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Clock ticks of the CPUs in this process's affinity mask, by kind.
struct CpuTicks {
  unsigned long long busy = 0, idle = 0, iowait = 0, steal = 0;
  unsigned long long all() const { return busy + idle + iowait + steal; }
};

inline CpuTicks own_cpus_ticks() {
  CpuTicks t;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return t;
  FILE *f = fopen("/proc/stat", "r");
  if (!f) return t;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    int cpu;
    unsigned long long user, nice, sys, idle, iowait, irq, softirq, steal;
    if (sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice, &sys,
               &idle, &iowait, &irq, &softirq, &steal) != 9)
      continue;
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &mask)) continue;
    t.busy += user + nice + sys + irq + softirq;
    t.idle += idle;
    t.iowait += iowait;
    t.steal += steal;
  }
  fclose(f);
  return t;
}
