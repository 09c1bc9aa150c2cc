// A UDP or TCP port on 127.0.0.1 that nothing was bound to a moment ago. It lies below
// the range the system hands to sockets bound to no port of their own: parallel tests
// open client sockets all the time, and one of them could take a port from that range
// before the server it was picked for binds it.
#pragma once

#include <arpa/inet.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

// Binds port, or the system's pick for 0; returns the port bound, or -1.
inline int bind_port(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  socklen_t l = sizeof a;
  int got = -1;
  if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &l) == 0)
    got = ntohs(a.sin_port);
  close(fd);
  return got;
}

inline int free_port(int type) {
  int low = 32768;
  if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%d", &low) != 1) low = 32768;
    fclose(f);
  }
  int first = low - 16384 < 1024 ? 1024 : low - 16384;
  thread_local std::mt19937 rng(std::random_device{}());
  for (int tries = 0; first < low && tries < 1000; tries++) {
    int port = first + (int)(rng() % (unsigned)(low - first));
    if (bind_port(type, port) == port) return port;
  }
  // No room below the range: one from it, as the system picks.
  return bind_port(type, 0);
}

inline int free_udp_port() {
  return free_port(SOCK_DGRAM);
}

inline int free_tcp_port() {
  return free_port(SOCK_STREAM);
}
