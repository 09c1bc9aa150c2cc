#include "db/sql.h"

#include <errmsg.h>
#include <mysql.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/logman.h"
#include "util/metrics.h"

// The tables keep names as single bytes (db/schema.sql); any other connection charset
// would convert or refuse bytes above 0x7F.
#define CHARSET "ascii"
// So that a server that stops answering never holds a worker for long.
#define CONNECT_TIMEOUT 5
#define IO_TIMEOUT 10
#define MAX_CONNECTIONS 64
#define MAX_BATCH 64
// Runs of one statement that meets a deadlock or a cluster's certification conflict.
#define CONFLICT_TRIES 3
#define ER_LOCK_DEADLOCK 1213

using steady = std::chrono::steady_clock;

static ModmanIface *mm;
static LogmanIface *lm;
static ConfigIface *cfg;

static std::atomic<int> connected;

static char *host, *user, *pass, *dbname;
static unsigned port;
static int retrydelay, shutdowntimeout, nconn;
// Statements sent in one round trip at most (SQL:BatchSize).
static int batch;

// The entries of SQL:HostName. With one entry the connection is made as it always was;
// with several, the workers walk the list from the node in use, log each node they
// reach or skip, and skip a cluster node that is not synced.
struct node {
  char *host;
  unsigned port;
  char label[300];
};
static node *nodes;
static int nnodes;
// The node every connection should use; only ever moved on by a worker that reached
// the next one, so that all connections follow it.
static std::atomic<int> curnode;

// The stop request: set once by unload, read by the workers around their waits.
static std::mutex stopmtx;
static std::condition_variable stopcv;
static bool stopping;
static steady::time_point deadline;

#define NOTIFY_FAIL 0x01
#define BARRIER 0x02
// The barrier unload queues: whoever reaches it stops the pool.
#define STOP 0x04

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
  char *query;
  const char *tmpl;
  // Handed to the result thread.
  int err;
  MYSQL_RES *res;
  unsigned long long insertid;
};

// ------------------------------------------------------------------ order of statements
//
// The queue is a list of segments, each closed by a statement without a key. Only the
// first segment runs: its keyed statements in parallel, one per key at a time, the
// oldest ready one first (so one worker runs everything in queue order), and its closing
// statement alone once they are all done. Keys are hashed: two keys that collide are
// merely kept in order with each other.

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
static std::mutex schedmtx;
static std::condition_variable schedcv;
static std::deque<segment> segs;
static bool barrier_running;
// Workers waiting in take.
static int idle;
// The stop barrier was reached, or a worker gave up after the shutdown time-out.
static bool halted;
static uint64_t nextseq;
// Requests given up on; read by unload after the joins.
static std::atomic<int> dropped;

// Puts the chain first..last (last->next null) behind the list head..tail.
static void append(db_cmd *&head, db_cmd *&tail, db_cmd *first, db_cmd *last) {
  if (tail)
    tail->next = first;
  else
    head = first;
  tail = last;
}

static void enqueue(db_cmd *cmd) {
  {
    std::lock_guard<std::mutex> g(schedmtx);
    cmd->seq = nextseq++;
    if (segs.back().barrier) segs.emplace_back();
    segment &s = segs.back();
    if (cmd->flags & BARRIER) {
      s.barrier = cmd;
    } else {
      keyq &q = s.keys[cmd->key];
      cmd->next = nullptr;
      append(q.head, q.tail, cmd, cmd);
      if (!q.running && q.head == cmd) s.ready.emplace(cmd->seq, cmd->key);
      s.left++;
    }
  }
  schedcv.notify_one();
}

// A ready entry is stale once its statement was taken along with an earlier one of its
// key into a batch, or its key has run since: such entries are skipped. The n statements
// in out were taken by the caller: their keys are its own.
static bool ready_valid(segment &s, std::pair<uint64_t, uint64_t> e, db_cmd *const *out, int n) {
  auto it = s.keys.find(e.second);
  if (it == s.keys.end() || !it->second.head || it->second.head->seq != e.first) return false;
  if (!it->second.running) return true;
  for (int i = 0; i < n; i++)
    if (out[i]->key == e.second) return true;
  return false;
}

