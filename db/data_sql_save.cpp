// The statements of a save (a zone, a batch of users, what was written), and the periodic
// save of every zone and of the players on the registry's save list, in batches.
#include <stddef.h>
#include <time.h>

#include <string>
#include <vector>

#include "db/data_sql_internal.h"
#include "db/sql.h"
#include "registry/events.h"
#include "util/metrics.h"
#include "util/mutex.h"
#include "util/util.h"

#define SAVE_ZONE                                                                       \
  "UPDATE Zones SET Name=?, ScoreID=#, GroupID=#, LastSeen=NOW() WHERE ServerID=# AND " \
  "Password=?"

// The save of many users in one statement: a derived table of one SELECT per record
// (USER_ROW, then USER_MORE for each further one), joined on the row's name and password
// so that a row whose password is not the record's is left as it is. The derived column would carry
// the connection's collation, so the name is compared in the column's own.
#define SAVE_USERS_HEAD "UPDATE Users u JOIN ("
#define SAVE_USERS_ROW "SELECT ? AS n, ? AS pw, ? AS sq, # AS ip, # AS mid, # AS tz"
#define SAVE_USERS_MORE " UNION ALL SELECT ?, ?, ?, #, #, #"
#define SAVE_USERS_TAIL                                                                     \
  ") v ON u.Name = v.n COLLATE ascii_general_nopad_ci AND u.Password = v.pw SET u.Squad = " \
  "v.sq, u.IP = v.ip, u.MachineID = v.mid, u.Timezone = v.tz, u.LastSeen = NOW()"

