// The metrics module's answers: /metrics in the Prometheus text format, the status page and
// the zone table as JSON, each made on the HTTP thread from the counters and a copy of the
// zone table.
#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

#include "ops/status_internal.h"
#include "registry/zone.h"
#include "util/metrics.h"

namespace metricsmod {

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

int zones_connected() {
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

std::string address_text(const sockaddr_in &a) {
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

std::string render_metrics() {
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
           "queue, fan-outs of a sender with Net:MaxQueuedCopies copies queued, login log rows "
           "beyond Accounts:LoginLogBacklog.",
           "reason",
           {{"pending_loads", &metrics::drops.pending_loads},
            {"zone_login_busy", &metrics::drops.zone_login_busy},
            {"pending_hashes", &metrics::drops.pending_hashes},
            {"zone_checks", &metrics::drops.zone_checks},
            {"commands", &metrics::drops.commands},
            {"chat_lines", &metrics::drops.chat_lines},
            {"private_messages", &metrics::drops.private_messages},
            {"log_lines", &metrics::drops.log_lines},
            {"fanouts", &metrics::drops.fanouts},
            {"login_log", &metrics::drops.login_log}});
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

std::string render_zones_json() {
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

std::string duration_text(long long s) {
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

std::string render_page() {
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

}  // namespace metricsmod
