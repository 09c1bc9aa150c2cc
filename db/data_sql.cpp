// Zones and users in the tables Zones and Users: loads for the logins, inserts of new
// records, and the periodic save of every stored record.
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/logman.h"
#include "core/mainloop.h"
#include "db/sql.h"
#include "registry/events.h"
#include "util/metrics.h"
#include "util/util.h"

#define LOAD_ZONE "SELECT ZoneID, Name, Password, ServerID FROM Zones WHERE ServerID=# LIMIT 1"
// Squad is read back too: every save writes the record's squad over the row's, so a
// squad left out of the load would be erased by the first save after a restart.
#define LOAD_USER "SELECT UserID, Name, Password, Squad FROM Users WHERE Name=? LIMIT 1"
#define CREATE_ZONE \
  "INSERT INTO Zones SET Name=?, Password=?, ServerID=#, ScoreID=#, GroupID=#, LastSeen=NOW()"
#define CREATE_USER                                                                             \
  "INSERT INTO Users SET Name=?, Password=?, Squad=?, IP=#, MachineID=#, Timezone=#, LastSeen=" \
  "NOW()"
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
// Records in one statement: at most a few hundred bytes each, far below max_allowed_packet.
#define SAVE_ROWS 200

static ModmanIface *mm;
static LogmanIface *lm;
static MainloopIface *ml;
static ConfigIface *cfg;
static SqlIface *sql;
static ZoneIface *zd;
static PlayerIface *pd;

// Loads whose results have not arrived yet. Their results run on the sql module's result thread,
// possibly after this module has unloaded; lm, zd and pd stay held until the last one,
// which then only discards its candidate.
static std::mutex loadmtx;
static int loads;
static bool unloading;

struct zone_load {
  Zone *cand;
  ZoneLoadDoneFunc done;
};

struct player_load {
  Player *cand;
  int cid;
  PlayerLoadDoneFunc done;
};

template <size_t N>
static void read_text(char (&field)[N], const char *value) {
  memset(field, 0, N);
  if (value) memcpy(field, value, strnlen(value, N));
}

static unsigned long read_number(const char *value) {
  return value ? strtoul(value, nullptr, 10) : 0;
}

// The keys of the statements about one record: the sql module runs those of one key in
// the order they were queued, so a load, the insert its login queues and the later
// saves never overtake one another. A user's key is the name as Users.Name compares it
// (ASCII letters folded, nothing else): "Bob" and "bob" are one key.
struct ZoneKey {
  explicit ZoneKey(uint32_t serverid) { snprintf(s, sizeof s, "z%u", serverid); }
  char s[16];
};

struct UserKey {
  explicit UserKey(const char *name) {
    size_t i = 0;
    s[i++] = 'u';
    for (; *name && i < sizeof s - 1; name++) s[i++] = AsciiLower(*name);
    s[i] = '\0';
  }
  char s[sizeof(Player::name) + 2];
};

static void load_started() {
  std::lock_guard<std::mutex> g(loadmtx);
  loads++;
}

static bool discarding() {
  std::lock_guard<std::mutex> g(loadmtx);
  return unloading;
}

static void release_held() {
  ReleaseIfaces(mm, pd, zd, lm);
}

static void flush_unwritten();

static void load_finished() {
  bool last;
  {
    std::lock_guard<std::mutex> g(loadmtx);
    last = --loads == 0 && unloading;
  }
  if (last) {
    // The last result after the unload: whatever it named goes out before lm does.
    flush_unwritten();
    release_held();
  }
}

static void queue_retries();

// The sql module's result thread.
static void loadzoneresult(int err, db_res *res, void *clos) {
  zone_load *ctx = static_cast<zone_load *>(clos);
  if (err || discarding()) {
    if (err) lm->Log(L_WARN, "<data_sql> error getting zone from database: %u", (unsigned)err);
    zd->FreeZone(ctx->cand);
  } else {
    unsigned rows = 0;
    while (db_row row = res ? sql->GetRow(res) : nullptr) {
      Zone *z = zd->NewZone();
      z->zoneid = static_cast<int>(read_number(sql->GetField(row, 0)));
      read_text(z->name, sql->GetField(row, 1));
      read_text(z->password, sql->GetField(row, 2));
      z->serverid = static_cast<uint32_t>(read_number(sql->GetField(row, 3)));
      zd->Lock();
      LLAddLast(&zd->zonelist, z);
      zd->Unlock();
      rows++;
    }
    lm->Log(L_DRIVEL, "<data_sql> got %u zone from database", rows);
    ctx->done(ctx->cand, 1);
    queue_retries();
  }
  afree(ctx);
  load_finished();
}