static int take(db_cmd **out, bool *waited) {
  std::unique_lock<std::mutex> lk(schedmtx);
  *waited = false;
  for (;;) {
    if (halted) return 0;
    segment &s = segs.front();
    while (!s.ready.empty() && !ready_valid(s, s.ready.top(), out, 0)) s.ready.pop();
    if (!s.ready.empty()) {
      // Each entry of ready is at least one statement.
      size_t most = static_cast<size_t>(batch);
      if (idle)
        most = std::min(most, std::max<size_t>(1, s.ready.size() / static_cast<size_t>(idle + 1)));
      int n = 0;
      while (static_cast<size_t>(n) < most && !s.ready.empty()) {
        std::pair<uint64_t, uint64_t> e = s.ready.top();
        s.ready.pop();
        if (!ready_valid(s, e, out, n)) continue;
        keyq &q = s.keys[e.second];
        db_cmd *cmd = q.head;
        q.head = cmd->next;
        if (!q.head) q.tail = nullptr;
        q.running = true;
        out[n++] = cmd;
        // The key's next statement may follow it in the same round trip.
        if (q.head && static_cast<size_t>(n) < most) s.ready.emplace(q.head->seq, e.second);
      }
      return n;
    }
    if (s.left == 0 && s.barrier && !barrier_running) {
      db_cmd *cmd = s.barrier;
      if (cmd->flags & STOP) {
        s.barrier = nullptr;
        halted = true;
        lk.unlock();
        schedcv.notify_all();
        afree(cmd);
        return 0;
      }
      barrier_running = true;
      out[0] = cmd;
      return 1;
    }
    *waited = true;
    idle++;
    schedcv.wait(lk);
    idle--;
  }
}

// The keys of the n statements a worker took, once they have all run; flags are those
// of the first (a statement without a key is alone).
static void finished(const uint64_t *keys, int n, int flags) {
  bool all = false;
  {
    std::lock_guard<std::mutex> g(schedmtx);
    segment &s = segs.front();
    if (flags & BARRIER) {
      barrier_running = false;
      segs.pop_front();
      if (segs.empty()) segs.emplace_back();
      all = true;
    } else {
      for (int i = 0; i < n; i++) {
        s.left--;
        auto it = s.keys.find(keys[i]);
        // A key taken more than once is released at its first.
        if (it == s.keys.end() || !it->second.running) continue;
        it->second.running = false;
        if (it->second.head)
          s.ready.emplace(it->second.head->seq, keys[i]);
        else
          s.keys.erase(it);
      }
      all = n > 1;
    }
  }
  if (all)
    schedcv.notify_all();
  else
    schedcv.notify_one();
}

static void halt() {
  {
    std::lock_guard<std::mutex> g(schedmtx);
    halted = true;
  }
  schedcv.notify_all();
}

// The oldest statement still queued, for unload once the workers have stopped.
static db_cmd *take_left() {
  std::lock_guard<std::mutex> g(schedmtx);
  db_cmd *best = nullptr;
  keyq *bestq = nullptr;
  for (segment &s : segs) {
    for (auto &kv : s.keys)
      if (kv.second.head && (!best || kv.second.head->seq < best->seq)) {
        best = kv.second.head;
        bestq = &kv.second;
      }
    if (s.barrier && (!best || s.barrier->seq < best->seq)) {
      best = s.barrier;
      bestq = nullptr;
    }
    if (best) break;
  }
  if (!best) return nullptr;
  if (bestq) {
    bestq->head = best->next;
    if (!bestq->head) bestq->tail = nullptr;
  } else {
    for (segment &s : segs)
      if (s.barrier == best) s.barrier = nullptr;
  }
  return best;
}

// ------------------------------------------------------------------ results
//
// Workers hand every result a function waits for to this one thread and go back to the
// database at once; the result functions run here, one after another, as they did on
// the single worker before.

// A wake-up across cores costs more than a statement's own work on the server, so a
// worker wakes the result thread only when it sleeps, and the thread takes every result
// handed to it by then at once. Made at the first load and never destroyed: a process
// may end without unloading, the thread still waiting.
struct results {
  std::mutex mtx;
  std::condition_variable cv;
  db_cmd *head, *tail;  // linked through next, which the key queues no longer use
  bool sleeping;
  bool closed;  // by unload, once no worker is left to hand on more
};
static results *rq;
static pthread_t rthd;
static thread_local unsigned long long lastinsertid;

// The chain first..last (linked through next, last->next null), or nothing.
static void hand_over(db_cmd *first, db_cmd *last, bool close) {
  bool wake;
  {
    std::lock_guard<std::mutex> g(rq->mtx);
    if (first) append(rq->head, rq->tail, first, last);
    if (close) rq->closed = true;
    wake = rq->sleeping;
    rq->sleeping = false;
  }
  if (wake) rq->cv.notify_one();
}

// Everything handed over so far, in order; null once closed and empty.
static db_cmd *take_results() {
  std::unique_lock<std::mutex> lk(rq->mtx);
  while (!rq->head && !rq->closed) {
    rq->sleeping = true;
    rq->cv.wait(lk);
  }
  rq->sleeping = false;
  db_cmd *all = rq->head;
  rq->head = rq->tail = nullptr;
  return all;
}

static void *result_thread(void *) {
  mysql_thread_init();
  while (db_cmd *cmd = take_results()) {
    while (cmd) {
      db_cmd *next = cmd->next;
      lastinsertid = cmd->insertid;
      cmd->cb(cmd->err, reinterpret_cast<db_res *>(cmd->res), cmd->clos);
      if (cmd->res) mysql_free_result(cmd->res);
      afree(cmd);
      cmd = next;
    }
  }
  mysql_thread_end();
  return nullptr;
}

