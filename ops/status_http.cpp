// The metrics module's requests, on the HTTP thread (libmicrohttpd), the probes of the
// main loop and of readiness among them, and the deadlines of its connections, kept by
// the main loop's timer.
#include <arpa/inet.h>
#include <errno.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sodium.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/logman.h"
#include "core/readiness.h"
#include "ops/status_internal.h"
#include "util/mutex.h"

// A main loop that has not turned for this long, in ticks, fails /healthz. Its passes
// are 5 ms apart; only a timer or a module command that hangs holds it for seconds.
#define STALL_TICKS 1000

namespace metricsmod {

// ------------------------------------------------------------------ HTTP

static MHD_Result reply(MHD_Connection *c, unsigned status, const char *type,
                        const std::string &body) {
  MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, "Content-Type", type);
  MHD_add_response_header(r, "Cache-Control", "no-store");
  if (status == MHD_HTTP_UNAUTHORIZED) MHD_add_response_header(r, "WWW-Authenticate", "Bearer");
  MHD_Result ret = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ret;
}

// In constant time, so the time an answer takes says nothing about how much of a guess
// was right.
static bool token_ok(const char *header) {
  static const char prefix[] = "Bearer ";
  if (!header || strncmp(header, prefix, sizeof prefix - 1) != 0) return false;
  const char *got = header + sizeof prefix - 1;
  return strlen(got) == token.size() && sodium_memcmp(got, token.data(), token.size()) == 0;
}

static const sockaddr_in *client_of(MHD_Connection *c) {
  const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!ci || !ci->client_addr || ci->client_addr->sa_family != AF_INET) return nullptr;
  return reinterpret_cast<const sockaddr_in *>(ci->client_addr);
}

static std::string client_text(MHD_Connection *c) {
  const sockaddr_in *a = client_of(c);
  return a ? address_text(*a) : "?";
}

// ------------------------------------------------------------------ probes

// A service manager's or an orchestrator's probes come from this machine and carry no
// token, so from a loopback address they need none, whatever Listen is; from any other
// address the token applies as to every path: the answers say little, but that the
// database is away is still the operator's to know.
static bool probe_without_token(MHD_Connection *c, const char *url) {
  if (strcmp(url, "/healthz") != 0 && strcmp(url, "/readyz") != 0) return false;
  const sockaddr_in *a = client_of(c);
  return a && (ntohl(a->sin_addr.s_addr) >> 24) == 127;
}

static MHD_Result healthz(MHD_Connection *c) {
  int silent = readiness::ticks_since_turn();
  if (silent < 0)
    return reply(c, MHD_HTTP_SERVICE_UNAVAILABLE, "text/plain", "the main loop is not running\n");
  if (silent >= STALL_TICKS)
    return reply(c, MHD_HTTP_SERVICE_UNAVAILABLE, "text/plain",
                 "the main loop has not turned for " + std::to_string(silent / 100) + " s\n");
  return reply(c, MHD_HTTP_OK, "text/plain", "ok\n");
}

static MHD_Result readyz(MHD_Connection *c) {
  std::string why = readiness::missing();
  if (!why.empty())
    return reply(c, MHD_HTTP_SERVICE_UNAVAILABLE, "text/plain", "not ready: " + why + "\n");
  return reply(c, MHD_HTTP_OK, "text/plain", "ready\n");
}

// ------------------------------------------------------- connection deadlines

static HttpConn *conn_of(MHD_Connection *c) {
  const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return ci ? static_cast<HttpConn *>(ci->socket_context) : nullptr;
}

// The HTTP thread. libmicrohttpd notifies the closing before it closes the socket, so
// while a record is in the list its descriptor is still that connection's.
void connection_notice(void *, MHD_Connection *c, void **context,
                       MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    HttpConn *h = new HttpConn{ci ? ci->connect_fd : -1, current_ticks(), false, false, false};
    MutexLock g(connmtx);
    conns.push_back(h);
    *context = h;
    return;
  }
  HttpConn *h = static_cast<HttpConn *>(*context);
  if (!h) return;
  {
    MutexLock g(connmtx);
    std::erase(conns, h);
  }
  *context = nullptr;
  delete h;
}

