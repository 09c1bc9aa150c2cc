// The zone table among many links, against a running server on loopback that admits
// new zones and players, with its metrics module listening on METRICSPORT. ZONES zones
// log in, and each logs the stored names bks0..bks<PLAYERS-1> in under cids of its own,
// so that ZONES x PLAYERS links are live (the first zone loads the names from the
// database, the others find them in memory). The table's players must add up to that.
// Then /zones.json is fetched back to back for a second and timed; and one more zone
// logs its own players in, one at a time, each logged off again after its answer, in
// turned rounds of a second with /zones.json fetched back to back beside it and a
// second without: its login p50/p99 with the fetching beside the same without over all
// rounds, and the median of the rounds' p99 ratios (the machine's other load moves a
// tail of tens of microseconds more than the fetching does). Last line:
// "RESULT key=value ...".
//
//   zonecount_bench PORT METRICSPORT ZONES PLAYERS [FIRSTSERVERID]
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "bench/stored_logins.h"
#include "bench/times.h"
#include "tests/support/http_get.h"
#include "tools/zoneclient.h"

namespace {

const int ROUNDS = 9;
// The other zone's own players, stored names above those the zones hold.
const long OWN = 1000;
const long OWN_FIRST = 90000;

std::string stored(long n) {
  return "bks" + std::to_string(n);
}

// The sum of the table's players, or -1 when the page did not come.
long table_players(int port, int *zones) {
  HttpReply r = http_get(port, "/zones.json");
  if (r.status != 200) return -1;
  static const std::regex players("\"players\":(-?[0-9]+)");
  long sum = 0;
  *zones = 0;
  for (std::sregex_iterator it(r.body.begin(), r.body.end(), players), end; it != end; ++it) {
    sum += atol((*it)[1].str().c_str());
    ++*zones;
  }
  return sum;
}

// Fetches /zones.json back to back until stop is set, each timed to the end of its
// answer on a fresh connection.
void fetch_until(int port, const std::atomic<bool> &stop, Times &t) {
  while (!stop.load(std::memory_order_relaxed)) {
    double t0 = now_ms();
    HttpReply r = http_get(port, "/zones.json");
    if (r.status == 200)
      t.ms.push_back(now_ms() - t0);
    else
      t.failed++;
  }
}

// For seconds: logins of the zone's own players, one at a time, each timed to its
// answer and logged off after it.
void own_logins(ZoneClient &z, double seconds, long &next, Times &t) {
  double end = now_ms() + seconds * 1000;
  while (now_ms() < end) {
    long i = next++ % OWN;
    int32_t cid = (int32_t)(i + 1);
    double t0 = now_ms();
    bproto::PlayerLoginResponse r = z.login_player(stored(OWN_FIRST + i), "pw", cid, 5000);
    if (r.code != bproto::LOGIN_OK) {
      t.failed++;
      continue;
    }
    t.ms.push_back(now_ms() - t0);
    z.send_logoff(cid);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: zonecount_bench PORT METRICSPORT ZONES PLAYERS [FIRSTSERVERID]\n");
    return 2;
  }
  int port = atoi(argv[1]), metrics_port = atoi(argv[2]);
  int nzones = atoi(argv[3]);
  long players = atol(argv[4]);
  uint32_t sid = arg_serverid(argc, argv, 5, 97000);
  std::vector<std::unique_ptr<ZoneClient>> zones;
  for (int i = 0; i <= nzones; i++) {
    zones.push_back(std::make_unique<ZoneClient>("127.0.0.1", port));
    if (!zone_login_or_fail(*zones.back(), sid + (uint32_t)i, "zc", "zc" + std::to_string(i),
                            "zone_setup"))
      return 1;
  }
  std::unique_ptr<ZoneClient> last = std::move(zones.back());
  zones.pop_back();
  ZoneClient &other = *last;

  double t0 = now_ms();
  long links = 0;
  for (auto &z : zones) links += log_in_stored(*z, 0, players);
  double fill_s = (now_ms() - t0) / 1000;
  // The other zone's players are loaded once, then logged off: in memory, on no zone.
  long own = log_in_stored(other, OWN_FIRST, OWN_FIRST + OWN);
  for (long i = 0; i < OWN; i++) other.send_logoff((int32_t)(i + 1));
  other.drain(200);
  int listed = 0;
  long counted = table_players(metrics_port, &listed);

  Times idle;
  std::atomic<bool> stop{false};
  std::thread fetcher(fetch_until, metrics_port, std::cref(stop), std::ref(idle));
  usleep(1000 * 1000);
  stop = true;
  fetcher.join();

  // Turned rounds: without fetching, then with, ROUNDS times.
  Times alone, beside, during;
  std::vector<double> ratios;
  long next = 0;
  for (int round = 0; round < ROUNDS; round++) {
    Times a, b, f;
    own_logins(other, 1, next, a);
    stop = false;
    std::thread poller(fetch_until, metrics_port, std::cref(stop), std::ref(f));
    own_logins(other, 1, next, b);
    stop = true;
    poller.join();
    if (a.at(0.99) > 0 && b.at(0.99) > 0) ratios.push_back(b.at(0.99) / a.at(0.99));
    alone.add(a);
    beside.add(b);
    during.add(f);
  }
  std::sort(ratios.begin(), ratios.end());
  double median = ratios.empty() ? -1 : ratios[ratios.size() / 2];
  std::string each;
  for (double r : ratios) {
    char buf[32];
    snprintf(buf, sizeof buf, "%s%.2f", each.empty() ? "" : ",", r);
    each += buf;
  }

  printf(
      "%ld links on %d zones (%ld players each) in %.1f s, %ld of %ld own players; table: %d "
      "zones, %ld players\n",
      links, nzones, players, fill_s, own, OWN, listed, counted);
  printf("/zones.json idle: p50 %.3f ms, p99 %.3f, longest %.3f (%zu fetches, %d failed)\n",
         idle.at(0.5), idle.at(0.99), idle.at(1), idle.ms.size(), idle.failed);
  printf(
      "other zone's login p50/p99 ms with /zones.json fetched back to back: %.3f/%.3f (%zu, %d "
      "failed; %zu fetches, p99 %.3f ms), without: %.3f/%.3f (%zu, %d failed)\n",
      beside.at(0.5), beside.at(0.99), beside.ms.size(), beside.failed, during.ms.size(),
      during.at(0.99), alone.at(0.5), alone.at(0.99), alone.ms.size(), alone.failed);
  printf("the rounds' p99 ratios, with over without: %s (median %.2f)\n", each.c_str(), median);
  printf(
      "RESULT links=%ld zones=%d fill_s=%.1f listed=%d counted=%ld fetch_p50_ms=%.3f "
      "fetch_p99_ms=%.3f fetch_max_ms=%.3f fetches=%zu login_beside_p50_ms=%.3f "
      "login_beside_p99_ms=%.3f login_alone_p50_ms=%.3f login_alone_p99_ms=%.3f "
      "beside_fetch_p99_ms=%.3f login_failed=%d ratio_median=%.2f ratios=%s\n",
      links, nzones, fill_s, listed, counted, idle.at(0.5), idle.at(0.99), idle.at(1),
      idle.ms.size(), beside.at(0.5), beside.at(0.99), alone.at(0.5), alone.at(0.99),
      during.at(0.99), beside.failed + alone.failed, median, each.c_str());
  return 0;
}
