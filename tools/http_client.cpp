/*
 * Sends one HTTP request over a fresh connection and returns the complete answer. http_request
 * splits the URL, connects to the first address that accepts and, for https, has Tls::start do the
 * handshake on that socket. From then on the put and get lambdas hide whether bytes pass through
 * GnuTLS or go straight to the socket. The request asks the server to close the connection, and
 * that close marks the end of the answer. Failures come back as status 0 with the reason in error.
 */
#include "tools/http_client.h"

#include <errno.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// A TLS session over a connected socket, the server's certificate checked against cafile
// (the system's authorities when empty) and the host's name or address.
struct Tls {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t session = nullptr;
  // The session refers to the credentials, so it is released first. The socket is not closed here:
  // http_request owns it. For plain HTTP both pointers stay null and nothing happens.
  ~Tls() {
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  bool start(int fd, const std::string &host, const std::string &cafile, int timeout_ms,
             std::string *error) {
    int r = gnutls_certificate_allocate_credentials(&cred);
    if (r >= 0)
      r = cafile.empty()
              ? gnutls_certificate_set_x509_system_trust(cred)
              : gnutls_certificate_set_x509_trust_file(cred, cafile.c_str(), GNUTLS_X509_FMT_PEM);
    // Both trust calls return the number of certificates loaded, so 0 is a failure here just as a
    // negative code is.
    if (r <= 0) {
      *error = cafile.empty() ? "no certificate authorities to check the server with"
                              : "can't read the certificates of " + cafile;
      return false;
    }
    if (gnutls_init(&session, GNUTLS_CLIENT) < 0 || gnutls_set_default_priority(session) < 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred) < 0) {
      *error = "can't set up TLS";
      return false;
    }
    if (host.find_first_not_of("0123456789.") != std::string::npos)
      gnutls_server_name_set(session, GNUTLS_NAME_DNS, host.data(), host.size());
    // Makes the handshake itself fail on an untrusted certificate or a wrong name, so it has to be
    // set before the handshake starts.
    gnutls_session_set_verify_cert(session, host.c_str(), 0);
    gnutls_transport_set_int(session, fd);
    gnutls_handshake_set_timeout(session, (unsigned)timeout_ms);
    // Resumes after non-fatal results such as an interruption; the timeout set above is a fatal
    // one and ends the loop.
    do {
      r = gnutls_handshake(session);
    } while (r < 0 && !gnutls_error_is_fatal(r));
    if (r < 0) {
      *error = std::string("TLS handshake failed: ") + gnutls_strerror(r);
      return false;
    }
    return true;
  }
};

}  // namespace

HttpAnswer http_request(const std::string &url, const std::string &method, const std::string &path,
                        const std::string &token, const std::string &body, int timeout_ms,
                        const std::string &cafile) {
  HttpAnswer a;
  bool tls = url.compare(0, 8, "https://") == 0;
  if (!tls && url.compare(0, 7, "http://") != 0) {
    a.error = "the URL must begin with http:// or https://";
    return a;
  }
  std::string hostport = url.substr(tls ? 8 : 7);
  hostport = hostport.substr(0, hostport.find('/'));
  size_t colon = hostport.rfind(':');
  std::string host = colon == std::string::npos ? hostport : hostport.substr(0, colon);
  std::string port = colon == std::string::npos ? (tls ? "443" : "80") : hostport.substr(colon + 1);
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
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. Set before
    // connect, which on Linux the send timeout bounds too.
    timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // Overwritten by each address that fails, and kept even if a later one connects, so callers
      // must judge by status and not by error.
      a.error = std::string("can't connect to ") + hostport + ": " + strerror(errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) return a;
  Tls session;
  if (tls && !session.start(fd, host, cafile, timeout_ms, &a.error)) {
    close(fd);
    return a;
  }
  auto put = [&](const char *data, size_t len) -> ssize_t {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    if (!tls) return send(fd, data, len, MSG_NOSIGNAL);
    ssize_t n;
    do {
      n = gnutls_record_send(session.session, data, len);
    } while (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED);
    return n;
  };
  // 0 at the end of the answer; a server that closes without TLS's closing message ends it
  // too (the answer is whole only if its length says so, which the caller's parse sees).
  auto get = [&](char *buf, size_t len) -> ssize_t {
    if (!tls) return recv(fd, buf, len, 0);
    ssize_t n;
    do {
      n = gnutls_record_recv(session.session, buf, len);
    } while (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED);
    return n == GNUTLS_E_PREMATURE_TERMINATION ? 0 : n;
  };
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + hostport +
                    "\r\nConnection: close\r\nAccept: application/json\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  // Sent for an empty body too, so a DELETE carries Content-Length: 0.
  if (method != "GET") {
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  // One call may take only part of the request, so sending goes on from where the last one
  // stopped.
  for (size_t sent = 0; sent < req.size();) {
    ssize_t n = put(req.data() + sent, req.size() - sent);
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
  while ((n = get(buf, sizeof buf)) > 0) all.append(buf, (size_t)n);
  // Announces the end of our side only, without waiting for the server's closing message.
  if (tls) gnutls_bye(session.session, GNUTLS_SHUT_WR);
  close(fd);
  size_t end = all.find("\r\n\r\n");
  // Tested before the missing header end, so that an empty or foreign answer gets its own message.
  if (all.compare(0, 9, "HTTP/1.1 ") != 0 && all.compare(0, 9, "HTTP/1.0 ") != 0) {
    a.error = all.empty() ? "no answer" : "not an HTTP answer";
    return a;
  }
  if (end == std::string::npos) {
    a.error = "the answer ends within its headers";
    return a;
  }
  // The prefix checked above is 9 characters long, so the code starts at offset 9 and atoi stops
  // at the space after it: "HTTP/1.1 403 Forbidden" gives 403.
  a.status = atoi(all.c_str() + 9);
  a.body = all.substr(end + 4);
  return a;
}
