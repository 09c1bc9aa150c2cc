#include "db/sql.h"

#include <errmsg.h>
#include <mysql.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "config/config.h"
#include "core/logman.h"
#include "util/metrics.h"

// The tables keep names as single bytes (db/schema.sql); any other connection charset
// would convert or refuse bytes above 0x7F.
#define CHARSET "ascii"
// So that a server that stops answering never holds the worker for long.
#define CONNECT_TIMEOUT 5
#define IO_TIMEOUT 10

using steady = std::chrono::steady_clock;

static ModmanIface *mm;
static LogmanIface *lm;
static ConfigIface *cfg;

// Worker thread only.
static MYSQL *mydb;
static std::atomic<int> connected;
static MPQueue dbq;
static pthread_t wthd;

static char *host, *user, *pass, *dbname;
static unsigned port;
static int retrydelay, shutdowntimeout;

// The stop request: set once by unload, read by the worker around its waits.
static std::mutex stopmtx;
static std::condition_variable stopcv;
static bool stopping;
static steady::time_point deadline;
// Requests the worker gave up on; read by unload after the join.
static int dropped;
static bool stopseen;

#define NOTIFY_FAIL 0x01

// One allocation: the header, the statement buffer (size bytes) and the template,
// which is the format with every "#" already written, a NUL, then each "?" text with
// its NUL. The worker escapes the texts into the statement with its own connection.
struct db_cmd {
  query_callback cb;
  void *clos;
  int flags;
  int size;
  char *query;
  const char *tmpl;
};

static int GetStatus();
static int Query(query_callback cb, void *clos, int notifyfail, const char *fmt, ...);
static int GetRowCount(db_res *res);
static int GetFieldCount(db_res *res);
static db_row GetRow(db_res *res);
static const char *GetField(db_row row, int fieldnum);
static int GetLastInsertId();
static int EscapeString(const char *str, char *buf, int bufsize);

