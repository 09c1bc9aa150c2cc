// What a chat line and a squad message cost the receive thread, in process, with few and
// with many stored players: the stored records are made directly through the registry
// (as a database load makes them, squads included, but without links), and the players
// that send and listen are linked to zones whose addresses are local sockets, then
// reported logged in. Each figure is the best of several rounds of lines from one sender:
// to one listener with STORED stored players, beside the same with 1,000; and a line to
// 12,800 listeners on 64 zones, the time the thread that handles it is kept from the next
// datagram (another zone's), with 1,000,000 stored, and the time until an answer sent to
// a player of another zone right after it arrives there.
//
//   reach_bench [STORED]   (default 1000000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "billing/billing.h"
#include "commands/cmdman.h"
#include "core/logman.h"
#include "messaging/privs.h"
#include "net/net.h"
#include "proto/text.h"
#include "registry/player.h"
#include "registry/zone.h"
#include "tests/support/stacks.h"
#include "tests/support/test_loader.h"

namespace {

void quiet_log(unsigned char, const char *, ...) {}
LogmanIface quiet_logman = {
    .head = INTERFACE_HEAD_INIT(I_LOGMAN, "logman-bench"),
    .Log = quiet_log,
    .Hold = nullptr,
    .Configure = nullptr,
    .Format = nullptr,
};

constexpr const auto &stack = stacks::kSquadsChatsQuiet;

struct Hub {
  Zone zone{};
  int fd = -1;
};

// The datagrams the zones received.
long drain(std::vector<Hub> &hubs) {
  char buf[2048];
  long n = 0;
  for (Hub &h : hubs)
    while (recv(h.fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) n++;
  return n;
}

struct Run {
  double chat_us, squad_us;
  // From the chat line's handling to the arrival of an answer to another zone's player,
  // sent right after it.
  double answer_us;
};

// Microseconds per line, best of rounds: listeners players on zones hubs each listing
// "public" and in squad "Wolves", beside stored offline players (half of them in Wolves).
Run run(int stored, int listeners, int zones, int lines) {
  ModmanIface *mm = InitModuleManager();
  RegTestLoader(mm);
  mm->RegInterface(&quiet_logman);
  for (const char *m : stack)
    if (mm->LoadModule_((std::string("<test> ") + m).c_str())) Error(4, "can't load %s", m);
  NetIface *net = GetIface<NetIface>(mm, I_NET);
  PlayerIface *pd = GetIface<PlayerIface>(mm, I_PLAYER);
  CmdmanIface *cmd = GetIface<CmdmanIface>(mm, I_CMDMAN);
  TextIface *text = GetIface<TextIface>(mm, I_TEXT);
  net->CreateNewSocket(LOC_BILLING, 1);
  net->CreateNewEndpoint(LOC_BILLING, "127.0.0.1", 0);
  net->ConnectToLocation(LOC_BILLING);

  // The zones of the listeners, then the other zone, whose socket is not drained.
  std::vector<Hub> hubs(static_cast<size_t>(zones) + 1);
  for (Hub &h : hubs) {
    h.fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(h.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (bind(h.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) ||
        getsockname(h.fd, reinterpret_cast<sockaddr *>(&a), &alen))
      Error(4, "no zone socket");
    h.zone.addr = a;
    h.zone.connected = 1;
  }
  Hub other = hubs.back();
  hubs.pop_back();
  timeval limit = {5, 0};
  setsockopt(other.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  for (int i = 0; i < stored; i++) {
    Player *p = pd->NewPlayer();
    snprintf(p->name, sizeof p->name, "Stored%07d", i);
    if (i % 2) memcpy(p->squad, "Wolves", 6);
    pd->Lock();
    LLAddLast(&pd->playerlist, p);
    pd->Unlock();
  }
  // The sender first, then its listeners, spread over the zones in turn.
  std::vector<PlayerLink> links(static_cast<size_t>(listeners) + 2);
  std::vector<Player *> online;
  for (int i = 0; i <= listeners; i++) {
    Player *p = pd->NewPlayer();
    snprintf(p->name, sizeof p->name, i ? "Ear%05d" : "Talker", i);
    memcpy(p->squad, "Wolves", 6);
    Zone *z = &hubs[static_cast<size_t>(i % zones)].zone;
    links[static_cast<size_t>(i)] = {z, p, i};
    pd->Lock();
    LLAddLast(&pd->playerlist, p);
    p->zone = z;
    p->connected = 1;
    LLAddFirst(&p->links, &links[static_cast<size_t>(i)]);
    pd->Unlock();
    DoCallbacks<PlayerActionFunc>(mm, CB_PLAYERACTION, p, ACTION_LOGIN);
    cmd->Command("?chat public", p, 0);
    online.push_back(p);
  }
  Player *asker = pd->NewPlayer();
  snprintf(asker->name, sizeof asker->name, "Asker");
  links.back() = {&other.zone, asker, 1};
  pd->Lock();
  LLAddLast(&pd->playerlist, asker);
  asker->zone = &other.zone;
  asker->connected = 1;
  LLAddFirst(&asker->links, &links.back());
  pd->Unlock();
  DoCallbacks<PlayerActionFunc>(mm, CB_PLAYERACTION, asker, ACTION_LOGIN);
  online.push_back(asker);
  drain(hubs);

  // receivers: of each line, which must all arrive.
  auto best_us = [&](long receivers, auto send) {
    double best = 1e30;
    long got = 0;
    for (int round = 0; round < 5; round++) {
      double total = 0;
      for (int i = 0; i < lines; i++) {
        auto t0 = std::chrono::steady_clock::now();
        send();
        auto t1 = std::chrono::steady_clock::now();
        total += std::chrono::duration<double, std::micro>(t1 - t0).count();
        // Let the copies go out before the next line, as between two zones' lines.
        if (listeners > 64 || i % 64 == 63) {
          while (!net->CopiesRoom()) usleep(100);
          got += drain(hubs);
        }
      }
      best = std::min(best, total / lines);
      // The last copies may still be on their way.
      for (int wait = 0; wait < 1000 && got < receivers * lines * (round + 1); wait++) {
        usleep(1000);
        got += drain(hubs);
      }
    }
    if (got != receivers * lines * 5)
      Error(4, "%ld datagrams arrived, not %ld", got, receivers * lines * 5);
    return best;
  };
  Run r;
  r.chat_us = best_us(
      listeners, [&] { DoCallbacks<ChatMsgFunc>(mm, CB_CHATMSG, online[0], "1", "hello there"); });
  r.squad_us = best_us(listeners + 1, [&] {
    DoCallbacks<PrivSquadMsgFunc>(mm, CB_PRIVSQUADMSG, "Talker", "wolves", 0, "hello there");
  });
  r.answer_us = best_us(listeners, [&] {
    DoCallbacks<ChatMsgFunc>(mm, CB_CHATMSG, online[0], "1", "hello there");
    text->SendCommandResponse(asker, "answer");
    char buf[2048];
    if (recv(other.fd, buf, sizeof buf, 0) < 0) Error(4, "the other zone got no answer");
  });
  drain(hubs);

  pd->Lock();
  for (Player *p : online) LLEmpty(&p->links);
  pd->Unlock();
  mm->ReleaseInterface(text);
  mm->ReleaseInterface(cmd);
  mm->ReleaseInterface(pd);
  mm->ReleaseInterface(net);
  mm->UnloadAllModules();
  for (Hub &h : hubs) close(h.fd);
  close(other.fd);
  UnregTestLoader(mm);
  mm->UnregInterface(&quiet_logman);
  DeInitModuleManager(mm);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  int stored = argc > 1 ? atoi(argv[1]) : 1000000;
  char dir[] = "/tmp/reach_bench.XXXXXX";
  if (!mkdtemp(dir) || chdir(dir)) Error(4, "no work directory");
  mkdir("conf", 0755);
  FILE *f = fopen("conf/global.conf", "w");
  fputs("[General]\nPerPlayerBytes = 4000\n", f);
  fclose(f);
  f = fopen("conf/groupdef.conf", "w");
  fputs("[default]\ncmd_chat = 1\n", f);
  fclose(f);
  f = fopen("conf/staff.conf", "w");
  fputs("[Global]\n", f);
  fclose(f);

  Run few = run(1000, 1, 1, 2000);
  Run many = run(stored, 1, 1, 200);
  printf("chat line to 1 listener, 1000 stored: %.3f ms\n", few.chat_us / 1000);
  printf("chat line to 1 listener, %d stored: %.3f ms (x%.2f)\n", stored, many.chat_us / 1000,
         many.chat_us / few.chat_us);
  printf("squad message to 1 other member, 1000 stored: %.3f ms\n", few.squad_us / 1000);
  printf("squad message to 1 other member, %d stored: %.3f ms (x%.2f)\n", stored,
         many.squad_us / 1000, many.squad_us / few.squad_us);
  Run wide = run(stored, 12800, 64, 20);
  printf("chat line to 12800 listeners on 64 zones, %d stored: the receive thread held %.3f ms\n",
         stored, wide.chat_us / 1000);
  printf("squad message to 12800 members on 64 zones, %d stored: the receive thread held %.3f ms\n",
         stored, wide.squad_us / 1000);
  printf("another zone's answer right after that chat line, %d stored: %.3f ms\n", stored,
         wide.answer_us / 1000);
  printf(
      "RESULT chat1k_ms=%.4f chat_ms=%.4f squad1k_ms=%.4f squad_ms=%.4f wide_chat_ms=%.3f "
      "answer_ms=%.3f\n",
      few.chat_us / 1000, many.chat_us / 1000, few.squad_us / 1000, many.squad_us / 1000,
      wide.chat_us / 1000, wide.answer_us / 1000);
  return 0;
}
