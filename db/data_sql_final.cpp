// The final save at unload: every insert and record a save wants, written while the
// database lets it, its progress reported to the log and to systemd, and what could not
// be written named.
#include <stdio.h>
#include <string.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <condition_variable>
#include <vector>

#include "db/data_sql_internal.h"
#include "db/sql.h"
#include "util/mutex.h"
#include "util/util.h"

namespace data_sql_internal {

// The records given up on, many to a line so that thousands stay a few hundred lines.
static char unwritten[900] GUARDED_BY(retrymtx);
static size_t unwritten_len GUARDED_BY(retrymtx);

// Under retrymtx.
static void flush_unwritten_locked() REQUIRES(retrymtx) {
  if (!unwritten_len) return;
  lm->Log(L_WARN, "<data_sql> not written, the database is gone:%s", unwritten);
  unwritten_len = 0;
}

void flush_unwritten() {
  MutexLock g(retrymtx);
  flush_unwritten_locked();
}

// Under retrymtx.
static void append_unwritten(const char *entry) REQUIRES(retrymtx) {
  size_t len = strlen(entry);
  if (unwritten_len + len >= sizeof unwritten) flush_unwritten_locked();
  memcpy(unwritten + unwritten_len, entry, len + 1);
  unwritten_len += len;
}

// Under retrymtx. A new record lost its row; a stored one, its changes since the last save.
void name_unwritten(const final_write *w) {
  char entry[sizeof(Zone::name) + 64];
  if (w->c && w->c->zone)
    snprintf(entry, sizeof entry, " new zone (%s) (%u)", w->c->name,
             static_cast<unsigned>(w->c->serverid));
  else if (w->c)
    snprintf(entry, sizeof entry, " new player (%s)", w->c->name);
  else if (w->z)
    snprintf(entry, sizeof entry, " zone (%s) (%u)", FieldText(w->z->name).s, w->z->serverid);
  for (int i = 0; w->b && i < w->b->n; i++) {
    snprintf(entry, sizeof entry, " player (%s)", FieldText(w->b->p[i]->name).s);
    append_unwritten(entry);
  }
  if (!w->b) append_unwritten(entry);
}

final_write *new_write(creation *c, Zone *z, user_batch *b) {
  final_write *w = static_cast<final_write *>(amalloc(sizeof(final_write)));
  *w = final_write{c, z, b};
  return w;
}

static void free_write(final_write *w) {
  afree(w->c);
  afree(w->b);
  afree(w);
}

// The sql module's result thread (its unloading thread for what it gave up on).
static void final_done(int err, db_res *, void *clos) {
  final_write *w = static_cast<final_write *>(clos);
  if (w->b) mark_written(err, w->b);
  {
    MutexLock g(retrymtx);
    fin.outstanding--;
    if (!err) {
      fin.written = fin.progress = true;
      if (w->b) fin.players += static_cast<unsigned>(w->b->n);
    }
    if (err && connection_error(err)) {
      if (!fin.closed) {
        fin.failed.push_back(w);
        w = nullptr;
      } else {
        name_unwritten(w);
      }
    }
    fin.cv.notify_all();
  }
  if (w) free_write(w);
  load_finished();
}

// Caller holds retrymtx, which is let go while they are queued.
static void queue_final(const std::vector<final_write *> &ws) REQUIRES(retrymtx) {
  fin.outstanding += static_cast<int>(ws.size());
  retrymtx.unlock();
  for (final_write *w : ws) {
    load_started();
    if (w->c)
      queue_creation(w->c, final_done, w);
    else if (w->z)
      queue_zone_save(w->z, final_done, w);
    else {
      pd->Lock();
      queue_user_batch(w->b, final_done, w);
      pd->Unlock();
    }
  }
  retrymtx.lock();
}

// Multi-row statements of the final save queued and not answered at most: what the stop
// adds to memory stays a few MB at any number of records.
#define FINAL_WINDOW 16
// The final save reports its progress this often, to the log and to systemd.
#define FINAL_REPORT std::chrono::seconds(5)

// Under systemd (NOTIFY_SOCKET set, the unit's NotifyAccess=main): a stop that is making
// progress gets more time than TimeoutStopSec, a few seconds beyond the next report, so
// the unit never kills a save that is still writing. Without NOTIFY_SOCKET nothing is sent.
static void notify_extend() {
  sd_notifyf(0, "EXTEND_TIMEOUT_USEC=%lld",
             static_cast<long long>(
                 std::chrono::microseconds(FINAL_REPORT + std::chrono::seconds(5)).count()));
}

// The save at unload, when no login waits any more: every insert not yet written and the
// save of every zone, queued at once, then the players a save wants (wanted), at most
// FINAL_WINDOW statements of them at a time, and waited for. What finds the database
// gone is queued again after a pause of 0.1 s, doubling up to 1 s, until
// SQL:ShutdownTimeout has passed without a statement getting through, so an admitted user
// is kept while the database may still come back (the sql module reconnects for each
// statement). After a round that wrote nothing, the oldest statement goes alone, and the
// rest follow once it has got through: a database that stays away costs a few log lines
// a round, not a few for every record. At the end every record still unwritten is named.
void final_save(int timeout) {
  using steady = std::chrono::steady_clock;
  const std::chrono::seconds limit(timeout);
  steady::time_point deadline = steady::now() + limit;
  std::vector<final_write *> ws;
  UniqueLock lk(retrymtx);
  fin.active = true;
  fin.closed = false;
  fin.written = fin.progress = false;
  fin.players = 0;
  fin.failed.clear();
  // Inserts queued before and still running are waited for too.
  fin.outstanding = inflight;
  ws.reserve(retries.size());
  for (creation *c : retries) ws.push_back(new_write(c, nullptr, nullptr));
  retries.clear();
  lk.unlock();
  unsigned zones = 0, players = 0;
  zd->Lock();
  for (Link *l = LLGetHead(&zd->zonelist); l; l = l->next, zones++)
    ws.push_back(new_write(nullptr, static_cast<Zone *>(l->data), nullptr));
  zd->Unlock();
  pd->Lock();
  Link *next = LLGetHead(&pd->playerlist);
  pd->Unlock();
  lk.lock();
  queue_final(ws);
  bool listed = false;  // every wanted player has been queued
  notify_extend();
  steady::time_point report = steady::now() + FINAL_REPORT;

  // Not queued again yet, oldest first.
  std::vector<final_write *> again;
  std::chrono::milliseconds pause(100);
  auto room = [&]() REQUIRES(retrymtx) {
    return !listed && again.empty() && fin.failed.empty() && fin.outstanding < FINAL_WINDOW;
  };
  for (;;) {
    while (room()) {
      lk.unlock();
      pd->Lock();
      user_batch *b = collect_users(&next);
      pd->Unlock();
      lk.lock();
      if (!b) {
        listed = true;
        log_saved(zones, players);
        break;
      }
      players += static_cast<unsigned>(b->n);
      queue_final({new_write(nullptr, nullptr, b)});
    }
    lk.wait_until(fin.cv, std::min(deadline, report),
                  [&]() REQUIRES(retrymtx) { return fin.outstanding == 0 || room(); });
    steady::time_point now = steady::now();
    bool progress = fin.progress;
    if (progress) deadline = now + limit;
    if (now >= report) {
      lm->Log(L_INFO, "<data_sql> final save: %u players written of %u queued%s", fin.players,
              players, listed ? "" : ", more to queue");
      // Only a save that is getting somewhere asks for more time.
      if (progress) notify_extend();
      fin.progress = false;
      report = now + FINAL_REPORT;
    }
    if (fin.outstanding) {
      if (now >= deadline) break;
      continue;
    }
    again.insert(again.begin(), fin.failed.begin(), fin.failed.end());
    fin.failed.clear();
    if (again.empty()) {
      if (listed) break;
      continue;
    }
    size_t n = again.size();
    if (!fin.written) {
      lk.wait_until(fin.cv, std::min(deadline, steady::now() + pause));
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      if (steady::now() >= deadline) break;
      n = 1;
    } else {
      pause = std::chrono::milliseconds(100);
    }
    fin.written = false;
    std::vector<final_write *> round(again.begin(), again.begin() + static_cast<long>(n));
    again.erase(again.begin(), again.begin() + static_cast<long>(n));
    queue_final(round);
  }
  // Statements still running name themselves when they fail.
  fin.closed = true;
  again.insert(again.begin(), fin.failed.begin(), fin.failed.end());
  fin.failed.clear();
  for (final_write *w : again) {
    name_unwritten(w);
    free_write(w);
  }
  if (!listed) {
    // The players never queued: records stay until the registries unload.
    std::vector<user_batch *> rest;
    lk.unlock();
    pd->Lock();
    while (user_batch *b = collect_users(&next)) rest.push_back(b);
    pd->Unlock();
    lk.lock();
    for (user_batch *b : rest) {
      final_write w{nullptr, nullptr, b};
      players += static_cast<unsigned>(b->n);
      name_unwritten(&w);
      afree(b);
    }
    log_saved(zones, players);
  }
  flush_unwritten_locked();
}

}  // namespace data_sql_internal