static int GetStatus();
static int Query(query_callback cb, void *clos, int notifyfail, const char *fmt, ...);
static int GetRowCount(db_res *res);
static int GetFieldCount(db_res *res);
static db_row GetRow(db_res *res);
static const char *GetField(db_row row, int fieldnum);
static int GetLastInsertId();
static int EscapeString(const char *str, char *buf, int bufsize);
static int QueryKey(const char *key, query_callback cb, void *clos, int notifyfail, const char *fmt,
                    ...);
static int QueryArgs(const char *key, query_callback cb, void *clos, int notifyfail,
                     const char *fmt, const SqlArg *args);

static SqlIface sqlint = {
    .head = INTERFACE_HEAD_INIT(I_SQL, "mysql-db"),
    .GetStatus = GetStatus,
    .Query = Query,
    .GetRowCount = GetRowCount,
    .GetFieldCount = GetFieldCount,
    .GetRow = GetRow,
    .GetField = GetField,
    .GetLastInsertId = GetLastInsertId,
    .EscapeString = EscapeString,
    .QueryKey = QueryKey,
    .QueryArgs = QueryArgs,
};

__attribute__((format(printf, 2, 3))) static void lmlog(unsigned char level, const char *fmt, ...) {
  if (!lm) return;
  char buf[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  lm->Log(level, "%s", buf);
}

static MYSQL_RES *to_mysql(db_res *res) {
  return reinterpret_cast<MYSQL_RES *>(res);
}

static int GetStatus() {
  return connected.load();
}

// FNV-1a.
static uint64_t hash_key(const char *key) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p; p++)
    h = (h ^ *p) * 1099511628211ull;
  return h;
}

// args holds one value per "?" or "#" of fmt, in order.
static int aquery(const char *key, query_callback cb, void *clos, int notifyfail, const char *fmt,
                  const SqlArg *args) {
  size_t flen = strlen(fmt);
  size_t size = flen + 1;
  size_t tsize = flen + 1;
  const SqlArg *a = args;
  for (const char *p = fmt; *p; p++) {
    if (*p == '?') {
      size_t len = strlen((a++)->text);
      size += 2 * len + 3;
      tsize += len + 1;
    } else if (*p == '#') {
      a++;
      size += 10;
      tsize += 10;
    }
  }

  db_cmd *cmd = static_cast<db_cmd *>(amalloc(sizeof(db_cmd) + size + tsize));
  cmd->cb = cb;
  cmd->clos = clos;
  cmd->flags = (notifyfail ? NOTIFY_FAIL : 0) | (key ? 0 : BARRIER);
  cmd->key = key ? hash_key(key) : 0;
  cmd->size = static_cast<int>(size);
  cmd->query = reinterpret_cast<char *>(cmd + 1);
  cmd->res = nullptr;
  char *t = cmd->query + size;
  cmd->tmpl = t;

  a = args;
  for (const char *p = fmt; *p; p++) {
    if (*p == '#') {
      t += sprintf(t, "%u", static_cast<unsigned>((a++)->number));
      continue;
    }
    if (*p == '?') a++;
    *t++ = *p;
  }
  *t++ = '\0';
  a = args;
  for (const char *p = fmt; *p; p++) {
    if (*p == '?') {
      const char *s = (a++)->text;
      size_t len = strlen(s);
      memcpy(t, s, len + 1);
      t += len + 1;
    } else if (*p == '#') {
      a++;
    }
  }

  enqueue(cmd);
  metrics::add(metrics::db.queue_depth, 1);
  return 1;
}

// The statements of the modules have a handful of arguments; a longer one is made with
// QueryArgs.
#define MAX_VA_ARGS 32

static int vquery(const char *key, query_callback cb, void *clos, int notifyfail, const char *fmt,
                  va_list ap) {
  SqlArg args[MAX_VA_ARGS];
  int n = 0;
  for (const char *p = fmt; *p; p++) {
    if (*p != '?' && *p != '#') continue;
    if (n == MAX_VA_ARGS) {
      lmlog(L_ERROR, "<sql> a statement with more than %d arguments is not queued", MAX_VA_ARGS);
      return 0;
    }
    if (*p == '?')
      args[n++].text = va_arg(ap, const char *);
    else
      args[n++].number = va_arg(ap, int);
  }
  return aquery(key, cb, clos, notifyfail, fmt, args);
}

static int Query(query_callback cb, void *clos, int notifyfail, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vquery(nullptr, cb, clos, notifyfail, fmt, args);
  va_end(args);
  return r;
}

