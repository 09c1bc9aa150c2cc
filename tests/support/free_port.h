// A UDP port on 127.0.0.1 that nothing was bound to a moment ago. It lies below the
// range the system hands to sockets bound to no port of their own: parallel tests open
// client sockets all the time, and one of them could take a port from that range before
// the server it was picked for binds it.
#pragma once

#include <arpa/inet.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

inline bool udp_port_free(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  bool ok = bind(fd, (sockaddr *)&a, sizeof a) == 0;
  close(fd);
  return ok;
}

inline int free_udp_port() {
  int low = 32768;
  if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%d", &low) != 1) low = 32768;
    fclose(f);
  }
  int first = low - 16384 < 1024 ? 1024 : low - 16384;
  thread_local std::mt19937 rng(std::random_device{}());
  for (int tries = 0; first < low && tries < 1000; tries++) {
    int port = first + (int)(rng() % (unsigned)(low - first));
    if (udp_port_free(port)) return port;
  }
  // No room below the range: one from it, as the system picks.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  bind(fd, (sockaddr *)&a, sizeof a);
  getsockname(fd, (sockaddr *)&a, &l);
  close(fd);
  return ntohs(a.sin_port);
}
