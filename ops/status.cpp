// The metrics module: an HTTP endpoint with the server's counters in the Prometheus text
// format, a status page that refreshes itself, the zone table as JSON, and ?bstatus.
// The counters are incremented where the events happen (util/metrics.h); this module
// only reads them, on the HTTP thread, and samples two of them once a second for the
// page's charts.
#include <arpa/inet.h>
#include <errno.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sodium.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "commands/cmdman.h"
#include "config/config.h"
#include "core/logman.h"
#include "core/mainloop.h"
#include "proto/text.h"
#include "registry/player.h"
#include "registry/zone.h"
#include "util/metrics.h"

#define DEFAULT_LISTEN "127.0.0.1:9190"
#define DEFAULT_MAX_CONNECTIONS 64
#define DEFAULT_MAX_PER_ADDRESS 8
#define DEFAULT_HEADER_TIMEOUT 3
// How often the main loop looks for connections past their header deadline, in ticks.
#define CUT_INTERVAL 10
// One sample a second for the charts' hour.
#define SAMPLES 3600
#define PAGE_REFRESH_SECONDS 5

using metrics::db;
using metrics::traffic;

static ModmanIface *mm;
static LogmanIface *lm;
static ConfigIface *cfg;
static MainloopIface *ml;
static CmdmanIface *cmd;
static TextIface *text;
static ZoneIface *zd;

static MHD_Daemon *httpd;
static std::string token;
static bool needtoken;

// An open HTTP connection. libmicrohttpd's idle timeout restarts with every byte, so a
// client that sends a header line every few seconds would hold its connection for
// ever; a connection gets Metrics:HeaderTimeout seconds from its accept (or from the
// end of its last answer) to complete a request's headers, and the main loop's timer
// ends those that do not. The HTTP thread makes and frees the records (the connection
// notifications), the timer reads them; connmtx, a leaf lock, guards the list and
// every record in it.
struct HttpConn {
  int fd;
  int since;
  // Headers complete: no deadline until the answer has gone.
  bool inrequest;
  bool answered;
  bool cut;
};
static std::mutex connmtx;
static std::vector<HttpConn *> conns;
static int headerticks;

// The sample ring, written by the main loop's timer and read by the HTTP thread and
// ?bstatus. A leaf lock, held only to copy numbers.
struct Sample {
  int64_t online;
  uint64_t logins;
};
static std::mutex sampmtx;
static Sample samples[SAMPLES];
static size_t sampnext, sampcount;

static uint64_t logins_total() {
  return traffic.player_logins[0].load(std::memory_order_relaxed) +
         traffic.player_logins[1].load(std::memory_order_relaxed);
}

static int sample(void *) {
  Sample s = {traffic.players_online.load(std::memory_order_relaxed), logins_total()};
  std::lock_guard<std::mutex> g(sampmtx);
  samples[sampnext] = s;
  sampnext = (sampnext + 1) % SAMPLES;
  if (sampcount < SAMPLES) sampcount++;
  return 1;
}

// Oldest first.
static std::vector<Sample> copy_samples() {
  std::lock_guard<std::mutex> g(sampmtx);
  std::vector<Sample> out;
  out.reserve(sampcount);
  for (size_t i = 0; i < sampcount; i++)
    out.push_back(samples[(sampnext + SAMPLES - sampcount + i) % SAMPLES]);
  return out;
}

// Logins answered with a success code in the last 60 seconds (or since start).
static uint64_t logins_last_minute() {
  std::lock_guard<std::mutex> g(sampmtx);
  uint64_t now = logins_total();
  if (!sampcount) return now;
  size_t back = sampcount < 60 ? sampcount : 60;
  return now - samples[(sampnext + SAMPLES - back) % SAMPLES].logins;
}

// ------------------------------------------------------------------ snapshot

// Copied as it is: the zone lock, which every datagram's handling takes, is held for
// plain copies only.
struct ZoneRow {
  char name[sizeof(Zone::name)];
  uint32_t serverid;
  sockaddr_in addr;
  int players;
  std::string name_text() const { return std::string(name, strnlen(name, sizeof name)); }
};

