// Zones and users in the tables Zones and Users: loads for the logins, inserts of new
// records, and the entry. The saves are in data_sql_save.cpp (periodic) and
// data_sql_final.cpp (at unload).
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/logman.h"
#include "core/mainloop.h"
#include "db/data_sql_internal.h"
#include "db/sql.h"
#include "registry/events.h"
#include "util/metrics.h"
#include "util/mutex.h"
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

namespace data_sql_internal {

static ModmanIface *mm;
static MainloopIface *ml;
static ConfigIface *cfg;

// Loads whose results have not arrived yet. Their results run on the sql module's result thread,
// possibly after this module has unloaded; lm, zd and pd stay held until the last one,
// which then only discards its candidate.
static Mutex loadmtx;
static int loads GUARDED_BY(loadmtx);
static bool unloading GUARDED_BY(loadmtx);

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

void load_started() {
  MutexLock g(loadmtx);
  loads++;
}

static bool discarding() {
  MutexLock g(loadmtx);
  return unloading;
}

static void release_held() {
  ReleaseIfaces(mm, pd, zd, lm);
}

void load_finished() {
  bool last;
  {
    MutexLock g(loadmtx);
    last = --loads == 0 && unloading;
  }
  if (last) {
    // The last result after the unload: whatever it named goes out before lm does.
    flush_unwritten();
    release_held();
  }
}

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

static void loadzone(Zone *cand, ZoneLoadDoneFunc done) {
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

static void loadplayer(Player *cand, int cid, PlayerLoadDoneFunc done) {
  player_load *ctx = static_cast<player_load *>(amalloc(sizeof(player_load)));
  ctx->cand = cand;
  ctx->cid = cid;
  ctx->done = done;
  load_started();
  FieldText name(cand->name);
  sql->QueryKey(UserKey(name.s).s, loadplayerresult, ctx, 1, LOAD_USER, name.s);
}

static void created(int err, db_res *res, void *clos);

// Counted in loads by the caller.
void queue_creation(creation *c, query_callback cb, void *clos) {
  if (c->zone)
    sql->QueryKey(ZoneKey(static_cast<uint32_t>(c->serverid)).s, cb, clos, 1, CREATE_ZONE, c->name,
                  c->password, c->serverid, c->scoreid, c->groupid);
  else
    sql->QueryKey(UserKey(c->name).s, cb, clos, 1, CREATE_USER, c->name, c->password, c->squad,
                  c->ip, c->machineid, c->timezone);
}

static void queue_insert(creation *c) {
  {
    MutexLock g(retrymtx);
    inflight++;
    if (fin.active) fin.outstanding++;
  }
  load_started();
  queue_creation(c, created, c);
}

void queue_retries() {
  std::vector<creation *> again;
  {
    MutexLock g(retrymtx);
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
    MutexLock g(retrymtx);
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

}  // namespace data_sql_internal

using namespace data_sql_internal;

MODULE_NEEDS(data_sql, {I_LOGMAN, &lm}, {I_MAINLOOP, &ml}, {I_CONFIG, &cfg}, {I_SQL, &sql},
             {I_ZONE, &zd}, {I_PLAYER, &pd});

static int load() {
  if (!GetNeeds(mm, needs_data_sql)) return 1;
  {
    MutexLock g(loadmtx);
    unloading = false;
  }
  {
    MutexLock g(savemtx);
    save.running = save.stopped = false;
  }
  {
    MutexLock g(retrymtx);
    fin.active = fin.closed = false;
    inflight = 0;
  }
  mm->RegCallback(CB_LOADZONE, reinterpret_cast<void *>(loadzone));
  mm->RegCallback(CB_LOADPLAYER, reinterpret_cast<void *>(loadplayer));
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
  mm->UnregCallback(CB_LOADPLAYER, reinterpret_cast<void *>(loadplayer));
  mm->UnregCallback(CB_LOADZONE, reinterpret_cast<void *>(loadzone));
  // Ahead of the sql module's unload, so the changes since the last periodic save are
  // kept. A periodic save in batches stops here; this one covers every record.
  {
    MutexLock g(savemtx);
    save.stopped = true;
    save.running = false;
  }
  {
    // Loads that finish from now on only discard their candidates. The final save
    // counts as one, so that what it uses stays held while it runs.
    MutexLock g(loadmtx);
    unloading = true;
    loads++;
  }
  final_save(cfg->GetInt(GLOBAL, "SQL", "ShutdownTimeout", 10));
  {
    // What a stopped periodic save had not looked at goes back on the registry's list,
    // for a data_sql loaded again.
    MutexLock g(savemtx);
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
