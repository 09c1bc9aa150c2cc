// A blocking HTTP/1.0 GET on 127.0.0.1 for the tests of the metrics endpoint.
#pragma once

#include <string>

struct HttpReply {
  // 0 when no answer came (refused, closed or the hang limit passed).
  int status = 0;
  std::string headers;
  std::string body;
};

// extra_headers are whole lines without their CRLF, joined by "\r\n".
HttpReply http_get(int port, const std::string &path, const std::string &extra_headers = "",
                   int timeout_ms = 30000);
