// A million stored players against a running server on loopback that admits new zones,
// lets every player use ?chat and ?squadjoin, loads the metrics module, saves every
// WriteDelay minute and logs to LOG. Users must hold the rows mm0 to mm<RECORDS - 1>
// with password "pw". Every record is brought into memory through the login path, each
// zone logging players in as fast as the server answers them (WINDOW in flight), many
// zones at once, and logging each off again once answered, so that it stays stored but
// offline. Each figure is taken at 1,000 stored records first, then at RECORDS:
//
//   relogin   stored re-logins/s of 1,000 names spread over the records
//   chat      a chat line to one listener on another zone, sent to received (median)
//   squad     a squad message to one member on another zone, the same
//   save      after the records are saved once, 1 % of them logged in and off again;
//             another zone's login p99 from the due time of the next periodic save to
//             its log line, beside the same logins before, and the save's duration
//   online    ONLINE zones log PER_ZONE players each in and keep them; 200 on each
//             list one channel; another zone's ?chat right after a line to all of them,
//             beside the same without; /zones.json back to back, and another zone's
//             login p99 meanwhile beside without
//   stop      SIGTERM to the server: until it has ended, and the most resident memory
//             it held meanwhile beside what it held before
//
// Each phase is bounded: a phase that fails prints why and leaves its keys out of the
// last line, "RESULT key=value ...", and the phases after it are not run.
//
//   million_bench PORT METRICS_PORT BILLER_PID LOG STARTED RECORDS ONLINE PER_ZONE
//
// STARTED is the server's start as seconds since 1970 (its periodic saves are due every
// minute from there).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "bench/rss.h"
#include "bench/zones_fetch.h"
#include "tools/zoneclient.h"

using namespace bproto;

namespace {

double wall_s() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_ms(double ms) {
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(ms * 1e3)));
}

std::string name_of(long i) {
  return "mm" + std::to_string(i);
}

const int WINDOW = 64;
// How long any one answer may take before a phase fails: the server answers a login of
// a record not in memory once its database has, and a shared disk stalls for seconds.
const int ANSWER_MS = 60000;

std::string result;
void keep(const char *key, double v) {
  char b[96];
  snprintf(b, sizeof b, " %s=%.3f", key, v);
  result += b;
}

void keep_count(const char *key, long n) {
  char b[96];
  snprintf(b, sizeof b, " %s=%ld", key, n);
  result += b;
}

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "million_bench: %s\n", what);
  printf("RESULT%s failed=1\n", result.c_str());
  fflush(stdout);
  exit(1);
}

// Logs names in on z as cids from cid0 with WINDOW in flight; with logoff, each is logged
// off once answered. False when an answer is not LOGIN_OK or LOGIN_NEW, or none came.
bool logins(ZoneClient &z, const std::vector<long> &names, int32_t cid0, bool logoff) {
  size_t sent = 0, answered = 0;
  while (answered < names.size()) {
    while (sent < names.size() && sent - answered < WINDOW) {
      z.send_player_login(name_of(names[sent]), "pw", cid0 + static_cast<int32_t>(sent));
      sent++;
    }
    std::vector<unsigned char> m;
    if (!z.receive(m, ANSWER_MS)) {
      fprintf(stderr, "%zu logins unanswered for %d s\n", sent - answered, ANSWER_MS / 1000);
      return false;
    }
    if (m.size() != PLAYER_LOGIN_RESPONSE_LEN || m[0] != B2Z_PLAYER_LOGIN_RESPONSE) continue;
    if (m[1] != LOGIN_OK && m[1] != LOGIN_NEW) {
      fprintf(stderr, "a login answered with code %d\n", m[1]);
      return false;
    }
    if (logoff) z.send_logoff(get_i32(m.data() + 2));
    answered++;
  }
  return true;
}

// names logged in (and off again) from `zones` zones at once, each taking every
// zones-th; seconds taken, or -1.
double fill(int port, uint32_t sid0, const std::vector<long> &names, int zones) {
  std::vector<std::thread> ts;
  ts.reserve(static_cast<size_t>(zones));
  std::atomic<int> bad{0};
  double t0 = now_ms();
  for (int k = 0; k < zones; k++)
    ts.emplace_back([&, k] {
      ZoneClient z("127.0.0.1", port);
      if (z.login_zone(sid0 + static_cast<uint32_t>(k), "mz", "fill", 30000) < 0) {
        bad++;
        return;
      }
      std::vector<long> mine;
      for (size_t i = static_cast<size_t>(k); i < names.size(); i += static_cast<size_t>(zones))
        mine.push_back(names[i]);
      if (!logins(z, mine, 1, true)) bad++;
    });
  for (auto &t : ts) t.join();
  return bad ? -1 : (now_ms() - t0) / 1e3;
}

