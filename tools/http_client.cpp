#include "tools/http_client.h"

#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

HttpAnswer http_request(const std::string &url, const std::string &method, const std::string &path,
                        const std::string &token, const std::string &body, int timeout_ms) {
  HttpAnswer a;
  static const char scheme[] = "http://";
  if (url.compare(0, sizeof scheme - 1, scheme) != 0) {
    a.error = url.compare(0, 8, "https://") == 0 ? "https:// is not supported by this client"
                                                 : "the URL must begin with http://";
    return a;
  }
  std::string hostport = url.substr(sizeof scheme - 1);
  hostport = hostport.substr(0, hostport.find('/'));
  size_t colon = hostport.rfind(':');
  std::string host = colon == std::string::npos ? hostport : hostport.substr(0, colon);
  std::string port = colon == std::string::npos ? "80" : hostport.substr(colon + 1);
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); e != 0) {
    a.error = std::string("can't resolve ") + host + ": " + gai_strerror(e);
    return a;
  }
  int fd = -1;
  for (addrinfo *ai = res; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      a.error = std::string("can't connect to ") + hostport + ": " + strerror(errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) return a;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + hostport +
                    "\r\nConnection: close\r\nAccept: application/json\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  if (method != "GET") {
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  for (size_t sent = 0; sent < req.size();) {
    ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      a.error = std::string("can't send the request: ") + strerror(errno);
      close(fd);
      return a;
    }
    sent += (size_t)n;
  }
  std::string all;
  char buf[8192];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, (size_t)n);
  close(fd);
  size_t end = all.find("\r\n\r\n");
  if (all.compare(0, 9, "HTTP/1.1 ") != 0 && all.compare(0, 9, "HTTP/1.0 ") != 0) {
    a.error = all.empty() ? "no answer" : "not an HTTP answer";
    return a;
  }
  if (end == std::string::npos) {
    a.error = "the answer ends within its headers";
    return a;
  }
  a.status = atoi(all.c_str() + 9);
  a.body = all.substr(end + 4);
  return a;
}