// The connected zones, under the zone list's lock only: each zone keeps its count of
// online players itself, so that the table costs the same however many are on.
static std::vector<ZoneRow> zone_rows() {
  std::vector<ZoneRow> rows;
  rows.reserve(64);
  zd->Lock();
  for (Link *l = LLGetHead(&zd->zonelist); l; l = l->next) {
    Zone *z = static_cast<Zone *>(l->data);
    if (!z->connected) continue;
    ZoneRow &r = rows.emplace_back();
    memcpy(r.name, z->name, sizeof r.name);
    r.serverid = z->serverid;
    r.addr = z->addr;
    r.players = std::atomic_ref<int>(z->online).load(std::memory_order_relaxed);
  }
  zd->Unlock();
  return rows;
}

static int zones_connected() {
  int n = 0;
  zd->Lock();
  for (Link *l = LLGetHead(&zd->zonelist); l; l = l->next)
    if (static_cast<Zone *>(l->data)->connected) n++;
  zd->Unlock();
  return n;
}

static long long resident_bytes() {
  FILE *f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long long size = 0, resident = 0;
  if (fscanf(f, "%lld %lld", &size, &resident) != 2) resident = 0;
  fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

static std::string address_text(const sockaddr_in &a) {
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

__attribute__((format(printf, 2, 3))) static void append(std::string &out, const char *fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  if (n > 0) out.append(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
}

// ------------------------------------------------------------------ /metrics

static void family(std::string &out, const char *name, const char *type, const char *help) {
  append(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

static uint64_t get(const metrics::Counter &c) {
  return c.load(std::memory_order_relaxed);
}

static void counter(std::string &out, const char *name, const char *help,
                    const metrics::Counter &c) {
  family(out, name, "counter", help);
  append(out, "%s %llu\n", name, (unsigned long long)get(c));
}

static void gauge(std::string &out, const char *name, const char *help, double value) {
  family(out, name, "gauge", help);
  append(out, "%s %.17g\n", name, value);
}

struct Labelled {
  const char *value;
  const metrics::Counter *c;
};

static void labelled(std::string &out, const char *name, const char *help, const char *label,
                     std::initializer_list<Labelled> items) {
  family(out, name, "counter", help);
  for (const Labelled &i : items)
    append(out, "%s{%s=\"%s\"} %llu\n", name, label, i.value, (unsigned long long)get(*i.c));
}

static void by_code(std::string &out, const char *name, const char *help,
                    const metrics::Counter (&codes)[5]) {
  family(out, name, "counter", help);
  for (int i = 0; i < 5; i++)
    append(out, "%s{code=\"%d\"} %llu\n", name, i, (unsigned long long)get(codes[i]));
}

// _count is the +Inf bucket, so a scrape that races an observation stays consistent.
static void histogram(std::string &out, const char *name, const char *help,
                      const metrics::Histogram &h) {
  family(out, name, "histogram", help);
  unsigned long long cum = 0;
  for (int i = 0; i < metrics::BUCKETS; i++) {
    cum += get(h.buckets[i]);
    if (i < metrics::BUCKETS - 1)
      append(out, "%s_bucket{le=\"%g\"} %llu\n", name, metrics::bucket_bounds[i], cum);
    else
      append(out, "%s_bucket{le=\"+Inf\"} %llu\n", name, cum);
  }
  append(out, "%s_sum %.9f\n%s_count %llu\n", name, (double)get(h.sum_ns) / 1e9, name, cum);
}

static std::string render_metrics() {
  std::string o;
  o.reserve(8192);
  by_code(o, "biller_player_logins_total", "Player logins answered, by answer code.",
          traffic.player_logins);
  by_code(o, "biller_zone_logins_total", "Zone logins answered, by answer code.",
          traffic.zone_logins);
  labelled(o, "biller_datagrams_total", "Billing datagrams received, by kind.", "kind",
           {{"valid", &traffic.datagrams_valid},
            {"malformed", &traffic.datagrams_malformed},
            {"unconnected", &traffic.datagrams_unconnected}});
  labelled(o, "biller_commands_total", "Commands typed by players, by result.", "result",
           {{"run", &traffic.commands_run}, {"denied", &traffic.commands_denied}});
  counter(o, "biller_private_messages_total", "Private and squad messages relayed from zones.",
          traffic.private_messages);
  counter(o, "biller_chat_lines_total", "Chat-channel lines sent by players.", traffic.chat_lines);
  labelled(o, "biller_dropped_total",
           "Requests and log lines a bound turned away, by bound: logins beyond "
           "SQL:MaxPendingLoads, zone logins of an address with a zone load in flight, logins "
           "beyond Security:MaxPendingHashes, zone logins beyond Security:MaxPendingZoneChecks, "
           "commands, chat lines and private messages beyond their Security rate, full log "
           "queue, fan-outs of a sender with Net:MaxQueuedCopies copies queued.",
           "reason",
           {{"pending_loads", &metrics::drops.pending_loads},
            {"zone_login_busy", &metrics::drops.zone_login_busy},
            {"pending_hashes", &metrics::drops.pending_hashes},
            {"zone_checks", &metrics::drops.zone_checks},
            {"commands", &metrics::drops.commands},
            {"chat_lines", &metrics::drops.chat_lines},
            {"private_messages", &metrics::drops.private_messages},
            {"log_lines", &metrics::drops.log_lines},
            {"fanouts", &metrics::drops.fanouts}});
  labelled(o, "biller_db_statements_total", "Database statements run, by result.", "result",
           {{"ok", &db.statements_ok}, {"error", &db.statements_error}});
  counter(o, "biller_db_reconnects_total", "Database connections reestablished after a loss.",
          db.reconnects);
  gauge(o, "biller_zones_connected", "Zones logged in now.", zones_connected());
  gauge(o, "biller_players_online", "Players logged in through at least one zone.",
        (double)traffic.players_online.load(std::memory_order_relaxed));
  gauge(o, "biller_players_stored", "Player records held in memory (loaded or new).",
        (double)traffic.players_stored.load(std::memory_order_relaxed));
  gauge(o, "biller_db_queue_depth", "Database statements queued or running.",
        (double)db.queue_depth.load(std::memory_order_relaxed));
  gauge(o, "biller_db_connected", "1 while the database connection is up.",
        db.connected.load(std::memory_order_relaxed));
  gauge(o, "biller_uptime_seconds", "Seconds since the server started.", metrics::uptime_seconds());
  gauge(o, "biller_resident_memory_bytes", "Resident memory of the server process.",
        (double)resident_bytes());
  histogram(o, "biller_login_decision_seconds", "Time from a player login datagram to its answer.",
            traffic.login_decision);
  histogram(o, "biller_db_statement_seconds", "Time a database statement took to run.",
            db.statement);
  return o;
}

// ------------------------------------------------------------ status page, JSON

// Names are bytes from the game; bytes above 0x7F are read as Latin-1.
static std::string html_escape(const std::string &s) {
  std::string o;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '&')
      o += "&amp;";
    else if (c == '<')
      o += "&lt;";
    else if (c == '>')
      o += "&gt;";
    else if (c == '"')
      o += "&quot;";
    else if (c == '\'')
      o += "&#39;";
    else if (c < 0x20 || c >= 0x7F)
      append(o, "&#%u;", (unsigned)c);
    else
      o += (char)c;
  }
  return o;
}

static std::string json_escape(const std::string &s) {
  std::string o;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      o += '\\';
      o += (char)c;
    } else if (c < 0x20 || c >= 0x7F) {
      append(o, "\\u%04x", (unsigned)c);
    } else {
      o += (char)c;
    }
  }
  return o;
}

static std::string render_zones_json() {
  std::string o = "{\"zones\":[";
  bool first = true;
  for (const ZoneRow &z : zone_rows()) {
    if (!first) o += ',';
    first = false;
    append(o, "{\"name\":\"%s\",\"serverid\":%u,\"address\":\"%s\",\"players\":%d}",
           json_escape(z.name_text()).c_str(), z.serverid, address_text(z.addr).c_str(), z.players);
  }
  return o + "]}\n";
}

static std::string duration_text(long long s) {
  static const struct {
    long long seconds;
    const char *unit;
  } units[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
  std::string o;
  int shown = 0;
  for (auto &u : units) {
    long long n = s / u.seconds;
    s %= u.seconds;
    if (!n && !shown && u.seconds > 1) continue;
    if (shown) o += ' ';
    append(o, "%lld %s%s", n, u.unit, n == 1 ? "" : "s");
    if (++shown == 2) break;
  }
  return o;
}

// One polyline over the last hour: one point a minute, values scaled to the box.
static std::string chart(const char *title, const std::vector<double> &values) {
  const int w = 480, h = 120, pad = 4;
  double top = 1;
  for (double v : values)
    if (v > top) top = v;
  std::string o;
  append(o, "<figure><figcaption>%s (max %.0f)</figcaption>", title, top);
  append(o, "<svg width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\">", w, h, w, h);
  append(o, "<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" class=\"box\"/>", w, h);
  o += "<polyline class=\"line\" points=\"";
  size_t n = values.size();
  for (size_t i = 0; i < n; i++) {
    double x = n > 1 ? pad + (double)i * (w - 2 * pad) / (double)(n - 1) : w / 2.0;
    double y = h - pad - values[i] / top * (h - 2 * pad);
    append(o, "%.1f,%.1f ", x, y);
  }
  o += "\"/></svg></figure>\n";
  return o;
}

static std::string render_page() {
  std::vector<ZoneRow> zones = zone_rows();
  std::vector<Sample> s = copy_samples();
  std::vector<double> online, perminute;
  // A point a minute, the newest last; a server younger than two minutes gets one a
  // second so that its charts are more than a dot.
  size_t step = s.size() >= 120 ? 60 : 1;
  for (size_t i = (s.size() - 1) % step; i < s.size(); i += step) {
    online.push_back((double)s[i].online);
    perminute.push_back((double)(s[i].logins - s[i >= 60 ? i - 60 : 0].logins));
  }
  long long queue = db.queue_depth.load(std::memory_order_relaxed);
  bool dbup = db.connected.load(std::memory_order_relaxed);
  long long players = traffic.players_online.load(std::memory_order_relaxed);

  std::string o;
  o += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">";
  append(o, "<meta http-equiv=\"refresh\" content=\"%d\">", PAGE_REFRESH_SECONDS);
  o += "<title>Biller status</title><style>"
       "body{font-family:sans-serif;margin:1.5em;color:#222}"
       "table{border-collapse:collapse}td,th{border:1px solid #bbb;padding:.2em .6em}"
       "th{background:#eee}td.n{text-align:right}"
       ".box{fill:#f8f8f8;stroke:#bbb}.line{fill:none;stroke:#2a6fb0;stroke-width:2}"
       "figure{display:inline-block;margin:0 1.5em 1em 0}"
       "</style></head><body>\n<h1>Biller status</h1>\n<ul>";
  append(o, "<li>Uptime: <span id=\"uptime\">%s</span></li>",
         duration_text((long long)metrics::uptime_seconds()).c_str());
  append(o, "<li>Database: <span id=\"db\">%s</span>, queue <span id=\"queue\">%lld</span></li>",
         dbup ? "connected" : "disconnected", queue);
  append(o, "<li>Zones connected: <span id=\"zones\">%zu</span></li>", zones.size());
  append(o, "<li>Players online: <span id=\"players\">%lld</span></li>", players);
  append(o, "<li>Logins in the last minute: <span id=\"lastminute\">%llu</span></li></ul>\n",
         (unsigned long long)logins_last_minute());
  o += "<h2>Zones</h2>\n<table id=\"zonetable\"><tr><th>Name</th><th>ServerID</th>"
       "<th>Address</th><th>Players</th></tr>\n";
  for (const ZoneRow &z : zones)
    append(o, "<tr><td>%s</td><td class=\"n\">%u</td><td>%s</td><td class=\"n\">%d</td></tr>\n",
           html_escape(z.name_text()).c_str(), z.serverid, address_text(z.addr).c_str(), z.players);
  o += "</table>\n<h2>Last hour</h2>\n";
  o += chart("Players online", online);
  o += chart("Logins per minute", perminute);
  o += "</body></html>\n";
  return o;
}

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

static std::string client_text(MHD_Connection *c) {
  const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!ci || !ci->client_addr || ci->client_addr->sa_family != AF_INET) return "?";
  return address_text(*reinterpret_cast<const sockaddr_in *>(ci->client_addr));
}

// ------------------------------------------------------- connection deadlines

static HttpConn *conn_of(MHD_Connection *c) {
  const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return ci ? static_cast<HttpConn *>(ci->socket_context) : nullptr;
}

// The HTTP thread. libmicrohttpd notifies the closing before it closes the socket, so
// while a record is in the list its descriptor is still that connection's.
static void connection_notice(void *, MHD_Connection *c, void **context,
                              MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    HttpConn *h = new HttpConn{ci ? ci->connect_fd : -1, current_ticks(), false, false, false};
    std::lock_guard<std::mutex> g(connmtx);
    conns.push_back(h);
    *context = h;
    return;
  }
  HttpConn *h = static_cast<HttpConn *>(*context);
  if (!h) return;
  {
    std::lock_guard<std::mutex> g(connmtx);
    std::erase(conns, h);
  }
  *context = nullptr;
  delete h;
}

