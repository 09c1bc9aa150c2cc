/*
 * Queues the SQL statements of other modules for worker threads and runs their callbacks on one
 * result thread. The query functions of the interface meet in aquery, which packs a statement and
 * its arguments into one db_cmd and enqueues it. Results come back through hand_over, and
 * result_thread calls the callback, then frees the result and the command. So a db_res and its
 * rows live only as long as the callback. load starts the threads before it registers the
 * interface; unload withdraws the interface first, then joins the workers, then the result thread,
 * and last deals with what is left in the queue.
 */
#include "db/sql.h"

#include <mysql.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/logman.h"
#include "core/readiness.h"
#include "db/sql_internal.h"
#include "util/metrics.h"
#include "util/mutex.h"

#define MAX_CONNECTIONS 64

using namespace sql_internal;

static ModmanIface *mm;
static LogmanIface *lm;
static ConfigIface *cfg;

// In seconds; unload turns it into the deadline the workers see.
static int shutdowntimeout;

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
  Mutex mtx;
  std::condition_variable cv;
  // Linked through next, which the key queues no longer use.
  db_cmd *head GUARDED_BY(mtx), *tail GUARDED_BY(mtx);
  // Set under mtx right before the wait and cleared by the first hand_over after it, so further
  // results handed over before the thread is awake cost no second notify.
  bool sleeping GUARDED_BY(mtx);
  bool closed GUARDED_BY(mtx);  // by unload, once no worker is left to hand on more
};
static results *rq;
static pthread_t rthd;
// One copy per thread, and only result_thread writes its own: GetLastInsertId is right inside a
// callback run there and gives 0 on any other thread.
static thread_local unsigned long long lastinsertid;

// The chain first..last (linked through next, last->next null), or nothing.
void sql_internal::hand_over(db_cmd *first, db_cmd *last, bool close) {
  bool wake;
  {
    MutexLock g(rq->mtx);
    if (first) append(rq->head, rq->tail, first, last);
    if (close) rq->closed = true;
    wake = rq->sleeping;
    rq->sleeping = false;
  }
  // Notified after mtx is released, so the woken thread does not run straight into a held lock.
  // The wake-up cannot be lost: sleeping is set under mtx, and the wait lets go of mtx atomically.
  if (wake) rq->cv.notify_one();
}

// Everything handed over so far, in order; null once closed and empty.
static db_cmd *take_results() {
  UniqueLock lk(rq->mtx);
  while (!rq->head && !rq->closed) {
    rq->sleeping = true;
    lk.wait(rq->cv);
  }
  rq->sleeping = false;
  // The whole chain is detached even when closed is set, so results handed over before the close
  // are still delivered; the call after that returns null and ends the thread.
  db_cmd *all = rq->head;
  rq->head = rq->tail = nullptr;
  return all;
}

static void *result_thread(void *) {
  mysql_thread_init();
  while (db_cmd *cmd = take_results()) {
    while (cmd) {
      // Read first, because cmd is freed before the loop goes on.
      db_cmd *next = cmd->next;
      lastinsertid = cmd->insertid;
      // Called without a null check: a command without a callback must never be handed over.
      cmd->cb(cmd->err, reinterpret_cast<db_res *>(cmd->res), cmd->clos);
      if (cmd->res) mysql_free_result(cmd->res);
      // Frees the statement text and its arguments too, which lie in the same allocation (see
      // aquery).
      afree(cmd);
      cmd = next;
    }
  }
  mysql_thread_end();
  return nullptr;
}

static int GetStatus();
static const char *HostInUse();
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
    .HostInUse = HostInUse,
};