static void LoadZone(Zone *cand, ZoneLoadDoneFunc done) {
  zone_load *ctx = static_cast<zone_load *>(amalloc(sizeof(zone_load)));
  ctx->cand = cand;
  ctx->done = done;
  load_started();
  sql->QueryKey(ZoneKey(cand->serverid).s, loadzoneresult, ctx, 1, LOAD_ZONE,
                static_cast<int>(cand->serverid));
}

// The sql module's result thread.
static void loadplayerresult(int err, db_res *res, void *clos) {
  player_load *ctx = static_cast<player_load *>(clos);
  if (err || discarding()) {
    if (err) lm->Log(L_WARN, "<data_sql> error getting player from database: %u", (unsigned)err);
    pd->FreePlayer(ctx->cand);
  } else {
    unsigned rows = 0;
    while (db_row row = res ? sql->GetRow(res) : nullptr) {
      Player *p = pd->NewPlayer();
      p->userid = static_cast<int>(read_number(sql->GetField(row, 0)));
      read_text(p->name, sql->GetField(row, 1));
      read_text(p->password, sql->GetField(row, 2));
      read_text(p->squad, sql->GetField(row, 3));
      // Its row holds what it was read from: no save needs to write it until it changes.
      p->written = p->changes;
      pd->Lock();
      LLAddLast(&pd->playerlist, p);
      metrics::add(metrics::traffic.players_stored, 1);
      pd->Unlock();
      rows++;
    }
    lm->Log(L_DRIVEL, "<data_sql> got %u player from database", rows);
    ctx->done(ctx->cand, ctx->cid, 1);
    queue_retries();
  }
  afree(ctx);
  load_finished();
}

static void LoadPlayer(Player *cand, int cid, PlayerLoadDoneFunc done) {
  player_load *ctx = static_cast<player_load *>(amalloc(sizeof(player_load)));
  ctx->cand = cand;
  ctx->cid = cid;
  ctx->done = done;
  load_started();
  FieldText name(cand->name);
  sql->QueryKey(UserKey(name.s).s, loadplayerresult, ctx, 1, LOAD_USER, name.s);
}

// The arguments of an insert, kept until it has run. An insert that found the database
// gone (the zone or user was already admitted) is queued again after the next statement
// that succeeds, and before every save; an insert whose reply was lost after it ran
// fails again on the unique key, so no row is doubled.
struct creation {
  bool zone;
  char name[sizeof(Zone::name) + 1];
  char password[sizeof(Zone::password) + 1];
  char squad[sizeof(Player::squad) + 1];
  int serverid, scoreid, groupid, ip, machineid, timezone;
};

// The users of one multi-row save, with the changes each was written with.
struct user_batch {
  int n;
  Player *p[SAVE_ROWS];
  uint16_t changes[SAVE_ROWS];
};

// A statement of the final save at unload: an insert (c), or the save of stored records
// (z or b; records stay until the registries unload, after the sql module).
struct final_write {
  creation *c;
  Zone *z;
  user_batch *b;
};

// Lock order: retrymtx, then logman's queue.
static std::mutex retrymtx;
static std::vector<creation *> retries;
// Inserts queued and not answered yet.
static int inflight;
// The final save, under retrymtx. Once active, an insert that finds the database gone
// joins it instead of waiting in retries; once closed, its time is up and whatever fails
// is named and given up.
static struct {
  std::condition_variable cv;
  bool active, closed;
  int outstanding;                    // queued and not answered, inflight among them
  bool written;                       // a statement got through since the unload last looked
  bool progress;                      // the same, for the time limit
  unsigned players;                   // player records written
  std::vector<final_write *> failed;  // found the database gone, in the order they answered
} fin;
// The records given up on, many to a line so that thousands stay a few hundred lines.
static char unwritten[900];
static size_t unwritten_len;

