// Stored-player logins answered from memory over a real UDP socket, beside a plain UDP
// echo of the same datagrams, both with 16 requests outstanding, in one run. The whole
// login path a zone sees is measured: the receive thread, the billing decision, the
// log lines and their console (standard output, sent to a file as a server's usually
// is), and the answer's way out through the sending side.
//
//   login_echo            1,000 stored players
//   login_echo N          N stored players as well, beside the 1,000 of the same run
//
// The players are put straight into memory, as the database's load would leave them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench/in_process.h"
#include "billing/billing.h"
#include "core/logman.h"
#include "proto/protocol.h"
#include "tests/support/free_port.h"
#include "tests/support/stacks.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loader.h"

using namespace bproto;

namespace {

constexpr const auto &stack = stacks::kBillingConsole;

constexpr int WINDOW = 16;
constexpr int REQUESTS = 100000;
constexpr int LOST_MS = 500;

void load_zone(Zone *cand, ZoneLoadDoneFunc done) {
  done(cand, 1);
}

struct Result {
  long answered = 0, lost = 0, refused = 0;
  double seconds = 0;
  double rate() const { return (double)answered / seconds; }
};

// A zone's socket, connected to port: the client is as lean as the echo, so that the
// figure is the server's cost, not the client's.
int zone_socket(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  a.sin_port = htons(static_cast<uint16_t>(port));
  connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  return fd;
}

ssize_t receive(int fd, byte *buf, size_t size, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return -1;
  return recv(fd, buf, size, 0);
}

bool login_zone(int fd) {
  ServerConnect c{};
  memcpy(c.name, "bench", 5);
  byte m[SERVER_CONNECT_MIN];
  send(fd, m, (size_t)build_server_connect(m, c), 0);
  byte in[2048];
  for (;;) {
    ssize_t n = receive(fd, in, sizeof in, 5000);
    if (n < 0) return false;
    if (n == ZONE_LOGIN_RESPONSE_LEN && in[0] == B2Z_ZONE_LOGIN_RESPONSE)
      return in[5] == LOGIN_OK || in[5] == LOGIN_NEW;
  }
}

// Logins of players picked at random among the first n; each answer frees a place in
// the window. An answer is a login response (the server) or the request itself (the echo).
Result run(int fd, int n, int &cid, bool echo) {
  std::mt19937 rng(12345);
  std::vector<std::array<byte, USER_LOGIN_MIN>> msgs(REQUESTS);
  for (auto &m : msgs) {
    UserLogin u{};
    std::string name = bench_player_name((int)(rng() % (unsigned)n));
    memcpy(u.name, name.data(), name.size());
    memcpy(u.password, "pw", 2);
    u.cid = ++cid;
    build_user_login(m.data(), u);
  }
  Result r;
  int outstanding = 0, sent = 0;
  auto t0 = std::chrono::steady_clock::now();
  byte in[2048];
  while (r.answered + r.lost < REQUESTS) {
    while (outstanding < WINDOW && sent < REQUESTS) {
      send(fd, msgs[(size_t)sent++].data(), USER_LOGIN_MIN, 0);
      outstanding++;
    }
    ssize_t len = receive(fd, in, sizeof in, LOST_MS);
    if (len < 0) {
      r.lost += outstanding;
      outstanding = 0;
      continue;
    }
    bool answer = echo ? len == USER_LOGIN_MIN
                       : len == PLAYER_LOGIN_RESPONSE_LEN && in[0] == B2Z_PLAYER_LOGIN_RESPONSE;
    if (!answer) continue;
    if (!echo && in[1] != LOGIN_OK) r.refused++;
    r.answered++;
    outstanding--;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

// The best of three, the run least disturbed by the rest of the machine.
Result best(int fd, int n, int &cid, bool echo) {
  Result b;
  for (int i = 0; i < 3; i++) {
    // No freed identifier still waits out its reuse delay.
    clock_shift_seconds(11);
    Result r = run(fd, n, cid, echo);
    if (i == 0 || r.rate() > b.rate()) b = r;
  }
  return b;
}

void report(FILE *out, const char *what, const Result &r) {
  fprintf(out, "%-28s %ld answered, %ld lost, %ld refused, %.3f s: %.0f answers/s\n", what,
          r.answered, r.lost, r.refused, r.seconds, r.rate());
}

}  // namespace

int main(int argc, char **argv) {
  int large = argc > 1 ? atoi(argv[1]) : 0;
  TempDir dir;
  int port = free_udp_port();
  dir.write("conf/global.conf",
            "[Listen]\nServersPort=" + std::to_string(port) +
                "\nServersIP=127.0.0.1\n"
                // Every login has a cid of its own: the zone's links are not bounded.
                "[Security]\nMaxPlayersPerZone=0\n");
  dir.write("conf/groupdef.conf", "[default]\n");
  if (chdir(dir.path().c_str()) != 0) return 1;
  // The console goes to a file, as a server's log usually does; the results to the
  // standard output this program started with.
  int results = dup(STDOUT_FILENO);
  int logfd = open("console.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(logfd, STDOUT_FILENO);
  close(logfd);
  FILE *out = fdopen(results, "w");

  ModmanIface *mm = InitModuleManager();
  RegTestLoader(mm);
  mm->RegCallback(CB_LOADZONE, reinterpret_cast<void *>(load_zone));
  for (const char *name : stack) {
    if (mm->LoadModule_((std::string("<test> ") + name).c_str()) != 0) {
      fprintf(stderr, "cannot load %s\n", name);
      return 1;
    }
  }
  PlayerIface *pd = GetIface<PlayerIface>(mm, I_PLAYER);
  add_players(pd, 0, 1000);

  int cid = 0;
  Result small, big, echo;
  int fd = zone_socket(port);
  if (!login_zone(fd)) {
    fprintf(stderr, "the zone was not admitted\n");
    return 1;
  }
  run(fd, 1000, cid, false);  // warms the allocator, the queues and the look-ups
  small = best(fd, 1000, cid, false);
  if (large > 1000) {
    add_players(pd, 1000, large);
    big = best(fd, large, cid, false);
  }
  close(fd);
  int echofd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in ea{};
  ea.sin_family = AF_INET;
  ea.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(echofd, reinterpret_cast<sockaddr *>(&ea), sizeof(ea));
  socklen_t el = sizeof(ea);
  getsockname(echofd, reinterpret_cast<sockaddr *>(&ea), &el);
  pthread_t et;
  pthread_create(&et, nullptr, echo_thread, &echofd);
  fd = zone_socket(ntohs(ea.sin_port));
  echo = best(fd, 1000, cid, true);
  close(fd);
  sendto(echofd, "", 0, 0, reinterpret_cast<sockaddr *>(&ea), sizeof(ea));
  pthread_join(et, nullptr);
  close(echofd);

  mm->ReleaseInterface(pd);
  for (size_t i = stack.size(); i-- > 0;) mm->UnloadModule(stack[i]);
  mm->UnregCallback(CB_LOADZONE, reinterpret_cast<void *>(load_zone));
  UnregTestLoader(mm);
  DeInitModuleManager(mm);

  report(out, "stored logins, 1000 stored", small);
  if (large > 1000) {
    char what[64];
    snprintf(what, sizeof what, "stored logins, %d stored", large);
    report(out, what, big);
  }
  report(out, "udp echo", echo);
  fprintf(out, "stored logins, 1000 stored: %.0f/s, udp echo %.0f/s, ratio %.2f\n", small.rate(),
          echo.rate(), small.rate() / echo.rate());
  if (large > 1000)
    fprintf(out, "stored logins, %d stored: %.0f/s, beside 1000 stored: ratio %.2f\n", large,
            big.rate(), big.rate() / small.rate());
  return 0;
}
