// data_sql with the registries, sql and a private MariaDB, driven through its callbacks.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "billing/billing.h"
#include "core/mainloop.h"
#include "db/sql.h"
#include "tests/support/gate.h"
#include "tests/support/mariadb.h"
#include "tests/support/module_env.h"
#include "tests/support/notify_socket.h"
#include "tests/support/records.h"
#include "tests/support/stacks.h"
#include "util/metrics.h"

using namespace std::chrono_literals;
using Row = PrivateMariaDb::Row;

namespace {

using testenv::fill;

// Runs data_sql against a real private database server in both directions: rows that become
// records in memory, and records written back as rows. Load requests go out through callbacks and
// are answered on another thread, so the completion functions note each answer in the shared ev
// under its mutex, and tests wait on its condition variable. A test brings the modules up with
// load, queues work, and then waits for it or unloads the modules, which runs the queue, before it
// reads the tables. The periodic save is reached by moving the clock.
PrivateMariaDb &db() {
  return PrivateMariaDb::shared();
}

// Completions and discarded records, as they arrive.
struct Events {
  // Also guards last_cid and sync_seen, which are written under it from outside this struct.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<void *, int>> done;
  std::vector<std::thread::id> threads;
  std::vector<void *> freed;

  // Tests the predicate under the lock before it sleeps and after each wake-up, so an event that
  // came earlier is not missed. After 60 seconds it returns the predicate's value, which lets a
  // test fail and not hang.
  template <typename Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, 60s, pred);
  }
} ev;

// The candidate's address tells which request was answered, and the thread id lets a test check
// that the answer did not come on its own thread.
void zone_done(Zone *cand, int found) {
  std::lock_guard<std::mutex> g(ev.m);
  ev.done.emplace_back(cand, found);
  ev.threads.push_back(std::this_thread::get_id());
  ev.cv.notify_all();
}

// Shows that the cid given with a request comes back with its answer.
int last_cid;
void player_done(Player *cand, int cid, int found) {
  std::lock_guard<std::mutex> g(ev.m);
  last_cid = cid;
  ev.done.emplace_back(cand, found);
  ev.threads.push_back(std::this_thread::get_id());
  ev.cv.notify_all();
}

// Called when a record is made as well as when it is discarded; a non-zero isnew means made and is
// skipped. The addresses kept in freed are for comparison only and must not be followed.
void record_freed(void *rec, int isnew) {
  if (isnew) return;
  std::lock_guard<std::mutex> g(ev.m);
  ev.freed.push_back(rec);
  ev.cv.notify_all();
}
// The callback is called with a typed pointer, so zones and players each need a function of the
// matching type in front of record_freed.
void zone_freed(Zone *z, int isnew) {
  record_freed(z, isnew);
}
void player_freed(Player *p, int isnew) {
  record_freed(p, isnew);
}

// Global because a timer callback such as drive_save has to stop the loop.
MainloopIface *loop;

std::function<int()> steps;
int run_steps(void *) {
  return steps();
}

bool sync_seen;
// Answers a marker query. Only its arrival matters, so the result is not looked at.
void synced(int, db_res *, void *) {
  std::lock_guard<std::mutex> g(ev.m);
  sync_seen = true;
  ev.cv.notify_all();
}

testenv::Env *driver_env;
int driver_runs;
std::vector<std::string> saved_before_due;
// Timer callback that moves the clock over the moment a save is due. The first call notes the save
// lines logged so far, shifts the clock from 59 to 61 seconds ahead and returns 1 to be called
// again. The second ends the loop with 1, which RunLoop returns, and returns 0 to stop the timer.
int drive_save(void *) {
  if (driver_runs++ == 0) {
    saved_before_due = driver_env->lines("saved");
    clock_shift_millis(2 * 1000);
    return 1;
  }
  loop->KillML(1);
  return 0;
}

// Reads such a field back up to the first zero byte or the field's end, so a full field is not
// read past.
template <size_t N>
std::string text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