namespace data_sql_internal {

// Only statements are queued under the registry locks; the writes happen later on the
// database workers.
void queue_zone_save(Zone *z, query_callback cb, void *clos) {
  FieldText name(z->name);
  FieldText password(z->password);
  sql->QueryKey(ZoneKey(z->serverid).s, cb, clos, 1, SAVE_ZONE, name.s, z->scoreid, z->groupid,
                static_cast<int>(z->serverid), password.s);
}

// Under pd's lock. A save writes the records changed since they were last written, and
// those of online players, whose LastSeen it keeps current. An offline record that did
// not change keeps the LastSeen of the save that last wrote it.
static bool wanted(const Player *p) {
  return p->changes != p->written || p->connected;
}

// Under pd's lock. Adds p to *b (made at the first); true when *b is full.
static bool add_to_batch(user_batch **b, Player *p) {
  if (!*b) {
    *b = static_cast<user_batch *>(amalloc(sizeof(user_batch)));
    (*b)->n = 0;
  }
  (*b)->p[(*b)->n] = p;
  (*b)->changes[(*b)->n] = p->changes;
  return ++(*b)->n == SAVE_ROWS;
}

// Caller holds pd's lock exactly once: the walk lets other threads have it between slices.
// The next at most SAVE_ROWS wanted records from *next on, or null when none is left.
user_batch *collect_users(Link **next) {
  user_batch *b = nullptr;
  unsigned walked = 0;
  while (*next) {
    Player *p = static_cast<Player *>((*next)->data);
    *next = (*next)->next;
    if (!wanted(p)) {
      // Stored records are never removed while the server runs, so *next stays valid.
      if (++walked % 4096 == 0) pd->YieldLock();
      continue;
    }
    if (add_to_batch(&b, p)) break;
  }
  return b;
}

// Caller holds pd's lock exactly once. The next at most SAVE_ROWS wanted records of a save
// list taken from the registry (TakeSaveList), from *at on, or null when none is left.
// Each record leaves the list as it is looked at: a change from then on lists it again.
static user_batch *collect_listed(std::vector<Player *> &list, size_t *at) {
  user_batch *b = nullptr;
  unsigned skipped = 0;
  while (*at < list.size()) {
    Player *p = list[(*at)++];
    p->listed = 0;
    if (!wanted(p)) {
      // Players who went offline unchanged since the last save, after a mass logoff many.
      if (++skipped % 4096 == 0) pd->YieldLock();
      continue;
    }
    if (add_to_batch(&b, p)) break;
  }
  return b;
}

// Under pd's lock. The statement spans many users' keys, so it goes without a key: it
// runs after everything queued before it and before everything queued after it, which
// keeps its place among each user's keyed statements (the insert of a new user, queued
// ahead of its first save, stays ahead of it).
void queue_user_batch(const user_batch *b, query_callback cb, void *clos) {
  struct texts {
    explicit texts(const Player *p) : squad(p->squad), name(p->name), password(p->password) {}
    FieldText<sizeof(Player::squad)> squad;
    FieldText<sizeof(Player::name)> name;
    FieldText<sizeof(Player::password)> password;
  };
  std::vector<texts> t;
  std::vector<SqlArg> args;
  t.reserve(static_cast<size_t>(b->n));
  args.reserve(6 * static_cast<size_t>(b->n));
  std::string fmt = SAVE_USERS_HEAD;
  for (int i = 0; i < b->n; i++) {
    const Player *p = b->p[i];
    t.emplace_back(p);
    fmt += i ? SAVE_USERS_MORE : SAVE_USERS_ROW;
    args.push_back({t.back().name.s, 0});
    args.push_back({t.back().password.s, 0});
    args.push_back({t.back().squad.s, 0});
    args.push_back({nullptr, static_cast<int>(p->ip)});
    args.push_back({nullptr, static_cast<int>(p->machineid)});
    args.push_back({nullptr, p->timezone});
  }
  fmt += SAVE_USERS_TAIL;
  sql->QueryArgs(nullptr, cb, clos, 1, fmt.c_str(), args.data());
}

// A record changed while its statement was on its way stays changed. What the next save
// must write again (that change, a failed statement, an online player) goes back on the
// save list.
void mark_written(int err, const user_batch *b) {
  pd->Lock();
  for (int i = 0; i < b->n; i++) {
    Player *p = b->p[i];
    if (!err) p->written = b->changes[i];
    if (!p->listed && wanted(p)) ListForSave(p);
  }
  pd->Unlock();
}

void log_saved(unsigned zones, unsigned players) {
  lm->Log(L_INFO, "<data_sql> saved %u zones and %u players to database", zones, players);
}

// The periodic save goes out in batches, and the next batch is queued only when every
// statement of the previous one has run: loads queued meanwhile run between two batches
// instead of behind the whole save of every stored record. The zones of a batch have
// keys of their own, so a batch spreads over the connections; the users of a batch are
// one statement (queue_user_batch). No transaction around a batch: an insert of a new
// user queued from another thread could land inside it and be rolled back with it if the
// connection dropped.
#define SAVE_BATCH 25

static void batch_done(int err, db_res *res, void *clos);
static void users_done(int err, db_res *res, void *clos);

// Called with savemtx held; on the main loop thread for the first batch, on the sql
// module's result thread for the others. The last statement of a batch to finish brings
// the next batch; the save is over when no wanted record is left.
static void queue_batch() REQUIRES(savemtx) {
  if (!save.players) {
    Link *batch[SAVE_BATCH];
    int n = 0;
    zd->Lock();
    for (; save.next && n < SAVE_BATCH; save.next = save.next->next) batch[n++] = save.next;
    zd->Unlock();
    if (!save.next) {
      save.players = true;
      pd->Lock();
      pd->TakeSaveList(&save.list);
      save.at = 0;
      pd->Unlock();
    }
    if (n) {
      save.inflight = n;
      zd->Lock();
      for (int i = 0; i < n; i++) queue_zone_save(static_cast<Zone *>(batch[i]->data), batch_done);
      zd->Unlock();
      save.zones += static_cast<unsigned>(n);
      return;
    }
  }
  pd->Lock();
  user_batch *b = collect_listed(save.list, &save.at);
  if (!b) save.list.clear();
  if (b) {
    save.inflight = 1;
    save.saved += static_cast<unsigned>(b->n);
    queue_user_batch(b, users_done, b);
  }
  pd->Unlock();
  if (!b) {
    save.running = false;
    // For an alert on saves that stopped happening: only a save that wrote everything.
    // Before the line, so that whoever has read it finds the time set.
    if (!save.failed) metrics::db.last_save.store(time(nullptr), std::memory_order_relaxed);
    log_saved(save.zones, save.saved);
  }
}

// The sql module's result thread.
static void batch_done(int err, db_res *, void *) {
  MutexLock g(savemtx);
  if (err) save.failed = true;
  if (save.stopped || !save.running || --save.inflight > 0) return;
  queue_batch();
}

// The sql module's result thread (its unloading thread for what it gave up on).
static void users_done(int err, db_res *res, void *clos) {
  user_batch *b = static_cast<user_batch *>(clos);
  mark_written(err, b);
  afree(b);
  batch_done(err, res, nullptr);
}

// Main loop thread.
int autosave(void *) {
  MutexLock g(savemtx);
  // A save still going on when the next one is due is left to finish.
  if (save.running || save.stopped) return 1;
  queue_retries();
  save.running = true;
  save.players = false;
  save.zones = save.saved = 0;
  save.failed = false;
  zd->Lock();
  save.next = LLGetHead(&zd->zonelist);
  zd->Unlock();
  queue_batch();
  return 1;
}

}  // namespace data_sql_internal