// Re-logins/s of names on z: each logged in and off, twice over, in five rounds after
// one that warms up; the median round.
double relogin_rate(ZoneClient &z, const std::vector<long> &names) {
  std::vector<long> twice = names;
  twice.insert(twice.end(), names.begin(), names.end());
  std::vector<double> rates;
  for (int round = 0; round < 6; round++) {
    double t0 = now_ms();
    if (!logins(z, twice, 1, true)) return -1;
    if (round > 0) rates.push_back(static_cast<double>(twice.size()) / ((now_ms() - t0) / 1e3));
  }
  return percentile(rates, 0.5);
}

// A sender on one zone and a receiver on another, both online throughout: cid 1 of each
// lists channel "solo", cid 2 of each is in squad "duo".
struct Pair {
  ZoneClient s, l;
  Pair(int port) : s("127.0.0.1", port), l("127.0.0.1", port) {}
};

// A squad's message reaches its members as a chat line of no channel; cid 2 is the
// member.
bool squad_line(const UserText &u) {
  return u.type == B2Z_USER_CHAT && u.cid == 2;
}

bool command(ZoneClient &z, int32_t cid, const std::string &line) {
  z.send_command(cid, line);
  UserText t;
  return z.receive_text(t, ANSWER_MS, [cid](const UserText &u) { return u.cid == cid; });
}

bool set_up_pair(Pair &p) {
  if (p.s.login_zone(990000, "mz", "sender", 30000) < 0 ||
      p.l.login_zone(990001, "mz", "listener", 30000) < 0)
    return false;
  struct {
    ZoneClient *z;
    const char *name;
  } who[] = {{&p.s, "mmsend"}, {&p.l, "mmlisten"}};
  for (auto &w : who) {
    for (int32_t cid = 1; cid <= 2; cid++) {
      int code = w.z->login_player(w.name + std::to_string(cid), "pw", cid, ANSWER_MS).code;
      if (code != LOGIN_OK && code != LOGIN_NEW) return false;
    }
    if (!command(*w.z, 1, "?chat solo") || !command(*w.z, 2, "?squadjoin duo")) return false;
  }
  // Whether the squad took both: a message to it reaches the other zone.
  p.s.send_private(":#duo:(mmsend2)> set up");
  UserText t;
  if (!p.l.receive_text(t, ANSWER_MS, [](const UserText &u) { return squad_line(u); })) {
    fprintf(stderr, "the squad's message did not arrive (may the players use ?squadjoin?)\n");
    return false;
  }
  return true;
}

// The median ms of 200 lines from s to l, chat lines or squad messages; -1 if one is
// not received within ANSWER_MS.
double line_ms(Pair &p, bool squad) {
  std::vector<double> ms;
  for (int i = 0; i < 200; i++) {
    p.s.drain(0);
    p.l.drain(0);
    double t0 = now_ms();
    if (squad)
      p.s.send_private(":#duo:(mmsend2)> a line for the one other member");
    else
      p.s.send_chat(1, "1", "a line for the one other listener");
    UserText t;
    if (!p.l.receive_text(t, ANSWER_MS, [squad](const UserText &u) {
          return squad ? squad_line(u) : u.type == B2Z_USER_CHAT && u.cid == 1;
        }))
      return -1;
    ms.push_back(now_ms() - t0);
  }
  return percentile(ms, 0.5);
}

// ms from sending ?chat on z as cid to its answer, or -1.
double chat_command_ms(ZoneClient &z, int32_t cid) {
  double t0 = now_ms();
  z.send_command(cid, "?chat");
  UserText t;
  if (!z.receive_text(t, ANSWER_MS, [cid](const UserText &u) {
        return u.cid == cid && strncmp(u.text, "Chats: ", 7) == 0;
      }))
    return -1;
  return now_ms() - t0;
}

