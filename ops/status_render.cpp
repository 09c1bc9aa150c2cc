// The metrics module's answers: /metrics in the Prometheus text format, the status page and
// the zone table as JSON, each made on the HTTP thread from the counters and a copy of the
// zone table.
#include <arpa/inet.h>
#include <dirent.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "core/version.h"
#include "ops/status_internal.h"
#include "registry/zone.h"
#include "util/metrics.h"

namespace metricsmod {

// ------------------------------------------------------------------ snapshot

// Copied as it is: the zone lock, which every datagram's handling takes, is held for
// plain copies only.
struct ZoneRow {
  // Raw bytes of the zone's own field, whole; a name that fills it has no terminator, so read it
  // through name_text(), which stops at the field's end.
  char name[sizeof(Zone::name)];
  uint32_t serverid;
  sockaddr_in addr;
  int players;
  // In ticks, hundredths of a second, unlike connectedsince below, which is a wall-clock time in
  // seconds that the page hands to gmtime_r.
  int lastcontact;
  int64_t connectedsince;
  std::string name_text() const { return std::string(name, strnlen(name, sizeof name)); }
};

// The connected zones, under the zone list's lock only: each zone keeps its count of
// online players itself, so that the table costs the same however many are on.
static std::vector<ZoneRow> zone_rows() {
  std::vector<ZoneRow> rows;
  // Room made before the lock is taken, so that up to 64 rows are added without allocating under
  // it. More zones still fit, at the price of growing the vector with the lock held.
  rows.reserve(64);
  zd->Lock();
  for (Link *l = LLGetHead(&zd->zonelist); l; l = l->next) {
    Zone *z = static_cast<Zone *>(l->data);
    // The list also holds zones that are not connected; they get no row, here as in
    // zones_connected().
    if (!z->connected) continue;
    ZoneRow &r = rows.emplace_back();
    memcpy(r.name, z->name, sizeof r.name);
    r.serverid = z->serverid;
    r.addr = z->addr;
    // An atomic read of a plain int, so it does not count on the zone lock to keep writers out.
    // Relaxed is enough, since the number is shown by itself and orders no other data.
    r.players = std::atomic_ref<int>(z->online).load(std::memory_order_relaxed);
    r.lastcontact = z->lastcontact;
    r.connectedsince = z->connectedsince;
  }
  zd->Unlock();
  return rows;
}

// Counts with the same test as zone_rows() but copies nothing. It takes the zone lock itself, and
// the count may be out of date once the lock is released.
int zones_connected() {
  int n = 0;
  zd->Lock();
  for (Link *l = LLGetHead(&zd->zonelist); l; l = l->next)
    if (static_cast<Zone *>(l->data)->connected) n++;
  zd->Unlock();
  return n;
}

// The process's memory from /proc/self/statm, in bytes.
struct Memory {
  long long virtual_bytes, resident;
};

// Returns zeros when the file cannot be opened or parsed, so a failure shows as 0 in the gauges
// rather than stopping the answer.
static Memory memory() {
  Memory m = {0, 0};
  FILE *f = fopen("/proc/self/statm", "r");
  if (!f) return m;
  long long size = 0, resident = 0;
  // The first two numbers of statm are the total and the resident size, both in pages, hence the
  // page size below: 2500 resident pages of 4096 bytes make 10240000 bytes.
  if (fscanf(f, "%lld %lld", &size, &resident) == 2) {
    m.virtual_bytes = size * sysconf(_SC_PAGESIZE);
    m.resident = resident * sysconf(_SC_PAGESIZE);
  }
  fclose(f);
  return m;
}

// The descriptors open now: the entries of /proc/self/fd but the one reading it.
static long open_fds() {
  DIR *d = opendir("/proc/self/fd");
  if (!d) return 0;
  long n = 0;
  // The names starting with a dot are the directory's own "." and ".."; the others are descriptor
  // numbers.
  while (const dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  // With 0, 1 and 2 open, opendir adds a descriptor of its own: n is 4 and the answer 3.
  return n - 1;
}

static double cpu_seconds() {
  rusage u;
  if (getrusage(RUSAGE_SELF, &u)) return 0;
  // User and system time of the whole process. The microseconds are added before the division, so
  // a sum above a million needs no carry: 1.6 s and 0.7 s give 1 + 1300000 / 1e6 = 2.3.
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The soft limit, the one at which opening a descriptor fails. No limit becomes HUGE_VAL, which
// gauge() writes as +Inf; a failed call gives 0.
static double max_fds() {
  rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r)) return 0;
  return r.rlim_cur == RLIM_INFINITY ? HUGE_VAL : (double)r.rlim_cur;
}

// Seconds since the zone was last heard from, as lastcontact ticks count.
static double heard_seconds_ago(const ZoneRow &z) {
  // 250 ticks make 2.5 seconds. A difference of zero or less gives 0, so neither the gauge nor the
  // page shows a negative age.
  int ticks = TICK_DIFF(current_ticks(), z.lastcontact);
  return ticks > 0 ? ticks / 100.0 : 0;
}

std::string address_text(const sockaddr_in &a) {
  char ip[INET_ADDRSTRLEN] = "";
  // ip starts empty, so a failed conversion leaves only ":port". The port is in network byte order
  // in the structure, hence ntohs below.
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Formats one piece onto the end of out. A piece is limited to 511 bytes and what exceeds that is
// cut, so long output has to be built from several calls. The attribute makes the compiler check
// the arguments against the format.
__attribute__((format(printf, 2, 3))) static void append(std::string &out, const char *fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  // vsnprintf returns the length the full text would have had, not what it stored: for 600 only
  // the 511 bytes in buf are appended. A negative result, an encoding error, appends nothing.
  if (n > 0) out.append(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
}

// ------------------------------------------------------------------ /metrics

static void family(std::string &out, const char *name, const char *type, const char *help) {
  // Goes out once for a metric, before its samples; the functions that write several samples call
  // it ahead of their loop. Both lines are one append() and share its 511 bytes: those of
  // biller_dropped_total take 493, so a longer help text there would lose its end and the final
  // newline.
  append(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// Relaxed, as each counter is read for itself. The figures of one answer are therefore not all of
// the same instant.
static uint64_t get(const metrics::Counter &c) {
  return c.load(std::memory_order_relaxed);
}

static void counter(std::string &out, const char *name, const char *help,
                    const metrics::Counter &c) {
  family(out, name, "counter", help);
  // The cast makes the argument match %llu whatever type uint64_t is on the platform.
  append(out, "%s %llu\n", name, (unsigned long long)get(c));
}

// printf would write infinity as "inf", so it gets a branch with the spelling used throughout
// these answers. Seventeen significant digits carry a double without loss, and whole numbers still
// come out plain: 5 is written "5".
static void gauge(std::string &out, const char *name, const char *help, double value) {
  family(out, name, "gauge", help);
  if (isinf(value))
    append(out, "%s +Inf\n", name);
  else
    append(out, "%s %.17g\n", name, value);
}

// One sample a zone, labelled by its ServerID only: zone names are the zones' own
// bytes, and a rename must not start a new series.
static void per_zone(std::string &out, const char *name, const char *help,
                     const std::vector<ZoneRow> &zones, double (*value)(const ZoneRow &)) {
  // Written even when no zone is connected; the metric then has its header and no samples. value
  // is a plain function pointer, so a lambda given here cannot capture anything.
  family(out, name, "gauge", help);
  for (const ZoneRow &z : zones)
    append(out, "%s{server_id=\"%u\"} %.17g\n", name, z.serverid, value(z));
}

struct Labelled {
  const char *value;
  // A pointer and not a number, so that a table such as drop_reasons can be constant while its
  // counters are read afresh for each answer.
  const metrics::Counter *c;
};

static void labelled(std::string &out, const char *name, const char *help, const char *label,
                     std::span<const Labelled> items) {
  family(out, name, "counter", help);
  for (const Labelled &i : items)
    append(out, "%s{%s=\"%s\"} %llu\n", name, label, i.value, (unsigned long long)get(*i.c));
}

// Takes a list in braces, as most callers write it, and passes it on as a span. The list's array
// lives until the call has returned, which is as long as the span is used.
static void labelled(std::string &out, const char *name, const char *help, const char *label,
                     std::initializer_list<Labelled> items) {
  labelled(out, name, help, label, std::span<const Labelled>(items.begin(), items.size()));
}

// The array's size is part of the parameter's type, so an array of another length does not
// compile. The index is the answer code itself, 0 (LOGIN_OK) to 4 (LOGIN_NOTFOUND).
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
  // Each bucket counts only its own observations, while the format wants every one to include
  // those below it: counts of 3, 2 and 0 go out as 3, 5 and 5. The last bucket has no entry in
  // bucket_bounds, so it is written apart as +Inf.
  unsigned long long cum = 0;
  for (int i = 0; i < metrics::BUCKETS; i++) {
    cum += get(h.buckets[i]);
    if (i < metrics::BUCKETS - 1)
      append(out, "%s_bucket{le=\"%g\"} %llu\n", name, metrics::bucket_bounds[i], cum);
    else
      append(out, "%s_bucket{le=\"+Inf\"} %llu\n", name, cum);
  }
  // The sum is kept in nanoseconds and written in seconds. It is read after the buckets, on its
  // own.
  append(out, "%s_sum %.9f\n%s_count %llu\n", name, (double)get(h.sum_ns) / 1e9, name, cum);
}

// The bounds of biller_dropped_total, and the page's sum of them.
static const Labelled drop_reasons[] = {
    {"pending_loads", &metrics::drops.pending_loads},
    {"zone_login_busy", &metrics::drops.zone_login_busy},
    {"pending_hashes", &metrics::drops.pending_hashes},
    {"zone_checks", &metrics::drops.zone_checks},
    {"commands", &metrics::drops.commands},
    {"chat_lines", &metrics::drops.chat_lines},
    {"private_messages", &metrics::drops.private_messages},
    {"log_lines", &metrics::drops.log_lines},
    {"fanouts", &metrics::drops.fanouts},
    {"login_log", &metrics::drops.login_log},
};

// Adds up the same table that /metrics writes, so a reason added to drop_reasons enters both the
// labelled counts and this total.
uint64_t drops_total() {
  uint64_t n = 0;
  for (const Labelled &d : drop_reasons) n += get(*d.c);
  return n;
}

std::string render_metrics() {
  std::string o;
  o.reserve(8192);
  // One copy serves the count of zones and both per-zone metrics, so they agree within an answer
  // and the zone lock is taken once.
  std::vector<ZoneRow> zones = zone_rows();
  by_code(o, "biller_player_logins_total", "Player logins answered, by answer code.",
          traffic.player_logins);
  // The same counts by what the codes mean, for alerts that read as they are meant.
  labelled(o, "biller_logins_total",
           "Player logins answered, by result: ok (code 0), new user (1), bad password (2), "
           "banned or locked out (3), refused (4: unknown name, no room, not allowed).",
           "result",
           {{"ok", &traffic.player_logins[0]},
            {"new", &traffic.player_logins[1]},
            {"bad_password", &traffic.player_logins[2]},
            {"banned", &traffic.player_logins[3]},
            {"refused", &traffic.player_logins[4]}});
  // Zone logins are counted by the same five codes as player logins, so the one function writes
  // both.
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
           "reason", drop_reasons);
  labelled(o, "biller_db_statements_total", "Database statements run, by result.", "result",
           {{"ok", &db.statements_ok}, {"error", &db.statements_error}});
  counter(o, "biller_db_reconnects_total", "Database connections reestablished after a loss.",
          db.reconnects);
  gauge(o, "biller_zones_connected", "Zones logged in now.", (double)zones.size());
  gauge(o, "biller_players_online", "Players logged in through at least one zone.",
        (double)traffic.players_online.load(std::memory_order_relaxed));
  gauge(o, "biller_players_stored", "Player records held in memory (loaded or new).",
        (double)traffic.players_stored.load(std::memory_order_relaxed));
  gauge(o, "biller_db_queue_depth", "Database statements queued or running.",
        (double)db.queue_depth.load(std::memory_order_relaxed));
  gauge(o, "biller_db_connected",
        "1 while the database connection is up and answers: 0 once a reconnection has "
        "failed, or while statements have waited 5 s without any answer from it.",
        metrics::db_connected());
  gauge(o, "biller_db_oldest_queued_seconds",
        "Age of the oldest database statement queued or running; 0 when none is.",
        metrics::db_oldest_queued_seconds());
  gauge(o, "biller_last_save_timestamp_seconds",
        "Time (seconds since 1970) at which the last periodic save ended with every statement "
        "written; 0 before the first.",
        (double)db.last_save.load(std::memory_order_relaxed));
  gauge(o, "biller_hashing_queue_logins", "Player and zone logins held for a password hash.",
        (double)metrics::queues.hashing.load(std::memory_order_relaxed));
  gauge(o, "biller_send_queue_bytes", "Bytes of the blocks of the datagrams queued to send.",
        (double)metrics::queues.send_bytes.load(std::memory_order_relaxed));
  gauge(o, "biller_log_queue_lines", "Log lines waiting for the logging thread.",
        (double)metrics::queues.log_lines.load(std::memory_order_relaxed));
  gauge(o, "biller_pending_loads",
        "Logins waiting for a load from the database (SQL:MaxPendingLoads).",
        (double)metrics::queues.pending_loads.load(std::memory_order_relaxed));
  // The lambda captures nothing and so converts to the function pointer per_zone() takes.
  per_zone(o, "biller_zone_players", "Players online through a connected zone.", zones,
           [](const ZoneRow &z) { return (double)z.players; });
  per_zone(o, "biller_zone_last_heard_seconds",
           "Seconds since a connected zone's last login, ping or capabilities message.", zones,
           heard_seconds_ago);
  family(o, "biller_build_info", "gauge", "The server's version, as a label; the value is 1.");
  // The version goes between the quotes as it stands, so it must hold no quote, backslash or
  // newline.
  append(o, "biller_build_info{version=\"%s\"} 1\n", biller_version);
  // Read once, so that the process_ metric and the deprecated one of the same figure show the same
  // number.
  Memory mem = memory();
  gauge(o, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        metrics::start_time_seconds());
  // Written by hand because counter() takes a metrics::Counter, a whole number, and this is a
  // fraction.
  family(o, "process_cpu_seconds_total", "counter",
         "Total user and system CPU time spent in seconds.");
  append(o, "process_cpu_seconds_total %.6f\n", cpu_seconds());
  gauge(o, "process_resident_memory_bytes", "Resident memory size in bytes.", (double)mem.resident);
  gauge(o, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
        (double)mem.virtual_bytes);
  gauge(o, "process_open_fds", "Number of open file descriptors.", (double)open_fds());
  gauge(o, "process_max_fds", "Maximum number of open file descriptors.", max_fds());
  gauge(o, "biller_uptime_seconds",
        "Deprecated, to be removed in the next release: use process_start_time_seconds. "
        "Seconds since the server started.",
        metrics::uptime_seconds());
  gauge(o, "biller_resident_memory_bytes",
        "Deprecated, to be removed in the next release: use process_resident_memory_bytes. "
        "Resident memory of the server process.",
        (double)mem.resident);
  histogram(o, "biller_login_decision_seconds", "Time from a player login datagram to its answer.",
            traffic.login_decision);
  histogram(o, "biller_db_statement_seconds", "Time a database statement took to run.",
            db.statement);
  return o;
}

// ------------------------------------------------------------ status page, JSON

// Names are bytes from the game; bytes above 0x7F are read as Latin-1.
static std::string html_escape(const std::string &s) {
  // Handles each byte once, so an ampersand it writes is not escaped again. The result is plain
  // ASCII whatever the input, which the page's UTF-8 declaration needs: byte 0xE9 becomes &#233;.
  std::string o;
  for (char ch : s) {
    // char may be signed, and then 0xE9 would be negative: it would pass the test for control
    // characters and be printed as a huge number.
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
  // The loop runs over a copy that lives until it ends, so the zone lock is already released while
  // the text is made. Without zones the array is empty, "[]".
  for (const ZoneRow &z : zone_rows()) {
    if (!first) o += ',';
    first = false;
    // The strings made for name and address are temporaries that last until append() has returned,
    // long enough for their c_str() pointers.
    append(o, "{\"name\":\"%s\",\"serverid\":%u,\"address\":\"%s\",\"players\":%d}",
           json_escape(z.name_text()).c_str(), z.serverid, address_text(z.addr).c_str(), z.players);
  }
  return o + "]}\n";
}

// Shows the largest unit that is not zero and the next one below it, cutting off the rest: 93784
// seconds are 1 day, 2 hours, 3 minutes and 4 seconds, and give "1 day 2 hours". Meant for s of 0
// or more.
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
    // Skips zero units only before the first one shown, so 3605 gives "1 hour 0 minutes" and not
    // "1 hour 5 seconds". Seconds are not skipped, so that 0 gives "0 seconds" and not an empty
    // text.
    if (!n && !shown && u.seconds > 1) continue;
    if (shown) o += ' ';
    append(o, "%lld %s%s", n, u.unit, n == 1 ? "" : "s");
    if (++shown == 2) break;
  }
  return o;
}

// A time of the wall clock in UTC, in the strftime format given.
static std::string clock_text(time_t t, const char *format) {
  tm parts;
  // The formatted text has to fit in 31 bytes; the longest format used here takes 19. A time
  // gmtime_r cannot convert gives an empty text.
  char buf[32] = "";
  if (gmtime_r(&t, &parts)) strftime(buf, sizeof buf, format, &parts);
  return buf;
}

// The least of 1, 2 or 5 times a power of ten that is at least v (and at least 1), so
// that the value axis reads in round numbers.
static double round_top(double v) {
  // The loop ends with p the greatest power of ten not above v, or 1. For 37, p is 10, and of 10,
  // 20 and 50 the last is the first to reach it; 70 needs the factor 10 and gives 100. The result
  // is at least 1, so chart() can divide by it even when every value is 0.
  double p = 1;
  while (p * 10 <= v) p *= 10;
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * p >= v) return m * p;
  // Not reached for a finite v: the loop stops only once p * 10 is above v, so the factor 10 has
  // already answered.
  return 10 * p;
}

// A point of a chart: how many seconds before now, and its value.
struct Point {
  // Charts are built oldest point first: chart() takes the time span from the front and the "now"
  // figure from the back.
  long ago;
  double value;
};

// One polyline over the last hour, in a frame with a value axis (0, half and the top, in
// round numbers) and a time axis (the clock times in UTC of the first point, the middle
// and now).
static std::string chart(const char *title, const char *id, const std::vector<Point> &points,
                         time_t now) {
  const int w = 440, h = 150, left = 40, right = 8, top = 8, bottom = 22;
  // The plot area inside the margins: 440 - 40 - 8 = 392 wide and 150 - 8 - 22 = 120 high.
  const int pw = w - left - right, ph = h - top - bottom;
  double most = 0;
  for (const Point &p : points)
    if (p.value > most) most = p.value;
  double ymax = round_top(most);
  // At least the last minute, so that a young server's axis is one of time too.
  long span = points.empty() || points.front().ago < 60 ? 60 : points.front().ago;
  // Seconds in the labels only for a chart shorter than a few minutes.
  const char *tf = span < 300 ? "%H:%M:%S" : "%H:%M";
  // The oldest moment falls on the left edge, x = 40, and now on the right, x = 432. span is at
  // least 60, so the division is sound.
  auto x_of = [&](long ago) { return left + (double)(span - ago) * pw / (double)span; };
  // SVG counts y downwards, hence the subtraction: 0 lies at 128, the frame's bottom, and ymax at
  // 8, its top.
  auto y_of = [&](double v) { return top + ph - v / ymax * ph; };
  std::string o;
  // title and id go into the markup unescaped, so they have to be literals of the code, as in
  // render_page(). The caption gives the true highest value, not the rounded top of the axis.
  append(o, "<figure id=\"%s\"><figcaption>%s (now %.0f, most %.0f)</figcaption>", id, title,
         points.empty() ? 0.0 : points.back().value, most);
  append(o, "<svg width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\">", w, h, w, h);
  append(o, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" class=\"box\"/>", left, top, pw,
         ph);
  for (double v : {0.0, ymax / 2, ymax}) {
    double y = y_of(v);
    append(o, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" class=\"grid\"/>", left, y,
           left + pw, y);
    // Ends 4 pixels left of the frame, through the text-anchor that the page's style gives
    // ".axis.y". The 4 added to y puts the middle of the digits, rather than their baseline, about
    // level with the line.
    append(o, "<text x=\"%d\" y=\"%.1f\" class=\"axis y\">%.10g</text>", left - 4, y + 4, v);
  }
  // The first and the last label end at the frame's edges, not beyond them.
  static const char *const anchors[] = {"start", "middle", "end"};
  // Runs parallel to anchors: the oldest time starts at the left edge, the middle one is centred
  // and now ends at the right edge.
  const long at[] = {span, span / 2, 0};
  for (int i = 0; i < 3; i++)
    append(o, "<text x=\"%.1f\" y=\"%d\" class=\"axis x\" text-anchor=\"%s\">%s</text>",
           x_of(at[i]), h - 6, anchors[i], clock_text(now - at[i], tf).c_str());
  o += "<polyline class=\"line\" points=\"";
  for (const Point &p : points) append(o, "%.1f,%.1f ", x_of(p.ago), y_of(p.value));
  o += "\"/></svg></figure>\n";
  return o;
}

// "2.5 ms", "1 s": a bucket bound of the latency histogram.
static std::string latency_text(double s) {
  // The 10 s is written out and not taken from metrics::bucket_bounds, so it must be kept in step
  // with the last finite bound there.
  if (isinf(s)) return "more than 10 s";
  std::string o;
  if (s < 1)
    append(o, "%g ms", s * 1000);
  else
    append(o, "%g s", s);
  return o;
}

static std::string ago_text(long long s) {
  // Covers negative ages too, which a wall clock set back after the last save would give.
  return s < 1 ? std::string("just now") : duration_text(s) + " ago";
}

std::string render_page() {
  std::vector<ZoneRow> zones = zone_rows();
  std::vector<Sample> s = copy_samples();
  LastMinute m = last_minute();
  // One reading of the clock for the age of the last save and for the time axes of both charts.
  time_t now = time(nullptr);
  std::vector<Point> online, perminute;
  // A point a minute, the newest last; a server younger than two minutes gets one a
  // second so that its charts are more than a dot.
  // The samples come once a second, the newest up to a second ago; the figures of now
  // end each chart, so that it agrees with the lines above it.
  size_t step = s.size() >= 120 ? 60 : 1;
  // Starts where whole steps end exactly on the newest sample: with 150 samples and a step of 60,
  // 149 % 60 = 29 gives 29, 89 and 149. With no samples, size() - 1 wraps round, but the step is
  // then 1, the remainder 0, and the loop does not run.
  for (size_t i = (s.size() - 1) % step; i < s.size(); i += step) {
    // Counts one second a sample, so the newest stands at 1 and leaves 0 for the point of now
    // added below.
    long ago = (long)(s.size() - i);
    online.push_back({ago, (double)s[i].online});
    // logins is a running total, so a minute's logins are the difference to the sample 60 places
    // earlier. The first 60 samples have none so old and are compared with the oldest, which
    // covers less than a minute.
    perminute.push_back({ago, (double)(s[i].logins - s[i >= 60 ? i - 60 : 0].logins)});
  }
  long long queue = db.queue_depth.load(std::memory_order_relaxed);
  // Read once, so that the "Players online" line and the end of its chart show the same number.
  long long players = traffic.players_online.load(std::memory_order_relaxed);
  online.push_back({0, (double)players});
  perminute.push_back({0, (double)m.logins});
  bool dbup = metrics::db_connected();
  const char *name = cfg->GetStr(GLOBAL, "Info", "BillerName");
  std::string biller = name && *name ? html_escape(name) : std::string("(Info:BillerName unset)");
  // Both the interface and its HostInUse entry may be absent. An empty host is shown as
  // "(unknown)" below, where its first byte is read, so the function has to return a string and
  // not null.
  const char *host = sql && sql->HostInUse ? sql->HostInUse() : "";
  int64_t saved = db.last_save.load(std::memory_order_relaxed);

  std::string o;
  o += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">";
  append(o, "<meta http-equiv=\"refresh\" content=\"%d\">", PAGE_REFRESH_SECONDS);
  // The class names here are the ones chart() and the lines below write; renaming one means
  // changing both places.
  o += "<title>Biller status</title><style>"
       "body{font-family:sans-serif;margin:1.5em;color:#222}"
       "table{border-collapse:collapse}td,th{border:1px solid #bbb;padding:.2em .6em}"
       "th{background:#eee}td.n{text-align:right}"
       ".box{fill:#f8f8f8;stroke:#bbb}.line{fill:none;stroke:#2a6fb0;stroke-width:2}"
       ".grid{stroke:#ddd}.axis{font-size:11px;fill:#555}.axis.y{text-anchor:end}"
       ".bad{color:#b00;font-weight:bold}"
       "figure{display:inline-block;margin:0 1.5em 1em 0}"
       "</style></head><body>\n";
  append(o, "<h1>Biller status: <span id=\"name\">%s</span></h1>\n<ul>", biller.c_str());
  append(o, "<li>Version <span id=\"version\">%s</span>, up <span id=\"uptime\">%s</span></li>",
         biller_version, duration_text((long long)metrics::uptime_seconds()).c_str());
  append(o,
         "<li>Database: <span id=\"db\"%s>%s</span> at <span id=\"dbhost\">%s</span>, queue "
         "<span id=\"queue\">%lld</span>, oldest statement <span id=\"oldest\">%.1f s</span></li>",
         dbup ? "" : " class=\"bad\"", dbup ? "connected" : "disconnected",
         *host ? html_escape(host).c_str() : "(unknown)", queue,
         metrics::db_oldest_queued_seconds());
  // 0 stands for no save yet, and would otherwise be shown as a date in 1970.
  if (saved)
    append(o, "<li>Last save: <span id=\"lastsave\">%s UTC</span> (%s)</li>",
           clock_text((time_t)saved, "%Y-%m-%d %H:%M:%S").c_str(),
           ago_text((long long)(now - saved)).c_str());
  else
    o += "<li>Last save: <span id=\"lastsave\">none since the start</span></li>";
  append(o, "<li>Zones connected: <span id=\"zones\">%zu</span></li>", zones.size());
  append(o, "<li>Players online: <span id=\"players\">%lld</span></li>", players);
  append(o, "<li>Logins in the last minute: <span id=\"lastminute\">%llu</span></li></ul>\n",
         (unsigned long long)m.logins);
  o += "<h2>The last minute</h2>\n<ul>";
  append(o, "<li>Dropped by a bound: <span id=\"drops\"%s>%llu</span></li>",
         m.drops ? " class=\"bad\"" : "", (unsigned long long)m.drops);
  append(o,
         "<li>Errors: <span id=\"errors\"%s>%llu</span> (database statements "
         "<span id=\"dberrors\">%llu</span>, malformed datagrams <span "
         "id=\"malformed\">%llu</span>)</li>",
         m.dberrors + m.malformed ? " class=\"bad\"" : "",
         (unsigned long long)m.dberrors + m.malformed, (unsigned long long)m.dberrors,
         (unsigned long long)m.malformed);
  append(o,
         "<li>Bad passwords: <span id=\"badpw\">%llu</span>/min, banned: <span "
         "id=\"banned\">%llu</span>/min</li>",
         (unsigned long long)m.badpasswords, (unsigned long long)m.banned);
  // With no logins timed there is no percentile, so p99 is read only when timed is not zero.
  if (m.timed)
    append(o, "<li>Login p99: <span id=\"p99\">&le; %s</span> (of %llu logins decided)</li></ul>\n",
           latency_text(m.p99).c_str(), (unsigned long long)m.timed);
  else
    o += "<li>Login p99: <span id=\"p99\">no logins</span></li></ul>\n";
  o += "<h2>Zones</h2>\n<table id=\"zonetable\"><tr><th>Name</th><th>ServerID</th>"
       "<th>Address</th><th>Players</th><th>Connected since (UTC)</th><th>Last heard</th></tr>\n";
  // Uses the copy made at the start, so the rows match the count of zones above. The age of the
  // last contact is cut to whole seconds: 0.9 becomes 0 and reads "just now".
  for (const ZoneRow &z : zones)
    append(o,
           "<tr><td>%s</td><td class=\"n\">%u</td><td>%s</td><td class=\"n\">%d</td>"
           "<td>%s</td><td class=\"n\">%s</td></tr>\n",
           html_escape(z.name_text()).c_str(), z.serverid, address_text(z.addr).c_str(), z.players,
           clock_text((time_t)z.connectedsince, "%Y-%m-%d %H:%M:%S").c_str(),
           ago_text((long long)heard_seconds_ago(z)).c_str());
  o += "</table>\n<h2>Last hour (times in UTC)</h2>\n";
  o += chart("Players online", "chart-online", online, now);
  o += chart("Logins per minute", "chart-logins", perminute, now);
  o += "</body></html>\n";
  return o;
}

}  // namespace metricsmod
