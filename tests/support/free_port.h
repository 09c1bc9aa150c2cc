// A UDP or TCP port on 127.0.0.1 that nothing was bound to a moment ago.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

inline int free_port(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  bind(fd, (sockaddr *)&a, sizeof a);
  getsockname(fd, (sockaddr *)&a, &l);
  close(fd);
  return ntohs(a.sin_port);
}

inline int free_udp_port() {
  return free_port(SOCK_DGRAM);
}

inline int free_tcp_port() {
  return free_port(SOCK_STREAM);
}