// The HTTP thread: the request's headers are in (inrequest) or its answer has gone.
static void request_phase(MHD_Connection *c, bool inrequest) {
  HttpConn *h = conn_of(c);
  if (!h) return;
  MutexLock g(connmtx);
  h->inrequest = inrequest;
  if (!inrequest) {
    h->answered = true;
    h->since = current_ticks();
  }
}

void request_done(void *, MHD_Connection *c, void **, MHD_RequestTerminationCode) {
  request_phase(c, false);
}

// The main loop's timer. Shutting the socket down wakes the HTTP thread, which then
// closes the connection as one the client ended, so the slot frees at once.
int cut_late_connections(void *) {
  int now = current_ticks(), silent = 0;
  {
    MutexLock g(connmtx);
    for (HttpConn *h : conns) {
      if (h->inrequest || h->cut || h->fd < 0 || TICK_DIFF(now, h->since) < headerticks) continue;
      shutdown(h->fd, SHUT_RDWR);
      h->cut = true;
      // A kept-alive connection that asks nothing more is ended the same way, unlogged.
      if (!h->answered) silent++;
    }
  }
  if (silent)
    lm->Log(L_INFO, "<metrics> closed %d connection%s without a whole request within %d s", silent,
            silent == 1 ? "" : "s", headerticks / 100);
  return 1;
}

// The HTTP thread.
MHD_Result handle(void *, MHD_Connection *c, const char *url, const char *method, const char *,
                  const char *, size_t *upload_size, void **state) {
  // The first call per request comes as soon as its headers are in, before any body is
  // read: a request is refused there, so nothing that it sends after its headers costs
  // the server anything. The answer comes on a later call.
  static int announced;
  if (!*state) {
    *state = &announced;
    request_phase(c, true);
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)
      return reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain", "GET only\n");
    if (needtoken && !probe_without_token(c, url) &&
        !token_ok(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION))) {
      lm->Log(L_MALICIOUS, "<metrics> request for %.200s from %s without a valid token", url,
              client_text(c).c_str());
      return reply(c, MHD_HTTP_UNAUTHORIZED, "text/plain", "a valid bearer token is required\n");
    }
    return MHD_YES;
  }
  if (*upload_size) {
    *upload_size = 0;
    return MHD_YES;
  }
  if (strcmp(url, "/metrics") == 0)
    return reply(c, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8", render_metrics());
  if (strcmp(url, "/zones.json") == 0)
    return reply(c, MHD_HTTP_OK, "application/json", render_zones_json());
  if (strcmp(url, "/") == 0)
    return reply(c, MHD_HTTP_OK, "text/html; charset=utf-8", render_page());
  if (strcmp(url, "/healthz") == 0) return healthz(c);
  if (strcmp(url, "/readyz") == 0) return readyz(c);
  return reply(c, MHD_HTTP_NOT_FOUND, "text/plain", "not found\n");
}

// "a.b.c.d:port"; false when it is not one.
bool parse_listen(const char *where, sockaddr_in *a) {
  const char *colon = strrchr(where, ':');
  if (!colon || colon == where || colon - where >= INET_ADDRSTRLEN) return false;
  char ip[INET_ADDRSTRLEN];
  memcpy(ip, where, (size_t)(colon - where));
  ip[colon - where] = 0;
  char *end;
  long port = strtol(colon + 1, &end, 10);
  if (*end || end == colon + 1 || port < 0 || port > 65535) return false;
  memset(a, 0, sizeof *a);
  a->sin_family = AF_INET;
  a->sin_port = htons((uint16_t)port);
  return inet_pton(AF_INET, ip, &a->sin_addr) == 1;
}

// The socket is bound here rather than by the library, so a failure names its cause.
int listen_socket(const char *listen, const sockaddr_in &a) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) < 0 ||
      ::listen(fd, 64) < 0) {
    lm->Log(L_ERROR | L_SYNC, "<metrics> can't listen on %s: %s", listen, strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace metricsmod