// Silent while lm is null, as after unload. The finished text is passed through "%s", so a percent
// sign in a host name or an error text is not read as a format again. Text beyond 1023 bytes is
// cut off.
void sql_internal::lmlog(unsigned char level, const char *fmt, ...) {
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

// The label points into nodes, which unload frees, so a caller must not keep it. Empty when
// SQL:HostName gave no entry.
static const char *HostInUse() {
  return nnodes ? nodes[curnode.load()].label : "";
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
  // Two areas are measured: size for the query text, which is only reserved here, and tsize for
  // the template filled below. Example: "A=? B=#" with "ab" and 5 has flen 7, so size is 8+7+10=25
  // and tsize 8+3+10=21, of which "A=? B=5" and "ab", each with its null byte, use 11.
  size_t flen = strlen(fmt);
  size_t size = flen + 1;
  size_t tsize = flen + 1;
  const SqlArg *a = args;
  for (const char *p = fmt; *p; p++) {
    if (*p == '?') {
      size_t len = strlen((a++)->text);
      // Escaping can turn each byte into two, so the worst case is reserved.
      size += 2 * len + 3;
      tsize += len + 1;
    } else if (*p == '#') {
      a++;
      size += 10;
      tsize += 10;
    }
  }

  // One block holds the command, then size bytes for the query, then the template and texts. A
  // single afree releases it all.
  db_cmd *cmd = static_cast<db_cmd *>(amalloc(sizeof(db_cmd) + size + tsize));
  cmd->cb = cb;
  cmd->clos = clos;
  cmd->flags = (notifyfail ? NOTIFY_FAIL : 0) | (key ? 0 : BARRIER);
  // Only the hash is kept, so two keys that collide look like one key from here on. The 0 of a
  // statement without a key means nothing by itself; the BARRIER flag tells it apart.
  cmd->key = key ? hash_key(key) : 0;
  cmd->size = static_cast<int>(size);
  cmd->query = reinterpret_cast<char *>(cmd + 1);
  cmd->res = nullptr;
  char *t = cmd->query + size;
  cmd->tmpl = t;

  a = args;
  for (const char *p = fmt; *p; p++) {
    if (*p == '#') {
      // Numbers go out unsigned: -1 becomes 4294967295. Ten digits are therefore enough, where a
      // signed value could need eleven characters.
      t += sprintf(t, "%u", static_cast<unsigned>((a++)->number));
      continue;
    }
    // The placeholder stays in the template, but its argument must be passed over so that the next
    // # finds its own number.
    if (*p == '?') a++;
    *t++ = *p;
  }
  *t++ = '\0';
  // The texts follow the template in the order of their "?", each with its null byte. Kept apart,
  // a "?" or "#" inside a text is never taken for a placeholder. They are copies, so the caller's
  // strings need to last only until this returns.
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

  // From here the command belongs to the queue and may be run and freed at any moment, so cmd must
  // not be touched again.
  enqueue(cmd);
  metrics::add(metrics::db.queue_depth, 1);
  return 1;
}

// The statements of the modules have a handful of arguments; a longer one is made with
// QueryArgs.
#define MAX_VA_ARGS 32

// Reads the variable arguments by the placeholders: "?" takes a const char *, "#" an int. Nothing
// checks the caller's types or count against fmt. The array can live on the stack because aquery
// copies what it needs.
static int vquery(const char *key, query_callback cb, void *clos, int notifyfail, const char *fmt,
                  va_list ap) {
  SqlArg args[MAX_VA_ARGS];
  int n = 0;
  for (const char *p = fmt; *p; p++) {
    if (*p != '?' && *p != '#') continue;
    // Checked before the store, so 32 arguments pass and the 33rd refuses the statement. The
    // callback then never runs, and whatever clos owns stays with the caller, who sees it only by
    // the 0 returned.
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

// args carries no count: it must hold an entry for each placeholder of fmt. There is no upper
// limit, which a save of 200 users with 6 arguments each (1200) relies on.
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

// Each call moves on to the next row; null after the last.
static db_row GetRow(db_res *res) {
  return mysql_fetch_row(to_mysql(res));
}

// fieldnum counts from 0 and is not checked against GetFieldCount. An SQL NULL comes back as a
// null pointer.
static const char *GetField(db_row row, int fieldnum) {
  return row[fieldnum];
}

static int GetLastInsertId() {
  return static_cast<int>(lastinsertid);
}

static int EscapeString(const char *str, char *buf, int bufsize) {
  size_t len = strlen(str);
  // Asks for the worst case, every byte escaped plus the null byte: a text of 3 bytes needs 7,
  // even if nothing in it is escaped. On 0 buf is left untouched.
  if (bufsize < 0 || static_cast<size_t>(bufsize) < 2 * len + 1) return 0;
  mysql_escape_string(buf, str, static_cast<unsigned long>(len));
  return 1;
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
    // Blank entries, as from a doubled or trailing comma, are skipped, so the list may end up with
    // no node at all.
    if (a == std::string::npos) continue;
    e = e.substr(a, b - a + 1);
    std::string h = e;
    unsigned np = port;
    size_t colon = e.rfind(':');
    // "[::1]:3307" gives host "::1" and port 3307. Without brackets a port is split off only when
    // the entry has exactly one colon: "db1:3307" is split, while a bare "::1" stays whole and
    // uses SQL:Port.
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
  // Room for at least one node, so the allocation is never of size 0.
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

MODULE_NEEDS(sql, {I_CONFIG, &cfg}, {I_LOGMAN, &lm, true});

static int load() {
  if (!GetNeeds(mm, needs_sql)) return 1;

  connected = 0;
  const char *h = cfg->GetStr(GLOBAL, "SQL", "HostName");
  const char *u = cfg->GetStr(GLOBAL, "SQL", "UserName");
  const char *p = cfg->GetStr(GLOBAL, "SQL", "Password");
  const char *d = cfg->GetStr(GLOBAL, "SQL", "DataBase");
  // Checked before anything is copied or started, so this way out has only the needs to release.
  if (!h || !u || !p || !d) {
    lmlog(L_INFO, "<sql> SQL information missing.");
    ReleaseNeeds(mm, needs_sql);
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
  // Needs port, set above, for the entries that name none.
  parse_nodes(host);
  curnode = 0;
  if (nconn < 1) nconn = 1;
  if (nconn > MAX_CONNECTIONS) nconn = MAX_CONNECTIONS;
  {
    MutexLock g(stopmtx);
    stopping = false;
  }
  dropped = 0;
  reset_order();
  readiness::expect(readiness::DATABASE);

  // The library is set up once per process, before any thread uses it, however often the module is
  // loaded again.
  static std::once_flag libinit;
  std::call_once(libinit, [] { mysql_library_init(0, nullptr, nullptr); });
  lmlog(L_INFO, "<sql> connecting to mysql db on %s, user %s, db %s", host, user, dbname);
  if (!rq) rq = new results;
  {
    MutexLock g(rq->mtx);
    rq->head = rq->tail = nullptr;
    // rq outlives an unload, which leaves closed set; without this reset the new result thread
    // would find the queue closed and empty and end at once.
    rq->sleeping = rq->closed = false;
  }
  if (pthread_create(&rthd, nullptr, result_thread, nullptr))
    Error(EXIT_OUT_OF_MEMORY, "<sql> can't create the result thread");
  workers = static_cast<worker *>(amalloc(sizeof(worker) * static_cast<size_t>(nconn)));
  for (int i = 0; i < nconn; i++) {
    // The fields are set before pthread_create, since the new thread may read them immediately.
    workers[i].db = nullptr;
    workers[i].stopseen = false;
    workers[i].node = 0;
    if (pthread_create(&workers[i].thd, nullptr, work_thread, &workers[i]))
      Error(EXIT_OUT_OF_MEMORY, "<sql> can't create the database thread");
  }
  // Last, so that no module can queue a statement before the threads and settings are there.
  mm->RegInterface(&sqlint);
  return 0;
}

static int unload() {
  // If the interface cannot be withdrawn, unload gives up here with nothing changed yet.
  if (mm->UnregInterface(&sqlint)) return 1;
  // Everything queued so far runs first; the time-out bounds only the waiting for a
  // database that does not answer.
  db_cmd *marker = static_cast<db_cmd *>(amalloc(sizeof(db_cmd)));
  marker->cb = nullptr;
  marker->flags = BARRIER | STOP;
  enqueue(marker);
  {
    // Both values change under one lock, so a worker that sees stopping also sees the deadline
    // that goes with it.
    MutexLock g(stopmtx);
    stopping = true;
    deadline = steady::now() + std::chrono::seconds(shutdowntimeout);
  }
  stopcv.notify_all();
  for (int i = 0; i < nconn; i++) pthread_join(workers[i].thd, nullptr);
  readiness::withdraw(readiness::DATABASE);
  afree(workers);
  workers = nullptr;
  hand_over(nullptr, nullptr, true);
  // Callbacks still running on this thread may queue more, so the leftovers are collected only
  // after it has ended.
  pthread_join(rthd, nullptr);
  // Given up on, or queued by result functions behind the marker; failures reported
  // here may queue more.
  while (db_cmd *cmd = take_left()) {
    // The marker has no callback and is no request of a module, so it is checked off with gone
    // instead of going through drop.
    if (cmd->flags & STOP) {
      gone(cmd->seq);
      afree(cmd);
      continue;
    }
    drop(cmd);
  }
  if (dropped) lmlog(L_WARN, "<sql> unload: %d queued requests dropped", dropped.load());
  {
    MutexLock g(schedmtx);
    segs.clear();
  }
  free_settings();
  ReleaseNeeds(mm, needs_sql);
  // Only after the last message, since lmlog needs it.
  lm = nullptr;
  cfg = nullptr;
  return 0;
}

EXPORT int MM_sql(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
