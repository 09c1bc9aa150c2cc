// The loginlog module: every player login's answer as a row of the table LoginLog. A login
// only puts its row into a bounded queue without a lock; the main loop's timer takes the
// rows out in statements of up to BATCH rows, one statement in flight at a time, so a slow
// or stalled database fills the queue and costs dropped rows, never a login's time.
#include "accounts/loginlog.h"

#include "accounts/bans.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/logman.h"
#include "core/mainloop.h"
#include "db/data_accounts.h"
#include "db/sql.h"
#include "registry/zone.h"
#include "util/metrics.h"
#include "util/util.h"

// Rows in one statement at most, and how often the timer writes what waits, in ticks.
#define BATCH 500
#define FLUSH_TICKS 10
// Old rows are pruned this often (ticks), PRUNE_SLICE rows a statement.
#define PRUNE_TICKS 1000
#define PRUNE_SLICE 5000
// The first prune soon after the start, so that a server restarted often prunes too.
#define FIRST_PRUNE_TICKS 100

static ModmanIface *mm;
static LogmanIface *lm;
static MainloopIface *ml;
static ConfigIface *cfg;
static SqlIface *sql;

namespace loginlog {

struct Row {
  int64_t ms;
  char name[sizeof(Player::name) + 1];
  uint32_t serverid;
  uint32_t ip;
  int code;
};

// A bounded queue of many writers and one reader without a lock: each slot's sequence
// number says whose turn it is, so a writer claims a slot with one compare-and-swap and a
// full queue is seen at once.
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity), slots_(new Slot[capacity]) {
    for (size_t i = 0; i < cap_; i++) slots_[i].seq.store(i, std::memory_order_relaxed);
  }

  bool push(const Row &r) {
    size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Slot &s = slots_[pos % cap_];
      size_t seq = s.seq.load(std::memory_order_acquire);
      auto diff = (intptr_t)seq - (intptr_t)pos;
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          s.row = r;
          s.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // One reader at a time (the holder of the writing flag).
  bool pop(Row *r) {
    size_t t = tail_.load(std::memory_order_relaxed);
    Slot &s = slots_[t % cap_];
    if (s.seq.load(std::memory_order_acquire) != t + 1) return false;
    *r = s.row;
    s.seq.store(t + cap_, std::memory_order_release);
    tail_.store(t + 1, std::memory_order_relaxed);
    return true;
  }

  // Rows waiting, about: writers may be claiming slots meanwhile.
  size_t waiting() const {
    size_t h = head_.load(std::memory_order_relaxed), t = tail_.load(std::memory_order_relaxed);
    return h > t ? h - t : 0;
  }

 private:
  struct Slot {
    std::atomic<size_t> seq;
    Row row;
  };
  const size_t cap_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};

// Made at load and unlisted at unload; the timers and Record run only in between, but a
// statement's result may come later, so an unlisted queue is kept (retired) until the
// next load replaces it.
std::atomic<Queue *> queue;
std::unique_ptr<Queue> retired;
// A statement is queued and its result has not come: the next waits for it. Its holder is
// the queue's one reader.
std::atomic<bool> writing;
int keep_days;

void format_time(char (&buf)[24], int64_t ms) {
  time_t s = (time_t)(ms / 1000);
  struct tm t;
  gmtime_r(&s, &t);
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  snprintf(buf + n, sizeof buf - n, ".%03u", (unsigned)(ms % 1000));
}

void write_batch(Queue *q);

// The sql module's result thread. A full batch waiting goes at once; fewer wait for the
// timer, so the table sees a statement per BATCH rows or per FLUSH_TICKS at most.
void written(int err, db_res *, void *clos) {
  if (err) {
    // A statement that failed is not tried again: its rows are lost, so they are counted.
    auto n = (uint64_t) reinterpret_cast<uintptr_t>(clos);
    lm->Log(L_WARN, "<loginlog> error %u writing %u logins", (unsigned)err, (unsigned)n);
    metrics::drops.login_log.fetch_add(n, std::memory_order_relaxed);
  }
  writing.store(false, std::memory_order_release);
  Queue *q = queue.load(std::memory_order_acquire);
  if (q && q->waiting() >= BATCH) write_batch(q);
}

// Takes up to BATCH rows and queues their statement, unless one is in flight. The
// statement's texts live in the batch until QueryArgs has copied them.
void write_batch(Queue *q) {
  if (writing.exchange(true, std::memory_order_acq_rel)) return;
  struct Texts {
    char time[24];
  };
  static thread_local std::vector<Row> rows;
  static thread_local std::vector<Texts> texts;
  static thread_local std::vector<SqlArg> args;
  rows.clear();
  Row r;
  while (rows.size() < BATCH && q->pop(&r)) rows.push_back(r);
  if (rows.empty()) {
    writing.store(false, std::memory_order_release);
    return;
  }
  texts.resize(rows.size());
  args.clear();
  std::string fmt = LOGINLOG_INSERT_HEAD;
  for (size_t i = 0; i < rows.size(); i++) {
    format_time(texts[i].time, rows[i].ms);
    args.push_back({texts[i].time, 0});
    args.push_back({rows[i].name, 0});
    args.push_back({nullptr, (int)rows[i].serverid});
    args.push_back({nullptr, (int)ban_address(rows[i].ip)});
    args.push_back({nullptr, rows[i].code});
    if (i) fmt += ", ";
    fmt += LOGINLOG_ROW;
  }
  sql->QueryArgs(nullptr, written, reinterpret_cast<void *>((uintptr_t)rows.size()), 1, fmt.c_str(),
                 args.data());
}

