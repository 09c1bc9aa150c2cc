// The bans module: every ban of the table Bans in memory, read once at load, written
// through on every change. The table is small (one row per banned name or zone), so a
// login finds its ban without a round trip of its own.
#include "accounts/bans.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <string>

#include "core/logman.h"
#include "core/mainloop.h"
#include "core/readiness.h"
#include "db/data_accounts.h"
#include "db/sql.h"
#include "util/mutex.h"

// A failed read of the table is tried again this often, in ticks.
#define RETRY_TICKS 300

static ModmanIface *mm;
static LogmanIface *lm;
static MainloopIface *ml;
static SqlIface *sql;
static PlayerIface *pd;
static ZoneIface *zd;

static const char *const kinds[] = {"player", "zone"};

struct Ban {
  time_t until;
  std::string reason, by, shown;
};

// Guards bans, ready and reading. A leaf lock apart from the registry locks, which are
// taken before it.
static Mutex mtx;
// Keyed by kind and folded key: "p" + name in lower case, "z" + ServerID.
static std::map<std::string, Ban> bans GUARDED_BY(mtx);
// Until the table has been read nobody with a stored record is let in: a ban might be
// among the rows not read yet.
static bool ready GUARDED_BY(mtx);
static bool reading GUARDED_BY(mtx);
static bool unloading;

static std::string map_key(int kind, const char *key) {
  std::string k = kind == BAN_ZONE ? "z" : "p";
  for (const char *c = key; *c; c++) k += (char)tolower((unsigned char)*c);
  return k;
}

// The ban of k in force now, or null; one that has run out goes.
static Ban *in_force(int kind, const std::string &k) REQUIRES(mtx) {
  auto it = bans.find(k);
  if (it == bans.end()) return nullptr;
  if (!it->second.until || it->second.until > current_time()) return &it->second;
  sql->Query(nullptr, nullptr, 0, DELETE_BAN, kinds[kind], it->second.shown.c_str());
  lm->Log(L_INFO, "<bans> the ban of %s [%s] has run out", kinds[kind], it->second.shown.c_str());
  bans.erase(it);
  return nullptr;
}

// Database worker thread.
static void loaded(int err, db_res *res, void *) {
  MutexLock g(mtx);
  reading = false;
  if (unloading) return;
  if (err) {
    lm->Log(L_WARN, "<bans> error reading the bans: %u", (unsigned)err);
    return;
  }
  while (db_row row = res ? sql->GetRow(res) : nullptr) {
    const char *kind = sql->GetField(row, 0), *key = sql->GetField(row, 1);
    if (!kind || !key) continue;
    int k = strcmp(kind, "zone") == 0 ? BAN_ZONE : BAN_PLAYER;
    const char *until = sql->GetField(row, 2), *reason = sql->GetField(row, 3),
               *by = sql->GetField(row, 4);
    // An end at or before the epoch has run out long ago; 0 would make it permanent.
    time_t end = until ? std::max<time_t>(1, (time_t)strtoll(until, nullptr, 10)) : 0;
    bans[map_key(k, key)] = Ban{end, reason ? reason : "", by ? by : "", key};
  }
  ready = true;
  readiness::report(readiness::BANS, true);
  lm->Log(L_INFO, "<bans> %u bans read", (unsigned)bans.size());
}

// Main loop thread, until the table has been read.
static int read_bans(void *) {
  MutexLock g(mtx);
  if (ready) return 0;
  if (!reading) {
    reading = true;
    sql->Query(loaded, nullptr, 1, LOAD_BANS);
  }
  return 1;
}

// What the login sees: the flag, and the line that says why.
static unsigned char check(int kind, const char *key) {
  MutexLock g(mtx);
  if (!ready) {
    lm->Log(L_WARN, "<bans> %s [%s] refused: the bans have not been read yet", kinds[kind], key);
    return 1;
  }
  Ban *b = in_force(kind, map_key(kind, key));
  if (!b) return 0;
  char end[64] = "permanent";
  if (b->until) ban_time(end, b->until);
  lm->Log(L_INFO, "<bans> %s [%s] is banned (until %s) by %s: %s", kinds[kind], key, end,
          b->by.c_str(), b->reason.c_str());
  return 1;
}

static void CheckPlayer(Player *p) {
  unsigned char banned = check(BAN_PLAYER, FieldText(p->name).s);
  pd->Lock();
  p->banned = banned;
  pd->Unlock();
}

static void CheckZone(Zone *z) {
  unsigned char banned = check(BAN_ZONE, std::to_string(z->serverid).c_str());
  zd->Lock();
  z->banned = banned;
  zd->Unlock();
}

static void Ban_(int kind, const char *key, time_t until, const char *reason, const char *by) {
  // An end before the epoch is kept as one that has run out, never as 0 (permanent).
  if (until) until = std::clamp<time_t>(until, 1, current_time() + BAN_MAX_SECONDS);
  MutexLock g(mtx);
  bans[map_key(kind, key)] = Ban{until, reason, by, key};
  sql->Query(nullptr, nullptr, 0, SAVE_BAN, kinds[kind], key, until ? 1 : 0, (int)(until / 86400),
             (int)(until % 86400), reason, by);
}

static int Unban(int kind, const char *key) {
  MutexLock g(mtx);
  std::string k = map_key(kind, key);
  bool was = in_force(kind, k) != nullptr;
  if (was) {
    sql->Query(nullptr, nullptr, 0, DELETE_BAN, kinds[kind], bans[k].shown.c_str());
    bans.erase(k);
  }
  return was;
}

static int Get(int kind, const char *key, BanInfo *info) {
  MutexLock g(mtx);
  Ban *b = in_force(kind, map_key(kind, key));
  if (!b) return 0;
  info->until = b->until;
  astrncpy(info->reason, b->reason.c_str(), sizeof info->reason);
  astrncpy(info->by, b->by.c_str(), sizeof info->by);
  return 1;
}

static BansIface bansint = {
    .head = INTERFACE_HEAD_INIT(I_BANS, "bans"),
    .CheckPlayer = CheckPlayer,
    .CheckZone = CheckZone,
    .Ban = Ban_,
    .Unban = Unban,
    .Get = Get,
};

EXPORT const char info_bans[] = "bans: bans of players and zones with an end and a reason";

MODULE_NEEDS(bans, {I_LOGMAN, &lm}, {I_MAINLOOP, &ml}, {I_SQL, &sql}, {I_PLAYER, &pd},
             {I_ZONE, &zd});

static int load() {
  if (!GetNeeds(mm, needs_bans)) return 1;
  {
    MutexLock g(mtx);
    ready = reading = unloading = false;
    bans.clear();
    readiness::expect(readiness::BANS);
    // Queued now, ahead of every load a login can ask for.
    reading = true;
    sql->Query(loaded, nullptr, 1, LOAD_BANS);
  }
  ml->StartTimer(read_bans, RETRY_TICKS, RETRY_TICKS, nullptr, nullptr);
  mm->RegInterface(&bansint);
  return 0;
}

static int unload() {
  if (mm->UnregInterface(&bansint)) return 1;
  ml->ClearTimer(read_bans, nullptr);
  {
    // A read still queued finds unloading and keeps nothing; the sql module outlives
    // this one and runs it before it stops.
    MutexLock g(mtx);
    unloading = true;
    bans.clear();
    readiness::withdraw(readiness::BANS);
  }
  ReleaseNeeds(mm, needs_bans);
  return 0;
}

EXPORT int MM_bans(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
