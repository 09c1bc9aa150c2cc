// Pieces of the benchmarks that run the modules in their own process: stored players
// made through the registry, and the raw UDP echo the login figures stand beside.
#pragma once

#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include "registry/player.h"

inline std::string bench_player_name(int i) {
  char b[32];
  snprintf(b, sizeof b, "player%07d", i);
  return b;
}

// Stored players bench_player_name(from)..(to-1), password "pw", as loads leave them.
inline void add_players(PlayerIface *pd, int from, int to) {
  for (int i = from; i < to; i++) {
    Player *p = pd->NewPlayer();
    std::string n = bench_player_name(i);
    memcpy(p->name, n.data(), n.size());
    memcpy(p->password, "pw", 2);
    pd->Lock();
    LLAddLast(&pd->playerlist, p);
    pd->Unlock();
  }
}

// Answers every datagram on the socket *arg with itself until one of length 0.
inline void *echo_thread(void *arg) {
  int fd = *static_cast<int *>(arg);
  unsigned char buf[2048];
  for (;;) {
    sockaddr_in from;
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n == 0) break;
    if (n > 0) sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), fl);
  }
  return nullptr;
}