class DataSql : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is shared by the tests and some of them stop it, so it may have to be started
    // before the tables can be emptied.
    if (!db().running()) db().start();
    db().exec("DELETE FROM Users; DELETE FROM Zones");
    std::lock_guard<std::mutex> g(ev.m);
    ev.done.clear();
    ev.threads.clear();
    ev.freed.clear();
    sync_seen = false;
  }

  void TearDown() override {
    testenv::within_limit("the unload at the end of the test", [this] { env.reset(); });
    if (!db().running()) db().start();
  }

  void load(const std::string &extra = "RetryDelay = 1\n") {
    env = std::make_unique<testenv::Env>(std::vector<std::pair<std::string, std::string>>{
        {"conf/global.conf", db().sql_settings() + extra}});
    for (const char *m : stacks::kSql) ASSERT_EQ(env->load(m), 0) << m;
    ASSERT_EQ(env->load("data_sql"), 0);
    zd = env->iface<ZoneIface>(I_ZONE);
    pd = env->iface<PlayerIface>(I_PLAYER);
    loop = env->iface<MainloopIface>(I_MAINLOOP);
    env->mm->RegCallback(CB_ZONEPOINTER, reinterpret_cast<void *>(zone_freed));
    env->mm->RegCallback(CB_PLAYERPOINTER, reinterpret_cast<void *>(player_freed));
  }

  // Unloads data_sql and sql, which runs what is queued, so the tables hold it after.
  void unload_db_modules() {
    testenv::within_limit("the unload of data_sql and sql", [this] {
      EXPECT_EQ(env->mm->UnloadModule("data_sql"), 0);
      EXPECT_EQ(env->mm->UnloadModule("sql"), 0);
    });
  }

  // Looks every 20 ms for up to 60 seconds, since log lines can come from other threads. It
  // returns all lines gathered so far and not just the match; on a timeout it records a failure
  // and still returns.
  std::vector<std::string> wait_line(const std::string &text) {
    std::vector<std::string> all;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto &l : env->lines("<")) all.push_back(l);
      for (auto &l : all)
        if (l.find(text) != std::string::npos) return all;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no log line with: " << text;
    return all;
  }

  // Compares whole lines, whereas wait_line settles for a part. Tests wait for a fragment and then
  // check the exact wording with this.
  static bool has(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  void load_zone(Zone *cand) { DoCallbacks<LoadZoneFunc>(env->mm, CB_LOADZONE, cand, zone_done); }
  void load_player(Player *cand, int cid) {
    DoCallbacks<LoadPlayerFunc>(env->mm, CB_LOADPLAYER, cand, cid, player_done);
  }
  size_t done_count() {
    std::lock_guard<std::mutex> g(ev.m);
    return ev.done.size();
  }

  Zone *stored_zone(uint32_t serverid, const std::string &name, const std::string &pw) {
    return store_zone(zd, serverid, name, pw);
  }
  Player *stored_player(const std::string &name, const std::string &pw) {
    return store_player(pd, name, pw);
  }

  // Runs the main loop until the periodic save has been queued: the clock moves instead
  // of the test waiting WriteDelay = 1.
  void run_periodic_save() {
    clock_shift_millis(59 * 1000);
    driver_env = env.get();
    driver_runs = 0;
    loop->StartTimer(drive_save, 1, 1, nullptr, nullptr);
    EXPECT_EQ(loop->RunLoop(), 1);
    clock_shift_millis(-61 * 1000);
  }

  // Runs the main loop through that many periodic saves (the loop runs only once), the
  // clock moved to each: queued(k) as the k-th has been queued, done(k, its "saved" line)
  // once it has run. Both on the main loop thread, between two passes of the loop.
  void run_periodic_saves(int n, std::function<void(int)> queued,
                          std::function<void(int, const std::string &)> done) {
    long long shifted = 61 * 1000;
    clock_shift_millis(shifted);
    int k = 0;
    bool waiting = false;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    steps = [&] {
      if (!waiting) {
        queued(k);
        waiting = true;
        deadline = std::chrono::steady_clock::now() + 60s;
        return 1;
      }
      std::vector<std::string> saved = env->lines("players to database");
      if (saved.empty()) {
        if (std::chrono::steady_clock::now() < deadline) return 1;
        ADD_FAILURE() << "periodic save " << k + 1 << " never ended";
        saved.push_back("");
      }
      done(k, saved.front());
      waiting = false;
      if (++k == n) {
        loop->KillML(1);
        return 0;
      }
      // The save comes WriteDelay after the last one ran.
      shifted += 61 * 1000;
      clock_shift_millis(61 * 1000);
      return 1;
    };
    loop->StartTimer(run_steps, 1, 1, nullptr, nullptr);
    EXPECT_EQ(loop->RunLoop(), 1);
    clock_shift_millis(-shifted);
  }

  void change_with_results_held(Player **p);
  void change_again_and_release(Player *p);

  // Online or offline as billing makes a player so, under the registry lock.
  void set_online(Player *p, bool online) {
    pd->Lock();
    p->connected = online;
    DoCallbacks<PlayerReachFunc>(env->mm, CB_PLAYERREACH, p, online ? 1 : 0);
    pd->Unlock();
  }

  // Returns once everything queued before has run.
  void sync() {
    {
      std::lock_guard<std::mutex> g(ev.m);
      sync_seen = false;
    }
    env->iface<SqlIface>(I_SQL)->Query(synced, nullptr, 1, "SELECT 1");
    ASSERT_TRUE(ev.wait([] { return sync_seen; }));
  }

  // Stores the records of these names as their loads make them from their rows; the
  // candidates, which the login would free, are freed.
  void load_stored(const std::vector<std::string> &names) {
    for (auto &name : names) {
      Player *cand = pd->NewPlayer();
      fill(cand->name, name);
      load_player(cand, 1);
    }
    ASSERT_TRUE(ev.wait([&] { return ev.done.size() == names.size(); }));
    std::vector<std::pair<void *, int>> done;
    {
      std::lock_guard<std::mutex> g(ev.m);
      done = ev.done;
    }
    // Outside ev.m: freeing calls player_freed, which takes it.
    for (auto &d : done) pd->FreePlayer(static_cast<Player *>(d.first));
  }

  std::unique_ptr<testenv::Env> env;
  ZoneIface *zd = nullptr;
  PlayerIface *pd = nullptr;
};