// Another zone logging players of names in and off one at a time, each timed, until
// stop; every pace_ms at most one.
struct Prober {
  ZoneClient z;
  std::vector<long> names;
  std::vector<double> ms;  // login times with their start
  std::vector<double> at;
  int lost = 0;
  Prober(int port, std::vector<long> n) : z("127.0.0.1", port), names(std::move(n)) {}
  void run(const std::atomic<bool> &stop, double pace_ms) {
    for (size_t i = 0; !stop.load(std::memory_order_relaxed); i++) {
      double t0 = now_ms();
      PlayerLoginResponse r = z.login_player(name_of(names[i % names.size()]), "pw", 1, 5000);
      if (r.code != LOGIN_OK && r.code != LOGIN_NEW) {
        lost++;
        z.drain(0);
      } else {
        ms.push_back(now_ms() - t0);
        at.push_back(t0);
        z.send_logoff(1);
      }
      double left = pace_ms - (now_ms() - t0);
      if (left > 0) sleep_ms(left);
    }
  }
  // The p99 of the logins started within [from, to).
  double p99(double from, double to) const {
    std::vector<double> v;
    for (size_t i = 0; i < ms.size(); i++)
      if (at[i] >= from && at[i] < to) v.push_back(ms[i]);
    return percentile(v, 0.99);
  }
};

// The number of lines of log holding text.
long log_count(const std::string &log, const char *text) {
  std::ifstream in(log);
  std::string line;
  long n = 0;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) n++;
  return n;
}

// The players of the last periodic save's line.
long last_saved(const std::string &log) {
  std::ifstream in(log);
  std::string line;
  long players = -1;
  unsigned zones = 0;
  while (std::getline(in, line)) {
    size_t at = line.find("<data_sql> saved ");
    if (at != std::string::npos)
      sscanf(line.c_str() + at, "<data_sql> saved %u zones and %ld players", &zones, &players);
  }
  return players;
}

const char SAVED[] = "players to database";

// Waits until the log holds more than n save lines, at most seconds; false on time-out.
bool wait_saves(const std::string &log, long n, double seconds) {
  double end = now_ms() + seconds * 1e3;
  while (log_count(log, SAVED) <= n) {
    if (now_ms() > end) return false;
    sleep_ms(20);
  }
  return true;
}

// The next periodic save's due time after now, of a server started at started.
double next_due(double started) {
  return started + (std::floor((wall_s() - started) / 60) + 1) * 60;
}

