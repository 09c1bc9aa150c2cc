// The resident memory of a process, for the benchmarks that watch the server's.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// VmRSS of pid in kB, or -1 when it cannot be read.
inline long rss_kb(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "VmRSS:", 6) == 0) kb = strtol(line + 6, nullptr, 10);
  fclose(f);
  return kb;
}
