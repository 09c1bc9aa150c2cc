// Zones and users in the tables Zones and Users: loads for the logins, inserts of new
// records, and the periodic save of every stored record.
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "billing/billing.h"
#include "config/config.h"
#include "core/logman.h"
#include "core/mainloop.h"
#include "db/sql.h"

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

// Loads whose results have not arrived yet. Their results run on the database worker,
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

// A record's text field as a terminated string; a full field has no terminator.
template <size_t N>
struct Text {
  explicit Text(const char (&field)[N]) {
    memcpy(s, field, N);
    s[N] = '\0';
  }
  char s[N + 1];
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

static void load_started() {
  std::lock_guard<std::mutex> g(loadmtx);
  loads++;
}

static bool discarding() {
  std::lock_guard<std::mutex> g(loadmtx);
  return unloading;
}

static void release_held() {
  mm->ReleaseInterface(pd);
  mm->ReleaseInterface(zd);
  mm->ReleaseInterface(lm);
}

static void load_finished() {
  bool last;
  {
    std::lock_guard<std::mutex> g(loadmtx);
    last = --loads == 0 && unloading;
  }
  if (last) release_held();
}

// Database worker thread.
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
  }
  afree(ctx);
  load_finished();
}

static void LoadZone(Zone *cand, ZoneLoadDoneFunc done) {
  zone_load *ctx = static_cast<zone_load *>(amalloc(sizeof(zone_load)));
  ctx->cand = cand;
  ctx->done = done;
  load_started();
  sql->Query(loadzoneresult, ctx, 1, LOAD_ZONE, static_cast<int>(cand->serverid));
}

// Database worker thread.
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
      pd->Unlock();
      rows++;
    }
    lm->Log(L_DRIVEL, "<data_sql> got %u player from database", rows);
    ctx->done(ctx->cand, ctx->cid, 1);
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
  Text name(cand->name);
  sql->Query(loadplayerresult, ctx, 1, LOAD_USER, name.s);
}

static void zoneaction(Zone *z, int action) {
  if (action != ACTION_NEW) return;
  Text name(z->name);
  Text password(z->password);
  sql->Query(dontcare, nullptr, 1, CREATE_ZONE, name.s, password.s, static_cast<int>(z->serverid),
             z->scoreid, z->groupid);
  lm->Log(L_DRIVEL, "<data_sql> created zone: (%s) (%u)", name.s, z->serverid);
}

static void playeraction(Player *p, int action) {
  if (action != ACTION_NEW) return;
  Text name(p->name);
  Text password(p->password);
  Text squad(p->squad);
  sql->Query(dontcare, nullptr, 1, CREATE_USER, name.s, password.s, squad.s,
             static_cast<int>(p->ip), static_cast<int>(p->machineid), p->timezone);
  lm->Log(L_DRIVEL, "<data_sql> created player: (%s)", name.s);
}

// Only statements are queued under the registry locks; the writes happen later on the
// database worker.
static void save_all() {
  unsigned zones = 0, players = 0;
  zd->Lock();
  for (Link *l = LLGetHead(&zd->zonelist); l; l = l->next) {
    Zone *z = static_cast<Zone *>(l->data);
    Text name(z->name);
    Text password(z->password);
    sql->Query(dontcare, nullptr, 1, SAVE_ZONE, name.s, z->scoreid, z->groupid,
               static_cast<int>(z->serverid), password.s);
    zones++;
  }
  zd->Unlock();
  pd->Lock();
  for (Link *l = LLGetHead(&pd->playerlist); l; l = l->next) {
    Player *p = static_cast<Player *>(l->data);
    Text squad(p->squad);
    Text name(p->name);
    Text password(p->password);
    sql->Query(dontcare, nullptr, 1, SAVE_USER, squad.s, static_cast<int>(p->ip),
               static_cast<int>(p->machineid), p->timezone, name.s, password.s);
    players++;
  }
  pd->Unlock();
  lm->Log(L_INFO, "<data_sql> saved %u zones and %u players to database", zones, players);
}

// Main loop thread.
static int autosave(void *) {
  save_all();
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
      void *ifaces[] = {pd, zd, sql, cfg, ml, lm};
      for (void *i : ifaces)
        if (i) mm->ReleaseInterface(i);
      return 1;
    }
    {
      std::lock_guard<std::mutex> g(loadmtx);
      unloading = false;
    }
    mm->RegCallback(CB_LOADZONE, reinterpret_cast<void *>(LoadZone));
    mm->RegCallback(CB_LOADPLAYER, reinterpret_cast<void *>(LoadPlayer));
    mm->RegCallback(CB_ZONEACTION, reinterpret_cast<void *>(zoneaction));
    mm->RegCallback(CB_PLAYERACTION, reinterpret_cast<void *>(playeraction));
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
    // so the changes since the last periodic save are kept.
    save_all();
    mm->ReleaseInterface(sql);
    mm->ReleaseInterface(cfg);
    mm->ReleaseInterface(ml);
    bool pending;
    {
      std::lock_guard<std::mutex> g(loadmtx);
      unloading = true;
      pending = loads > 0;
    }
    if (!pending) release_held();
    return 0;
  }
  return 1;
}
