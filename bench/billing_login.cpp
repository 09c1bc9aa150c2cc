// Login decisions per second for stored players, with 1,000 and with 100,000 players
// in memory. The messages go straight into the network layer's dispatch on this
// thread, so the figure is the billing path (lookup, decision, link, answer, log lines,
// "playeraction"), not the socket's pacing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench/in_process.h"
#include "billing/billing.h"
#include "config/config.h"
#include "core/logman.h"
#include "net/net.h"
#include "proto/protocol.h"
#include "tests/support/free_port.h"
#include "tests/support/stacks.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loader.h"

using namespace bproto;

namespace {

constexpr const auto &stack = stacks::kBilling;

// Grants delivered by the logging thread. Each run waits for all of its own, so that no
// run inherits the previous one's backlog and a run whose logins were refused fails.
std::atomic<long> granted{0};
void count_line(const char *line) {
  if (strstr(line, "<billing> access granted to [")) granted++;
}

// The bench zone is not in any database: it is admitted as new.
void load_zone(Zone *cand, ZoneLoadDoneFunc done) {
  done(cand, 1);
}

void drain(long expected) {
  for (int waited = 0; granted.load() < expected; waited++) {
    if (waited == 60000) {
      fprintf(stderr, "logins were not granted\n");
      exit(1);
    }
    usleep(1000);
  }
}

// The best of three runs of logins by players picked at random among the first n: the
// best run is the one least disturbed by the rest of the machine.
double rate(NetIface *net, sockaddr_in *zone, int n, int logins, int &cid) {
  std::mt19937 rng(12345);
  std::vector<std::vector<byte>> msgs;
  for (int i = 0; i < logins; i++) {
    UserLogin u{};
    std::string name = bench_player_name((int)(rng() % (unsigned)n));
    memcpy(u.name, name.data(), name.size());
    memcpy(u.password, "pw", 2);
    u.cid = ++cid;
    std::vector<byte> m(USER_LOGIN_MIN);
    build_user_login(m.data(), u);
    msgs.push_back(std::move(m));
  }
  std::vector<double> rates;
  for (int run = 0; run < 3; run++) {
    // Every run starts with no freed identifier still waiting out its reuse delay, so
    // runs differ only in what they measure.
    clock_shift_seconds(11);
    long before = granted.load();
    auto t0 = std::chrono::steady_clock::now();
    for (auto &m : msgs) {
      byte buf[USER_LOGIN_MIN];
      memcpy(buf, m.data(), sizeof buf);
      net->ReceivePacket(LOC_BILLING, buf, sizeof buf, zone);
    }
    drain(before + logins);
    std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    rates.push_back(logins / dt.count());
  }
  return *std::max_element(rates.begin(), rates.end());
}

}  // namespace

int main() {
  TempDir dir;
  dir.write("conf/global.conf",
            "[Listen]\nServersPort=" + std::to_string(free_udp_port()) + "\nServersIP=127.0.0.1\n");
  dir.write("conf/groupdef.conf", "[default]\n");
  if (chdir(dir.path().c_str()) != 0) return 1;

  ModmanIface *mm = InitModuleManager();
  RegTestLoader(mm);
  mm->RegCallback(CB_LOG, reinterpret_cast<void *>(count_line));
  mm->RegCallback(CB_LOADZONE, reinterpret_cast<void *>(load_zone));
  for (const char *name : stack) {
    if (mm->LoadModule_((std::string("<test> ") + name).c_str()) != 0) {
      fprintf(stderr, "cannot load %s\n", name);
      return 1;
    }
  }
  NetIface *net = GetIface<NetIface>(mm, I_NET);
  PlayerIface *pd = GetIface<PlayerIface>(mm, I_PLAYER);

  // Answers go to a port nobody reads.
  sockaddr_in zone{};
  zone.sin_family = AF_INET;
  zone.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  zone.sin_port = htons((uint16_t)free_udp_port());
  ServerConnect c{};
  memcpy(c.name, "bench", 5);
  byte m[SERVER_CONNECT_MIN];
  build_server_connect(m, c);
  net->ReceivePacket(LOC_BILLING, m, sizeof m, &zone);

  const int logins = 5000;
  int cid = 0;
  add_players(pd, 0, 1000);
  // Warms the allocator, the log queue and the configuration look-ups.
  rate(net, &zone, 1000, logins, cid);
  double small = rate(net, &zone, 1000, logins, cid);
  add_players(pd, 1000, 100000);
  double large = rate(net, &zone, 100000, logins, cid);
  printf("stored-player logins/s with   1000 players: %.0f\n", small);
  printf("stored-player logins/s with 100000 players: %.0f\n", large);
  printf("ratio: %.3f\n", large / small);

  mm->ReleaseInterface(pd);
  mm->ReleaseInterface(net);
  for (size_t i = stack.size(); i-- > 0;) mm->UnloadModule(stack[i]);
  mm->UnregCallback(CB_LOADZONE, reinterpret_cast<void *>(load_zone));
  mm->UnregCallback(CB_LOG, reinterpret_cast<void *>(count_line));
  UnregTestLoader(mm);
  DeInitModuleManager(mm);
  return 0;
}