// Main loop thread.
int flush_timer(void *) {
  if (Queue *q = queue.load(std::memory_order_acquire)) write_batch(q);
  return 1;
}

// The sql module's result thread: the lowest Id, where the slice begins. The module may
// have unloaded meanwhile; the sql module (clos) has not, as it runs this.
void lowest_read(int err, db_res *res, void *clos) {
  auto *s = static_cast<SqlIface *>(clos);
  db_row row = !err && res ? s->GetRow(res) : nullptr;
  const char *lowest = row ? s->GetField(row, 0) : nullptr;
  if (lowest) s->Query(nullptr, nullptr, 0, LOGINLOG_PRUNE, lowest, PRUNE_SLICE, keep_days);
}

int prune_timer(void *) {
  sql->Query(lowest_read, sql, 0, LOGINLOG_LOWEST);
  return 1;
}

void Record(const Player *p, int code) {
  Queue *q = queue.load(std::memory_order_acquire);
  if (!q) return;
  Row r;
  timeval tv;
  gettimeofday(&tv, nullptr);
  r.ms = (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
  memcpy(r.name, p->name, sizeof p->name);
  r.name[sizeof p->name] = 0;
  r.serverid = p->zone ? p->zone->serverid : 0;
  r.ip = p->ip;
  r.code = code;
  if (!q->push(r)) metrics::count(metrics::drops.login_log);
}

// The sql module runs the result, also after this module has unloaded.
struct Reading {
  LoginLogReadFunc done;
  void *clos;
  SqlIface *sql;
};

void read_done(int err, db_res *res, void *clos) {
  std::unique_ptr<Reading> rd(static_cast<Reading *>(clos));
  std::vector<LoginLogEntry> rows;
  while (db_row row = !err && res ? rd->sql->GetRow(res) : nullptr) {
    LoginLogEntry e{};
    const char *t = rd->sql->GetField(row, 0), *sid = rd->sql->GetField(row, 1),
               *ip = rd->sql->GetField(row, 2), *code = rd->sql->GetField(row, 3),
               *name = rd->sql->GetField(row, 4);
    snprintf(e.time, sizeof e.time, "%s", t ? t : "");
    e.serverid = sid ? (uint32_t)strtoul(sid, nullptr, 10) : 0;
    snprintf(e.ip, sizeof e.ip, "%s", ip ? ip : "");
    e.code = code ? atoi(code) : 0;
    snprintf(e.name, sizeof e.name, "%s", name ? name : "");
    rows.push_back(e);
  }
  rd->done(err, rows.data(), (int)rows.size(), rd->clos);
}

void Read(const char *name, const char *ip, int count, LoginLogReadFunc done, void *clos) {
  if (count < 1) count = 1;
  if (count > 100) count = 100;
  auto *rd = new Reading{done, clos, sql};
  if (name)
    sql->Query(read_done, rd, 1, LOGINLOG_BY_NAME, name, count);
  else
    sql->Query(read_done, rd, 1, LOGINLOG_BY_IP, ip ? ip : "", count);
}

LoginLogIface iface = {
    .head = INTERFACE_HEAD_INIT(I_LOGINLOG, "loginlog"),
    .Record = Record,
    .Read = Read,
};

}  // namespace loginlog

EXPORT const char info_loginlog[] = "loginlog: every player login in the table LoginLog";

MODULE_NEEDS(loginlog, {I_LOGMAN, &lm}, {I_MAINLOOP, &ml}, {I_CONFIG, &cfg}, {I_SQL, &sql});

static int load() {
  using namespace loginlog;
  if (!GetNeeds(mm, needs_loginlog)) return 1;
  // Off unless asked for: without Accounts:LoginLog the module offers nothing, and the
  // billing service records no login.
  if (!cfg->GetInt(GLOBAL, "Accounts", "LoginLog", 0)) {
    lm->Log(L_INFO, "<loginlog> Accounts:LoginLog is off: no logins are logged");
    return 0;
  }
  int backlog = cfg->GetInt(GLOBAL, "Accounts", "LoginLogBacklog", 100000);
  keep_days = cfg->GetInt(GLOBAL, "Accounts", "LoginLogDays", 30);
  retired = std::make_unique<Queue>(backlog > 0 ? (size_t)backlog : 1);
  writing = false;
  queue.store(retired.get(), std::memory_order_release);
  ml->StartTimer(flush_timer, FLUSH_TICKS, FLUSH_TICKS, nullptr, nullptr);
  if (keep_days > 0) ml->StartTimer(prune_timer, FIRST_PRUNE_TICKS, PRUNE_TICKS, nullptr, nullptr);
  mm->RegInterface(&iface);
  return 0;
}

static int unload() {
  using namespace loginlog;
  if (Queue *q = queue.load()) {
    if (mm->UnregInterface(&iface)) return 1;
    ml->ClearTimer(flush_timer, nullptr);
    ml->ClearTimer(prune_timer, nullptr);
    queue.store(nullptr, std::memory_order_release);
    // What still waits is queued now, behind the statement in flight (whose result ends
    // it), for a few seconds at most; the sql module outlives this one and runs them.
    for (int waited = 0; waited < 5000 && q->waiting(); waited += 10) {
      write_batch(q);
      fullsleep(10);
    }
    if (size_t n = q->waiting()) {
      lm->Log(L_WARN, "<loginlog> %zu logins not written: the database did not take them", n);
      metrics::drops.login_log.fetch_add(n, std::memory_order_relaxed);
    }
  }
  ReleaseNeeds(mm, needs_loginlog);
  return 0;
}

EXPORT int MM_loginlog(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
