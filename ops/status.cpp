// The metrics module: an HTTP endpoint with the server's counters in the Prometheus text
// format, a status page that refreshes itself, the zone table as JSON, and ?bstatus.
// The counters are incremented where the events happen (util/metrics.h); this module
// only reads them, on the HTTP thread, and samples some of them once a second for the
// page's charts and its figures of the last minute.
#include <arpa/inet.h>
#include <math.h>
#include <sodium.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "ops/status_internal.h"
#include "util/mutex.h"

#define DEFAULT_LISTEN "127.0.0.1:9190"
#define DEFAULT_MAX_CONNECTIONS 64
#define DEFAULT_MAX_PER_ADDRESS 8
#define DEFAULT_HEADER_TIMEOUT 3
// How often the main loop looks for connections past their header deadline, in ticks.
#define CUT_INTERVAL 10

namespace metricsmod {

static uint64_t get(const metrics::Counter &c) {
  return c.load(std::memory_order_relaxed);
}

static uint64_t logins_total() {
  return get(traffic.player_logins[0]) + get(traffic.player_logins[1]);
}

// The counters as they stand now.
static Sample current() {
  return {traffic.players_online.load(std::memory_order_relaxed),
          logins_total(),
          drops_total(),
          get(db.statements_error),
          get(traffic.datagrams_malformed),
          get(traffic.player_logins[2]),
          get(traffic.player_logins[3])};
}

int sample(void *) {
  Sample s = current();
  uint64_t buckets[metrics::BUCKETS];
  for (int i = 0; i < metrics::BUCKETS; i++) buckets[i] = get(traffic.login_decision.buckets[i]);
  MutexLock g(sampmtx);
  samples[sampnext] = s;
  sampnext = (sampnext + 1) % SAMPLES;
  if (sampcount < SAMPLES) sampcount++;
  memcpy(latency[samptaken % LATENCY_SAMPLES], buckets, sizeof buckets);
  samptaken++;
  return 1;
}

// Oldest first.
std::vector<Sample> copy_samples() {
  MutexLock g(sampmtx);
  std::vector<Sample> out;
  out.reserve(sampcount);
  for (size_t i = 0; i < sampcount; i++)
    out.push_back(samples[(sampnext + SAMPLES - sampcount + i) % SAMPLES]);
  return out;
}

// The counters now against the sample of a minute ago (or the first one).
LastMinute last_minute() {
  Sample now = current();
  uint64_t buckets[metrics::BUCKETS];
  for (int i = 0; i < metrics::BUCKETS; i++) buckets[i] = get(traffic.login_decision.buckets[i]);
  Sample then{};
  {
    MutexLock g(sampmtx);
    if (sampcount) {
      size_t back = sampcount < 60 ? sampcount : 60;
      then = samples[(sampnext + SAMPLES - back) % SAMPLES];
      const uint64_t *old = latency[(samptaken - back) % LATENCY_SAMPLES];
      for (int i = 0; i < metrics::BUCKETS; i++) buckets[i] -= old[i];
    }
  }
  LastMinute m = {now.logins - then.logins,
                  now.drops - then.drops,
                  now.dberrors - then.dberrors,
                  now.malformed - then.malformed,
                  now.badpasswords - then.badpasswords,
                  now.banned - then.banned,
                  0,
                  0};
  for (int i = 0; i < metrics::BUCKETS; i++) m.timed += buckets[i];
  // The smallest bucket bound below which at least 99% of them were decided.
  uint64_t below = 0;
  for (int i = 0; m.timed && i < metrics::BUCKETS; i++) {
    below += buckets[i];
    if (below * 100 >= m.timed * 99) {
      m.p99 = i < metrics::BUCKETS - 1 ? metrics::bucket_bounds[i] : HUGE_VAL;
      break;
    }
  }
  return m;
}

// Logins answered with a success code in the last 60 seconds (or since start).
uint64_t logins_last_minute() {
  return last_minute().logins;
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
      metrics::db_connected() ? "connected" : "disconnected",
      (long long)db.queue_depth.load(std::memory_order_relaxed),
      (unsigned long long)logins_last_minute());
}

}  // namespace metricsmod

using namespace metricsmod;

// ------------------------------------------------------------------ entry

EXPORT const char info_metrics[] =
    "metrics 1.0: Prometheus metrics, a status page and ?bstatus over HTTP";

MODULE_NEEDS(metrics, {I_LOGMAN, &lm}, {I_CONFIG, &cfg}, {I_MAINLOOP, &ml}, {I_CMDMAN, &cmd},
             {I_TEXT, &text}, {I_ZONE, &zd}, {I_SQL, &sql, true});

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
    MutexLock g(sampmtx);
    sampnext = sampcount = 0;
    samptaken = 0;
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