// State of pid from /proc, or 0 when it is gone.
char proc_state(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return 0;
  char line[1024];
  bool ok = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const char *p = ok ? strrchr(line, ')') : nullptr;
  return p && p[1] ? p[2] : '\0';
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 9) {
    fprintf(stderr,
            "usage: million_bench PORT METRICS_PORT BILLER_PID LOG STARTED RECORDS ONLINE "
            "PER_ZONE\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int metrics_port = atoi(argv[2]);
  int pid = atoi(argv[3]);
  std::string log = argv[4];
  double started = atof(argv[5]);
  long records = atol(argv[6]);
  int online = atoi(argv[7]);
  long per_zone = atol(argv[8]);
  if (records < 50000 || online < 1 || per_zone < 200 || online * per_zone > records - 2000) {
    fprintf(stderr, "RECORDS >= 50,000, PER_ZONE >= 200, ONLINE x PER_ZONE <= RECORDS - 2,000\n");
    return 2;
  }
  const int fill_zones = 16;
  long rss0 = rss_kb(pid);

  // ---- at 1,000 records: the spread names, and the figures beside which those at
  // RECORDS are taken.
  std::vector<long> spread;
  for (long i = 0; i < 1000; i++) spread.push_back(i * (records / 1000));
  if (fill(port, 900000, spread, 4) < 0) fail("the first 1,000 records were not filled");
  ZoneClient re("127.0.0.1", port);
  if (re.login_zone(990002, "mz", "relogin", 30000) < 0) fail("zone login");
  Pair pair(port);
  if (!set_up_pair(pair)) fail("the chat and squad players were not set up");
  double relogin_1k = relogin_rate(re, spread);
  if (relogin_1k < 0) fail("re-logins at 1,000");
  keep("relogin_1k", relogin_1k);
  double chat_1k = line_ms(pair, false);
  if (chat_1k < 0) fail("a chat line at 1,000 was not received");
  double squad_1k = line_ms(pair, true);
  if (squad_1k < 0) fail("a squad message at 1,000 was not received");
  keep("chat_1k_ms", chat_1k);
  keep("squad_1k_ms", squad_1k);
  printf("at 1,000 stored: %.0f re-logins/s, chat line %.3f ms, squad message %.3f ms\n",
         relogin_1k, chat_1k, squad_1k);
  fflush(stdout);

  // ---- every record into memory.
  std::vector<long> all;
  for (long i = 0; i < records; i++)
    if (i % (records / 1000) != 0 || i / (records / 1000) >= 1000) all.push_back(i);
  double fill_s = fill(port, 910000, all, fill_zones);
  if (fill_s < 0) fail("the records were not filled");
  keep("fill_s", fill_s);
  keep("fill_rate", static_cast<double>(all.size()) / fill_s);
  long rss1 = rss_kb(pid);
  keep_count("rss0_kb", rss0);
  keep_count("rss1_kb", rss1);
  printf("%ld records logged in and off by %d zones in %.1f s (%.0f/s); RSS %ld -> %ld kB\n",
         records, fill_zones, fill_s, static_cast<double>(all.size()) / fill_s, rss0, rss1);
  fflush(stdout);

  double relogin_all = relogin_rate(re, spread);
  if (relogin_all < 0) fail("re-logins at RECORDS");
  keep("relogin_all", relogin_all);
  double chat_all = line_ms(pair, false);
  if (chat_all < 0) fail("a chat line at RECORDS was not received");
  double squad_all = line_ms(pair, true);
  if (squad_all < 0) fail("a squad message at RECORDS was not received");
  keep("chat_all_ms", chat_all);
  keep("squad_all_ms", squad_all);
  printf("at %ld stored: %.0f re-logins/s, chat line %.3f ms, squad message %.3f ms\n", records,
         relogin_all, chat_all, squad_all);
  fflush(stdout);

  // ---- the periodic save with 1 % changed. The first save after the fill takes what it
  // changed; then 1 % changes, and the next save is timed.
  {
    long saves = log_count(log, SAVED);
    double due = next_due(started);
    printf("waiting for the save due in %.0f s (and its end) to take the fill\n", due - wall_s());
    fflush(stdout);
    if (!wait_saves(log, saves, due - wall_s() + 900)) fail("no periodic save after the fill");
    // A save still running when the next is due skips that one: the timed save is the
    // one due next after the last ended. When that is too close to tell the logins before
    // it, it takes the change, and the one after it is timed.
    std::vector<long> changed;
    for (long i = 0; i < records; i += 100) changed.push_back(i + 1);
    for (int tries = 0;; tries++) {
      double t0 = now_ms();
      if (fill(port, 920000, changed, fill_zones) < 0) fail("the 1 % were not changed");
      printf("%zu records changed in %.1f s\n", changed.size(), (now_ms() - t0) / 1e3);
      fflush(stdout);
      saves = log_count(log, SAVED);
      due = next_due(started);
      if (due - wall_s() >= 3) break;
      if (tries == 3) fail("no periodic save left 3 s before the next was due");
      if (!wait_saves(log, saves, due - wall_s() + 900)) fail("a periodic save did not end");
    }
    std::vector<long> offline;
    for (long i = records - 2000; i < records; i++) offline.push_back(i);
    Prober prober(port, offline);
    if (prober.z.login_zone(990003, "mz", "prober", 30000) < 0) fail("zone login");
    std::atomic<bool> stop{false};
    // The anchor: the logins from here until just before the save is due.
    double quiet_from = now_ms();
    double due_ms = now_ms() + (due - wall_s()) * 1e3;
    std::thread t([&] { prober.run(stop, 10); });
    bool saved = wait_saves(log, saves, due - wall_s() + 900);
    double end_ms = now_ms();
    stop = true;
    t.join();
    if (!saved) fail("the periodic save with 1 % changed did not end within 900 s");
    keep("save_s", (end_ms - due_ms) / 1e3);
    keep_count("save_players", last_saved(log));
    keep("save_p99_ms", prober.p99(due_ms, end_ms));
    keep("quiet_p99_ms", prober.p99(quiet_from, due_ms - 200));
    keep_count("save_lost", prober.lost);
    printf(
        "periodic save with 1 %% changed: %.1f s from due to its line (%ld players); another "
        "zone's login p99 %.3f ms meanwhile, %.3f ms before, %d lost\n",
        (end_ms - due_ms) / 1e3, last_saved(log), prober.p99(due_ms, end_ms),
        prober.p99(quiet_from, due_ms - 200), prober.lost);
    fflush(stdout);
  }

  // ---- ONLINE zones with PER_ZONE players each, kept online; 200 of each list "wide".
  std::vector<std::unique_ptr<ZoneClient>> zones;
  {
    std::vector<std::thread> ts;
    std::atomic<int> bad{0};
    for (int k = 0; k < online; k++)
      zones.push_back(std::make_unique<ZoneClient>("127.0.0.1", port));
    double t0 = now_ms();
    ts.reserve(static_cast<size_t>(online));
    for (int k = 0; k < online; k++)
      ts.emplace_back([&, k] {
        ZoneClient &z = *zones[static_cast<size_t>(k)];
        if (z.login_zone(930000 + static_cast<uint32_t>(k), "mz", "online", 30000) < 0) {
          bad++;
          return;
        }
        std::vector<long> mine;
        for (long i = 0; i < per_zone; i++) mine.push_back(k * per_zone + i);
        if (!logins(z, mine, 1, false)) bad++;
        for (int32_t cid = 1; cid <= 200 && !bad; cid++)
          if (!command(z, cid, "?chat wide")) bad++;
        z.drain(0);
      });
    for (auto &t : ts) t.join();
    if (bad) fail("the online zones were not filled");
    printf("%d zones x %ld players online in %.1f s\n", online, per_zone, (now_ms() - t0) / 1e3);
    fflush(stdout);
  }
  {
    std::vector<double> quiet, loud;
    for (int i = 0; i < 5; i++) {
      quiet.push_back(chat_command_ms(pair.s, 1));
      zones[0]->send_chat(1, "1", "a line for every listener of the wide channel");
      loud.push_back(chat_command_ms(pair.s, 1));
      sleep_ms(200);
      for (auto &z : zones) z->drain(0);
    }
    if (percentile(quiet, 0) < 0 || percentile(loud, 0) < 0) fail("?chat was not answered");
    keep_count("wide_listeners", static_cast<long>(online) * 200);
    keep("wide_ms", percentile(loud, 0.5));
    keep("wide_quiet_ms", percentile(quiet, 0.5));
    printf(
        "another zone's ?chat after a line to %d listeners: %.3f ms (median of 5), %.3f ms "
        "without\n",
        online * 200, percentile(loud, 0.5), percentile(quiet, 0.5));
    fflush(stdout);
  }
  {
    std::vector<long> offline;
    for (long i = records - 2000; i < records; i++) offline.push_back(i);
    Prober prober(port, offline);
    if (prober.z.login_zone(990004, "mz", "prober2", 30000) < 0) fail("zone login");
    std::atomic<bool> stop{false};
    double t0 = now_ms();
    std::thread t([&] { prober.run(stop, 2); });
    sleep_ms(5000);
    double t1 = now_ms();
    std::vector<double> fetches;
    int bad = 0;
    while (now_ms() - t1 < 5000) {
      double ms = fetch_zones_ms(metrics_port);
      if (ms < 0)
        bad++;
      else
        fetches.push_back(ms);
    }
    double t2 = now_ms();
    stop = true;
    t.join();
    if (fetches.empty()) fail("/zones.json was not fetched");
    keep_count("links", online * per_zone);
    keep("zones_json_p50_ms", percentile(fetches, 0.5));
    keep("zones_json_p99_ms", percentile(fetches, 0.99));
    keep("zones_json_max_ms", percentile(fetches, 1));
    keep("fetch_p99_ms", prober.p99(t1, t2));
    keep("nofetch_p99_ms", prober.p99(t0, t1));
    printf(
        "/zones.json at %ld links: p50 %.3f ms, p99 %.3f ms, longest %.3f ms (%zu fetches, %d "
        "failed); "
        "another zone's login p99 %.3f ms meanwhile, %.3f ms without\n",
        online * per_zone, percentile(fetches, 0.5), percentile(fetches, 0.99),
        percentile(fetches, 1), fetches.size(), bad, prober.p99(t1, t2), prober.p99(t0, t1));
    fflush(stdout);
  }

  // ---- the stop, with every record changed since the last save: the offline ones are
  // logged in and off again (the online ones were logged in since).
  {
    std::vector<long> rest;
    for (long i = online * per_zone; i < records; i++) rest.push_back(i);
    for (long i : spread)
      if (i < online * per_zone) rest.push_back(i);
    if (fill(port, 940000, rest, fill_zones) < 0) fail("the offline records were not changed");
    long before = rss_kb(pid), peak = before;
    double t0 = now_ms();
    kill(pid, SIGTERM);
    char st;
    while ((st = proc_state(pid)) != 0 && st != 'Z') {
      if (now_ms() - t0 > 300000) fail("the server did not end within 300 s of SIGTERM");
      peak = std::max(peak, rss_kb(pid));
      sleep_ms(2);
    }
    double stop_s = (now_ms() - t0) / 1e3;
    keep("stop_s", stop_s);
    keep_count("stop_rss_kb", before);
    keep_count("stop_peak_kb", peak);
    printf("SIGTERM to the end: %.1f s; RSS %ld kB before, at most %ld kB meanwhile\n", stop_s,
           before, peak);
  }
  printf("RESULT%s\n", result.c_str());
  return 0;
}