static int QueryKey(const char *key, query_callback cb, void *clos, int notifyfail, const char *fmt,
                    ...) {
  va_list args;
  va_start(args, fmt);
  int r = vquery(key, cb, clos, notifyfail, fmt, args);
  va_end(args);
  return r;
}

static int QueryArgs(const char *key, query_callback cb, void *clos, int notifyfail,
                     const char *fmt, const SqlArg *args) {
  return aquery(key, cb, clos, notifyfail, fmt, args);
}

static int GetRowCount(db_res *res) {
  return static_cast<int>(mysql_num_rows(to_mysql(res)));
}

static int GetFieldCount(db_res *res) {
  return static_cast<int>(mysql_num_fields(to_mysql(res)));
}

static db_row GetRow(db_res *res) {
  return mysql_fetch_row(to_mysql(res));
}

static const char *GetField(db_row row, int fieldnum) {
  return row[fieldnum];
}

static int GetLastInsertId() {
  return static_cast<int>(lastinsertid);
}

static int EscapeString(const char *str, char *buf, int bufsize) {
  size_t len = strlen(str);
  if (bufsize < 0 || static_cast<size_t>(bufsize) < 2 * len + 1) return 0;
  mysql_escape_string(buf, str, static_cast<unsigned long>(len));
  return 1;
}

// ------------------------------------------------------------------ workers

// One per connection; only its own thread touches it.
struct worker {
  pthread_t thd;
  MYSQL *db;
  bool stopseen;
  int node;  // index into nodes of the connection's node
};

static worker *workers;

static MYSQL *make_handle() {
  MYSQL *m = mysql_init(nullptr);
  if (!m) return nullptr;
  unsigned int t = CONNECT_TIMEOUT;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
  t = IO_TIMEOUT;
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &t);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, CHARSET);
  return m;
}

static void renew_handle(worker *w);

static bool query_rows(MYSQL *db, const char *q,
                       std::vector<std::pair<std::string, std::string>> *out) {
  if (mysql_query(db, q)) return false;
  MYSQL_RES *res = mysql_store_result(db);
  if (!res) return false;
  while (MYSQL_ROW row = mysql_fetch_row(res))
    if (row[0] && row[1]) out->emplace_back(row[0], row[1]);
  mysql_free_result(res);
  return true;
}

// Empty when the node may be used; otherwise why not. A server without replication
// has wsrep_on OFF or no such variable; a cluster node must be ready and synced
// (wsrep_local_state 4), not joining, a donor or cut off from the primary component.
static std::string not_ready(MYSQL *db) {
  std::vector<std::pair<std::string, std::string>> v;
  if (!query_rows(db, "SHOW VARIABLES LIKE 'wsrep_on'", &v)) return mysql_error(db);
  if (v.empty() || v[0].second != "ON") return "";
  v.clear();
  if (!query_rows(db,
                  "SHOW STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_local_state', "
                  "'wsrep_local_state_comment')",
                  &v))
    return mysql_error(db);
  std::string ready, state, comment;
  for (auto &kv : v) {
    if (kv.first == "wsrep_ready") ready = kv.second;
    if (kv.first == "wsrep_local_state") state = kv.second;
    if (kv.first == "wsrep_local_state_comment") comment = kv.second;
  }
  if (ready == "ON" && state == "4") return "";
  return "not synced (wsrep_ready " + ready + ", state " + comment + ")";
}

// Several statements in one round trip need the multi-statement protocol; without
// batches the connection is opened as it always was. Every statement the server's
// modules queue is a fixed text whose arguments are escaped into it ("?", "#"), so no
// input can add a statement of its own.
static unsigned long client_flags() {
  return CLIENT_COMPRESS | (batch > 1 ? CLIENT_MULTI_STATEMENTS : 0);
}

// One round over the list, from the node in use; each node that refuses, or is up but
// not synced, is logged and the next one tried.
static bool connect_round(worker *w) {
  int start = curnode.load();
  for (int i = 0; i < nnodes; i++) {
    int k = (start + i) % nnodes;
    const node &n = nodes[k];
    std::string why;
    if (!mysql_real_connect(w->db, n.host, user, pass, dbname, n.port, nullptr, client_flags()))
      why = mysql_error(w->db);
    else
      why = not_ready(w->db);
    if (!why.empty()) {
      lmlog(L_WARN, "<sql> %s unreachable: %s", n.label, why.c_str());
      // Nothing may run on a node that is not synced: the next attempt, or the statement
      // that fails for want of a connection, starts from a fresh handle.
      renew_handle(w);
      continue;
    }
    // The first connection to move on takes the others with it.
    int expected = start;
    curnode.compare_exchange_strong(expected, k);
    w->node = k;
    lmlog(L_INFO, "<sql> connected to %s", n.label);
    return true;
  }
  return false;
}

static bool db_connect(worker *w) {
  if (nnodes > 1) return connect_round(w);
  return mysql_real_connect(w->db, host, user, pass, dbname, port, nullptr, client_flags()) !=
         nullptr;
}

