// One player flooding the server with commands, against a running server on loopback
// that admits new zones and players: while a player of one zone sends ?buptime as fast
// as it can for SECONDS, another zone logs new players in one at a time (each waits at
// most 5 s for its answer, then counts as lost); the same logins run first without the
// flood. Last line: "RESULT key=value ...".
//
//   flood_bench PORT SECONDS [SERVERID]
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "tools/zoneclient.h"

namespace {

struct Waits {
  std::vector<double> ms;
  int lost = 0;
};

Waits login_waits(ZoneClient &z, const std::string &prefix, double seconds) {
  Waits w;
  double end = now_ms() + seconds * 1000;
  for (int cid = 1; now_ms() < end; cid++) {
    double t0 = now_ms();
    if (z.login_player(prefix + std::to_string(cid), "pw", cid, 5000).code != bproto::LOGIN_NEW) {
      w.lost++;
      continue;
    }
    w.ms.push_back(now_ms() - t0);
    z.send_logoff(cid);
  }
  return w;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: flood_bench PORT SECONDS [SERVERID]\n");
    return 2;
  }
  int port = atoi(argv[1]);
  double seconds = atof(argv[2]);
  uint32_t sid = arg_serverid(argc, argv, 3, 95000);
  ZoneClient flooder("127.0.0.1", port), other("127.0.0.1", port);
  if (flooder.login_zone(sid, "fl", "flood", 10000) < 0 ||
      other.login_zone(sid + 1, "fl", "other", 10000) < 0 ||
      flooder.login_player("fl" + std::to_string(sid), "pw", 1, 10000).code > bproto::LOGIN_NEW) {
    printf("RESULT error=setup\n");
    return 1;
  }
  std::string prefix = "fw" + std::to_string(sid) + "_";
  Waits quiet = login_waits(other, prefix + "q", seconds);
  std::atomic<bool> run{true};
  long sent = 0;
  std::thread t([&] {
    while (run) {
      flooder.send_command(1, "?buptime");
      sent++;
    }
  });
  Waits loud = login_waits(other, prefix + "f", seconds);
  run = false;
  t.join();
  printf(
      "logins of another zone: %zu answered, %d lost without the flood (p50 %.2f, p99 %.2f "
      "ms); %zu answered, %d lost during %ld commands (p50 %.2f, p99 %.2f ms)\n",
      quiet.ms.size(), quiet.lost, percentile(quiet.ms, 0.5), percentile(quiet.ms, 0.99),
      loud.ms.size(), loud.lost, sent, percentile(loud.ms, 0.5), percentile(loud.ms, 0.99));
  printf(
      "RESULT sent=%ld quiet_answered=%zu quiet_lost=%d quiet_p50_ms=%.3f quiet_p99_ms=%.3f "
      "flood_answered=%zu flood_lost=%d flood_p50_ms=%.3f flood_p99_ms=%.3f\n",
      sent, quiet.ms.size(), quiet.lost, percentile(quiet.ms, 0.5), percentile(quiet.ms, 0.99),
      loud.ms.size(), loud.lost, percentile(loud.ms, 0.5), percentile(loud.ms, 0.99));
  return 0;
}
