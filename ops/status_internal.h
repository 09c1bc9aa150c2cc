// What the files of the metrics module share: the interfaces it holds, its settings, the
// connections' records and the sample ring, and the functions each file calls of another.
// status.cpp holds the sample ring, ?bstatus and the entry, status_render.cpp the answers
// (the snapshot of the zones, /metrics, the page and the JSON), status_http.cpp the requests
// and the connections' deadlines. Private to the module; no other module includes it.
//
// The variables are inline, one definition for the three files, and everything sits in a
// namespace of its own: the executable exports its symbols to library modules, which must
// not meet names as plain as these.
#pragma once

#include <microhttpd.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "commands/cmdman.h"
#include "config/config.h"
#include "core/logman.h"
#include "core/mainloop.h"
#include "db/sql.h"
#include "proto/text.h"
#include "registry/zone.h"
#include "util/metrics.h"
#include "util/mutex.h"

// One sample a second for the charts' hour.
#define SAMPLES 3600
#define PAGE_REFRESH_SECONDS 5

namespace metricsmod {

using metrics::db;
using metrics::traffic;

inline ModmanIface *mm;
inline LogmanIface *lm;
inline ConfigIface *cfg;
inline MainloopIface *ml;
inline CmdmanIface *cmd;
inline TextIface *text;
inline ZoneIface *zd;
// Optional: without it the page names no database host.
inline SqlIface *sql;

inline MHD_Daemon *httpd;
inline std::string token;
inline bool needtoken;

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
inline Mutex connmtx;
inline std::vector<HttpConn *> conns GUARDED_BY(connmtx);
inline int headerticks;

// The sample ring, written by the main loop's timer and read by the HTTP thread and
// ?bstatus. A leaf lock, held only to copy numbers. Counters are sampled as they stand,
// so that the page's "last minute" figures are differences of two samples.
struct Sample {
  int64_t online;
  uint64_t logins;
  // Every count of metrics::drops; statement errors; malformed datagrams; player logins
  // answered with a bad password (code 2) and as banned (code 3).
  uint64_t drops, dberrors, malformed, badpasswords, banned;
};
inline Mutex sampmtx;
inline Sample samples[SAMPLES] GUARDED_BY(sampmtx);
inline size_t sampnext GUARDED_BY(sampmtx), sampcount GUARDED_BY(sampmtx);
// The login latency histogram's buckets of the last minute's samples, for its p99: a ring
// of its own, indexed as samples (modulo its size), since the hour's would be 17 times
// the size for a figure that looks back one minute.
#define LATENCY_SAMPLES 61
inline uint64_t latency[LATENCY_SAMPLES][metrics::BUCKETS] GUARDED_BY(sampmtx);
inline uint64_t samptaken GUARDED_BY(sampmtx);

// The figures of the last minute (or since the start, for a younger server).
struct LastMinute {
  uint64_t logins, drops, dberrors, malformed, badpasswords, banned;
  // Logins timed, and the upper bound of the bucket that holds their 99th percentile
  // (infinity for the last bucket); 0 logins: no figure.
  uint64_t timed;
  double p99;
};

// status.cpp: the sample ring.
int sample(void *);
std::vector<Sample> copy_samples();
uint64_t logins_last_minute();
LastMinute last_minute();

// status_render.cpp: the answers.
uint64_t drops_total();
int zones_connected();
std::string address_text(const sockaddr_in &a);
std::string render_metrics();
std::string render_zones_json();
std::string duration_text(long long s);
std::string render_page();

// status_http.cpp: the requests and the connections' deadlines.
void connection_notice(void *, MHD_Connection *c, void **context,
                       MHD_ConnectionNotificationCode code);
void request_done(void *, MHD_Connection *c, void **, MHD_RequestTerminationCode);
int cut_late_connections(void *);
MHD_Result handle(void *, MHD_Connection *c, const char *url, const char *method, const char *,
                  const char *, size_t *upload_size, void **state);
bool parse_listen(const char *where, sockaddr_in *a);
int listen_socket(const char *listen, const sockaddr_in &a);

}  // namespace metricsmod