// A failed or lost connection leaves state behind in its handle; every attempt starts
// from a fresh one with the same options.
static void renew_handle(worker *w) {
  mysql_close(w->db);
  w->db = make_handle();
  if (!w->db) Error(EXIT_OUT_OF_MEMORY, "<sql> out of memory for a connection handle");
}

static bool past_deadline() {
  std::lock_guard<std::mutex> g(stopmtx);
  return stopping && steady::now() >= deadline;
}

// Sleeps RetryDelay seconds between first-connection attempts. A stop request ends the
// sleep at once for one more attempt; after the shutdown time-out it returns false.
static bool retry_wait(worker *w) {
  std::unique_lock<std::mutex> lk(stopmtx);
  steady::time_point wake = steady::now() + std::chrono::seconds(retrydelay);
  for (;;) {
    steady::time_point now = steady::now();
    if (stopping && now >= deadline) return false;
    if (stopping && !w->stopseen) {
      w->stopseen = true;
      return true;
    }
    if (now >= wake) return true;
    stopcv.wait_until(lk, stopping && deadline < wake ? deadline : wake);
  }
}

// The results of the statements a worker took at once, handed over together once they
// have all run: the result thread wakes once for them, not once for each.
struct held_results {
  db_cmd *head = nullptr, *tail = nullptr;
};
static thread_local held_results held;

static void hand_held() {
  if (!held.head) return;
  hand_over(held.head, held.tail, false);
  held.head = held.tail = nullptr;
}

// Failures reported from the worker go through the result thread like any result.
static void deliver(db_cmd *cmd, int err, MYSQL_RES *res, unsigned long long insertid) {
  if (!cmd->cb || (err && !(cmd->flags & NOTIFY_FAIL))) {
    if (res) mysql_free_result(res);
    afree(cmd);
    return;
  }
  cmd->err = err;
  cmd->res = res;
  cmd->insertid = insertid;
  cmd->next = nullptr;
  append(held.head, held.tail, cmd, cmd);
}

// Writes the statement at out (room for cmd->size bytes); returns its length.
static int expand(MYSQL *db, db_cmd *cmd, char *out) {
  char *o = out;
  const char *arg = cmd->tmpl + strlen(cmd->tmpl) + 1;
  for (const char *t = cmd->tmpl; *t; t++) {
    if (*t != '?') {
      *o++ = *t;
      continue;
    }
    size_t len = strlen(arg);
    *o++ = '\'';
    o += mysql_real_escape_string(db, o, arg, static_cast<unsigned long>(len));
    *o++ = '\'';
    arg += len + 1;
  }
  *o = '\0';
  return static_cast<int>(o - out);
}

// A node going away in an orderly way answers first: it is shutting down (1053), it has
// ended the connection (1927), it has left the primary component and refuses
// statements (1047), or it could not replicate the commit and rolled it back (1180).
// With a list of nodes those mean the same as a lost connection: the statement has not
// been applied and runs again on the next node.
#define ER_SERVER_SHUTDOWN 1053
#define ER_CONNECTION_KILLED 1927
#define ER_UNKNOWN_COM_ERROR 1047
#define ER_ERROR_DURING_COMMIT 1180

// A statement that will be run again after a reconnection is not counted yet.
static void statement_done(int64_t start, bool ok) {
  metrics::db.statement.observe_ns(static_cast<uint64_t>(metrics::now_ns() - start));
  metrics::count(ok ? metrics::db.statements_ok : metrics::db.statements_error);
}

static bool link_lost(unsigned err) {
  if (nnodes > 1 && (err == ER_SERVER_SHUTDOWN || err == ER_CONNECTION_KILLED ||
                     err == ER_UNKNOWN_COM_ERROR || err == ER_ERROR_DURING_COMMIT))
    return true;
  return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST;
}

// Hands on the answer of the statement that just ran without an error: its rows, or
// none for a statement without columns. False when its rows could not be fetched (the
// statement is handed on with that error).
static bool hand_on_answer(MYSQL *db, db_cmd *cmd) {
  if (mysql_field_count(db) == 0) {
    deliver(cmd, 0, nullptr, mysql_insert_id(db));
    return true;
  }
  MYSQL_RES *res = mysql_store_result(db);
  if (!res) {
    lmlog(L_WARN, "<sql> error in store_result: %s", mysql_error(db));
    deliver(cmd, static_cast<int>(mysql_errno(db)), nullptr, 0);
    return false;
  }
  deliver(cmd, 0, res, mysql_insert_id(db));
  return true;
}

