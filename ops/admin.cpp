// The admin module: a JSON API over HTTP for operators' tools (billerctl), on Admin:Listen.
// Every request carries a bearer token of Admin:Tokens, which names who acts and the staff
// group whose capabilities (groupdef.conf) decide what it may do, as for a staff player.
// The work is done on the main loop (admin_jobs.cpp); the HTTP thread only reads requests
// and sends answers (admin_http.cpp), so a slow client holds one connection and no lock.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "ops/admin_internal.h"

#define DEFAULT_LISTEN "127.0.0.1:9191"
#define DEFAULT_MAX_CONNECTIONS 16
// Seconds a connection may stay silent before it is closed.
#define IDLE_TIMEOUT 10u

namespace adminmod {

// "name:group:token" triples separated by commas or blanks; false (logged, never with a
// token) when one is not such a triple or its token is too short.
static bool read_tokens(const char *setting) {
  tokens.clear();
  std::string all = setting ? setting : "";
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find_first_of(", \t", at);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(at, end - at);
    at = end + 1;
    if (item.empty()) continue;
    size_t c1 = item.find(':'), c2 = c1 == std::string::npos ? c1 : item.find(':', c1 + 1);
    if (c2 == std::string::npos || c1 == 0 || c2 == c1 + 1) {
      lm->Log(L_ERROR | L_SYNC, "<admin> Admin:Tokens: entry %zu is not name:group:token",
              tokens.size() + 1);
      return false;
    }
    Token t;
    t.name = item.substr(0, c1);
    t.group = item.substr(c1 + 1, c2 - c1 - 1);
    std::string secret = item.substr(c2 + 1);
    if (secret.size() < ADMIN_TOKEN_MIN || t.name.size() > 27) {
      lm->Log(L_ERROR | L_SYNC,
              "<admin> Admin:Tokens: the token of %s is shorter than %d characters or its name "
              "longer than 27",
              t.name.c_str(), ADMIN_TOKEN_MIN);
      sodium_memzero(secret.data(), secret.size());
      return false;
    }
    crypto_generichash(t.digest, sizeof t.digest,
                       reinterpret_cast<const unsigned char *>(secret.data()), secret.size(),
                       nullptr, 0);
    sodium_memzero(secret.data(), secret.size());
    tokens.push_back(std::move(t));
  }
  sodium_memzero(all.data(), all.size());
  if (tokens.empty()) {
    lm->Log(L_ERROR | L_SYNC, "<admin> Admin:Tokens lists no token: nobody could use the API");
    return false;
  }
  return true;
}

static bool read_file(const char *path, std::string *out) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// "a.b.c.d:port"; false when it is not one.
static bool listen_address(const char *where, sockaddr_in *a) {
  unsigned o[4], port;
  char tail;
  if (sscanf(where, "%u.%u.%u.%u:%u%c", &o[0], &o[1], &o[2], &o[3], &port, &tail) != 5 ||
      port > 65535)
    return false;
  char ip[INET_ADDRSTRLEN];
  snprintf(ip, sizeof ip, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
  memset(a, 0, sizeof *a);
  a->sin_family = AF_INET;
  a->sin_port = htons((uint16_t)port);
  return inet_pton(AF_INET, ip, &a->sin_addr) == 1;
}

}  // namespace adminmod

using namespace adminmod;

EXPORT const char info_admin[] = "admin 1.0: a JSON API for operators, with bearer tokens";

MODULE_NEEDS(admin, {I_LOGMAN, &lm}, {I_CONFIG, &cfg}, {I_MAINLOOP, &ml}, {I_CMDMAN, &cmd},
             {I_CAPMAN, &capman}, {I_GROUPMAN, &groupman}, {I_TEXT, &text}, {I_PLAYER, &pd},
             {I_ZONE, &zd}, {I_BANS, &bans, true}, {I_SQL, &sql, true},
             {I_PASSWORD, &passwords, true}, {I_LOGINLOG, &loginlog, true});

// Kept for the daemon's life: libmicrohttpd reads the certificate and key from them.
static std::string cert, key;