// The client library's numbers for a connection that is gone or could not be made:
// CR_CONNECTION_ERROR, CR_CONN_HOST_ERROR, CR_SERVER_GONE_ERROR, CR_SERVER_LOST.
static bool connection_error(int err) {
  return err == 2002 || err == 2003 || err == 2006 || err == 2013;
}

static void created(int err, db_res *res, void *clos);

// Under retrymtx.
static void flush_unwritten_locked() {
  if (!unwritten_len) return;
  lm->Log(L_WARN, "<data_sql> not written, the database is gone:%s", unwritten);
  unwritten_len = 0;
}

static void flush_unwritten() {
  std::lock_guard<std::mutex> g(retrymtx);
  flush_unwritten_locked();
}

// Under retrymtx.
static void append_unwritten(const char *entry) {
  size_t len = strlen(entry);
  if (unwritten_len + len >= sizeof unwritten) flush_unwritten_locked();
  memcpy(unwritten + unwritten_len, entry, len + 1);
  unwritten_len += len;
}

// Under retrymtx. A new record lost its row; a stored one, its changes since the last save.
static void name_unwritten(const final_write *w) {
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

static final_write *new_write(creation *c, Zone *z, user_batch *b) {
  final_write *w = static_cast<final_write *>(amalloc(sizeof(final_write)));
  *w = final_write{c, z, b};
  return w;
}

static void free_write(final_write *w) {
  afree(w->c);
  afree(w->b);
  afree(w);
}

// Counted in loads by the caller.
static void queue_creation(creation *c, query_callback cb, void *clos) {
  if (c->zone)
    sql->QueryKey(ZoneKey(static_cast<uint32_t>(c->serverid)).s, cb, clos, 1, CREATE_ZONE, c->name,
                  c->password, c->serverid, c->scoreid, c->groupid);
  else
    sql->QueryKey(UserKey(c->name).s, cb, clos, 1, CREATE_USER, c->name, c->password, c->squad,
                  c->ip, c->machineid, c->timezone);
}

static void queue_insert(creation *c) {
  {
    std::lock_guard<std::mutex> g(retrymtx);
    inflight++;
    if (fin.active) fin.outstanding++;
  }
  load_started();
  queue_creation(c, created, c);
}

static void queue_retries() {
  std::vector<creation *> again;
  {
    std::lock_guard<std::mutex> g(retrymtx);
    again.swap(retries);
  }
  for (creation *c : again) queue_insert(c);
}

// The sql module's result thread (its unloading thread for what it gave up on).
static void created(int err, db_res *, void *clos) {
  creation *c = static_cast<creation *>(clos);
  bool gone = err && connection_error(err);
  bool kept = false, active;
  {
    std::lock_guard<std::mutex> g(retrymtx);
    inflight--;
    active = fin.active;
    if (active) {
      fin.outstanding--;
      if (!err) fin.written = fin.progress = true;
      fin.cv.notify_all();
    }
    if (gone && active && !fin.closed) {
      fin.failed.push_back(new_write(c, nullptr, nullptr));
      kept = true;
    } else if (gone && active) {
      final_write w{c, nullptr, nullptr};
      name_unwritten(&w);
    } else if (gone) {
      retries.push_back(c);
      kept = true;
    }
  }
  if (!kept) {
    afree(c);
    if (!err && !active) queue_retries();
  }
  load_finished();
}

static void zoneaction(Zone *z, int action) {
  if (action != ACTION_NEW) return;
  creation *c = static_cast<creation *>(amalloc(sizeof(creation)));
  c->zone = true;
  memcpy(c->name, FieldText(z->name).s, sizeof c->name);
  memcpy(c->password, FieldText(z->password).s, sizeof c->password);
  c->serverid = static_cast<int>(z->serverid);
  c->scoreid = z->scoreid;
  c->groupid = z->groupid;
  // The worker may run and free the creation as soon as it is queued.
  FieldText name(z->name);
  queue_insert(c);
  lm->Log(L_DRIVEL, "<data_sql> created zone: (%s) (%u)", name.s, z->serverid);
}

// Under pd's lock, as a stored player comes online: every save writes an online player
// (wanted), so it goes on the save list; the save lists it again while it stays online.
static void playerreach(Player *p, int reached) {
  if (reached && !p->listed) ListForSave(p);
}

static void playeraction(Player *p, int action) {
  if (action != ACTION_NEW) return;
  creation *c = static_cast<creation *>(amalloc(sizeof(creation)));
  c->zone = false;
  memcpy(c->name, FieldText(p->name).s, sizeof(Player::name) + 1);
  memcpy(c->password, FieldText(p->password).s, sizeof(Player::password) + 1);
  memcpy(c->squad, FieldText(p->squad).s, sizeof c->squad);
  c->ip = static_cast<int>(p->ip);
  c->machineid = static_cast<int>(p->machineid);
  c->timezone = p->timezone;
  FieldText name(p->name);
  queue_insert(c);
  lm->Log(L_DRIVEL, "<data_sql> created player: (%s)", name.s);
}

// Only statements are queued under the registry locks; the writes happen later on the
// database workers.
static void queue_zone_save(Zone *z, query_callback cb, void *clos = nullptr) {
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
static user_batch *collect_users(Link **next) {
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
static void queue_user_batch(const user_batch *b, query_callback cb, void *clos) {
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
static void mark_written(int err, const user_batch *b) {
  pd->Lock();
  for (int i = 0; i < b->n; i++) {
    Player *p = b->p[i];
    if (!err) p->written = b->changes[i];
    if (!p->listed && wanted(p)) ListForSave(p);
  }
  pd->Unlock();
}

static void log_saved(unsigned zones, unsigned players) {
  lm->Log(L_INFO, "<data_sql> saved %u zones and %u players to database", zones, players);
}

// The sql module's result thread (its unloading thread for what it gave up on).
static void final_done(int err, db_res *, void *clos) {
  final_write *w = static_cast<final_write *>(clos);
  if (w->b) mark_written(err, w->b);
  {
    std::lock_guard<std::mutex> g(retrymtx);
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

// Caller holds retrymtx through lk, which is let go while they are queued.
static void queue_final(std::unique_lock<std::mutex> &lk, const std::vector<final_write *> &ws) {
  fin.outstanding += static_cast<int>(ws.size());
  lk.unlock();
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
  lk.lock();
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
static void final_save(int timeout) {
  using steady = std::chrono::steady_clock;
  const std::chrono::seconds limit(timeout);
  steady::time_point deadline = steady::now() + limit;
  std::vector<final_write *> ws;
  std::unique_lock<std::mutex> lk(retrymtx);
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
  queue_final(lk, ws);
  bool listed = false;  // every wanted player has been queued
  notify_extend();
  steady::time_point report = steady::now() + FINAL_REPORT;

  // Not queued again yet, oldest first.
  std::vector<final_write *> again;
  std::chrono::milliseconds pause(100);
  auto room = [&] {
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
      queue_final(lk, {new_write(nullptr, nullptr, b)});
    }
    fin.cv.wait_until(lk, std::min(deadline, report),
                      [&] { return fin.outstanding == 0 || room(); });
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
      fin.cv.wait_until(lk, std::min(deadline, steady::now() + pause));
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      if (steady::now() >= deadline) break;
      n = 1;
    } else {
      pause = std::chrono::milliseconds(100);
    }
    fin.written = false;
    std::vector<final_write *> round(again.begin(), again.begin() + static_cast<long>(n));
    again.erase(again.begin(), again.begin() + static_cast<long>(n));
    queue_final(lk, round);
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

// The periodic save goes out in batches, and the next batch is queued only when every
// statement of the previous one has run: loads queued meanwhile run between two batches
// instead of behind the whole save of every stored record. The zones of a batch have
// keys of their own, so a batch spreads over the connections; the users of a batch are
// one statement (queue_user_batch). No transaction around a batch: an insert of a new
// user queued from another thread could land inside it and be rolled back with it if the
// connection dropped.
#define SAVE_BATCH 25

static std::mutex savemtx;
static struct {
  bool running;
  bool stopped;
  bool players;  // zones are done, players are being saved
  Link *next;    // of the zones; stored records are never removed while the server runs
  // The registry's save list, taken when the players' turn comes (under pd's lock), and
  // how far the save has come in it.
  std::vector<Player *> list;
  size_t at;
  int inflight;  // statements of the current batch not yet done
  unsigned zones, saved;
} save;

static void batch_done(int err, db_res *res, void *clos);
static void users_done(int err, db_res *res, void *clos);

// Called with savemtx held; on the main loop thread for the first batch, on the sql
// module's result thread for the others. The last statement of a batch to finish brings
// the next batch; the save is over when no wanted record is left.
static void queue_batch() {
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
    log_saved(save.zones, save.saved);
  }
}

// The sql module's result thread.
static void batch_done(int, db_res *, void *) {
  std::lock_guard<std::mutex> g(savemtx);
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
static int autosave(void *) {
  std::lock_guard<std::mutex> g(savemtx);
  // A save still going on when the next one is due is left to finish.
  if (save.running || save.stopped) return 1;
  queue_retries();
  save.running = true;
  save.players = false;
  save.zones = save.saved = 0;
  zd->Lock();
  save.next = LLGetHead(&zd->zonelist);
  zd->Unlock();
  queue_batch();
  return 1;
}

MODULE_NEEDS(data_sql, {I_LOGMAN, &lm}, {I_MAINLOOP, &ml}, {I_CONFIG, &cfg}, {I_SQL, &sql},
             {I_ZONE, &zd}, {I_PLAYER, &pd});

static int load() {
  if (!GetNeeds(mm, needs_data_sql)) return 1;
  {
    std::lock_guard<std::mutex> g(loadmtx);
    unloading = false;
  }
  {
    std::lock_guard<std::mutex> g(savemtx);
    save.running = save.stopped = false;
  }
  {
    std::lock_guard<std::mutex> g(retrymtx);
    fin.active = fin.closed = false;
    inflight = 0;
  }
  mm->RegCallback(CB_LOADZONE, reinterpret_cast<void *>(LoadZone));
  mm->RegCallback(CB_LOADPLAYER, reinterpret_cast<void *>(LoadPlayer));
  mm->RegCallback(CB_ZONEACTION, reinterpret_cast<void *>(zoneaction));
  mm->RegCallback(CB_PLAYERACTION, reinterpret_cast<void *>(playeraction));
  mm->RegCallback(CB_PLAYERREACH, reinterpret_cast<void *>(playerreach));
  // WriteDelay is in minutes and timers count hundredths of a second: 6000 to a minute.
  int delay = cfg->GetInt(GLOBAL, "SQL", "WriteDelay", 60) * 6000;
  ml->StartTimer(autosave, delay, delay, nullptr, nullptr);
  return 0;
}

static int unload() {
  ml->ClearTimer(autosave, nullptr);
  mm->UnregCallback(CB_PLAYERREACH, reinterpret_cast<void *>(playerreach));
  mm->UnregCallback(CB_PLAYERACTION, reinterpret_cast<void *>(playeraction));
  mm->UnregCallback(CB_ZONEACTION, reinterpret_cast<void *>(zoneaction));
  mm->UnregCallback(CB_LOADPLAYER, reinterpret_cast<void *>(LoadPlayer));
  mm->UnregCallback(CB_LOADZONE, reinterpret_cast<void *>(LoadZone));
  // Ahead of the sql module's unload, so the changes since the last periodic save are
  // kept. A periodic save in batches stops here; this one covers every record.
  {
    std::lock_guard<std::mutex> g(savemtx);
    save.stopped = true;
    save.running = false;
  }
  {
    // Loads that finish from now on only discard their candidates. The final save
    // counts as one, so that what it uses stays held while it runs.
    std::lock_guard<std::mutex> g(loadmtx);
    unloading = true;
    loads++;
  }
  final_save(cfg->GetInt(GLOBAL, "SQL", "ShutdownTimeout", 10));
  {
    // What a stopped periodic save had not looked at goes back on the registry's list,
    // for a data_sql loaded again.
    std::lock_guard<std::mutex> g(savemtx);
    pd->Lock();
    for (; save.at < save.list.size(); save.at++) {
      Player *p = save.list[save.at];
      p->listed = 0;
      ListForSave(p);
    }
    save.list.clear();
    pd->Unlock();
  }
  ReleaseIfaces(mm, sql, cfg, ml);
  load_finished();
  return 0;
}

EXPORT int MM_data_sql(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
