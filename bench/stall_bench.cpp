// A database that stops answering under a steady stream of new players, against a
// running server on loopback that admits new zones and players. ZONES zones (one thread
// each) first log in new names as fast as a window of 64 outstanding logins allows for
// 5 s (the server's new-login rate on an idle database). Then each sends RATE new-name
// logins a second, sending every login that is unanswered after 2 s again (same cid,
// same name), as zones do; after 10 s the database process DBPID is stopped with
// SIGSTOP for STOP seconds, then continued, and the load goes on until the backlog has
// drained (fewer than 2 s of logins outstanding) or for at most 120 s more. Answered
// logins are followed by a logoff. Then the zones send nothing until everything still
// queued for the database has run (two new zones' logins, one after the other, are
// answered), and the 5 s burst runs again with new names: the idle rate on the database
// the drain ran on, which is the anchor of the drain (the rate before is shown beside
// it). The server's resident memory (SERVERPID) is sampled every 100 ms. The CPU time
// the server, the database and the zones take per answer, and how busy this run's CPUs
// were, are shown for the drain and for that idle burst: which of them had the cores.
// Last line: "RESULT key=value ...".
// With "kill RESTART", the database process is killed with SIGKILL instead, and after
// STOP seconds the shell command RESTART starts it again (returning once it accepts
// connections, and printing the new process id); the drain is counted from then.
//
//   stall_bench PORT SERVERPID DBPID [ZONES RATE STOP SERVERID [kill RESTART]]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/common.h"
#include "bench/cpu.h"
#include "bench/rss.h"
#include "tools/zoneclient.h"