// With mayretry set, a statement that finds the connection gone is neither logged nor
// reported: the caller reconnects and runs it again. Returns false then. Otherwise the
// statement is handed on with its result and must not be touched any more.
// tries counts the runs the statement has had, this one included.
static bool do_query(worker *w, db_cmd *cmd, bool mayretry, int tries = 1) {
  MYSQL *db = w->db;
  int len = expand(db, cmd, cmd->query);
  int64_t start = metrics::now_ns();
  // Over several connections or nodes two statements can meet in a deadlock, or lose a
  // cluster's certification; the database has rolled the statement back, so it runs
  // again, a few times.
  while (mysql_real_query(db, cmd->query, static_cast<unsigned long>(len)) &&
         mysql_errno(db) == ER_LOCK_DEADLOCK && (nconn > 1 || nnodes > 1) &&
         tries < CONFLICT_TRIES) {
    lmlog(L_WARN, "<sql> %s, running the statement again", mysql_error(db));
    tries++;
  }
  if (mysql_errno(db)) {
    if (mayretry && link_lost(mysql_errno(db))) return false;
    statement_done(start, false);
    lmlog(L_WARN, "<sql> error in query: %s", mysql_error(db));
    deliver(cmd, static_cast<int>(mysql_errno(db)), nullptr, 0);
    return true;
  }
  statement_done(start, true);
  hand_on_answer(db, cmd);
  return true;
}

static bool first_connect(worker *w) {
  while (!db_connect(w)) {
    lmlog(L_WARN, "<sql> connect failed: %s",
          nnodes > 1 ? "no node of the list is usable" : mysql_error(w->db));
    if (!retry_wait(w)) return false;
    renew_handle(w);
  }
  return true;
}

// The one reconnection a request may cause. False when it failed after the shutdown
// time-out: then nothing more is tried.
static bool reestablish(worker *w) {
  renew_handle(w);
  if (db_connect(w)) {
    metrics::count(metrics::db.reconnects);
    metrics::db.connected = 1;
    lmlog(L_INFO, "<sql> Connection to database reestablished.");
    return true;
  }
  metrics::db.connected = 0;
  lmlog(L_INFO, "<sql> Attempt to reestablish database connection failed.");
  return !past_deadline();
}

// A connection that answered this recently is not pinged before the next statement.
// The statement a result function queues (a login's INSERT after its load) arrives a
// moment after the worker has found the queue empty; a ping there would add a round
// trip to every new player.
#define FRESH std::chrono::milliseconds(1000)

// The statements of a batch one after another in one round trip. Returns how many, from
// the first, were handed on with their own results. The database stops at a statement
// that fails: the failed one is handed on with its error, and those after it have not
// run. *lost: the next statement met a lost connection and was not handed on; *tries:
// the runs the next one has had (a deadlock, which the database rolled back).
static int do_batch(worker *w, db_cmd **cmds, int n, std::vector<char> *text, bool mayretry,
                    bool *lost, int *tries) {
  MYSQL *db = w->db;
  size_t room = 0;
  for (int i = 0; i < n; i++) room += static_cast<size_t>(cmds[i]->size) + 1;
  if (text->size() < room) text->resize(room);
  char *o = text->data();
  for (int i = 0; i < n; i++) {
    if (i) *o++ = ';';
    o += expand(db, cmds[i], o);
  }
  int64_t start = metrics::now_ns();
  int failed = mysql_real_query(db, text->data(), static_cast<unsigned long>(o - text->data()));
  for (int i = 0; i < n; i++) {
    if (i) failed = mysql_next_result(db);
    if (failed) {
      unsigned err = mysql_errno(db);
      // No result came for it at all: it runs again on its own.
      if (failed < 0 || !err) return i;
      if (mayretry && link_lost(err)) {
        *lost = true;
        return i;
      }
      if (err == ER_LOCK_DEADLOCK && (nconn > 1 || nnodes > 1)) {
        lmlog(L_WARN, "<sql> %s, running the statement again", mysql_error(db));
        *tries = 2;
        return i;
      }
      statement_done(start, false);
      lmlog(L_WARN, "<sql> error in query: %s", mysql_error(db));
      deliver(cmds[i], static_cast<int>(err), nullptr, 0);
      return i + 1;
    }
    statement_done(start, true);
    start = metrics::now_ns();
    if (!hand_on_answer(db, cmds[i])) return i + 1;
  }
  return n;
}

// One statement on its own; lost: the connection is known to be gone or stale. False
// when the pool has given up.
static bool run_alone(worker *w, db_cmd *cmd, bool mayretry, bool lost, int tries) {
  bool ok = true;
  // A stale or silent connection is re-established before the statement runs; one that
  // lost the statement is re-established and runs it again.
  if (lost || !do_query(w, cmd, mayretry, tries)) {
    ok = reestablish(w);
    if (ok) do_query(w, cmd, false);
  }
  if (!ok) {
    deliver(cmd, CR_SERVER_GONE_ERROR, nullptr, 0);
    dropped++;
    halt();
  }
  return ok;
}

