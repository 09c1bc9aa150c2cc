// The bans module: every ban of the table Bans in memory, read once at load, written
// through on every change. The table is small (one row per banned name, zone or address
// range), so a login finds its ban without a round trip of its own.
#include "accounts/bans.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <map>
#include <string>
#include <unordered_map>

#include "config/config.h"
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
static ConfigIface *cfg;
static SqlIface *sql;
static PlayerIface *pd;
static ZoneIface *zd;

static const char *const kinds[] = {"player", "zone", "ip"};

struct Ban {
  time_t until;
  std::string reason, by, shown;
};

// Guards bans, ready and reading. A leaf lock apart from the registry locks, which are
// taken before it.
static Mutex mtx;
// Keyed by kind and folded key: "p" + name in lower case, "z" + ServerID.
static std::map<std::string, Ban> bans GUARDED_BY(mtx);
// Address bans by the length of their range: ranges[len] maps a range's first address to
// its ban, and bit len of lengths is set while ranges[len] holds any. A login's address is
// looked up once per length in use, longest first, however many ranges there are.
static std::unordered_map<uint32_t, Ban> ranges[33] GUARDED_BY(mtx);
static uint64_t lengths GUARDED_BY(mtx);
// Security:AddressBans, read at load: without it rows of kind ip are left in the table
// unread, and a login's address is never looked at.
static bool addresses;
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

static void set_range(uint32_t net, int len, Ban b) REQUIRES(mtx) {
  ranges[len][net] = std::move(b);
  lengths |= 1ull << len;
}

static void erase_range(std::unordered_map<uint32_t, Ban>::iterator it, int len) REQUIRES(mtx) {
  ranges[len].erase(it);
  if (ranges[len].empty()) lengths &= ~(1ull << len);
}

// The ban of the longest range in force now that holds the address a (host order), or
// null; a range that has run out on the way goes.
static Ban *range_in_force(uint32_t a) REQUIRES(mtx) {
  for (uint64_t todo = lengths; todo;) {
    int len = 63 - std::countl_zero(todo);
    todo &= ~(1ull << len);
    auto it = ranges[len].find(len ? a & ~0u << (32 - len) : 0);
    if (it == ranges[len].end()) continue;
    if (!it->second.until || it->second.until > current_time()) return &it->second;
    sql->Query(nullptr, nullptr, 0, DELETE_BAN, kinds[BAN_IP], it->second.shown.c_str());
    lm->Log(L_INFO, "<bans> the ban of ip [%s] has run out", it->second.shown.c_str());
    erase_range(it, len);
  }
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
    int k = strcmp(kind, "zone") == 0 ? BAN_ZONE : strcmp(kind, "ip") == 0 ? BAN_IP : BAN_PLAYER;
    const char *until = sql->GetField(row, 2), *reason = sql->GetField(row, 3),
               *by = sql->GetField(row, 4);
    // An end at or before the epoch has run out long ago; 0 would make it permanent.
    time_t end = until ? std::max<time_t>(1, (time_t)strtoll(until, nullptr, 10)) : 0;
    Ban b{end, reason ? reason : "", by ? by : "", key};
    uint32_t net;
    int len;
    if (k != BAN_IP)
      bans[map_key(k, key)] = std::move(b);
    else if (addresses && ban_range(key, &net, &len))
      set_range(net, len, std::move(b));
  }
  ready = true;
  readiness::report(readiness::BANS, true);
  size_t n = bans.size();
  for (const auto &r : ranges) n += r.size();
  lm->Log(L_INFO, "<bans> %u bans read", (unsigned)n);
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

static void log_ban(int kind, const char *key, const Ban &b, const char *range) {
  char end[64] = "permanent";
  if (b.until) ban_time(end, b.until);
  lm->Log(L_INFO, "<bans> %s [%s] is banned%s%s (until %s) by %s: %s", kinds[kind], key,
          range ? " as " : "", range ? range : "", end, b.by.c_str(), b.reason.c_str());
}

// What the login sees: the flag, and the line that says why. ip as the zone sent it, 0
// when there is no address to check.
static unsigned char check(int kind, const char *key, uint32_t ip = 0) {
  MutexLock g(mtx);
  if (!ready) {
    lm->Log(L_WARN, "<bans> %s [%s] refused: the bans have not been read yet", kinds[kind], key);
    return 1;
  }
  if (Ban *b = in_force(kind, map_key(kind, key))) {
    log_ban(kind, key, *b, nullptr);
    return 1;
  }
  if (!ip || !lengths) return 0;
  Ban *b = range_in_force(ban_address(ip));
  if (!b) return 0;
  char a[33];
  ban_range_key(a, ban_address(ip), 32);
  log_ban(BAN_IP, a, *b, b->shown.c_str());
  return 1;
}