// A missing row still completes with 1: the value says that the query was answered, not that a row
// was found.
TEST_F(DataSql, ZoneNotInTheTableCompletesWithoutARecord) {
  load();
  Zone *cand = zd->NewZone();
  cand->serverid = 7;
  load_zone(cand);
  ASSERT_TRUE(ev.wait([] { return ev.done.size() == 1; }));
  EXPECT_EQ(ev.done[0], (std::pair<void *, int>{cand, 1}));
  EXPECT_NE(ev.threads[0], std::this_thread::get_id());
  EXPECT_TRUE(LLIsEmpty(&zd->zonelist));
  EXPECT_TRUE(has(wait_line("got 0 zone"), "BD <data_sql> got 0 zone from database"));
  // After a completion the candidate still belongs to the requester, who has to free it.
  zd->FreeZone(cand);
}

TEST_F(DataSql, ZoneRowBecomesAStoredZone) {
  load();
  std::string name;
  // Makes 126 bytes that alternate between letters and 0xE9, as in a, 0xE9, c, 0xE9. They fill the
  // name field to its last byte, so a forced terminator or a changed character set would show.
  for (int i = 0; i < 126; i++) name += static_cast<char>(i % 2 ? 0xE9 : 'a' + i % 26);
  std::string pw(32, 'P');
  db().exec("INSERT INTO Zones SET ZoneID=41, Name=" + db().quote(name) +
            ", Password=" + db().quote(pw) + ", ServerID=4294967291");
  Zone *cand = zd->NewZone();
  // This is 2^32 - 5, too large for a signed 32-bit number, so a signed conversion on the way
  // would miss the row.
  cand->serverid = 4294967291u;
  load_zone(cand);
  ASSERT_TRUE(ev.wait([] { return ev.done.size() == 1; }));
  EXPECT_EQ(ev.done[0], (std::pair<void *, int>{cand, 1}));
  Zone *z = zd->FindZoneBySID(4294967291u);
  ASSERT_NE(z, nullptr);
  // The stored zone is a record of its own; the candidate only carried the key.
  EXPECT_NE(z, cand);
  EXPECT_EQ(z->zoneid, 41);
  EXPECT_EQ(std::string(z->name, sizeof z->name), name);
  EXPECT_EQ(std::string(z->password, sizeof z->password),
            pw + std::string(sizeof z->password - pw.size(), '\0'));
  EXPECT_EQ(LLCount(&zd->zonelist), 1);
  EXPECT_TRUE(has(wait_line("got 1 zone"), "BD <data_sql> got 1 zone from database"));
  zd->FreeZone(cand);
}

TEST_F(DataSql, UserRowBecomesAStoredPlayer) {
  load();
  // 26 letters, two bytes above 0x7F, a space, a quote, a backslash and an x make 32 bytes. The
  // quote and the backslash would break a query that was not escaped.
  std::string name = "Abcdefghijklmnopqrstuvwxyz\xC9\xE9 '\\x";
  ASSERT_EQ(name.size(), 32u);
  db().exec("INSERT INTO Users SET UserID=9, Name=" + db().quote(name) +
            ", Password=NULL, Squad='Wolves of the north 23c'");
  Player *cand = pd->NewPlayer();
  std::string lower = name;
  // The lookup has to ignore case, while the stored record takes its spelling from the row. The
  // inner cast keeps bytes above 0x7F within the range tolower accepts.
  for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // The candidate's name fills its field without a terminator.
  fill(cand->name, lower);
  load_player(cand, 1234);
  ASSERT_TRUE(ev.wait([] { return ev.done.size() == 1; }));
  EXPECT_EQ(ev.done[0], (std::pair<void *, int>{cand, 1}));
  EXPECT_EQ(last_cid, 1234);
  ASSERT_EQ(LLCount(&pd->playerlist), 1);
  Player *p = static_cast<Player *>(LLGetHead(&pd->playerlist)->data);
  EXPECT_EQ(p->userid, 9);
  EXPECT_EQ(std::string(p->name, sizeof p->name), name);
  // A NULL column becomes an empty field.
  EXPECT_EQ(text(p->password), "");
  EXPECT_EQ(text(p->squad), "Wolves of the north 23c");
  EXPECT_TRUE(has(wait_line("got 1 player"), "BD <data_sql> got 1 player from database"));
  pd->FreePlayer(cand);
}

