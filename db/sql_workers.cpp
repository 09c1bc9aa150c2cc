// The connection workers: each takes statements, runs them on its connection and hands
// their results to the result thread; with a list of nodes, it walks the list when its
// node goes away.
#include "db/sql_internal.h"

#include <errmsg.h>
#include <mysql.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/logman.h"
#include "util/metrics.h"
#include "util/mutex.h"

// The tables keep names as single bytes (db/schema.sql); any other connection charset
// would convert or refuse bytes above 0x7F.
#define CHARSET "ascii"
// So that a server that stops answering never holds a worker for long.
#define CONNECT_TIMEOUT 5
#define IO_TIMEOUT 10
// Runs of one statement that meets a deadlock or a cluster's certification conflict.
#define CONFLICT_TRIES 3
#define ER_LOCK_DEADLOCK 1213

namespace sql_internal {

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

// One entry is reached as it always was, without the round's lines, but at the port it
// names (host[:port], parsed as a list's entries are); none (an empty HostName) is the
// client library's default host.
static bool db_connect(worker *w) {
  if (nnodes > 1) return connect_round(w);
  const char *h = nnodes ? nodes[0].host : host;
  unsigned p = nnodes ? nodes[0].port : port;
  return mysql_real_connect(w->db, h, user, pass, dbname, p, nullptr, client_flags()) != nullptr;
}

// A failed or lost connection leaves state behind in its handle; every attempt starts
// from a fresh one with the same options.
static void renew_handle(worker *w) {
  mysql_close(w->db);
  w->db = make_handle();
  if (!w->db) Error(EXIT_OUT_OF_MEMORY, "<sql> out of memory for a connection handle");
}

static bool past_deadline() {
  MutexLock g(stopmtx);
  return stopping && steady::now() >= deadline;
}

// Sleeps RetryDelay seconds between first-connection attempts. A stop request ends the
// sleep at once for one more attempt; after the shutdown time-out it returns false.
static bool retry_wait(worker *w) {
  UniqueLock lk(stopmtx);
  steady::time_point wake = steady::now() + std::chrono::seconds(retrydelay);
  for (;;) {
    steady::time_point now = steady::now();
    if (stopping && now >= deadline) return false;
    if (stopping && !w->stopseen) {
      w->stopseen = true;
      return true;
    }
    if (now >= wake) return true;
    lk.wait_until(stopcv, stopping && deadline < wake ? deadline : wake);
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
  int64_t now = metrics::now_ns();
  metrics::db.answered_ns.store(now, std::memory_order_relaxed);
  metrics::db.statement.observe_ns(static_cast<uint64_t>(now - start));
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
    metrics::db.answered_ns.store(metrics::now_ns(), std::memory_order_relaxed);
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
  uint64_t keys[MAX_BATCH], seqs[MAX_BATCH];
  std::vector<char> text;
  while (int n = take(cmds, &waited)) {
    bool busy = !waited || steady::now() - answered < FRESH;
    // Read before the statements are handed on.
    for (int i = 0; i < n; i++) {
      keys[i] = cmds[i]->key;
      seqs[i] = cmds[i]->seq;
    }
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
    finished(keys, seqs, n, flags);
  }
}

void *work_thread(void *arg) {
  worker *w = static_cast<worker *>(arg);
  mysql_thread_init();
  w->db = make_handle();
  if (!w->db) {
    // No handle, so no error text.
    lmlog(L_WARN, "<sql> init failed: %s", "");
    {
      UniqueLock lk(stopmtx);
      lk.wait(stopcv, []() REQUIRES(stopmtx) { return stopping; });
    }
    halt();
  } else {
    if (first_connect(w)) {
      // Before the line, so that whoever has read it finds the status set.
      connected = 1;
      metrics::db.answered_ns.store(metrics::now_ns(), std::memory_order_relaxed);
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

void drop(db_cmd *cmd) {
  gone(cmd->seq);
  if (cmd->cb && (cmd->flags & NOTIFY_FAIL)) cmd->cb(CR_SERVER_GONE_ERROR, nullptr, cmd->clos);
  afree(cmd);
  metrics::add(metrics::db.queue_depth, -1);
  dropped++;
}

}  // namespace sql_internal
