// Logins of stored players whose passwords are Argon2id hashes, next to libsodium's own
// verification rate with the same limits and threads, run by bench/run.
//
//   hash_login make-hash PASSWORD OPS KIB
//       prints a hash string for the stored rows
//   hash_login verify THREADS OPS KIB SECONDS NICE
//       crypto_pwhash_str_verify calls per second on THREADS threads at nice value NICE,
//       the priority of the server's hashing threads (the anchor)
//   hash_login logins PORT PREFIX COUNT SECONDS
//       4 zones log in PREFIX0..PREFIX<COUNT-1> (password "pw") once each, as fast as 16
//       outstanding logins per zone allow, while a fifth zone sends a core sync every 2 ms
//       and times its answer; then they log the same players in again for SECONDS.
//       Before that, the fifth zone times syncs for 5 s on the idle server. Prints a
//       RESULT line: first_rate, first_bad, sync_p50_ms, sync_p99_ms, syncs, again_rate,
//       again_bad, idle_p99_ms.
//   hash_login guess PORT SERVERID RATE SECONDS
//       a zone logs in as SERVERID (password "zonepw") from 127.0.0.1; a stranger on
//       127.0.0.2 sends RATE zone logins a second with wrong passwords for SECONDS; then the
//       zone logs in again from a new port. Prints RESULT zone_ms (its answer's wait, or
//       -1 after 200 s) and sent.
//   hash_login flood PORT SECONDS
//       zone A sends 300 new names a second for SECONDS, each sent again every 2 s while
//       unanswered; zone B logs in one new player a second meanwhile and for 20 s more.
//       Prints RESULT b_tries, b_late (answered after 1 s or not at all), b_p50_ms,
//       b_max_ms, a_sent, a_answered, a_drain_s (until A's last answer).
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tools/zoneclient.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace bproto;

const int ZONES = 4;
const int WINDOW = 16;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int make_hash(const char *pw, unsigned long long ops, size_t kib) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, pw, strlen(pw), ops, kib * 1024) != 0) return 1;
  printf("%s\n", out);
  return 0;
}

int verify(int threads, unsigned long long ops, size_t kib, double secs, int nice) {
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, "pw", 2, ops, kib * 1024) != 0) return 1;
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < threads; i++)
    pool.emplace_back([&] {
      if (setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), nice) != 0) return;
      while (!stop.load()) {
        if (crypto_pwhash_str_verify(hash, "pw", 2) == 0) done++;
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (std::thread &t : pool) t.join();
  double span = seconds_since(t0);
  printf("RESULT verify_rate=%.2f threads=%d\n", static_cast<double>(done.load()) / span, threads);
  return 0;
}

// One zone's share of the players: names[i] for i = first, first + ZONES, ...; returns
// the answers that were not code 0, or -1 when an answer did not come.
long log_in(ZoneClient &z, const std::string &prefix, int first, int count, double secs,
            long *answered) {
  std::vector<int> mine;
  for (int i = first; i < count; i += ZONES) mine.push_back(i);
  if (mine.empty()) return 0;
  Clock::time_point t0 = Clock::now();
  size_t next = 0;
  long sent = 0, got = 0, bad = 0;
  int cid = 1;
  auto send_next = [&] {
    bool once = secs <= 0;
    if (once && next >= mine.size()) return false;
    if (!once && seconds_since(t0) >= secs) return false;
    z.send_player_login(prefix + std::to_string(mine[next % mine.size()]), "pw", cid++);
    next++;
    sent++;
    return true;
  };
  for (int i = 0; i < WINDOW && send_next(); i++) {
  }
  std::vector<unsigned char> r;
  while (got < sent) {
    if (!z.receive(r, 60000)) return -1;
    if (r.size() != PLAYER_LOGIN_RESPONSE_LEN || r[0] != B2Z_PLAYER_LOGIN_RESPONSE) continue;
    PlayerLoginResponse resp = read_player_login_response(r.data(), (int)r.size());
    got++;
    if (resp.code != LOGIN_OK && bad++ == 0)
      fprintf(stderr, "first login not ok: %s answered %d\n", resp.name, resp.code);
    z.send_logoff(resp.cid);
    send_next();
  }
  *answered = got;
  return bad;
}

struct Phase {
  double rate;
  long bad;
};

