// ?find among many players, against a running server on loopback that admits new zones
// and players and lets its players use ?find and ?buptime. PLAYERS stored names
// bks0... (in the database only) are logged in over two zones and stay on; then a
// player of a third zone times one ?find of a name nobody has (a walk of every player),
// beside a ?buptime; last, it sends 300 such ?find at once and another zone's ?buptime,
// sent right after them, is timed to its answer, beside the same ?buptime alone. Last
// line: "RESULT key=value ...".
//
// With METRICSPORT (the server's metrics module listening there on 127.0.0.1),
// /zones.json is fetched in a loop, first for a second with nothing else going on, then
// during a second storm of 300 such ?find. The page takes the zone registry's lock only
// (each zone keeps its count of players), neither the player registry's nor the billing
// lock, so the storm's walks must leave its time as it is idle.
//
//   find_bench PORT PLAYERS [SERVERID [METRICSPORT]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "bench/stored_logins.h"
#include "bench/times.h"
#include "bench/zones_fetch.h"
#include "tools/zoneclient.h"

namespace {

// ms from sending line as cid 1 of z to the first command answer to it.
double timed_command(ZoneClient &z, const std::string &line) {
  bproto::UserText t;
  double t0 = now_ms();
  z.send_command(1, line);
  if (!z.receive_text(t, 30000, [](const bproto::UserText &u) { return u.cid == 1; })) return -1;
  return now_ms() - t0;
}

double best_of(ZoneClient &z, const std::string &line, int n) {
  double best = 1e9;
  for (int i = 0; i < n; i++) best = std::min(best, timed_command(z, line));
  return best;
}

using Fetches = Times;

// Fetches /zones.json back to back until stop is set.
void fetch_until(int port, const std::atomic<bool> &stop, Fetches &f) {
  while (!stop.load(std::memory_order_relaxed)) {
    double ms = fetch_zones_ms(port);
    if (ms < 0)
      f.failed++;
    else
      f.ms.push_back(ms);
  }
}

// Sends 300 ?find of absent as cid 1 of z; true once all are answered.
bool find_storm(ZoneClient &z, const std::string &absent) {
  for (int i = 0; i < 300; i++) z.send_command(1, "?find " + absent);
  bproto::UserText t;
  int answers = 0;
  while (answers < 300 && z.receive_text(t, 30000, [](const bproto::UserText &u) {
    return u.cid == 1 && strstr(u.text, "offline") != nullptr;
  }))
    answers++;
  return answers == 300;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: find_bench PORT PLAYERS [SERVERID [METRICSPORT]]\n");
    return 2;
  }
  int port = atoi(argv[1]);
  long players = atol(argv[2]);
  uint32_t sid = arg_serverid(argc, argv, 3, 96000);
  int metrics_port = arg_int(argc, argv, 4, 0);
  ZoneClient a("127.0.0.1", port), b("127.0.0.1", port), finder("127.0.0.1", port),
      other("127.0.0.1", port);
  if (a.login_zone(sid, "fd", "finda", 10000) < 0 ||
      b.login_zone(sid + 1, "fd", "findb", 10000) < 0 ||
      finder.login_zone(sid + 2, "fd", "finder", 10000) < 0 ||
      other.login_zone(sid + 3, "fd", "other", 10000) < 0 ||
      finder.login_player("fdf" + std::to_string(sid), "pw", 1, 10000).code > bproto::LOGIN_NEW ||
      other.login_player("fdo" + std::to_string(sid), "pw", 1, 10000).code > bproto::LOGIN_NEW) {
    printf("RESULT error=setup\n");
    return 1;
  }
  double t0 = now_ms();
  long admitted = log_in_stored(a, 0, players / 2) + log_in_stored(b, players / 2, players);
  double load_s = (now_ms() - t0) / 1000;
  finder.drain();
  other.drain();

  const std::string absent = "nobody" + std::to_string(sid);
  double buptime_ms = best_of(finder, "?buptime", 20);
  double find_ms = best_of(finder, "?find " + absent, 5);

  double alone_ms = best_of(other, "?buptime", 20);
  for (int i = 0; i < 300; i++) finder.send_command(1, "?find " + absent);
  double behind_ms = timed_command(other, "?buptime");
  // Let the 300 answers arrive before the server is stopped.
  bproto::UserText t;
  int answers = 0;
  while (answers < 300 && finder.receive_text(t, 30000, [](const bproto::UserText &u) {
    return u.cid == 1 && strstr(u.text, "offline") != nullptr;
  }))
    answers++;

  printf(
      "%ld of %ld stored players logged in and on in %.1f s; one ?find of an absent name "
      "%.2f ms (best of 5) beside ?buptime %.2f ms\n",
      admitted, players, load_s, find_ms, buptime_ms);
  printf(
      "another zone's ?buptime right after 300 ?find: %.1f ms, alone %.2f ms; %d of 300 ?find "
      "answered\n",
      behind_ms, alone_ms, answers);
  printf(
      "RESULT players=%ld load_s=%.1f find_ms=%.3f buptime_ms=%.3f behind300_ms=%.1f "
      "alone_ms=%.3f answers=%d",
      admitted, load_s, find_ms, buptime_ms, behind_ms, alone_ms, answers);
  if (metrics_port > 0) {
    Fetches idle, storm;
    std::atomic<bool> stop{false};
    std::thread idler(fetch_until, metrics_port, std::cref(stop), std::ref(idle));
    usleep(1000 * 1000);
    stop = true;
    idler.join();
    stop = false;
    std::thread poller(fetch_until, metrics_port, std::cref(stop), std::ref(storm));
    bool all = find_storm(finder, absent);
    stop = true;
    poller.join();
    printf(
        "\n/zones.json during a second storm of 300 ?find: longest %.2f ms, p99 %.2f, p50 "
        "%.2f (%zu fetches, %d failed, storm %s answered); idle: longest %.2f ms, p50 %.2f "
        "(%zu fetches)\n",
        storm.at(1), storm.at(0.99), storm.at(0.5), storm.ms.size(), storm.failed,
        all ? "fully" : "NOT fully", idle.at(1), idle.at(0.5), idle.ms.size());
    printf(
        "RESULT players=%ld load_s=%.1f find_ms=%.3f buptime_ms=%.3f behind300_ms=%.1f "
        "alone_ms=%.3f answers=%d zones_storm_max_ms=%.3f zones_storm_p99_ms=%.3f "
        "zones_storm_p50_ms=%.3f zones_storm_n=%zu zones_failed=%d zones_idle_max_ms=%.3f "
        "zones_idle_p50_ms=%.3f zones_idle_n=%zu storm_answered=%d",
        admitted, load_s, find_ms, buptime_ms, behind_ms, alone_ms, answers, storm.at(1),
        storm.at(0.99), storm.at(0.5), storm.ms.size(), storm.failed + idle.failed, idle.at(1),
        idle.at(0.5), idle.ms.size(), all ? 1 : 0);
  }
  printf("\n");
  return 0;
}
