// A module standing in for the database: it answers CB_LOADZONE and CB_LOADPLAYER from
// rows the test sets, at once or when the test releases them, and records the zone and
// player actions. With no rows it completes every load at once, finding nothing.
//
// The executable that loads it exports the entry point under the name its stack loads,
// for the test loader to find: EXPORT int MM_<name>(ModmanIface *mm, int action) calls
// standin_db_entry(mm, action), alone or within a test module's own.
#pragma once

#include <ctype.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/module.h"
#include "registry/player.h"
#include "registry/zone.h"
#include "tests/support/records.h"

struct TestRow {
  std::string name;
  std::string password;
  bool banned = false;
};

// What the stand-in shares with the test thread; every field under mtx. Emptied each
// time the module loads.
struct TestDb {
  std::mutex mtx;
  std::condition_variable cv;
  // Keys: lower-case player names, ServerIDs.
  std::map<std::string, TestRow> users;
  std::map<uint32_t, TestRow> zones;
  // Held loads are completed by standin_release_loads (on the caller's thread) or failed.
  bool hold = false;
  struct Held {
    Zone *zone;
    Player *player;
    int cid;
    ZoneLoadDoneFunc zdone;
    PlayerLoadDoneFunc pdone;
  };
  std::deque<Held> held;
  int zoneloads = 0;
  int playerloads = 0;
  // The found flag every completion passes.
  int found = 1;
  // "zone <serverid> <action>", "player <name> <action>", and what the test adds.
  std::vector<std::string> events;

  void record(const std::string &e) {
    std::lock_guard<std::mutex> g(mtx);
    events.push_back(e);
    cv.notify_all();
  }
};

namespace standin {

inline TestDb db;
inline ModmanIface *mm;
inline PlayerIface *pd;
inline ZoneIface *zd;

inline std::string field(const char *f, size_t n) {
  return std::string(f, strnlen(f, n));
}

inline std::string lower(std::string s) {
  for (char &c : s) c = (char)tolower((unsigned char)c);
  return s;
}

// The row, if any, becomes a stored record before the completion, as the database's
// loader does.
inline void complete_zone(Zone *cand, ZoneLoadDoneFunc done) {
  TestRow row;
  bool found;
  int flag;
  {
    std::lock_guard<std::mutex> g(db.mtx);
    flag = db.found;
    auto it = db.zones.find(cand->serverid);
    found = it != db.zones.end();
    if (found) row = it->second;
  }
  if (found) store_zone(zd, cand->serverid, row.name, row.password, row.banned);
  done(cand, flag);
}

inline void complete_player(Player *cand, int cid, PlayerLoadDoneFunc done) {
  TestRow row;
  bool found;
  int flag;
  {
    std::lock_guard<std::mutex> g(db.mtx);
    flag = db.found;
    auto it = db.users.find(lower(field(cand->name, sizeof cand->name)));
    found = it != db.users.end();
    if (found) row = it->second;
  }
  if (found) store_player(pd, row.name, row.password, row.banned);
  done(cand, cid, flag);
}

inline void load_zone(Zone *cand, ZoneLoadDoneFunc done) {
  {
    std::lock_guard<std::mutex> g(db.mtx);
    db.zoneloads++;
    if (db.hold) {
      db.held.push_back({cand, nullptr, 0, done, nullptr});
      db.cv.notify_all();
      return;
    }
  }
  complete_zone(cand, done);
}

inline void load_player(Player *cand, int cid, PlayerLoadDoneFunc done) {
  {
    std::lock_guard<std::mutex> g(db.mtx);
    db.playerloads++;
    if (db.hold) {
      db.held.push_back({nullptr, cand, cid, nullptr, done});
      db.cv.notify_all();
      return;
    }
  }
  complete_player(cand, cid, done);
}

inline void zone_action(Zone *z, int action) {
  db.record("zone " + std::to_string(z->serverid) + " " + std::to_string(action));
}

inline void player_action(Player *p, int action) {
  db.record("player " + field(p->name, sizeof p->name) + " " + std::to_string(action));
}

}  // namespace standin

inline TestDb *const testdb = &standin::db;

// Waits until n loads are held; throws when they have not come within 10 s.
inline void standin_wait_held(size_t n) {
  std::unique_lock<std::mutex> lk(testdb->mtx);
  if (!testdb->cv.wait_for(lk, std::chrono::seconds(10), [&] { return testdb->held.size() >= n; }))
    throw std::runtime_error("loads never arrived");
}

// Completes (or, with fail, discards as a failed load) every held load, on the caller's
// thread; waits until n loads are held first.
inline void standin_release_loads(size_t n, bool fail) {
  standin_wait_held(n);
  std::deque<TestDb::Held> held;
  {
    std::lock_guard<std::mutex> g(testdb->mtx);
    held.swap(testdb->held);
  }
  for (auto &h : held) {
    if (h.zone && fail) standin::zd->FreeZone(h.zone);
    if (h.zone && !fail) standin::complete_zone(h.zone, h.zdone);
    if (h.player && fail) standin::pd->FreePlayer(h.player);
    if (h.player && !fail) standin::complete_player(h.player, h.cid, h.pdone);
  }
}

inline int standin_db_entry(ModmanIface *mm_, int action) {
  using namespace standin;
  if (action == MODACT_LOAD) {
    {
      std::lock_guard<std::mutex> g(db.mtx);
      db.users.clear();
      db.zones.clear();
      db.hold = false;
      db.held.clear();
      db.zoneloads = db.playerloads = 0;
      db.found = 1;
      db.events.clear();
    }
    mm = mm_;
    pd = GetIface<PlayerIface>(mm, I_PLAYER);
    zd = GetIface<ZoneIface>(mm, I_ZONE);
    if (!pd || !zd) {
      if (pd) mm->ReleaseInterface(pd);
      if (zd) mm->ReleaseInterface(zd);
      return 1;
    }
    mm->RegCallback(CB_LOADZONE, reinterpret_cast<void *>(load_zone));
    mm->RegCallback(CB_LOADPLAYER, reinterpret_cast<void *>(load_player));
    mm->RegCallback(CB_ZONEACTION, reinterpret_cast<void *>(zone_action));
    mm->RegCallback(CB_PLAYERACTION, reinterpret_cast<void *>(player_action));
    return 0;
  }
  if (action == MODACT_UNLOAD) {
    mm->UnregCallback(CB_PLAYERACTION, reinterpret_cast<void *>(player_action));
    mm->UnregCallback(CB_ZONEACTION, reinterpret_cast<void *>(zone_action));
    mm->UnregCallback(CB_LOADPLAYER, reinterpret_cast<void *>(load_player));
    mm->UnregCallback(CB_LOADZONE, reinterpret_cast<void *>(load_zone));
    mm->ReleaseInterface(zd);
    mm->ReleaseInterface(pd);
    return 0;
  }
  return 1;
}