namespace {

// QUIET sends nothing and takes what is still answered; BURST_AGAIN is IDLE_BURST with
// new names, counted apart.
enum Phase { IDLE_BURST, PACED, QUIET, BURST_AGAIN, STOPPING };

std::atomic<int> phase{IDLE_BURST};
std::atomic<long> answered{0}, sent{0}, resent{0}, outstanding{0}, answered_again{0};
std::atomic<long> max_wait_ms{0};

// Who had the cores over a span: CPU seconds of the server, the database and this
// program, and the ticks of the CPUs this program may run on.
struct Usage {
  double t, server, db, zones;
  long answers;
  CpuTicks cpus;
};

Usage usage(int spid, int dbpid, long answers) {
  return {now_s(), process_cpu_s(spid), process_cpu_s(dbpid), process_cpu_s(getpid()),
          answers, own_cpus_ticks()};
}

struct Shares {
  double server_us = -1, db_us = -1, zones_us = -1, busy = -1, iowait = -1, steal = -1;
};

// CPU microseconds per answer, and % of the CPUs' ticks, between a and b.
Shares shares(const Usage &a, const Usage &b) {
  Shares s;
  double n = static_cast<double>(b.answers - a.answers);
  auto per = [&](double x, double y) { return n > 0 && x >= 0 && y >= 0 ? (y - x) * 1e6 / n : -1; };
  s.server_us = per(a.server, b.server);
  s.db_us = per(a.db, b.db);
  s.zones_us = per(a.zones, b.zones);
  double all = static_cast<double>(b.cpus.all() - a.cpus.all());
  if (all > 0) {
    s.busy = 100.0 * static_cast<double>(b.cpus.busy - a.cpus.busy) / all;
    s.iowait = 100.0 * static_cast<double>(b.cpus.iowait - a.cpus.iowait) / all;
    s.steal = 100.0 * static_cast<double>(b.cpus.steal - a.cpus.steal) / all;
  }
  return s;
}

struct Pending {
  std::string name;
  double first, last;
};

void zone_thread(ZoneClient *z, int index, double rate, const std::string &prefix) {
  std::unordered_map<int32_t, Pending> open;
  // Every login sent, by when it is due again: as each is sent again exactly 2 s after
  // the last time, sending order is due order, and finding the due ones costs no walk of
  // every open login (which would take the cores the server and the database share).
  std::deque<std::pair<double, int32_t>> due;
  int32_t next_cid = 1;
  double next_send = now_s();
  std::vector<unsigned char> m;
  auto send_new = [&](double t) {
    int32_t cid = next_cid++;
    std::string name = prefix + std::to_string(index) + "x" + std::to_string(cid);
    z->send_player_login(name, "pw", cid);
    open[cid] = {name, t, t};
    due.emplace_back(t + 2.0, cid);
    sent++;
    outstanding++;
  };
  // The first cid of BURST_AGAIN, and how many of its logins are open.
  int32_t again_from = 0;
  size_t again_open = 0;
  while (phase != STOPPING) {
    double t = now_s();
    if (phase == IDLE_BURST) {
      while (open.size() < 64) send_new(t);
    } else if (phase == BURST_AGAIN) {
      if (!again_from) again_from = next_cid;
      for (; again_open < 64; again_open++) send_new(t);
    } else if (phase == PACED) {
      while (next_send <= t) {
        send_new(t);
        next_send += 1.0 / rate;
      }
      while (!due.empty() && due.front().first <= t) {
        int32_t cid = due.front().second;
        due.pop_front();
        auto o = open.find(cid);
        if (o == open.end()) continue;
        z->send_player_login(o->second.name, "pw", cid);
        o->second.last = t;
        due.emplace_back(t + 2.0, cid);
        resent++;
      }
    }
    // A bounded number at a time: the copies of answers owed to logins sent many times
    // come in long runs, and the sends must go on meanwhile.
    for (int n = 0; n < 256 && z->receive(m, 1); n++) {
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
      if (again_from && r.cid >= again_from) {
        again_open--;
        answered_again++;
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr,
            "usage: stall_bench PORT SERVERPID DBPID [ZONES RATE STOP SERVERID [kill RESTART]]\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int spid = atoi(argv[2]);
  int dbpid = atoi(argv[3]);
  int zones = arg_int(argc, argv, 4, 4);
  double rate = arg_double(argc, argv, 5, 200);
  double stop = arg_double(argc, argv, 6, 30);
  uint32_t sid = arg_serverid(argc, argv, 7, 80000);
  bool killed = argc > 9 && strcmp(argv[8], "kill") == 0;
  const char *restart = killed ? argv[9] : nullptr;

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

  // What the players admitted so far hold; the peak beyond it is the stop's own cost.
  long rss_stop = rss_kb(spid);
  kill(dbpid, killed ? SIGKILL : SIGSTOP);
  double stopped = now_s();
  while (now_s() - stopped < stop) {
    sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  long backlog = outstanding;
  long peak_stopped = peak;
  int restart_rc = 0;
  double restart_s = 0;
  if (killed) {
    std::atomic<bool> up{false};
    std::thread starter([&] {
      FILE *p = popen(restart, "r");
      int newpid = 0;
      if (!p || fscanf(p, "%d", &newpid) != 1) newpid = 0;
      restart_rc = p ? pclose(p) : -1;
      if (newpid > 0) dbpid = newpid;
      up = true;
    });
    while (!up) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    starter.join();
    restart_s = now_s() - stopped - stop;
    if (restart_rc != 0) {
      phase = STOPPING;
      for (auto &t : threads) t.join();
      printf("RESULT error=restart rc=%d\n", restart_rc);
      return 1;
    }
  } else {
    kill(dbpid, SIGCONT);
  }
  double resumed = now_s();
  long answered_resumed = answered;
  Usage drain0 = usage(spid, dbpid, answered_resumed);
  // How long the server takes to answer anything once the database is back.
  double first_answer = -1;
  while (now_s() - resumed < 10) {
    if (answered > answered_resumed) {
      first_answer = now_s() - resumed;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  double drained = -1;
  long limit = (long)(2 * rate * zones);
  // Answers in each second of the drain, to show where it is slow.
  std::vector<long> per_second;
  long answered_tick = answered_resumed;
  while (now_s() - resumed < 120) {
    sample();
    if (now_s() - resumed >= static_cast<double>(per_second.size() + 1)) {
      long a = answered;
      per_second.push_back(a - answered_tick);
      answered_tick = a;
    }
    if (outstanding <= limit) {
      drained = now_s() - resumed;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Shares in_drain = shares(drain0, usage(spid, dbpid, answered));
  double span = now_s() - resumed;
  long drain_answers = answered - answered_resumed;
  double drain_rate = static_cast<double>(drain_answers) / span;
  // The idle rate once more, on the database the drain ran on, after everything still
  // queued for it has run: a new zone's login, whose load queues behind all of it, says
  // when. The inserts of the players whose loads ran ahead of it are queued behind it,
  // though, so a second new zone's login, sent once the first is answered, waits for
  // those. A shared machine's disk and cores change over a run: this is the anchor.
  phase = QUIET;
  double quiet0 = now_s();
  int probed = -1;
  for (uint32_t i = 0; i < 2; i++) {
    ZoneClient probe("127.0.0.1", port);
    probed = probe.login_zone(sid + static_cast<uint32_t>(zones) + i, "stall",
                              "stallprobe" + std::to_string(i), 180000);
    if (probed < 0) break;
  }
  double quiet_s = now_s() - quiet0;
  phase = BURST_AGAIN;
  double again0 = now_s();
  Usage idle0 = usage(spid, dbpid, answered_again);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  Shares in_idle = shares(idle0, usage(spid, dbpid, answered_again));
  double idle_after = static_cast<double>(answered_again.load()) / (now_s() - again0);
  phase = STOPPING;
  for (auto &t : threads) t.join();
  // Without a single answer after, the drain has no anchor (and the output shows why).
  double idle_before = idle_rate;
  idle_rate = idle_after;

  printf(
      "idle new-login rate %.0f/s (before %.0f/s; after, once the queue had run for %.0f s "
      "(%s): %.0f/s); paced %.0f/s; RSS %ld kB before, %ld kB at the stop, %ld kB peak while "
      "the database was stopped, %ld kB peak overall\n",
      idle_rate, idle_before, quiet_s, probed >= 0 ? "done" : "not done", idle_after, paced_rate,
      rss0, rss_stop, peak_stopped, peak);
  printf(
      "after %.0f s %s: %ld outstanding; %ld answered in %.1f s after %s (%.0f/s, "
      "%s); longest wait %ld ms; %ld sent, %ld sent again\n",
      stop, killed ? "killed" : "stopped", backlog, drain_answers, span,
      killed ? "the restart" : "SIGCONT", drain_rate, drained >= 0 ? "drained" : "not drained",
      max_wait_ms.load(), sent.load(), resent.load());
  if (killed) printf("the restart took %.1f s\n", restart_s);
  printf("first answer %.3f s after %s\n", first_answer, killed ? "the restart" : "SIGCONT");
  printf("answers in each second after %s:", killed ? "the restart" : "SIGCONT");
  for (long n : per_second) printf(" %ld", n);
  printf("\n");
  printf(
      "CPU us per answer, drain / idle after: server %.0f / %.0f, database %.0f / %.0f, zones "
      "%.0f / %.0f; this run's CPUs busy %.0f / %.0f %%, iowait %.0f / %.0f %%, steal %.0f / "
      "%.0f %%\n",
      in_drain.server_us, in_idle.server_us, in_drain.db_us, in_idle.db_us, in_drain.zones_us,
      in_idle.zones_us, in_drain.busy, in_idle.busy, in_drain.iowait, in_idle.iowait,
      in_drain.steal, in_idle.steal);
  printf(
      "RESULT idle_rate=%.1f idle_before=%.1f idle_after=%.1f paced_rate=%.1f rss0_kb=%ld "
      "rss_stop_kb=%ld peak_stopped_kb=%ld peak_kb=%ld "
      "backlog=%ld drain_s=%.1f drained=%d drain_rate=%.1f drain_answers=%ld max_wait_ms=%ld "
      "outstanding=%ld restart_s=%.1f quiet_s=%.1f first_answer_s=%.3f server_us_drain=%.0f "
      "server_us_idle=%.0f db_us_drain=%.0f db_us_idle=%.0f busy_drain=%.0f busy_idle=%.0f "
      "iowait_drain=%.0f iowait_idle=%.0f\n",
      idle_rate, idle_before, idle_after, paced_rate, rss0, rss_stop, peak_stopped, peak, backlog,
      span, drained >= 0 ? 1 : 0, drain_rate, drain_answers, max_wait_ms.load(), outstanding.load(),
      restart_s, quiet_s, first_answer, in_drain.server_us, in_idle.server_us, in_drain.db_us,
      in_idle.db_us, in_drain.busy, in_idle.busy, in_drain.iowait, in_idle.iowait);
  return 0;
}