static SqlIface sqlint = {
    INTERFACE_HEAD_INIT(I_SQL, "mysql-db"),
    GetStatus,
    Query,
    GetRowCount,
    GetFieldCount,
    GetRow,
    GetField,
    GetLastInsertId,
    EscapeString,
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

static int Query(query_callback cb, void *clos, int notifyfail, const char *fmt, ...) {
  size_t flen = strlen(fmt);
  size_t size = flen + 1;
  size_t tsize = flen + 1;
  va_list args;
  va_start(args, fmt);
  for (const char *p = fmt; *p; p++) {
    if (*p == '?') {
      size_t len = strlen(va_arg(args, const char *));
      size += 2 * len + 3;
      tsize += len + 1;
    } else if (*p == '#') {
      (void)va_arg(args, int);
      size += 10;
      tsize += 10;
    }
  }
  va_end(args);

  db_cmd *cmd = static_cast<db_cmd *>(amalloc(sizeof(db_cmd) + size + tsize));
  cmd->cb = cb;
  cmd->clos = clos;
  cmd->flags = notifyfail ? NOTIFY_FAIL : 0;
  cmd->size = static_cast<int>(size);
  cmd->query = reinterpret_cast<char *>(cmd + 1);
  char *t = cmd->query + size;
  cmd->tmpl = t;

  va_start(args, fmt);
  for (const char *p = fmt; *p; p++) {
    if (*p == '#') {
      t += sprintf(t, "%u", static_cast<unsigned>(va_arg(args, int)));
      continue;
    }
    if (*p == '?') (void)va_arg(args, const char *);
    *t++ = *p;
  }
  *t++ = '\0';
  va_end(args);
  va_start(args, fmt);
  for (const char *p = fmt; *p; p++) {
    if (*p == '?') {
      const char *s = va_arg(args, const char *);
      size_t len = strlen(s);
      memcpy(t, s, len + 1);
      t += len + 1;
    } else if (*p == '#') {
      (void)va_arg(args, int);
    }
  }
  va_end(args);

  MPAdd(&dbq, cmd);
  metrics::add(metrics::db.queue_depth, 1);
  return 1;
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
  return mydb ? static_cast<int>(mysql_insert_id(mydb)) : 0;
}

static int EscapeString(const char *str, char *buf, int bufsize) {
  size_t len = strlen(str);
  if (bufsize < 0 || static_cast<size_t>(bufsize) < 2 * len + 1) return 0;
  mysql_escape_string(buf, str, static_cast<unsigned long>(len));
  return 1;
}

// ------------------------------------------------------------------ worker thread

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

static bool db_connect() {
  return mysql_real_connect(mydb, host, user, pass, dbname, port, nullptr, CLIENT_COMPRESS) !=
         nullptr;
}

// A failed or lost connection leaves state behind in its handle; every attempt starts
// from a fresh one with the same options.
static void renew_handle() {
  mysql_close(mydb);
  mydb = make_handle();
  if (!mydb) Error(5, "<sql> out of memory for a connection handle");
}

static bool past_deadline() {
  std::lock_guard<std::mutex> g(stopmtx);
  return stopping && steady::now() >= deadline;
}

// Sleeps RetryDelay seconds between first-connection attempts. A stop request ends the
// sleep at once for one more attempt; after the shutdown time-out it returns false.
static bool retry_wait() {
  std::unique_lock<std::mutex> lk(stopmtx);
  steady::time_point wake = steady::now() + std::chrono::seconds(retrydelay);
  for (;;) {
    steady::time_point now = steady::now();
    if (stopping && now >= deadline) return false;
    if (stopping && !stopseen) {
      stopseen = true;
      return true;
    }
    if (now >= wake) return true;
    stopcv.wait_until(lk, stopping && deadline < wake ? deadline : wake);
  }
}

static void drop(db_cmd *cmd) {
  if (cmd->cb && (cmd->flags & NOTIFY_FAIL)) cmd->cb(CR_SERVER_GONE_ERROR, nullptr, cmd->clos);
  afree(cmd);
  metrics::add(metrics::db.queue_depth, -1);
  dropped++;
}

// Everything up to the stop marker, which unload queues before it asks to stop.
static void drop_queued() {
  while (db_cmd *cmd = static_cast<db_cmd *>(MPRemove(&dbq))) drop(cmd);
}

static int expand(db_cmd *cmd) {
  char *o = cmd->query;
  const char *arg = cmd->tmpl + strlen(cmd->tmpl) + 1;
  for (const char *t = cmd->tmpl; *t; t++) {
    if (*t != '?') {
      *o++ = *t;
      continue;
    }
    size_t len = strlen(arg);
    *o++ = '\'';
    o += mysql_real_escape_string(mydb, o, arg, static_cast<unsigned long>(len));
    *o++ = '\'';
    arg += len + 1;
  }
  *o = '\0';
  return static_cast<int>(o - cmd->query);
}

// A statement that will be run again after a reconnection is not counted yet.
static void statement_done(int64_t start, bool ok) {
  metrics::db.statement.observe_ns(static_cast<uint64_t>(metrics::now_ns() - start));
  metrics::count(ok ? metrics::db.statements_ok : metrics::db.statements_error);
}

static bool link_lost(unsigned err) {
  return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST;
}

// With mayretry set, a statement that finds the connection gone is neither logged nor
// reported: the caller reconnects and runs it again. Returns false then.
static bool do_query(db_cmd *cmd, bool mayretry) {
  int len = expand(cmd);
  bool notify = cmd->cb && (cmd->flags & NOTIFY_FAIL);
  int64_t start = metrics::now_ns();
  if (mysql_real_query(mydb, cmd->query, static_cast<unsigned long>(len))) {
    if (mayretry && link_lost(mysql_errno(mydb))) return false;
    statement_done(start, false);
    lmlog(L_WARN, "<sql> error in query: %s", mysql_error(mydb));
    if (notify) cmd->cb(static_cast<int>(mysql_errno(mydb)), nullptr, cmd->clos);
    return true;
  }
  statement_done(start, true);
  if (mysql_field_count(mydb) == 0) {
    if (cmd->cb) cmd->cb(0, nullptr, cmd->clos);
    return true;
  }
  MYSQL_RES *res = mysql_store_result(mydb);
  if (!res) {
    lmlog(L_WARN, "<sql> error in store_result: %s", mysql_error(mydb));
    if (notify) cmd->cb(static_cast<int>(mysql_errno(mydb)), nullptr, cmd->clos);
    return true;
  }
  if (cmd->cb) cmd->cb(0, reinterpret_cast<db_res *>(res), cmd->clos);
  mysql_free_result(res);
  return true;
}

static bool first_connect() {
  while (!db_connect()) {
    lmlog(L_WARN, "<sql> connect failed: %s", mysql_error(mydb));
    if (!retry_wait()) return false;
    renew_handle();
  }
  return true;
}

// The one reconnection a request may cause. False when it failed after the shutdown
// time-out: then nothing more is tried.
static bool reestablish() {
  renew_handle();
  if (db_connect()) {
    metrics::count(metrics::db.reconnects);
    metrics::db.connected = 1;
    lmlog(L_INFO, "<sql> Connection to database reestablished.");
    return true;
  }
  metrics::db.connected = 0;
  lmlog(L_INFO, "<sql> Attempt to reestablish database connection failed.");
  return !past_deadline();
}

static bool queue_waiting() {
  pthread_mutex_lock(&dbq.mtx);
  bool waiting = !LLIsEmpty(&dbq.list);
  pthread_mutex_unlock(&dbq.mtx);
  return waiting;
}

static void serve() {
  // Set when the request was already queued as the one before it finished: the
  // connection has just answered, so the ping (a round trip as dear as a statement) is
  // left out, and a lost connection shows in the statement's own error instead.
  bool busy = false;
  while (db_cmd *cmd = static_cast<db_cmd *>(MPRemove(&dbq))) {
    bool ok = true;
    if (!busy && mysql_ping(mydb)) {
      ok = reestablish();
      if (ok) do_query(cmd, false);
    } else if (!do_query(cmd, busy)) {
      ok = reestablish();
      if (ok) do_query(cmd, false);
    }
    if (!ok) {
      drop(cmd);
      drop_queued();
      return;
    }
    afree(cmd);
    metrics::add(metrics::db.queue_depth, -1);
    busy = queue_waiting();
  }
}

static void *work_thread(void *) {
  mysql_thread_init();
  mydb = make_handle();
  if (!mydb) {
    // No handle, so no error text.
    lmlog(L_WARN, "<sql> init failed: %s", "");
    {
      std::unique_lock<std::mutex> lk(stopmtx);
      stopcv.wait(lk, [] { return stopping; });
    }
    drop_queued();
  } else {
    connected = 0;
    lmlog(L_INFO, "<sql> connecting to mysql db on %s, user %s, db %s", host, user, dbname);
    if (first_connect()) {
      lmlog(L_INFO, "<sql> connected");
      connected = 1;
      metrics::db.connected = 1;
      serve();
    } else {
      drop_queued();
    }
    connected = 0;
    metrics::db.connected = 0;
    mysql_close(mydb);
    mydb = nullptr;
  }
  mysql_thread_end();
  return nullptr;
}

// ------------------------------------------------------------------ entry

static void free_settings() {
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
    MPInit(&dbq);
    const char *h = cfg->GetStr(GLOBAL, "SQL", "HostName");
    const char *u = cfg->GetStr(GLOBAL, "SQL", "UserName");
    const char *p = cfg->GetStr(GLOBAL, "SQL", "Password");
    const char *d = cfg->GetStr(GLOBAL, "SQL", "DataBase");
    if (!h || !u || !p || !d) {
      lmlog(L_INFO, "<sql> SQL information missing.");
      MPDestroy(&dbq);
      if (lm) mm->ReleaseInterface(lm);
      mm->ReleaseInterface(cfg);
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
    stopping = false;
    stopseen = false;
    dropped = 0;

    static std::once_flag libinit;
    std::call_once(libinit, [] { mysql_library_init(0, nullptr, nullptr); });
    if (pthread_create(&wthd, nullptr, work_thread, nullptr))
      Error(5, "<sql> can't create the database thread");
    mm->RegInterface(&sqlint);
    return 0;
  }
  if (action == MODACT_UNLOAD) {
    if (mm->UnregInterface(&sqlint)) return 1;
    // Everything queued so far runs first; the time-out bounds only the waiting for a
    // database that does not answer.
    MPAdd(&dbq, nullptr);
    {
      std::lock_guard<std::mutex> g(stopmtx);
      stopping = true;
      deadline = steady::now() + std::chrono::seconds(shutdowntimeout);
    }
    stopcv.notify_all();
    pthread_join(wthd, nullptr);
    // Queued by result functions while the queue drained, behind the marker.
    while (!LLIsEmpty(&dbq.list)) {
      db_cmd *cmd = static_cast<db_cmd *>(LLRemoveFirst(&dbq.list));
      if (cmd) drop(cmd);
    }
    if (dropped) lmlog(L_WARN, "<sql> unload: %d queued requests dropped", dropped);
    MPDestroy(&dbq);
    free_settings();
    if (lm) mm->ReleaseInterface(lm);
    mm->ReleaseInterface(cfg);
    lm = nullptr;
    cfg = nullptr;
    return 0;
  }
  return 1;
}
