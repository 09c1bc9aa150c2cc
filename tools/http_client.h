// A minimal blocking HTTP/1.1 client for billerctl and the tests of the admin API: one
// request per connection, the answer read until the server closes it.
#pragma once

#include <string>

struct HttpAnswer {
  // 0 when no answer came; then error says why.
  int status = 0;
  std::string body;
  std::string error;
};

// url: "http://host:port" (a path after it is ignored). body is sent with Content-Length
// when the method is not GET; token, when not empty, as "Authorization: Bearer <token>".
// timeout_ms bounds each read and write.
HttpAnswer http_request(const std::string &url, const std::string &method, const std::string &path,
                        const std::string &token, const std::string &body, int timeout_ms = 30000);
