// A minimal blocking HTTP/1.1 client, with TLS through GnuTLS, for billerctl and the tests
// of the admin API: one request per connection, the answer read until the server closes it.
#pragma once

#include <string>

struct HttpAnswer {
  // 0 when no answer came; then error says why.
  int status = 0;
  std::string body;
  std::string error;
};

// url: "http://host:port" or "https://host:port" (a path after it is ignored). body is
// sent with Content-Length when the method is not GET; token, when not empty, as
// "Authorization: Bearer <token>". timeout_ms bounds each read and write and the TLS
// handshake. With https the server's certificate must be signed by one of cafile's
// certificates (PEM; the system's authorities when empty) and name the host.
HttpAnswer http_request(const std::string &url, const std::string &method, const std::string &path,
                        const std::string &token, const std::string &body, int timeout_ms = 30000,
                        const std::string &cafile = "");