static void CheckPlayer(Player *p, uint32_t ip) {
  unsigned char banned = check(BAN_PLAYER, FieldText(p->name).s, addresses ? ip : 0);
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
  char range[33];
  if (kind == BAN_IP) {
    uint32_t net;
    int len;
    if (!ban_range(key, &net, &len)) return;
    ban_range_key(range, net, len);
    key = range;
    set_range(net, len, Ban{until, reason, by, key});
  } else {
    bans[map_key(kind, key)] = Ban{until, reason, by, key};
  }
  sql->Query(nullptr, nullptr, 0, SAVE_BAN, kinds[kind], key, until ? 1 : 0, (int)(until / 86400),
             (int)(until % 86400), reason, by);
}

static int unban_range(const char *key) REQUIRES(mtx) {
  uint32_t net;
  int len;
  if (!ban_range(key, &net, &len)) return 0;
  auto it = ranges[len].find(net);
  if (it == ranges[len].end()) return 0;
  bool was = !it->second.until || it->second.until > current_time();
  sql->Query(nullptr, nullptr, 0, DELETE_BAN, kinds[BAN_IP], it->second.shown.c_str());
  erase_range(it, len);
  return was;
}

static int Unban(int kind, const char *key) {
  MutexLock g(mtx);
  if (kind == BAN_IP) return unban_range(key);
  std::string k = map_key(kind, key);
  bool was = in_force(kind, k) != nullptr;
  if (was) {
    sql->Query(nullptr, nullptr, 0, DELETE_BAN, kinds[kind], bans[k].shown.c_str());
    bans.erase(k);
  }
  return was;
}

static void fill_info(const Ban &b, BanInfo *info) {
  astrncpy(info->key, b.shown.c_str(), sizeof info->key);
  info->until = b.until;
  astrncpy(info->reason, b.reason.c_str(), sizeof info->reason);
  astrncpy(info->by, b.by.c_str(), sizeof info->by);
}

static int Get(int kind, const char *key, BanInfo *info) {
  MutexLock g(mtx);
  Ban *b = nullptr;
  uint32_t net;
  int len;
  if (kind != BAN_IP)
    b = in_force(kind, map_key(kind, key));
  else if (ban_range(key, &net, &len))
    b = range_in_force(net);
  if (!b) return 0;
  fill_info(*b, info);
  return 1;
}

static void List(void (*fn)(int kind, const BanInfo *info, void *clos), void *clos) {
  MutexLock g(mtx);
  time_t now = current_time();
  auto show = [&](int kind, const Ban &b) {
    if (b.until && b.until <= now) return;
    BanInfo info;
    fill_info(b, &info);
    fn(kind, &info, clos);
  };
  for (int kind : {BAN_PLAYER, BAN_ZONE})
    for (const auto &[k, b] : bans)
      if (k[0] == (kind == BAN_ZONE ? 'z' : 'p')) show(kind, b);
  for (const auto &r : ranges)
    for (const auto &[net, b] : r) show(BAN_IP, b);
}

static BansIface bansint = {
    .head = INTERFACE_HEAD_INIT(I_BANS, "bans"),
    .CheckPlayer = CheckPlayer,
    .CheckZone = CheckZone,
    .Ban = Ban_,
    .Unban = Unban,
    .Get = Get,
    .List = List,
};

EXPORT const char info_bans[] = "bans: bans of players and zones with an end and a reason";

MODULE_NEEDS(bans, {I_LOGMAN, &lm}, {I_MAINLOOP, &ml}, {I_CONFIG, &cfg}, {I_SQL, &sql},
             {I_PLAYER, &pd}, {I_ZONE, &zd});

static int load() {
  if (!GetNeeds(mm, needs_bans)) return 1;
  {
    MutexLock g(mtx);
    ready = reading = unloading = false;
    bans.clear();
    readiness::expect(readiness::BANS);
    for (auto &r : ranges) r.clear();
    lengths = 0;
    addresses = cfg->GetInt(GLOBAL, "Security", "AddressBans", 0) != 0;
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
    for (auto &r : ranges) r.clear();
    lengths = 0;
  }
  ReleaseNeeds(mm, needs_bans);
  return 0;
}

EXPORT int MM_bans(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
