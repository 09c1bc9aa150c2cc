// Zones and users in the tables Zones and Users: loads for the logins, inserts of new
// records, and the periodic save of every stored record.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "billing/billing.h"
#include "config/config.h"
#include "core/logman.h"
#include "core/mainloop.h"
#include "db/sql.h"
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
#define SAVE_USER                                                                             \
  "UPDATE Users SET Squad=?, IP=#, MachineID=#, Timezone=#, LastSeen=NOW() WHERE Name=? AND " \
  "Password=?"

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

static void dontcare(int, db_res *, void *) {}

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

static void load_finished() {
  bool last;
  {
    std::lock_guard<std::mutex> g(loadmtx);
    last = --loads == 0 && unloading;
  }
  if (last) release_held();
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

static std::mutex retrymtx;
static std::vector<creation *> retries;

// The client library's numbers for a connection that is gone or could not be made:
// CR_CONNECTION_ERROR, CR_CONN_HOST_ERROR, CR_SERVER_GONE_ERROR, CR_SERVER_LOST.
static bool connection_error(int err) {
  return err == 2002 || err == 2003 || err == 2006 || err == 2013;
}

static void created(int err, db_res *res, void *clos);

static void not_stored(const creation *c) {
  lm->Log(L_WARN, "<data_sql> %s not stored, the database is gone: (%s)",
          c->zone ? "zone" : "player", c->name);
}

static void queue_creation(creation *c) {
  load_started();
  if (c->zone)
    sql->QueryKey(ZoneKey(static_cast<uint32_t>(c->serverid)).s, created, c, 1, CREATE_ZONE,
                  c->name, c->password, c->serverid, c->scoreid, c->groupid);
  else
    sql->QueryKey(UserKey(c->name).s, created, c, 1, CREATE_USER, c->name, c->password, c->squad,
                  c->ip, c->machineid, c->timezone);
}

static void queue_retries() {
  std::vector<creation *> again;
  {
    std::lock_guard<std::mutex> g(retrymtx);
    again.swap(retries);
  }
  for (creation *c : again) queue_creation(c);
}

// The sql module's result thread.
static void created(int err, db_res *, void *clos) {
  creation *c = static_cast<creation *>(clos);
  bool gone = err && connection_error(err);
  bool kept = false;
  if (gone) {
    // Checked under retrymtx: unload empties the list after it has set unloading.
    std::lock_guard<std::mutex> g(retrymtx);
    if (!discarding()) {
      retries.push_back(c);
      kept = true;
    }
  }
  if (!kept) {
    if (gone) not_stored(c);
    afree(c);
    if (!err && !discarding()) queue_retries();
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
  queue_creation(c);
  lm->Log(L_DRIVEL, "<data_sql> created zone: (%s) (%u)", name.s, z->serverid);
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
  queue_creation(c);
  lm->Log(L_DRIVEL, "<data_sql> created player: (%s)", name.s);
}

// Only statements are queued under the registry locks; the writes happen later on the
// database workers.
static void queue_zone_save(Zone *z, query_callback cb = dontcare) {
  FieldText name(z->name);
  FieldText password(z->password);
  sql->QueryKey(ZoneKey(z->serverid).s, cb, nullptr, 1, SAVE_ZONE, name.s, z->scoreid, z->groupid,
                static_cast<int>(z->serverid), password.s);
}

static void queue_player_save(Player *p, query_callback cb = dontcare) {
  FieldText squad(p->squad);
  FieldText name(p->name);
  FieldText password(p->password);
  sql->QueryKey(UserKey(name.s).s, cb, nullptr, 1, SAVE_USER, squad.s, static_cast<int>(p->ip),
                static_cast<int>(p->machineid), p->timezone, name.s, password.s);
}

static void log_saved(unsigned zones, unsigned players) {
  lm->Log(L_INFO, "<data_sql> saved %u zones and %u players to database", zones, players);
}

// Everything at once: the save at unload, when no login waits any more.
static void save_all() {
  queue_retries();
  unsigned zones = 0, players = 0;
  zd->Lock();
  for (Link *l = LLGetHead(&zd->zonelist); l; l = l->next, zones++)
    queue_zone_save(static_cast<Zone *>(l->data));
  zd->Unlock();
  pd->Lock();
  for (Link *l = LLGetHead(&pd->playerlist); l; l = l->next, players++)
    queue_player_save(static_cast<Player *>(l->data));
  pd->Unlock();
  log_saved(zones, players);
}

// The periodic save goes out in batches, and the next batch is queued only when every
// statement of the previous one has run: loads queued meanwhile run between two batches
// instead of behind the whole save of every stored record. The records of a batch have
// keys of their own, so a batch spreads over the connections. No transaction around a batch: an
// insert of a new user queued from another thread could land inside it and be rolled
// back with it if the connection dropped.
#define SAVE_BATCH 25

static std::mutex savemtx;
static struct {
  bool running;
  bool stopped;
  bool players;  // zones are done, players are being saved
  Link *next;    // stored records are never removed while the server runs
  int inflight;  // statements of the current batch not yet done
  unsigned zones, saved;
} save;

static void batch_done(int err, db_res *res, void *clos);

// Called with savemtx held; on the main loop thread for the first batch, on the sql
// module's result thread for the others. The last statement of a batch to finish, when
// the batch is not the last one, brings the next batch.
static void queue_batch() {
  Link *batch[SAVE_BATCH];
  int n = 0;
  bool players = save.players;
  if (!players) {
    zd->Lock();
    for (; save.next && n < SAVE_BATCH; save.next = save.next->next) batch[n++] = save.next;
    zd->Unlock();
    if (!save.next) {
      save.players = true;
      pd->Lock();
      save.next = LLGetHead(&pd->playerlist);
      pd->Unlock();
    }
  } else {
    pd->Lock();
    for (; save.next && n < SAVE_BATCH; save.next = save.next->next) batch[n++] = save.next;
    pd->Unlock();
  }
  bool last = save.players && !save.next;
  if (n == 0 && !last) {
    queue_batch();
    return;
  }
  save.inflight = last ? 0 : n;
  if (players) {
    pd->Lock();
    for (int i = 0; i < n; i++)
      queue_player_save(static_cast<Player *>(batch[i]->data), last ? dontcare : batch_done);
    pd->Unlock();
    save.saved += static_cast<unsigned>(n);
  } else {
    zd->Lock();
    for (int i = 0; i < n; i++)
      queue_zone_save(static_cast<Zone *>(batch[i]->data), last ? dontcare : batch_done);
    zd->Unlock();
    save.zones += static_cast<unsigned>(n);
  }
  if (last) {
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

EXPORT int MM_data_sql(ModmanIface *mm_, int action) {
  if (action == MODACT_LOAD) {
    mm = mm_;
    lm = GetIface<LogmanIface>(mm, I_LOGMAN);
    ml = GetIface<MainloopIface>(mm, I_MAINLOOP);
    cfg = GetIface<ConfigIface>(mm, I_CONFIG);
    sql = GetIface<SqlIface>(mm, I_SQL);
    zd = GetIface<ZoneIface>(mm, I_ZONE);
    pd = GetIface<PlayerIface>(mm, I_PLAYER);
    if (!lm || !ml || !cfg || !sql || !zd || !pd) {
      ReleaseIfaces(mm, pd, zd, sql, cfg, ml, lm);
      return 1;
    }
    {
      std::lock_guard<std::mutex> g(loadmtx);
      unloading = false;
    }
    {
      std::lock_guard<std::mutex> g(savemtx);
      save.running = save.stopped = false;
    }
    mm->RegCallback(CB_LOADZONE, reinterpret_cast<void *>(LoadZone));
    mm->RegCallback(CB_LOADPLAYER, reinterpret_cast<void *>(LoadPlayer));
    mm->RegCallback(CB_ZONEACTION, reinterpret_cast<void *>(zoneaction));
    mm->RegCallback(CB_PLAYERACTION, reinterpret_cast<void *>(playeraction));
    // WriteDelay is in minutes and timers count hundredths of a second: 6000 to a minute.
    int delay = cfg->GetInt(GLOBAL, "SQL", "WriteDelay", 60) * 6000;
    ml->StartTimer(autosave, delay, delay, nullptr, nullptr);
    return 0;
  }
  if (action == MODACT_UNLOAD) {
    ml->ClearTimer(autosave, nullptr);
    mm->UnregCallback(CB_PLAYERACTION, reinterpret_cast<void *>(playeraction));
    mm->UnregCallback(CB_ZONEACTION, reinterpret_cast<void *>(zoneaction));
    mm->UnregCallback(CB_LOADPLAYER, reinterpret_cast<void *>(LoadPlayer));
    mm->UnregCallback(CB_LOADZONE, reinterpret_cast<void *>(LoadZone));
    // Queued ahead of the sql module's unload, which runs what is queued before it stops,
    // so the changes since the last periodic save are kept. A periodic save in batches
    // stops here; this one covers every record.
    {
      std::lock_guard<std::mutex> g(savemtx);
      save.stopped = true;
      save.running = false;
    }
    save_all();
    ReleaseIfaces(mm, sql, cfg, ml);
    bool pending;
    {
      std::lock_guard<std::mutex> g(loadmtx);
      unloading = true;
      pending = loads > 0;
    }
    {
      // Inserts that failed after the final save had queued the others again.
      std::lock_guard<std::mutex> g(retrymtx);
      for (creation *c : retries) {
        not_stored(c);
        afree(c);
      }
      retries.clear();
    }
    if (!pending) release_held();
    return 0;
  }
  return 1;
}
