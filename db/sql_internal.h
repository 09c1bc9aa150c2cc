// The sql module's own state, shared by its three files and by nothing else: sql.cpp (the
// interface, the result thread and the entry), sql_order.cpp (which queued statement runs
// when) and sql_workers.cpp (a thread per connection, walking the list of nodes).
//
// The variables are inline, one definition for the three files, and everything sits in a
// namespace of its own: the executable exports its symbols to library modules, which must
// not meet names as plain as these.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/sql.h"
#include "util/mutex.h"

// The client library's handles, named here so that the order of statements builds, and is
// tested, without its header.
typedef struct st_mysql MYSQL;
typedef struct st_mysql_res MYSQL_RES;

#define MAX_BATCH 64

#define NOTIFY_FAIL 0x01
#define BARRIER 0x02
// The barrier unload queues: whoever reaches it stops the pool.
#define STOP 0x04

namespace sql_internal {

using steady = std::chrono::steady_clock;

inline std::atomic<int> connected;

inline char *host, *user, *pass, *dbname;
inline unsigned port;
inline int retrydelay, nconn;
// Statements sent in one round trip at most (SQL:BatchSize).
inline int batch;

// The entries of SQL:HostName. With one entry the connection is made as it always was,
// to its host and port; with several, the workers walk the list from the node in use,
// log each node they reach or skip, and skip a cluster node that is not synced.
struct node {
  char *host;
  unsigned port;
  char label[300];
};
inline node *nodes;
inline int nnodes;
// The node every connection should use; only ever moved on by a worker that reached
// the next one, so that all connections follow it.
inline std::atomic<int> curnode;

// The stop request: set once by unload, read by the workers around their waits.
inline Mutex stopmtx;
inline std::condition_variable stopcv;
inline bool stopping GUARDED_BY(stopmtx);
inline steady::time_point deadline GUARDED_BY(stopmtx);

// One allocation: the header, the statement buffer (size bytes) and the template,
// which is the format with every "#" already written, a NUL, then each "?" text with
// its NUL. The worker escapes the texts into the statement with its own connection.
struct db_cmd {
  db_cmd *next;  // behind it in its key's queue
  query_callback cb;
  void *clos;
  int flags;
  int size;
  uint64_t key, seq;
  // metrics::now_ns() at enqueue.
  int64_t queued_ns;
  char *query;
  const char *tmpl;
  // Handed to the result thread.
  int err;
  MYSQL_RES *res;
  unsigned long long insertid;
};

// ------------------------------------------------------------------ order of statements
// (sql_order.cpp)

struct keyq {
  db_cmd *head, *tail;
  bool running;
};

struct segment {
  std::unordered_map<uint64_t, keyq> keys;
  // (seq of the key's first waiting statement, key), oldest first.
  std::priority_queue<std::pair<uint64_t, uint64_t>, std::vector<std::pair<uint64_t, uint64_t>>,
                      std::greater<>>
      ready;
  size_t left = 0;  // keyed statements queued or running
  db_cmd *barrier = nullptr;
};

// Lock order: schedmtx, then nothing.
inline Mutex schedmtx;
inline std::condition_variable schedcv;
inline std::deque<segment> segs GUARDED_BY(schedmtx);
inline bool barrier_running GUARDED_BY(schedmtx);
// Workers waiting in take.
inline int idle GUARDED_BY(schedmtx);
// The stop barrier was reached, or a worker gave up after the shutdown time-out.
inline bool halted GUARDED_BY(schedmtx);
inline uint64_t nextseq GUARDED_BY(schedmtx);
// The statements not yet finished, by seq from the oldest: when each was queued and
// whether it has finished. Statements of different keys finish out of order; the front
// is the oldest still outstanding, published as metrics::db.oldest_queued_ns.
struct outstanding_entry {
  int64_t queued_ns;
  bool done;
};
inline std::deque<outstanding_entry> outstanding GUARDED_BY(schedmtx);
inline uint64_t outstanding_base GUARDED_BY(schedmtx);
// Requests given up on; read by unload after the joins.
inline std::atomic<int> dropped;

// The order of a freshly loaded pool: one empty segment, nothing running, waiting or
// numbered yet.
void reset_order();
void append(db_cmd *&head, db_cmd *&tail, db_cmd *first, db_cmd *last);
void enqueue(db_cmd *cmd);
// Up to batch statements into out, or 0 once the pool stops; waits while none may run.
int take(db_cmd **out, bool *waited);
// seqs: the statements' own numbers, for the oldest outstanding.
void finished(const uint64_t *keys, const uint64_t *seqs, int n, int flags);
void halt();
db_cmd *take_left();
// A statement that leaves without finishing (given up on at unload).
void gone(uint64_t seq);

// ------------------------------------------------------------------ results (sql.cpp)

__attribute__((format(printf, 2, 3))) void lmlog(unsigned char level, const char *fmt, ...);
void hand_over(db_cmd *first, db_cmd *last, bool close);

// ------------------------------------------------------------------ workers
// (sql_workers.cpp)

// One per connection; only its own thread touches it.
struct worker {
  pthread_t thd;
  MYSQL *db;
  bool stopseen;
  int node;  // index into nodes of the connection's node
};

inline worker *workers;

void *work_thread(void *arg);
void drop(db_cmd *cmd);

}  // namespace sql_internal