TEST_F(DataSql, FailedLoadDiscardsTheCandidate) {
  load();
  // Waits for a working connection, so that stopping the server breaks it rather than preventing
  // it.
  wait_line("<sql> connected");
  db().stop();
  Zone *zc = zd->NewZone();
  zc->serverid = 3;
  load_zone(zc);
  Player *pc = pd->NewPlayer();
  fill(pc->name, "nobody");
  load_player(pc, 5);
  // A failed load shows up as a discarded candidate and not as a completion, so the requester must
  // not use or free the candidate afterwards.
  ASSERT_TRUE(ev.wait([] { return ev.freed.size() == 2; }));
  std::vector<void *> freed = ev.freed, want{zc, pc};
  // Over a pool of connections the two loads, of different keys, finish in either order.
  if (PrivateMariaDb::pooled()) {
    std::sort(freed.begin(), freed.end());
    std::sort(want.begin(), want.end());
  }
  EXPECT_EQ(freed, want);
  auto lines = wait_line("error getting player");
  int warnings = 0;
  for (auto &l : lines)
    if (l.rfind("BW <data_sql> error getting zone from database: ", 0) == 0 ||
        l.rfind("BW <data_sql> error getting player from database: ", 0) == 0) {
      // The message has to carry a non-zero error after the colon.
      EXPECT_EQ(l.find(": 0"), std::string::npos) << l;
      warnings++;
    }
  EXPECT_EQ(warnings, 2);
  db().start();
  // The next load is answered again.
  Zone *again = zd->NewZone();
  again->serverid = 3;
  load_zone(again);
  ASSERT_TRUE(ev.wait([] { return ev.done.size() == 1; }));
  EXPECT_EQ(ev.done[0], (std::pair<void *, int>{again, 1}));
  zd->FreeZone(again);
}

TEST_F(DataSql, NewZoneAndPlayerAreInserted) {
  load();
  Zone *z = stored_zone(300, "Zone 'One'", "zpw\\");
  // Negative values are stored as unsigned: -2 comes back as 2^32 - 2 = 4294967294, and the
  // player's timezone of -1 as 4294967295.
  z->scoreid = -2;
  z->groupid = 12;
  // Only ACTION_NEW may insert. The single "created" line per record below shows that the other
  // actions did not.
  for (int action : {ACTION_LOGIN, ACTION_LOGOFF, ACTION_NEW})
    DoCallbacks<ZoneActionFunc>(env->mm, CB_ZONEACTION, z, action);
  Player *p = stored_player(std::string(32, 'N'), "ppw");
  fill(p->squad, std::string(24, 'S'));
  p->ip = 0x7F000001;
  p->machineid = 0xFFFFFFFE;
  p->timezone = -1;
  for (int action : {ACTION_LOGIN, ACTION_NEW})
    DoCallbacks<PlayerActionFunc>(env->mm, CB_PLAYERACTION, p, action);
  auto lines = env->lines("<data_sql>");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "BD <data_sql> created zone: (Zone 'One') (300)",
                       "BD <data_sql> created player: (" + std::string(32, 'N') + ")"}));
  unload_db_modules();
  EXPECT_EQ(db().query("SELECT Name, Password, ServerID, ScoreID, GroupID, LastSeen IS NOT NULL "
                       "FROM Zones"),
            (std::vector<Row>{{"Zone 'One'", "zpw\\", "300", "4294967294", "12", "1"}}));
  EXPECT_EQ(db().query("SELECT Name, Password, Squad, IP, MachineID, Timezone, LastSeen IS NOT "
                       "NULL FROM Users"),
            (std::vector<Row>{{std::string(32, 'N'), "ppw", std::string(24, 'S'), "2130706433",
                               "4294967294", "4294967295", "1"}}));
}

TEST_F(DataSql, PeriodicSaveRunsAfterWriteDelayMinutes) {
  load("WriteDelay = 1\n");
  db().exec(
      "INSERT INTO Zones SET Name='old', Password='zp', ServerID=5, LastSeen='2000-01-01';"
      "INSERT INTO Users SET Name='Ann', Password='a', LastSeen='2000-01-01';"
      "INSERT INTO Users SET Name='Ben', Password='other', LastSeen='2000-01-01'");
  Zone *z = stored_zone(5, "new name", "zp");
  z->scoreid = 77;
  Player *ann = stored_player("ann", "a");
  fill(ann->squad, "sq");
  ann->timezone = -60;
  stored_player("Ben", "b");

  // The driver runs after every timer due before it: first a second before the save is
  // due, then just after.
  metrics::db.last_save = 0;
  time_t started = time(nullptr);
  run_periodic_save();
  EXPECT_TRUE(saved_before_due.empty());
  // The line comes with the last batch, which the first one's result queues on the sql
  // module's result thread.
  std::vector<std::string> saved;
  for (auto &l : wait_line("players to database"))
    if (l.find("saved") != std::string::npos) saved.push_back(l);
  EXPECT_EQ(saved,
            std::vector<std::string>{"BI <data_sql> saved 1 zones and 2 players to database"});
  // Its time, for the metrics, is set by the time the line is out.
  EXPECT_GE(metrics::db.last_save.load(), started);
  EXPECT_LE(metrics::db.last_save.load(), time(nullptr));

  // Behind the saves in the queue, so they have run when it has.
  SqlIface *sql = env->iface<SqlIface>(I_SQL);
  sql->Query(synced, nullptr, 1, "SELECT 1");
  ASSERT_TRUE(ev.wait([] { return sync_seen; }));
  EXPECT_EQ(db().query("SELECT Name, ScoreID, LastSeen > '2001-01-01' FROM Zones"),
            (std::vector<Row>{{"new name", "77", "1"}}));
  // A row whose password differs from the record's is left as it is.
  EXPECT_EQ(db().query("SELECT Name, Squad, Timezone, LastSeen > '2001-01-01' FROM Users ORDER "
                       "BY Name"),
            (std::vector<Row>{{"Ann", "sq", "4294967236", "1"}, {"Ben", std::nullopt, "0", "0"}}));
}