// The HTTP thread: the request's headers are in (inrequest) or its answer has gone.
static void request_phase(MHD_Connection *c, bool inrequest) {
  HttpConn *h = conn_of(c);
  if (!h) return;
  std::lock_guard<std::mutex> g(connmtx);
  h->inrequest = inrequest;
  if (!inrequest) {
    h->answered = true;
    h->since = current_ticks();
  }
}

static void request_done(void *, MHD_Connection *c, void **, MHD_RequestTerminationCode) {
  request_phase(c, false);
}

// The main loop's timer. Shutting the socket down wakes the HTTP thread, which then
// closes the connection as one the client ended, so the slot frees at once.
static int cut_late_connections(void *) {
  int now = current_ticks(), silent = 0;
  {
    std::lock_guard<std::mutex> g(connmtx);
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
static MHD_Result handle(void *, MHD_Connection *c, const char *url, const char *method,
                         const char *, const char *, size_t *upload_size, void **state) {
  // The first call per request comes as soon as its headers are in, before any body is
  // read: a request is refused there, so nothing that it sends after its headers costs
  // the server anything. The answer comes on a later call.
  static int announced;
  if (!*state) {
    *state = &announced;
    request_phase(c, true);
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)
      return reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain", "GET only\n");
    if (needtoken &&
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
  return reply(c, MHD_HTTP_NOT_FOUND, "text/plain", "not found\n");
}

// "a.b.c.d:port"; false when it is not one.
static bool parse_listen(const char *where, sockaddr_in *a) {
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
static int listen_socket(const char *listen, const sockaddr_in &a) {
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

// ------------------------------------------------------------------ ?bstatus

static const char bstatus_help[] =
    "Args: none\nDisplays uptime, zones, players, the database and recent logins.\n";

static void Cbstatus(Player *p, const char *, const char *) {
  int zones = zones_connected();
  text->SendCommandResponse(
      p,
      "Up %s: %d zone%s, %lld players online, %lld stored, database %s (queue %lld), %llu logins "
      "in the last minute.",
      duration_text((long long)metrics::uptime_seconds()).c_str(), zones, zones == 1 ? "" : "s",
      (long long)traffic.players_online.load(std::memory_order_relaxed),
      (long long)traffic.players_stored.load(std::memory_order_relaxed),
      db.connected.load(std::memory_order_relaxed) ? "connected" : "disconnected",
      (long long)db.queue_depth.load(std::memory_order_relaxed),
      (unsigned long long)logins_last_minute());
}

// ------------------------------------------------------------------ entry

EXPORT const char info_metrics[] =
    "metrics 1.0: Prometheus metrics, a status page and ?bstatus over HTTP";

MODULE_NEEDS(metrics, {I_LOGMAN, &lm}, {I_CONFIG, &cfg}, {I_MAINLOOP, &ml}, {I_CMDMAN, &cmd},
             {I_TEXT, &text}, {I_ZONE, &zd});

static int load() {
  if (!GetNeeds(mm, needs_metrics)) return 1;
  auto fail = [] {
    ReleaseNeeds(mm, needs_metrics);
    return 1;
  };
  if (sodium_init() < 0) return fail();

  const char *listen = cfg->GetStr(GLOBAL, "Metrics", "Listen");
  if (!listen) listen = DEFAULT_LISTEN;
  const char *tok = cfg->GetStr(GLOBAL, "Metrics", "Token");
  token = tok ? tok : "";
  sockaddr_in a;
  if (!parse_listen(listen, &a)) {
    lm->Log(L_ERROR | L_SYNC, "<metrics> Metrics:Listen '%s' is not an IPv4 address and port",
            listen);
    return fail();
  }
  needtoken = (ntohl(a.sin_addr.s_addr) >> 24) != 127;
  if (needtoken && token.empty()) {
    lm->Log(L_ERROR | L_SYNC,
            "<metrics> Metrics:Listen %s is not a loopback address: set Metrics:Token", listen);
    return fail();
  }
  // Bounds on what clients may hold: beyond MaxConnections a new connection waits in
  // the listen queue, beyond MaxConnectionsPerAddress (0: none) one address's next
  // connection is closed at once, and HeaderTimeout (0: none) ends a connection that
  // has not sent a whole request's headers in time.
  int maxconns, peraddress, headertimeout;
  const struct {
    const char *key;
    int fallback, least, most;
    int *value;
  } bounds[] = {
      {"MaxConnections", DEFAULT_MAX_CONNECTIONS, 1, 65536, &maxconns},
      {"MaxConnectionsPerAddress", DEFAULT_MAX_PER_ADDRESS, 0, 65536, &peraddress},
      {"HeaderTimeout", DEFAULT_HEADER_TIMEOUT, 0, 3600, &headertimeout},
  };
  for (const auto &b : bounds) {
    *b.value = cfg->GetInt(GLOBAL, "Metrics", b.key, b.fallback);
    if (*b.value < b.least || *b.value > b.most) {
      lm->Log(L_ERROR | L_SYNC, "<metrics> Metrics:%s %d is not within %d-%d", b.key, *b.value,
              b.least, b.most);
      return fail();
    }
  }
  headerticks = headertimeout * 100;
  int fd = listen_socket(listen, a);
  if (fd < 0) return fail();

  {
    std::lock_guard<std::mutex> g(sampmtx);
    sampnext = sampcount = 0;
  }
  sample(nullptr);
  ml->StartTimer(sample, 100, 100, nullptr, nullptr);

  httpd = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr, nullptr, handle, nullptr,
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_CONNECTION_LIMIT,
      (unsigned)maxconns, MHD_OPTION_PER_IP_CONNECTION_LIMIT, (unsigned)peraddress,
      MHD_OPTION_NOTIFY_CONNECTION, connection_notice, nullptr, MHD_OPTION_NOTIFY_COMPLETED,
      request_done, nullptr, MHD_OPTION_END);
  if (!httpd) {
    lm->Log(L_ERROR | L_SYNC, "<metrics> can't start the HTTP server on %s", listen);
    close(fd);
    ml->ClearTimer(sample, nullptr);
    return fail();
  }
  if (headerticks)
    ml->StartTimer(cut_late_connections, CUT_INTERVAL, CUT_INTERVAL, nullptr, nullptr);
  cmd->AddCommand("bstatus", Cbstatus, bstatus_help);
  lm->Log(L_INFO, "<metrics> serving http://%s/metrics", listen);
  return 0;
}

static int unload() {
  cmd->RemoveCommand("bstatus", Cbstatus);
  // Before the daemon stops: the timer must not reach a socket that it closes.
  ml->ClearTimer(cut_late_connections, nullptr);
  // Joins the HTTP thread: no request runs once it returns, and every connection's
  // record has gone with its closing notification.
  MHD_stop_daemon(httpd);
  httpd = nullptr;
  ml->ClearTimer(sample, nullptr);
  ReleaseNeeds(mm, needs_metrics);
  return 0;
}

EXPORT int MM_metrics(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