Phase phase(std::vector<std::unique_ptr<ZoneClient>> &zones, const std::string &prefix, int count,
            double secs) {
  std::vector<std::thread> ts;
  std::vector<long> bad(ZONES), answered(ZONES);
  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < ZONES; i++)
    ts.emplace_back([&, i] {
      size_t z = static_cast<size_t>(i);
      bad[z] = log_in(*zones[z], prefix, i, count, secs, &answered[z]);
    });
  for (std::thread &t : ts) t.join();
  double span = seconds_since(t0);
  Phase p{0, 0};
  long total = 0;
  for (size_t i = 0; i < bad.size(); i++) {
    if (bad[i] < 0) return Phase{0, -1};
    p.bad += bad[i];
    total += answered[i];
  }
  p.rate = static_cast<double>(total) / span;
  return p;
}

// Round trips of core syncs, one every 2 ms, for secs.
std::vector<double> syncs(ZoneClient &pinger, double secs) {
  std::vector<double> out;
  std::vector<unsigned char> r;
  unsigned char m[10] = {0x00, 0x05};
  Clock::time_point t0 = Clock::now();
  while (seconds_since(t0) < secs) {
    Clock::time_point t = Clock::now();
    pinger.send_raw(m, sizeof m);
    bool ok = pinger.receive_match(r, 1000, [](const std::vector<unsigned char> &v) {
      return v.size() >= 2 && v[0] == 0x00 && v[1] == 0x06;
    });
    out.push_back(ok ? seconds_since(t) * 1000 : 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::sort(out.begin(), out.end());
  return out;
}

double percentile(const std::vector<double> &sorted, double q) {
  return sorted.empty() ? 0.0
                        : sorted[std::min(sorted.size() - 1,
                                          (size_t)(q * static_cast<double>(sorted.size())))];
}

int logins(int port, const std::string &prefix, int count, double secs) {
  std::vector<std::unique_ptr<ZoneClient>> zones;
  for (int i = 0; i < ZONES; i++) {
    zones.push_back(std::make_unique<ZoneClient>("127.0.0.1", port));
    int code = zones.back()->login_zone(static_cast<uint32_t>(100 + i), "zpw",
                                        "bench" + std::to_string(i), 60000);
    if (code != LOGIN_OK && code != LOGIN_NEW) {
      fprintf(stderr, "zone login failed: %d\n", code);
      return 1;
    }
  }
  ZoneClient pinger("127.0.0.1", port);
  if (pinger.login_zone(200, "zpw", "pinger", 60000) < 0) return 1;

  // The same syncs while nothing else happens: what the machine itself adds.
  std::vector<double> idle = syncs(pinger, 5);
  std::atomic<bool> storm{true};
  std::vector<double> rtts;
  std::thread sync([&] {
    while (storm.load()) {
      std::vector<double> some = syncs(pinger, 0.1);
      rtts.insert(rtts.end(), some.begin(), some.end());
    }
  });
  Phase first = phase(zones, prefix, count, 0);
  storm = false;
  sync.join();
  Phase again = phase(zones, prefix, count, secs);

  std::sort(rtts.begin(), rtts.end());
  auto pct = [&](double q) { return percentile(rtts, q); };
  printf("first logins: %.1f/s (%ld not ok); sync p50 %.3f ms, p99 %.3f ms over %zu\n", first.rate,
         first.bad, pct(0.5), pct(0.99), rtts.size());
  printf("logins again: %.1f/s (%ld not ok)\n", again.rate, again.bad);
  printf(
      "RESULT first_rate=%.2f first_bad=%ld sync_p50_ms=%.3f sync_p99_ms=%.3f syncs=%zu "
      "again_rate=%.2f again_bad=%ld idle_p99_ms=%.3f\n",
      first.rate, first.bad, pct(0.5), pct(0.99), rtts.size(), again.rate, again.bad,
      percentile(idle, 0.99));
  return first.bad < 0 || again.bad < 0;
}

}  // namespace

int guess(int port, uint32_t serverid, int rate, double secs) {
  ZoneClient first("127.0.0.1", port);
  int code = first.login_zone(serverid, "zonepw", "Real", 60000);
  if (code != LOGIN_OK && code != LOGIN_NEW) {
    fprintf(stderr, "the zone's first login failed: %d\n", code);
    return 1;
  }
  ZoneClient stranger("127.0.0.1", port, "127.0.0.2");
  long sent = 0;
  Clock::time_point t0 = Clock::now();
  while (seconds_since(t0) < secs) {
    long due = (long)(seconds_since(t0) * rate);
    for (; sent < due; sent++) {
      ServerConnect c{};
      c.serverid = serverid;
      memcpy(c.name, "Guess", 5);
      snprintf(c.password, sizeof c.password, "g%ld", sent);
      byte m[SERVER_CONNECT_MIN];
      stranger.send_raw(m, build_server_connect(m, c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ZoneClient again("127.0.0.1", port);
  Clock::time_point t = Clock::now();
  code = again.login_zone(serverid, "zonepw", "Real", 200000);
  double ms = code == LOGIN_OK ? seconds_since(t) * 1000 : -1;
  printf("RESULT zone_ms=%.1f sent=%ld code=%d\n", ms, sent, code);
  return 0;
}

int flood(int port, double secs) {
  ZoneClient a("127.0.0.1", port), b("127.0.0.1", port, "127.0.0.3");
  if (a.login_zone(201, "zpw", "floodA", 60000) < 0 ||
      b.login_zone(202, "zpw", "floodB", 60000) < 0) {
    fprintf(stderr, "zone login failed\n");
    return 1;
  }
  std::atomic<bool> done{false};
  std::vector<double> waits;
  std::thread bt([&] {
    Clock::time_point t0 = Clock::now();
    for (int i = 0; seconds_since(t0) < secs + 20; i++) {
      Clock::time_point t = Clock::now();
      PlayerLoginResponse r = b.login_player("bflb" + std::to_string(i), "pw", i, 5000);
      waits.push_back(r.code == LOGIN_NEW ? seconds_since(t) * 1000 : 1e9);
      double left = 1.0 - seconds_since(t);
      if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
    }
    done = true;
  });
  // cid -> when it was last sent; erased once answered.
  std::unordered_map<int, Clock::time_point> open;
  long sent = 0, answered = 0;
  double last_answer = 0;
  Clock::time_point t0 = Clock::now();
  std::vector<unsigned char> m;
  while (!done) {
    double now = seconds_since(t0);
    long due = now < secs ? (long)(now * 300) : sent;
    for (; sent < due; sent++) {
      a.send_player_login("bfla" + std::to_string(sent), "pw", (int32_t)sent);
      open[(int)sent] = Clock::now();
    }
    for (auto &[cid, at] : open)
      if (std::chrono::duration<double>(Clock::now() - at).count() >= 2) {
        a.send_player_login("bfla" + std::to_string(cid), "pw", cid);
        at = Clock::now();
      }
    while (a.receive(m, 0))
      if (m.size() == PLAYER_LOGIN_RESPONSE_LEN && m[0] == B2Z_PLAYER_LOGIN_RESPONSE &&
          open.erase(read_player_login_response(m.data(), (int)m.size()).cid)) {
        answered++;
        last_answer = seconds_since(t0);
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bt.join();
  std::vector<double> sorted = waits;
  std::sort(sorted.begin(), sorted.end());
  long late = std::count_if(waits.begin(), waits.end(), [](double w) { return w > 1000; });
  printf(
      "RESULT b_tries=%zu b_late=%ld b_p50_ms=%.1f b_max_ms=%.1f a_sent=%ld a_answered=%ld "
      "a_drain_s=%.1f\n",
      waits.size(), late, percentile(sorted, 0.5), sorted.empty() ? 0 : sorted.back(), sent,
      answered, last_answer);
  return 0;
}

int main(int argc, char **argv) {
  if (sodium_init() < 0) return 1;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make-hash" && argc == 5)
    return make_hash(argv[2], strtoull(argv[3], nullptr, 10), strtoul(argv[4], nullptr, 10));
  if (mode == "verify" && argc == 7)
    return verify(atoi(argv[2]), strtoull(argv[3], nullptr, 10), strtoul(argv[4], nullptr, 10),
                  atof(argv[5]), atoi(argv[6]));
  if (mode == "logins" && argc == 6)
    return logins(atoi(argv[2]), argv[3], atoi(argv[4]), atof(argv[5]));
  if (mode == "guess" && argc == 6)
    return guess(atoi(argv[2]), (uint32_t)strtoul(argv[3], nullptr, 10), atoi(argv[4]),
                 atof(argv[5]));
  if (mode == "flood" && argc == 4) return flood(atoi(argv[2]), atof(argv[3]));
  fprintf(stderr,
          "usage: hash_login make-hash PASSWORD OPS KIB | verify THREADS OPS KIB SECONDS NICE |\n"
          "       logins PORT PREFIX COUNT SECONDS\n");
  return 2;
}