// Written in a result handler and read by the test, hence atomic. It stays at -1 until the marker
// has run.
std::atomic<int> saved_when_marker_ran{-1};
// Stores the count before it takes the lock. A waiting test therefore either sees the new value
// when it checks or is already asleep when the notify comes.
void count_saved(int, db_res *, void *) {
  saved_when_marker_ran =
      std::stoi(PrivateMariaDb::shared()
                    .scalar("SELECT COUNT(*) FROM Users WHERE LastSeen > '2001-01-01'")
                    .value_or("-1"));
  std::lock_guard<std::mutex> g(ev.m);
  ev.cv.notify_all();
}

// Queues the marker on the main loop thread in the pass that started the save, right
// behind its first batch.
SqlIface *marker_sql;
int drive_save_and_mark(void *p) {
  // driver_runs is 1 on the second call, since drive_save raises it only afterwards. By then the
  // first call has moved the clock past the due time and the save has started.
  if (driver_runs == 1) marker_sql->Query(count_saved, nullptr, 1, "SELECT 1");
  return drive_save(p);
}

// A query queued while the periodic save runs is not kept waiting behind every save.
TEST_F(DataSql, PeriodicSaveLetsLaterQueriesRunBetweenItsBatches) {
  load("WriteDelay = 1\n");
  // Enough batches that the save cannot be over before the marker is queued.
  const int players = 2000;
  // All rows go into one INSERT, which spares the server 2000 separate statements.
  std::string rows;
  for (int i = 0; i < players; i++) {
    std::string name = "user" + std::to_string(i);
    rows += (rows.empty() ? "" : ",") + std::string("('") + name + "','pw','2000-01-01')";
    stored_player(name, "pw");
  }
  db().exec("INSERT INTO Users (Name, Password, LastSeen) VALUES " + rows);

  clock_shift_millis(59 * 1000);
  driver_env = env.get();
  driver_runs = 0;
  saved_when_marker_ran = -1;
  SqlIface *sql = env->iface<SqlIface>(I_SQL);
  marker_sql = sql;
  loop->StartTimer(drive_save_and_mark, 1, 1, nullptr, nullptr);
  EXPECT_EQ(loop->RunLoop(), 1);
  clock_shift_millis(-61 * 1000);
  {
    std::unique_lock<std::mutex> lk(ev.m);
    ASSERT_TRUE(ev.cv.wait_for(lk, 60s, [] { return saved_when_marker_ran >= 0; }));
  }
  // Behind the whole save the marker would have counted all 2000 rows. A smaller count shows that
  // it ran before the last batch.
  EXPECT_LT(saved_when_marker_ran, players);

  EXPECT_TRUE(
      has(wait_line("saved 0 zones"), "BI <data_sql> saved 0 zones and 2000 players to database"));
  // The log line alone does not prove that the rows are written, so a query queued behind the last
  // batch is awaited before counting.
  sql->Query(synced, nullptr, 1, "SELECT 1");
  ASSERT_TRUE(ev.wait([] { return sync_seen; }));
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Users WHERE LastSeen > '2001-01-01'"),
            std::optional<std::string>(std::to_string(players)));
}

// Result functions run one at a time: one that waits holds back every later result,
// the save's among them, while the statements themselves run.
Gate gate;
void held_result(int, db_res *, void *) {
  gate.hold();
}

// What a row written by a save must hold: the record's fields, and a new LastSeen.
Row row_of(const Player *p) {
  return {text(p->name),
          text(p->password),
          text(p->squad),
          std::to_string(p->ip),
          std::to_string(p->machineid),
          std::to_string(static_cast<uint32_t>(p->timezone)),
          "1"};
}

const char *const user_columns =
    "SELECT Name, Password, Squad, IP, MachineID, Timezone, LastSeen > '2001-01-01' FROM Users "
    "ORDER BY UserID";