static void serve(worker *w) {
  // busy: the request was already queued as the one before it finished, or the
  // connection has just answered; the ping (a round trip as dear as a statement) is
  // left out, and a lost connection shows in the statement's own error instead.
  bool waited = true;
  steady::time_point answered = steady::now();
  db_cmd *cmds[MAX_BATCH];
  uint64_t keys[MAX_BATCH];
  std::vector<char> text;
  while (int n = take(cmds, &waited)) {
    bool busy = !waited || steady::now() - answered < FRESH;
    // Read before the statements are handed on.
    for (int i = 0; i < n; i++) keys[i] = cmds[i]->key;
    int flags = cmds[0]->flags;
    // Another connection has moved on to the next node: this one follows.
    bool stale = nnodes > 1 && w->node != curnode.load();
    // With a list of nodes a statement cut off by the loss of its node runs again once,
    // on the next node.
    bool mayretry = busy || nnodes > 1;
    bool lost = stale || (!busy && mysql_ping(w->db));
    int done = 0, tries = 1;
    // Over a connection that must be made again they run one by one, as they would
    // without batches.
    if (n > 1 && !lost) {
      done = do_batch(w, cmds, n, &text, mayretry, &lost, &tries);
      // The rest follow an answer or a reconnection.
      mayretry = true;
    }
    bool ok = true;
    for (int i = done; i < n; i++) {
      if (!ok) {
        deliver(cmds[i], CR_SERVER_GONE_ERROR, nullptr, 0);
        dropped++;
        continue;
      }
      ok = run_alone(w, cmds[i], mayretry, lost, tries);
      lost = false;
      mayretry = true;
      tries = 1;
    }
    hand_held();
    answered = steady::now();
    metrics::add(metrics::db.queue_depth, -n);
    finished(keys, n, flags);
  }
}

static void *work_thread(void *arg) {
  worker *w = static_cast<worker *>(arg);
  mysql_thread_init();
  w->db = make_handle();
  if (!w->db) {
    // No handle, so no error text.
    lmlog(L_WARN, "<sql> init failed: %s", "");
    {
      std::unique_lock<std::mutex> lk(stopmtx);
      stopcv.wait(lk, [] { return stopping; });
    }
    halt();
  } else {
    if (first_connect(w)) {
      // Before the line, so that whoever has read it finds the status set.
      connected = 1;
      metrics::db.connected = 1;
      lmlog(L_INFO, "<sql> connected");
      serve(w);
    } else {
      halt();
    }
    connected = 0;
    metrics::db.connected = 0;
    mysql_close(w->db);
    w->db = nullptr;
  }
  mysql_thread_end();
  return nullptr;
}

static void drop(db_cmd *cmd) {
  if (cmd->cb && (cmd->flags & NOTIFY_FAIL)) cmd->cb(CR_SERVER_GONE_ERROR, nullptr, cmd->clos);
  afree(cmd);
  metrics::add(metrics::db.queue_depth, -1);
  dropped++;
}

// ------------------------------------------------------------------ entry

// SQL:HostName as entries of host[:port] (an IPv6 address in brackets), separated by
// commas; an entry without a port uses SQL:Port.
static void parse_nodes(const char *list) {
  nnodes = 0;
  nodes = nullptr;
  std::vector<node> v;
  const char *p = list;
  while (*p) {
    const char *end = strchr(p, ',');
    if (!end) end = p + strlen(p);
    std::string e(p, end);
    p = *end ? end + 1 : end;
    size_t a = e.find_first_not_of(" \t"), b = e.find_last_not_of(" \t");
    if (a == std::string::npos) continue;
    e = e.substr(a, b - a + 1);
    std::string h = e;
    unsigned np = port;
    size_t colon = e.rfind(':');
    if (e[0] == '[') {
      size_t close = e.find(']');
      h = e.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && close + 1 < e.size() && e[close + 1] == ':')
        np = static_cast<unsigned>(strtoul(e.c_str() + close + 2, nullptr, 10));
    } else if (colon != std::string::npos && e.find(':') == colon) {
      h = e.substr(0, colon);
      np = static_cast<unsigned>(strtoul(e.c_str() + colon + 1, nullptr, 10));
    }
    node n;
    n.host = astrdup(h.c_str());
    n.port = np;
    // The port the client library will use when none is given.
    const char *envport = getenv("MYSQL_TCP_PORT");
    unsigned shown = np ? np : envport ? static_cast<unsigned>(atoi(envport)) : MYSQL_PORT;
    snprintf(n.label, sizeof n.label, "%s:%u", h.c_str(), shown);
    v.push_back(n);
  }
  nnodes = static_cast<int>(v.size());
  nodes = static_cast<node *>(amalloc(sizeof(node) * (v.empty() ? 1 : v.size())));
  for (size_t i = 0; i < v.size(); i++) nodes[i] = v[i];
}

