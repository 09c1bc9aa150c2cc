// Finding the sender among many zones, against a running server on loopback that
// admits new zones: ZONES zones log in, each from an address of its own on 127.2.0.0/16
// (the socket is closed after its answer; the zone stays connected). Then 5,000 pings
// come from the zone that logged in last, then 5,000 from an address that is no zone,
// each batch timed up to the answer to a core sync request the last zone sends after it
// (a stranger gets no answer larger than what it sent), beside the bare sync round
// trip. With FLOOD set, one address that is no zone then sends logins for random
// unknown ServerIDs while a known zone logs new players in, one at a time, for FLOOD
// seconds in all, in turned rounds beside the same logins without the flood. With KIND
// ping, the address sends pings at the same pace instead: what the flooder's own sending
// costs the machine, beside what the server's work for the logins costs. With KIND
// ports, the same logins come from 2,000 ports of the stranger's address in turn (a
// budget of loads per address must not become one per port). Last line:
// "RESULT key=value ...".
//
//   zones_bench PORT ZONES [FIRSTSERVERID [FLOOD [login|ping|ports]]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "proto/protocol.h"
#include "tools/zoneclient.h"

namespace {

sockaddr_in address(uint32_t host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  a.sin_port = htons((uint16_t)port);
  return a;
}

// A UDP socket bound to host:port, sending to the server.
int bound_socket(uint32_t host, int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = address(host, port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool receive(int fd, std::vector<unsigned char> &m, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  m.resize(2048);
  ssize_t n = recv(fd, m.data(), m.size(), 0);
  if (n < 0) return false;
  m.resize((size_t)n);
  return true;
}

void send_to(int fd, const sockaddr_in &server, const void *m, size_t len) {
  sendto(fd, m, len, 0, reinterpret_cast<const sockaddr *>(&server), sizeof server);
}

// Milliseconds for 5,000 pings from fd and then a sync from zonefd (a zone: a stranger
// gets no answer larger than what it sent), up to the sync's answer.
double pings_ms(int fd, int zonefd, const sockaddr_in &server) {
  unsigned char ping[1] = {bproto::Z2B_PING};
  unsigned char sync[2] = {0x00, 0x05};
  double t0 = now_ms();
  for (int i = 0; i < 5000; i++) send_to(fd, server, ping, 1);
  send_to(zonefd, server, sync, 2);
  std::vector<unsigned char> m;
  while (receive(zonefd, m, 600000))
    if (m.size() == 10 && m[0] == 0x00 && m[1] == 0x06) return now_ms() - t0;
  return -1;
}

// Waits of one-at-a-time new-player logins from z for seconds.
std::vector<double> login_waits(ZoneClient &z, const std::string &prefix, double seconds,
                                int *next_cid) {
  std::vector<double> waits;
  double end = now_ms() + seconds * 1000;
  int &cid = *next_cid;
  while (now_ms() < end) {
    double t0 = now_ms();
    int code = z.login_player(prefix + std::to_string(cid), "pw", cid, 30000).code;
    if (code != bproto::LOGIN_NEW) {
      waits.push_back(30000);
    } else {
      waits.push_back(now_ms() - t0);
      z.send_logoff(cid);
    }
    cid++;
  }
  return waits;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: zones_bench PORT ZONES [FIRSTSERVERID [FLOOD [login|ping|ports]]]\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int zones = atoi(argv[2]);
  uint32_t sid = arg_serverid(argc, argv, 3, 100000);
  double flood = arg_double(argc, argv, 4, 0);
  bool pings = argc > 5 && strcmp(argv[5], "ping") == 0;
  bool ports = argc > 5 && strcmp(argv[5], "ports") == 0;
  sockaddr_in server = address(INADDR_LOOPBACK, port);
  const uint32_t base = (127u << 24) | (2u << 16);

  double t0 = now_ms();
  uint32_t last = 0;
  for (int i = 0; i < zones; i++) {
    uint32_t host = base + 1 + (uint32_t)i;
    int fd = bound_socket(host, 40000);
    if (fd < 0) {
      printf("RESULT error=bind zone=%d\n", i);
      return 1;
    }
    bproto::ServerConnect c{};
    c.serverid = sid + (uint32_t)i;
    snprintf(c.name, sizeof c.name, "z%d", i);
    snprintf(c.password, sizeof c.password, "zpw");
    unsigned char m[bproto::SERVER_CONNECT_MIN];
    int len = bproto::build_server_connect(m, c);
    bool ok = false;
    for (int attempt = 0; attempt < 5 && !ok; attempt++) {
      send_to(fd, server, m, (size_t)len);
      std::vector<unsigned char> r;
      while (!ok && receive(fd, r, 2000))
        ok = r.size() == bproto::ZONE_LOGIN_RESPONSE_LEN && r[0] == bproto::B2Z_ZONE_LOGIN_RESPONSE;
    }
    close(fd);
    if (!ok) {
      printf("RESULT error=zonelogin zone=%d\n", i);
      return 1;
    }
    last = host;
  }
  double fill = (now_ms() - t0) / 1000;

  int lastfd = zones > 0 ? bound_socket(last, 40000) : -1;
  int stranger = bound_socket(base - 1, 40000);
  unsigned char syncmsg[2] = {0x00, 0x05};
  std::vector<unsigned char> r;
  double sync = -1, fromlast = -1, fromstranger = -1;
  if (zones > 0) {
    double s0 = now_ms();
    send_to(lastfd, server, syncmsg, 2);
    while (receive(lastfd, r, 60000) && !(r.size() == 10 && r[1] == 0x06)) {
    }
    sync = now_ms() - s0;
    fromlast = pings_ms(lastfd, lastfd, server);
    fromstranger = pings_ms(stranger, lastfd, server);
  }
  printf(
      "%d zones logged in in %.1f s; 5000 pings from the last %.1f ms, from a stranger %.1f ms; "
      "sync %.2f ms\n",
      zones, fill, fromlast, fromstranger, sync);
  double p99quiet = -1, p99flood = -1, p50quiet = -1, p50flood = -1;
  long floodsent = 0;
  if (flood > 0) {
    ZoneClient known("127.0.0.1", port);
    if (known.login_zone(sid - 1, "zpw", "known", 10000) < 0) {
      printf("RESULT error=knownzone\n");
      return 1;
    }
    // Ten turned rounds of a second without and a second with the flood (the order flipped
    // every round), so that what drifts on a shared machine over the run (the disk's
    // commits, other load on the cores) falls on both sides alike; each side's waits are
    // pooled. A window after the flood starts once its last load had time to finish.
    std::vector<double> quiet, loud;
    std::atomic<bool> run{true}, flooding{false};
    std::vector<int> senders;
    for (int i = 0; ports && i < 2000; i++) senders.push_back(bound_socket(base - 1, 0));
    if (!ports) senders.push_back(stranger);
    std::thread flooder([&] {
      std::mt19937 rng(7);
      bproto::ServerConnect c{};
      snprintf(c.name, sizeof c.name, "flood");
      snprintf(c.password, sizeof c.password, "x");
      unsigned char m[bproto::SERVER_CONNECT_MIN];
      unsigned char ping[1] = {bproto::Z2B_PING};
      while (run) {
        if (!flooding) {
          usleep(1000);
          continue;
        }
        c.serverid = 0x40000000u + static_cast<uint32_t>(rng() % 0x3FFFFFFFu);
        int len = bproto::build_server_connect(m, c);
        if (pings)
          send_to(stranger, server, ping, 1);
        else
          send_to(senders[(size_t)floodsent % senders.size()], server, m, (size_t)len);
        floodsent++;
        // About 20,000 a second.
        if (floodsent % 20 == 0) usleep(1000);
      }
    });
    const int rounds = 10;
    int cid = 1;
    for (int round = 0; round < rounds; round++) {
      for (int side = 0; side < 2; side++) {
        bool flood_side = (side == 0) == (round % 2 == 1);
        flooding = flood_side;
        std::vector<double> w =
            login_waits(known, "zr" + std::to_string(sid) + "_", flood / rounds, &cid);
        flooding = false;
        (flood_side ? loud : quiet).insert((flood_side ? loud : quiet).end(), w.begin(), w.end());
        if (flood_side) usleep(200000);
      }
    }
    run = false;
    flooder.join();
    p50quiet = percentile(quiet, 0.5);
    p99quiet = percentile(quiet, 0.99);
    p50flood = percentile(loud, 0.5);
    p99flood = percentile(loud, 0.99);
    printf(
        "known zone's new-player logins: %zu without the flood (p50 %.2f, p99 %.2f ms), %zu "
        "during %ld flooded %s (p50 %.2f, p99 %.2f ms)\n",
        quiet.size(), p50quiet, p99quiet, loud.size(), floodsent, pings ? "pings" : "zone logins",
        p50flood, p99flood);
  }
  printf(
      "RESULT zones=%d fill_s=%.1f sync_ms=%.3f last_ms=%.2f stranger_ms=%.2f "
      "p50_quiet_ms=%.2f p99_quiet_ms=%.2f p50_flood_ms=%.2f p99_flood_ms=%.2f flood_sent=%ld\n",
      zones, fill, sync, fromlast, fromstranger, p50quiet, p99quiet, p50flood, p99flood, floodsent);
  return 0;
}
