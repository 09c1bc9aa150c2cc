/*
 * Sends one request on a fresh socket, collects bytes until recv yields no more, and only then
 * splits the answer, so every early return hands back the default reply with status 0.
 */
#include "tests/support/http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

HttpReply http_get(int port, const std::string &path, const std::string &extra_headers,
                   int timeout_ms) {
  HttpReply r;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return r;
  // Bounds each single send or recv, not the whole exchange; 1500 ms becomes 1 s and 500000 us.
  timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return r;
  }
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  // An empty string must add nothing, since a bare CRLF here would already end the request's
  // headers.
  if (!extra_headers.empty()) req += extra_headers + "\r\n";
  req += "\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return r;
  }
  std::string all;
  char buf[8192];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t end = all.find("\r\n\r\n");
  if (all.compare(0, 9, "HTTP/1.0 ") != 0 && all.compare(0, 9, "HTTP/1.1 ") != 0) return r;
  if (end == std::string::npos) return r;
  // Both accepted prefixes are 9 characters long, so "HTTP/1.1 200 OK" is read from "200".
  r.status = atoi(all.c_str() + 9);
  // Keeps the status line, without the final CRLF.
  r.headers = all.substr(0, end);
  r.body = all.substr(end + 4);
  return r;
}