// Records read from their rows are written by a save only when a field changed since
// (through a writer, which marks it) or when the player is online, whose LastSeen the
// save keeps current; every written row holds its record's fields, across several
// multi-row statements, whatever bytes the texts hold.
TEST_F(DataSql, PeriodicSaveWritesChangedAndOnlineRecordsWithEveryField) {
  load("WriteDelay = 1\n");
  struct Case {
    std::string name;
    bool change, online;
  };
  std::vector<Case> cases{{"Still", false, false},
                          {"Moved", true, false},
                          {"Here", false, true},
                          {"Both", true, true},
                          {"it's \"q\" ?#\\", true, false},
                          {std::string("hi\xE9\x7F"), true, false}};
  // More than one statement's worth of changed records, and unchanged ones among them.
  for (int i = 0; i < 450; i++) cases.push_back({"bulk" + std::to_string(i), i % 3 != 0, false});
  std::string rows;
  for (size_t i = 0; i < cases.size(); i++) {
    rows += std::string(i ? "," : "") + "(" + db().quote(cases[i].name) + ",'pw" +
            std::to_string(i) + "','old sq',1,2,3,'2000-01-01')";
  }
  db().exec("INSERT INTO Users (Name, Password, Squad, IP, MachineID, Timezone, LastSeen) VALUES " +
            rows);
  std::vector<std::string> names;
  for (auto &c : cases) names.push_back(c.name);
  load_stored(names);
  std::vector<Row> want;
  for (size_t i = 0; i < cases.size(); i++) {
    Player *p = pd->FindPlayerByName(cases[i].name.c_str());
    ASSERT_NE(p, nullptr) << cases[i].name;
    pd->Lock();
    if (cases[i].change) {
      fill(p->squad, "new 'sq' ?" + std::to_string(i));
      p->ip = 0xFFFFFFF0u - static_cast<uint32_t>(i);
      p->machineid = static_cast<uint32_t>(i);
      p->timezone = -static_cast<int>(i);
      MarkChanged(p);
    }
    p->connected = cases[i].online;
    // As billing reports a player come online.
    if (p->connected) DoCallbacks<PlayerReachFunc>(env->mm, CB_PLAYERREACH, p, 1);
    pd->Unlock();
    // A row not written keeps what it was filled with, the numbers the load does not read.
    if (cases[i].change || cases[i].online)
      want.push_back(row_of(p));
    else
      want.push_back({cases[i].name, "pw" + std::to_string(i), "old sq", "1", "2", "3", "0"});
  }
  run_periodic_save();
  unsigned written = 0;
  for (auto &c : cases) written += c.change || c.online;
  EXPECT_TRUE(
      has(wait_line("players to database"),
          "BI <data_sql> saved 0 zones and " + std::to_string(written) + " players to database"));
  sync();
  EXPECT_EQ(db().query(user_columns), want);
}

// A stored record Flux whose squad is changed to "first", with the sql module's result
// thread held in a result function until the gate opens: a save's statement runs, but
// its result waits.
void DataSql::change_with_results_held(Player **p) {
  load("WriteDelay = 1\n");
  db().exec("INSERT INTO Users SET Name='Flux', Password='f', Squad='a', LastSeen='2000-01-01'");
  load_stored({"Flux"});
  *p = pd->FindPlayerByName("Flux");
  ASSERT_NE(*p, nullptr);
  pd->Lock();
  fill((*p)->squad, "first");
  MarkChanged(*p);
  pd->Unlock();
  gate.reset();
  env->iface<SqlIface>(I_SQL)->Query(held_result, nullptr, 1, "SELECT 1");
  ASSERT_TRUE(gate.wait_entered());
}

// Then, while the save's result still waits, its squad becomes "second", and the gate opens.
void DataSql::change_again_and_release(Player *p) {
  pd->Lock();
  fill(p->squad, "second");
  MarkChanged(p);
  pd->Unlock();
  gate.open();
}

// A change made while the save's statement is on its way is not taken as written by
// it: the record stays changed, and the next save writes it again.
TEST_F(DataSql, ChangeDuringTheSaveIsWrittenByTheNextSave) {
  Player *p = nullptr;
  ASSERT_NO_FATAL_FAILURE(change_with_results_held(&p));
  run_periodic_save();
  change_again_and_release(p);
  EXPECT_TRUE(has(wait_line("players to database"),
                  "BI <data_sql> saved 0 zones and 1 players to database"));
  sync();
  EXPECT_EQ(db().scalar("SELECT Squad FROM Users"), std::optional<std::string>("first"));
  unload_db_modules();
  EXPECT_EQ(db().scalar("SELECT Squad FROM Users"), std::optional<std::string>("second"));
  EXPECT_EQ(env->lines("saved"),
            std::vector<std::string>{"BI <data_sql> saved 0 zones and 1 players to database"});
}

// The next periodic save, not only the stop's, finds a record changed while the last
// one's statement was on its way, though that save had already taken it off its list.
TEST_F(DataSql, NextPeriodicSaveWritesAChangeMadeDuringTheSave) {
  Player *p = nullptr;
  ASSERT_NO_FATAL_FAILURE(change_with_results_held(&p));
  std::vector<std::optional<std::string>> squads;
  run_periodic_saves(
      2,
      [&](int k) {
        if (k) return;
        change_again_and_release(p);
      },
      [&](int, const std::string &line) {
        EXPECT_EQ(line, "BI <data_sql> saved 0 zones and 1 players to database");
        sync();
        squads.push_back(db().scalar("SELECT Squad FROM Users"));
      });
  EXPECT_EQ(squads, (std::vector<std::optional<std::string>>{"first", "second"}));
}

