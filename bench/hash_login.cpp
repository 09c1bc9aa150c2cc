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
  fprintf(stderr,
          "usage: hash_login make-hash PASSWORD OPS KIB | verify THREADS OPS KIB SECONDS NICE |\n"
          "       logins PORT PREFIX COUNT SECONDS\n");
  return 2;
}
