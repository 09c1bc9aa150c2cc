// A database that stops answering under a steady stream of new players, against a
// running server on loopback that admits new zones and players. ZONES zones (one thread
// each) first log in new names as fast as a window of 64 outstanding logins allows for
// 5 s (the server's new-login rate on an idle database). Then each sends RATE new-name
// logins a second, sending every login that is unanswered after 2 s again (same cid,
// same name), as zones do; after 10 s the database process DBPID is stopped with
// SIGSTOP for STOP seconds, then continued, and the load goes on until the backlog has
// drained (fewer than 2 s of logins outstanding) or for at most 120 s more. Answered
// logins are followed by a logoff. The server's resident memory (SERVERPID) is sampled
// every 100 ms. Last line: "RESULT key=value ...".
//
//   stall_bench PORT SERVERPID DBPID [ZONES RATE STOP SERVERID]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/zoneclient.h"

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long rss_kb(int pid) {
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

enum Phase { IDLE_BURST, PACED, STOPPING };

std::atomic<int> phase{IDLE_BURST};
std::atomic<long> answered{0}, sent{0}, resent{0}, outstanding{0};
std::atomic<long> max_wait_ms{0};

struct Pending {
  std::string name;
  double first, last;
};

void zone_thread(ZoneClient *z, int index, double rate, const std::string &prefix) {
  std::map<int32_t, Pending> open;
  int32_t next_cid = 1;
  double next_send = now_s();
  std::vector<unsigned char> m;
  auto send_new = [&](double t) {
    int32_t cid = next_cid++;
    std::string name = prefix + std::to_string(index) + "x" + std::to_string(cid);
    z->send_player_login(name, "pw", cid);
    open[cid] = {name, t, t};
    sent++;
    outstanding++;
  };
  while (phase != STOPPING) {
    double t = now_s();
    if (phase == IDLE_BURST) {
      while (open.size() < 64) send_new(t);
    } else {
      while (next_send <= t) {
        send_new(t);
        next_send += 1.0 / rate;
      }
      for (auto &o : open)
        if (t - o.second.last >= 2.0) {
          z->send_player_login(o.second.name, "pw", o.first);
          o.second.last = t;
          resent++;
        }
    }
    while (z->receive(m, 1)) {
      if (m.empty() || m[0] != bproto::B2Z_PLAYER_LOGIN_RESPONSE) continue;
      bproto::PlayerLoginResponse r = bproto::read_player_login_response(m.data(), (int)m.size());
      auto it = open.find(r.cid);
      // Repeated answers to a request sent more than once are counted once.
      if (it == open.end()) continue;
      long wait = (long)((now_s() - it->second.first) * 1000);
      long prev = max_wait_ms;
      while (wait > prev && !max_wait_ms.compare_exchange_weak(prev, wait)) {
      }
      open.erase(it);
      z->send_logoff(r.cid);
      answered++;
      outstanding--;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: stall_bench PORT SERVERPID DBPID [ZONES RATE STOP SERVERID]\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int spid = atoi(argv[2]);
  int dbpid = atoi(argv[3]);
  int zones = argc > 4 ? atoi(argv[4]) : 4;
  double rate = argc > 5 ? atof(argv[5]) : 200;
  double stop = argc > 6 ? atof(argv[6]) : 30;
  uint32_t sid = argc > 7 ? (uint32_t)strtoul(argv[7], nullptr, 10) : 80000;

  std::vector<std::unique_ptr<ZoneClient>> clients;
  for (int i = 0; i < zones; i++) {
    clients.push_back(std::make_unique<ZoneClient>("127.0.0.1", port));
    int code = clients.back()->login_zone(sid + static_cast<uint32_t>(i), "stall",
                                          "stall" + std::to_string(i), 10000);
    if (code != bproto::LOGIN_NEW && code != bproto::LOGIN_OK) {
      printf("RESULT error=zonelogin code=%d\n", code);
      return 1;
    }
  }
  long rss0 = rss_kb(spid);
  std::vector<std::thread> threads;
  std::string prefix = "st" + std::to_string(sid) + "_";
  for (int i = 0; i < zones; i++)
    threads.emplace_back(zone_thread, clients[static_cast<size_t>(i)].get(), i, rate, prefix);

  double t0 = now_s();
  while (now_s() - t0 < 5) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  double idle_rate = static_cast<double>(answered.load()) / (now_s() - t0);
  // Let the burst's window drain before the paced phase counts.
  phase = PACED;
  std::this_thread::sleep_for(std::chrono::seconds(2));

  long peak = rss_kb(spid);
  auto sample = [&] {
    long r = rss_kb(spid);
    if (r > peak) peak = r;
  };
  double paced0 = now_s();
  long answered_paced0 = answered;
  while (now_s() - paced0 < 10) {
    sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double paced_rate = static_cast<double>(answered - answered_paced0) / (now_s() - paced0);

  kill(dbpid, SIGSTOP);
  double stopped = now_s();
  while (now_s() - stopped < stop) {
    sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  long backlog = outstanding;
  long peak_stopped = peak;
  kill(dbpid, SIGCONT);
  double resumed = now_s();
  long answered_resumed = answered;
  double drained = -1;
  long limit = (long)(2 * rate * zones);
  while (now_s() - resumed < 120) {
    sample();
    if (outstanding <= limit) {
      drained = now_s() - resumed;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double span = now_s() - resumed;
  long drain_answers = answered - answered_resumed;
  double drain_rate = static_cast<double>(drain_answers) / span;
  phase = STOPPING;
  for (auto &t : threads) t.join();

  printf(
      "idle new-login rate %.0f/s; paced %.0f/s; RSS %ld kB before, %ld kB peak while the "
      "database was stopped, %ld kB peak overall\n",
      idle_rate, paced_rate, rss0, peak_stopped, peak);
  printf(
      "after %.0f s stopped: %ld outstanding; %ld answered in %.1f s after SIGCONT (%.0f/s, "
      "%s); longest wait %ld ms; %ld sent, %ld sent again\n",
      stop, backlog, drain_answers, span, drain_rate, drained >= 0 ? "drained" : "not drained",
      max_wait_ms.load(), sent.load(), resent.load());
  printf(
      "RESULT idle_rate=%.1f paced_rate=%.1f rss0_kb=%ld peak_stopped_kb=%ld peak_kb=%ld "
      "backlog=%ld drain_s=%.1f drained=%d drain_rate=%.1f drain_answers=%ld max_wait_ms=%ld "
      "outstanding=%ld\n",
      idle_rate, paced_rate, rss0, peak_stopped, peak, backlog, span, drained >= 0 ? 1 : 0,
      drain_rate, drain_answers, max_wait_ms.load(), outstanding.load());
  return 0;
}