// Save after save, a player who stays online is written each time, and one who went
// offline unchanged, like one never changed, is not rewritten: LastSeen keeps its time.
TEST_F(DataSql, PeriodicSaveLeavesAnUnchangedOfflineRecordAlone) {
  load("WriteDelay = 1\n");
  db().exec(
      "INSERT INTO Users (Name, Password, LastSeen) VALUES ('Idle', 'i', '2000-01-01'), "
      "('Stay', 's', '2000-01-01'), ('Gone', 'g', '2000-01-01')");
  load_stored({"Idle", "Stay", "Gone"});
  for (const char *name : {"Stay", "Gone"}) {
    Player *p = pd->FindPlayerByName(name);
    ASSERT_NE(p, nullptr) << name;
    set_online(p, true);
  }
  struct {
    bool gone_logs_off;  // before this save
    const char *saved;
    std::vector<Row> seen;
  } rounds[] = {
      {false,
       "BI <data_sql> saved 0 zones and 2 players to database",
       {{"Gone", "1"}, {"Idle", "0"}, {"Stay", "1"}}},
      {true,
       "BI <data_sql> saved 0 zones and 1 players to database",
       {{"Gone", "0"}, {"Idle", "0"}, {"Stay", "1"}}},
      {false,
       "BI <data_sql> saved 0 zones and 1 players to database",
       {{"Gone", "0"}, {"Idle", "0"}, {"Stay", "1"}}},
  };
  // The periodic save is queued by the timer of the pass that calls queued.
  run_periodic_saves(
      static_cast<int>(std::size(rounds)), [&](int) {},
      [&](int k, const std::string &line) {
        SCOPED_TRACE("save " + std::to_string(k + 1));
        EXPECT_EQ(line, rounds[k].saved);
        sync();
        EXPECT_EQ(db().query("SELECT Name, LastSeen > '2001-01-01' FROM Users ORDER BY Name"),
                  rounds[k].seen);
        db().exec("UPDATE Users SET LastSeen = '2000-01-01'");
        if (k + 1 < static_cast<int>(std::size(rounds)) && rounds[k + 1].gone_logs_off)
          set_online(pd->FindPlayerByName("Gone"), false);
      });
}

// A save in which a statement failed (the database gone) leaves the time of the last
// whole save as it was, for an alert on saves that stopped; the next save that writes
// everything sets it.
TEST_F(DataSql, OnlyAWholeSaveSetsTheLastSaveTime) {
  load("WriteDelay = 1\n");
  wait_line("<sql> connected");
  stored_zone(7, "saved zone", "zp");
  metrics::db.last_save = 0;
  time_t started = time(nullptr);
  db().stop();
  run_periodic_saves(
      2, [&](int) {},
      [&](int k, const std::string &line) {
        SCOPED_TRACE("save " + std::to_string(k + 1));
        EXPECT_EQ(line, "BI <data_sql> saved 1 zones and 0 players to database");
        if (k == 0) {
          EXPECT_EQ(metrics::db.last_save.load(), 0);
          db().start();
        } else {
          EXPECT_GE(metrics::db.last_save.load(), started);
          EXPECT_LE(metrics::db.last_save.load(), time(nullptr));
        }
      });
}

// A record read from its row and never changed, of a player who is not online, is left
// alone by the stop's save too: its LastSeen stays that of the save that last wrote it.
TEST_F(DataSql, UnloadLeavesAnUnchangedOfflineRecordAlone) {
  load();
  db().exec("INSERT INTO Users SET Name='Idle', Password='i', Squad='s', LastSeen='2000-01-01'");
  load_stored({"Idle"});
  unload_db_modules();
  EXPECT_EQ(db().query("SELECT Squad, LastSeen FROM Users"),
            (std::vector<Row>{{"s", "2000-01-01 00:00:00"}}));
  EXPECT_TRUE(has(env->lines("saved"), "BI <data_sql> saved 0 zones and 0 players to database"));
}

// No WriteDelay has passed here, so the row can only have been updated by the save that data_sql
// makes when it unloads.
TEST_F(DataSql, UnloadSavesEveryStoredRecord) {
  load();
  db().exec("INSERT INTO Users SET Name='Cleo', Password='c', LastSeen='2000-01-01'");
  Player *p = stored_player("Cleo", "c");
  fill(p->squad, "late squad");
  p->ip = 42;
  unload_db_modules();
  EXPECT_EQ(db().query("SELECT Squad, IP, LastSeen > '2001-01-01' FROM Users"),
            (std::vector<Row>{{"late squad", "42", "1"}}));
  EXPECT_TRUE(has(env->lines("saved"), "BI <data_sql> saved 0 zones and 1 players to database"));
}

// A user admitted while the database is away: its insert fails and waits. At the stop it
// is queued again, meets the database still gone and its reconnection fails; the stop
// keeps trying until the database is back instead of giving the user up.
TEST_F(DataSql, InsertThatFindsTheDatabaseGoneAtTheStopIsWrittenWhenItReturns) {
  load("RetryDelay = 1\nShutdownTimeout = 60\n");
  wait_line("<sql> connected");
  db().stop();
  Player *p = stored_player("Latecomer", "pw");
  DoCallbacks<PlayerActionFunc>(env->mm, CB_PLAYERACTION, p, ACTION_NEW);
  auto lines = wait_line("<sql> Attempt to reestablish database connection failed.");
  std::thread stop([&] { unload_db_modules(); });
  for (auto &l : wait_line("<sql> Attempt to reestablish database connection failed."))
    lines.push_back(l);
  db().start();
  stop.join();
  EXPECT_EQ(db().query("SELECT Name, Password, LastSeen IS NOT NULL FROM Users"),
            (std::vector<Row>{{"Latecomer", "pw", "1"}}));
  for (auto &l : env->lines("<data_sql>")) lines.push_back(l);
  for (auto &l : lines) EXPECT_EQ(l.find("not written"), std::string::npos) << l;
}

