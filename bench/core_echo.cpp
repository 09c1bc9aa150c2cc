// Request/answer throughput of core login requests against a plain UDP echo, both
// over loopback with 16 requests outstanding.
//
//   core_echo          runs net and proto_core in this process, location 3
//   core_echo PORT     measures a server already listening on 127.0.0.1:PORT
//
// Exits 1 when the core server answers at less than half the echo's rate or loses
// a request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "bench/in_process.h"
#include "core/module.h"
#include "net/net.h"
#include "net/proto_core.h"
#include "tests/support/test_loader.h"

// Times a login request server and an echo server one after the other with the same client, so the
// two rates differ by the server's work and not by the load. main either starts the modules in
// this process or takes a port from the command line, then runs run_client against that port and
// against an echo thread. The client keeps a fixed window of requests open and matches answers by
// the sequence number each request carries. The two results become a ratio, and the ratio and the
// core losses decide the exit code.
#define WINDOW 16
#define REQUESTS 200000
// A request unanswered this long counts as lost.
#define LOST_MILLIS 500

// Set only when the server runs in this process; with a port argument it stays null and nothing
// touches it.
static ModmanIface *mm;

static sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Reads back the port the kernel picked for a socket bound to port 0, in host byte order.
static int bound_port(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
  return ntohs(a.sin_port);
}

// The port is free only at the moment of the call: the probing socket is closed before returning,
// so another process can take the number first.
static int free_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(0);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  int port = bound_port(fd);
  close(fd);
  return port;
}

// Returns the port of location 3, or 0.
static int start_core_server(NetIface **netp, CoreIface **corep) {
  mm = InitModuleManager();
  RegTestLoader(mm);
  for (const char *m : {"<test> logman", "<test> net", "<test> proto_core"})
    if (mm->LoadModule_(m)) return 0;
  NetIface *net = *netp = GetIface<NetIface>(mm, I_NET);
  CoreIface *core = *corep = GetIface<CoreIface>(mm, I_CORE);
  net->CreateNewSocket(LOC_BILLING, 1);
  // A port from free_port can be taken before the endpoint binds it, so a failed connect tries
  // again with a new one, up to 20 times.
  for (int attempt = 0; attempt < 20; attempt++) {
    int port = free_port();
    net->CreateNewEndpoint(LOC_BILLING, "127.0.0.1", port);
    if (net->ConnectToLocation(LOC_BILLING)) {
      core->UseCoreProtocol(LOC_BILLING);
      return port;
    }
  }
  return 0;
}

// Interfaces go back before the modules behind them are unloaded, and the loader is unregistered
// only after that.
static void stop_core_server(NetIface *net, CoreIface *core) {
  core->StopUsingCoreProtocol(LOC_BILLING);
  mm->ReleaseInterface(core);
  mm->ReleaseInterface(net);
  mm->UnloadAllModules();
  UnregTestLoader(mm);
  DeInitModuleManager(mm);
}

// A zero-length datagram stops it.

struct Result {
  int answered;
  int lost;
  // Includes the time spent waiting for requests that ended up lost.
  double seconds;
};

// The sequence number goes out low byte first at offsets 2-5: 1000 (0x3E8) is sent as E8 03 00 00.
static void send_request(int fd, uint32_t seq) {
  byte pkt[8] = {0x00,
                 0x01,
                 static_cast<byte>(seq),
                 static_cast<byte>(seq >> 8),
                 static_cast<byte>(seq >> 16),
                 static_cast<byte>(seq >> 24),
                 0x01,
                 0x00};
  send(fd, pkt, sizeof(pkt), 0);
}

// Both servers answer with the request's key at offsets 2-5.
static Result run_client(int port) {
  // Connecting the UDP socket lets send work without an address and drops datagrams from other
  // senders.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in server = loopback(port);
  connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof(server));
  // One flag per sequence number, set while its request is unsettled, so each request is counted
  // once, as answered or as lost.
  std::vector<char> open(REQUESTS, 0);
  int sent = 0, answered = 0, lost = 0, outstanding = 0;

  auto start = std::chrono::steady_clock::now();
  while (answered + lost < REQUESTS) {
    while (outstanding < WINDOW && sent < REQUESTS) {
      open[static_cast<size_t>(sent)] = 1;
      send_request(fd, static_cast<uint32_t>(sent++));
      outstanding++;
    }
    pollfd p{fd, POLLIN, 0};
    // The timeout runs from the last datagram, not from each send. After that much silence
    // everything still open is lost and the window starts empty; until then a lost request keeps
    // its slot.
    if (poll(&p, 1, LOST_MILLIS) <= 0) {
      for (size_t i = 0; i < static_cast<size_t>(sent); i++)
        if (open[i]) open[i] = 0, lost++;
      outstanding = 0;
      continue;
    }
    byte buf[64];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    // Too short to hold the key; a recv error (-1) ends up here too.
    if (n < 6) continue;
    uint32_t seq = get_u32(buf + 2);
    // The range check comes first because seq indexes open. A duplicate, or an answer to a request
    // already given up, finds its flag cleared and changes no count.
    if (seq < static_cast<uint32_t>(sent) && open[seq]) {
      open[seq] = 0;
      answered++;
      outstanding--;
    }
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  close(fd);
  return {answered, lost, took.count()};
}

static void report(const char *what, const Result &r) {
  printf("%-11s %d answered, %d lost, %.3f s: %.0f answers/s\n", what, r.answered, r.lost,
         r.seconds, r.answered / r.seconds);
}

int main(int argc, char **argv) {
  NetIface *net = nullptr;
  CoreIface *core = nullptr;
  // An argument that is not a number becomes 0 and ends in exit code 4, like a failed start.
  int coreport = argc > 1 ? atoi(argv[1]) : start_core_server(&net, &core);
  if (coreport <= 0) {
    fprintf(stderr, "no core server\n");
    return 4;
  }

  int echofd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in ea = loopback(0);
  bind(echofd, reinterpret_cast<sockaddr *>(&ea), sizeof(ea));
  int echoport = bound_port(echofd);
  pthread_t echo;
  pthread_create(&echo, nullptr, echo_thread, &echofd);

  Result c = run_client(coreport);
  Result e = run_client(echoport);

  int stopfd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = loopback(echoport);
  // UDP delivers an empty datagram as a receive of length 0. The join must follow before echofd is
  // closed, since the thread works on that socket.
  sendto(stopfd, "", 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
  pthread_join(echo, nullptr);
  close(stopfd);
  close(echofd);
  // net is null when the server was already running elsewhere, which is then left alone.
  if (net) stop_core_server(net, core);

  double crate = c.answered / c.seconds, erate = e.answered / e.seconds;
  report("core login", c);
  report("udp echo", e);
  printf("ratio core/echo: %.2f\n", crate / erate);
  printf("datagrams lost: core %d, echo %d\n", c.lost, e.lost);
  // Only core losses count here. At 120,000 against 200,000 answers/s the ratio is 0.60 and the
  // goal is met, but a single lost core request misses it.
  bool met = crate >= erate / 2 && c.lost == 0;
  printf("goal (at least half the echo's rate, nothing lost): %s\n", met ? "met" : "missed");
  return met ? 0 : 1;
}