static void free_settings() {
  for (int i = 0; i < nnodes; i++) afree(nodes[i].host);
  afree(nodes);
  nodes = nullptr;
  nnodes = 0;
  afree(host);
  afree(user);
  afree(pass);
  afree(dbname);
  host = user = pass = dbname = nullptr;
}

EXPORT int MM_sql(ModmanIface *mm_, int action) {
  if (action == MODACT_LOAD) {
    mm = mm_;
    cfg = GetIface<ConfigIface>(mm, I_CONFIG);
    if (!cfg) return 1;
    lm = GetIface<LogmanIface>(mm, I_LOGMAN);

    connected = 0;
    const char *h = cfg->GetStr(GLOBAL, "SQL", "HostName");
    const char *u = cfg->GetStr(GLOBAL, "SQL", "UserName");
    const char *p = cfg->GetStr(GLOBAL, "SQL", "Password");
    const char *d = cfg->GetStr(GLOBAL, "SQL", "DataBase");
    if (!h || !u || !p || !d) {
      lmlog(L_INFO, "<sql> SQL information missing.");
      ReleaseIfaces(mm, lm, cfg);
      lm = nullptr;
      return 1;
    }
    host = astrdup(h);
    user = astrdup(u);
    pass = astrdup(p);
    dbname = astrdup(d);
    port = static_cast<unsigned>(cfg->GetInt(GLOBAL, "SQL", "Port", 0));
    retrydelay = cfg->GetInt(GLOBAL, "SQL", "RetryDelay", 60);
    shutdowntimeout = cfg->GetInt(GLOBAL, "SQL", "ShutdownTimeout", 10);
    nconn = cfg->GetInt(GLOBAL, "SQL", "Connections", 1);
    batch = cfg->GetInt(GLOBAL, "SQL", "BatchSize", 1);
    if (batch < 1) batch = 1;
    if (batch > MAX_BATCH) batch = MAX_BATCH;
    parse_nodes(host);
    curnode = 0;
    if (nconn < 1) nconn = 1;
    if (nconn > MAX_CONNECTIONS) nconn = MAX_CONNECTIONS;
    stopping = false;
    dropped = 0;
    {
      std::lock_guard<std::mutex> g(schedmtx);
      segs.clear();
      segs.emplace_back();
      barrier_running = halted = false;
      idle = 0;
      nextseq = 0;
    }

    static std::once_flag libinit;
    std::call_once(libinit, [] { mysql_library_init(0, nullptr, nullptr); });
    lmlog(L_INFO, "<sql> connecting to mysql db on %s, user %s, db %s", host, user, dbname);
    if (!rq) rq = new results;
    rq->head = rq->tail = nullptr;
    rq->sleeping = rq->closed = false;
    if (pthread_create(&rthd, nullptr, result_thread, nullptr))
      Error(EXIT_OUT_OF_MEMORY, "<sql> can't create the result thread");
    workers = static_cast<worker *>(amalloc(sizeof(worker) * static_cast<size_t>(nconn)));
    for (int i = 0; i < nconn; i++) {
      workers[i].db = nullptr;
      workers[i].stopseen = false;
      workers[i].node = 0;
      if (pthread_create(&workers[i].thd, nullptr, work_thread, &workers[i]))
        Error(EXIT_OUT_OF_MEMORY, "<sql> can't create the database thread");
    }
    mm->RegInterface(&sqlint);
    return 0;
  }
  if (action == MODACT_UNLOAD) {
    if (mm->UnregInterface(&sqlint)) return 1;
    // Everything queued so far runs first; the time-out bounds only the waiting for a
    // database that does not answer.
    db_cmd *marker = static_cast<db_cmd *>(amalloc(sizeof(db_cmd)));
    marker->cb = nullptr;
    marker->flags = BARRIER | STOP;
    enqueue(marker);
    {
      std::lock_guard<std::mutex> g(stopmtx);
      stopping = true;
      deadline = steady::now() + std::chrono::seconds(shutdowntimeout);
    }
    stopcv.notify_all();
    for (int i = 0; i < nconn; i++) pthread_join(workers[i].thd, nullptr);
    afree(workers);
    workers = nullptr;
    hand_over(nullptr, nullptr, true);
    pthread_join(rthd, nullptr);
    // Given up on, or queued by result functions behind the marker; failures reported
    // here may queue more.
    while (db_cmd *cmd = take_left()) {
      if (cmd->flags & STOP) {
        afree(cmd);
        continue;
      }
      drop(cmd);
    }
    if (dropped) lmlog(L_WARN, "<sql> unload: %d queued requests dropped", dropped.load());
    {
      std::lock_guard<std::mutex> g(schedmtx);
      segs.clear();
    }
    free_settings();
    ReleaseIfaces(mm, lm, cfg);
    lm = nullptr;
    cfg = nullptr;
    return 0;
  }
  return 1;
}