// The database stays away through the stop: once SQL:ShutdownTimeout has passed, every
// record whose row or changes could not be written is named, once, many to a line.
TEST_F(DataSql, StopThatCannotReachTheDatabaseNamesEveryRecordNotWritten) {
  load("RetryDelay = 1\nShutdownTimeout = 1\n");
  wait_line("<sql> connected");
  std::vector<std::string> want{"zone (Old Zone) (12)", "new zone (New Zone) (13)",
                                "zone (New Zone) (13)", "new player (Newcomer)",
                                "player (Newcomer)"};
  stored_zone(12, "Old Zone", "zp");
  for (int i = 0; i < 300; i++) {
    std::string name = "keeper" + std::to_string(i);
    stored_player(name, "k");
    want.push_back("player (" + name + ")");
  }
  db().stop();
  Zone *z = stored_zone(13, "New Zone", "zp");
  DoCallbacks<ZoneActionFunc>(env->mm, CB_ZONEACTION, z, ACTION_NEW);
  Player *p = stored_player("Newcomer", "n");
  DoCallbacks<PlayerActionFunc>(env->mm, CB_PLAYERACTION, p, ACTION_NEW);
  unload_db_modules();
  const std::string head = "BW <data_sql> not written, the database is gone:";
  std::vector<std::string> named;
  auto lines = env->lines("not written");
  for (auto &l : lines) {
    ASSERT_EQ(l.rfind(head, 0), 0u) << l;
    EXPECT_LT(l.size(), 1000u);
    // Entries are " [new ]player (name)" or " [new ]zone (name) (serverid)".
    for (size_t at = head.size(); at < l.size();) {
      size_t close = l.find(')', at);
      ASSERT_NE(close, std::string::npos) << l;
      if (l.compare(at, 6, " zone ") == 0 || l.compare(at, 10, " new zone ") == 0)
        close = l.find(')', close + 1);
      named.push_back(l.substr(at + 1, close - at));
      at = close + 1;
    }
  }
  EXPECT_GT(lines.size(), 1u);
  std::sort(named.begin(), named.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(named, want);
}

// Under systemd the stop asks for more time than TimeoutStopSec as soon as its save
// begins, a few seconds beyond its next report, and again at each report while it writes.
TEST_F(DataSql, FinalSaveAsksTheServiceManagerForTime) {
  load();
  NotifySocket ns(env->dir.path());
  Exported notify("NOTIFY_SOCKET", ns.path());
  stored_player("Timed", "t");
  unload_db_modules();
  EXPECT_EQ(ns.messages(), std::vector<std::string>{"EXTEND_TIMEOUT_USEC=10000000"});
}

// A stop whose statements do not get through asks for no more time at its report: the
// unit's own limit applies to a save that is not making progress.
TEST_F(DataSql, FinalSaveWithoutProgressAsksForNoMoreTime) {
  load("RetryDelay = 1\nShutdownTimeout = 7\n");
  wait_line("<sql> connected");
  NotifySocket ns(env->dir.path());
  Exported notify("NOTIFY_SOCKET", ns.path());
  stored_player("Stuck", "s");
  db().stop();
  unload_db_modules();
  EXPECT_EQ(ns.messages(), std::vector<std::string>{"EXTEND_TIMEOUT_USEC=10000000"});
  EXPECT_TRUE(
      has(env->lines("final save"), "BI <data_sql> final save: 0 players written of 1 queued"));
}

TEST_F(DataSql, LoadStillPendingAtUnloadDiscardsItsCandidate) {
  // Stopped before the modules are loaded, so sql has no connection and both loads stay queued.
  db().stop();
  // The long RetryDelay keeps a new connection attempt out of the test, and the short
  // ShutdownTimeout keeps the unload from waiting long for the queue.
  load("RetryDelay = 3600\nShutdownTimeout = 1\n");
  Zone *zc = zd->NewZone();
  zc->serverid = 1;
  load_zone(zc);
  Player *pc = pd->NewPlayer();
  fill(pc->name, "waiting");
  load_player(pc, 2);
  unload_db_modules();
  EXPECT_EQ(done_count(), 0u);
  // Both candidates are discarded in the order they were queued, and neither gets a completion.
  EXPECT_EQ(ev.freed, (std::vector<void *>{zc, pc}));
  // The registries it held are free to go.
  EXPECT_EQ(env->mm->UnloadModule("zonedata"), 0);
  EXPECT_EQ(env->mm->UnloadModule("playerdata"), 0);
}

TEST_F(DataSql, LoadFailsWithoutTheSqlInterface) {
  env = std::make_unique<testenv::Env>(
      std::vector<std::pair<std::string, std::string>>{{"conf/global.conf", db().sql_settings()}});
  for (const char *m : stacks::kRecords) ASSERT_EQ(env->load(m), 0) << m;
  EXPECT_NE(env->load("data_sql"), 0);
  LinkedList lst;
  env->mm->LookupCallback(CB_LOADPLAYER, &lst);
  EXPECT_TRUE(LLIsEmpty(&lst));
  env->mm->FreeLookupResult(&lst);
  EXPECT_EQ(env->mm->UnloadModule("zonedata"), 0);
}

}  // namespace
