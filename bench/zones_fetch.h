// One GET /zones.json from the metrics module, for the benchmarks that time the page.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// ms for one GET /zones.json on a fresh connection, to the end of the answer; -1 if the
// page did not come.
inline double fetch_zones_ms(int port) {
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static const char req[] = "GET /zones.json HTTP/1.0\r\n\r\n";
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            send(fd, req, sizeof req - 1, 0) == static_cast<ssize_t>(sizeof req - 1);
  char buf[4096];
  ssize_t got = 0, n;
  while (ok && (n = recv(fd, buf, sizeof buf, 0)) > 0) got += n;
  close(fd);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  return ok && got > 0 ? static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e3 +
                             static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e6
                       : -1;
}
