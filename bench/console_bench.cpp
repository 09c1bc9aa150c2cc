// A standard output nobody reads, against a running server on loopback whose standard
// output goes into a pipe that is never read: an address that is no zone sends COUNT
// user logins (each one a log line), in bursts of 1,000 with a short pause; the server's
// resident memory (SERVERPID) is sampled meanwhile and for 2 s after. Last line:
// "RESULT key=value ...".
//
//   console_bench PORT SERVERPID COUNT
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>

#include "bench/rss.h"
#include "tools/zoneclient.h"

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: console_bench PORT SERVERPID COUNT\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int spid = atoi(argv[2]);
  long count = atol(argv[3]);
  ZoneClient stranger("127.0.0.1", port);
  if (stranger.core_login(1) < 0) {
    printf("RESULT error=corelogin\n");
    return 1;
  }
  long rss0 = rss_kb(spid), peak = rss0;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; i++) {
    stranger.send_player_login("cb" + std::to_string(i), "pw", (int32_t)(i + 1));
    if (i % 1000 == 999) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      long r = rss_kb(spid);
      if (r > peak) peak = r;
    }
  }
  double send_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long r = rss_kb(spid);
    if (r > peak) peak = r;
  }
  long rss1 = rss_kb(spid);
  printf("%ld datagrams in %.1f s; RSS %ld kB before, %ld kB peak, %ld kB 2 s after\n", count,
         send_s, rss0, peak, rss1);
  printf("RESULT sent=%ld send_s=%.1f rss0_kb=%ld peak_kb=%ld rss_after_kb=%ld\n", count, send_s,
         rss0, peak, rss1);
  return 0;
}