static int load() {
  if (!GetNeeds(mm, needs_admin)) return 1;
  auto fail = [] {
    tokens.clear();
    sodium_memzero(key.data(), key.size());
    ReleaseNeeds(mm, needs_admin);
    return 1;
  };
  if (sodium_init() < 0) return fail();
  const char *listen = cfg->GetStr(GLOBAL, "Admin", "Listen");
  if (!listen) listen = DEFAULT_LISTEN;
  sockaddr_in a;
  if (!listen_address(listen, &a)) {
    lm->Log(L_ERROR | L_SYNC, "<admin> Admin:Listen '%s' is not an IPv4 address and port", listen);
    return fail();
  }
  if (!read_tokens(cfg->GetStr(GLOBAL, "Admin", "Tokens"))) return fail();
  int maxconns = cfg->GetInt(GLOBAL, "Admin", "MaxConnections", DEFAULT_MAX_CONNECTIONS);
  if (maxconns < 1 || maxconns > 1024) {
    lm->Log(L_ERROR | L_SYNC, "<admin> Admin:MaxConnections %d is not within 1-1024", maxconns);
    return fail();
  }
  // Tokens never cross a network in the clear: off loopback the API speaks TLS or not at all.
  const char *certpath = cfg->GetStr(GLOBAL, "Admin", "TlsCert");
  const char *keypath = cfg->GetStr(GLOBAL, "Admin", "TlsKey");
  bool tls = certpath && *certpath && keypath && *keypath;
  bool loopback = (ntohl(a.sin_addr.s_addr) >> 24) == 127;
  if (!loopback && !tls) {
    lm->Log(L_ERROR | L_SYNC,
            "<admin> Admin:Listen %s is not a loopback address: set Admin:TlsCert and Admin:TlsKey",
            listen);
    return fail();
  }
  if (tls && (!read_file(certpath, &cert) || !read_file(keypath, &key))) {
    lm->Log(L_ERROR | L_SYNC, "<admin> can't read Admin:TlsCert %s or Admin:TlsKey %s: %s",
            certpath, keypath, strerror(errno));
    return fail();
  }

  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_ALLOW_SUSPEND_RESUME;
  if (tls) flags |= MHD_USE_TLS;
  // A slow or silent client holds one of MaxConnections and is closed after IDLE_TIMEOUT
  // seconds without a byte; beyond the limit a new connection is refused at once.
  httpd = MHD_start_daemon(flags, 0, nullptr, nullptr, handle, nullptr, MHD_OPTION_SOCK_ADDR, &a,
                           MHD_OPTION_CONNECTION_TIMEOUT, IDLE_TIMEOUT, MHD_OPTION_CONNECTION_LIMIT,
                           (unsigned)maxconns, MHD_OPTION_NOTIFY_COMPLETED, request_done, nullptr,
                           MHD_OPTION_HTTPS_MEM_CERT, tls ? cert.c_str() : nullptr,
                           MHD_OPTION_HTTPS_MEM_KEY, tls ? key.c_str() : nullptr, MHD_OPTION_END);
  if (!httpd) {
    lm->Log(L_ERROR | L_SYNC, "<admin> can't start the HTTP%s server on %s", tls ? "S" : "",
            listen);
    return fail();
  }
  staff = cfg->OpenConfigFile(nullptr, "staff.conf", nullptr, nullptr);
  {
    MutexLock g(jobsmtx);
    stopping = false;
  }
  lm->Log(L_INFO, "<admin> serving %s://%s/api/ for %zu token%s", tls ? "https" : "http", listen,
          tokens.size(), tokens.size() == 1 ? "" : "s");
  return 0;
}

static int unload() {
  // Every suspended request is answered before the daemon stops, as it requires.
  end_jobs();
  MHD_stop_daemon(httpd);
  httpd = nullptr;
  if (staff) cfg->CloseConfigFile(staff);
  staff = nullptr;
  tokens.clear();
  sodium_memzero(key.data(), key.size());
  ReleaseNeeds(mm, needs_admin);
  return 0;
}

EXPORT int MM_admin(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
