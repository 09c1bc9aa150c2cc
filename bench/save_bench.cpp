// The saves at many stored players. N users (default 1,000,000) are put into the table
// with one multi-row INSERT per 10,000 and into the player registry directly, as a load
// leaves them (not through logins: the figure is the save's, not the fill's). Then PCT
// per cent of them (default 1) are changed and the periodic save is timed from its
// start to its "saved" line; then all of them are changed and the save at the stop
// (the unload of data_sql) is timed, with the bench's resident memory sampled every
// 10 ms during it: the modules run in this process, as in the server. Last line:
// "RESULT key=value ...".
//
//   save_bench [N [PCT]]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "bench/rss.h"
#include "core/mainloop.h"
#include "registry/player.h"
#include "tests/support/mariadb.h"
#include "tests/support/module_env.h"
#include "tests/support/stacks.h"

namespace {

using testenv::fill;

MainloopIface *loop;
int runs;
int drive(void *) {
  if (runs++ == 0) {
    clock_shift_millis(2000);
    return 1;
  }
  loop->KillML(1);
  return 0;
}

void wait_saved(testenv::Env &env) {
  for (;;) {
    for (auto &l : env.lines("players to database")) {
      printf("  %s\n", l.c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Lines as they come when the output goes to a file: the run takes minutes.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int n = arg_int(argc, argv, 1, 1000000);
  int pct = arg_int(argc, argv, 2, 1);
  PrivateMariaDb &db = PrivateMariaDb::shared();
  db.start();
  db.exec("DELETE FROM Users");
  double t = now_s();
  for (int i = 0; i < n;) {
    std::string rows;
    for (int k = 0; k < 10000 && i < n; k++, i++)
      rows +=
          std::string(k ? "," : "") + "('bs" + std::to_string(i) + "','pw','',0,0,0,'2000-01-01')";
    db.exec("INSERT INTO Users (Name, Password, Squad, IP, MachineID, Timezone, LastSeen) VALUES " +
            rows);
  }
  printf("filled %d rows in %.1f s\n", n, now_s() - t);

  testenv::Env env(
      {{"conf/global.conf", db.sql_settings() + "WriteDelay = 1\nShutdownTimeout = 60\n"}});
  for (const char *m : stacks::kDataSql)
    if (env.load(m) != 0) {
      fprintf(stderr, "cannot load %s\n", m);
      return 1;
    }
  PlayerIface *pd = env.iface<PlayerIface>(I_PLAYER);
  loop = env.iface<MainloopIface>(I_MAINLOOP);
  std::vector<Player *> all(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    Player *p = pd->NewPlayer();
    fill(p->name, "bs" + std::to_string(i));
    fill(p->password, "pw");
    p->written = p->changes;
    pd->Lock();
    LLAddLast(&pd->playerlist, p);
    pd->Unlock();
    all[static_cast<size_t>(i)] = p;
  }
  // The registry looks at the records appended to its list once, as the next candidate is
  // freed; in the server that is the next login's, here this count's.
  printf("stored %zu records\n", pd->StoredCount());
  env.lines("");
  int step = pct > 0 ? 100 / pct : n + 1;
  pd->Lock();
  for (int i = 0; i < n; i += step) {
    fill(all[static_cast<size_t>(i)]->squad, "changed");
    MarkChanged(all[static_cast<size_t>(i)]);
  }
  pd->Unlock();

  clock_shift_millis(59000);
  loop->StartTimer(drive, 1, 1, nullptr, nullptr);
  t = now_s();
  loop->RunLoop();
  clock_shift_millis(-61000);
  wait_saved(env);
  double periodic = now_s() - t;
  printf("periodic save, %d%% of %d changed: %.2f s\n", pct, n, periodic);

  pd->Lock();
  for (Player *p : all) {
    fill(p->squad, "all");
    MarkChanged(p);
  }
  pd->Unlock();
  long rss0 = rss_kb(getpid());
  std::atomic<long> peak{rss0};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), rss_kb(getpid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  t = now_s();
  env.mm->UnloadModule("data_sql");
  double fin = now_s() - t;
  env.mm->UnloadModule("sql");
  double drained = now_s() - t;
  done = true;
  sampler.join();
  for (auto &l : env.lines("<data_sql>")) printf("  %s\n", l.c_str());
  std::string written = db.scalar("SELECT COUNT(*) FROM Users WHERE Squad = 'all'").value_or("?");
  printf(
      "final save, all %d changed: %.2f s (sql drained after %.2f s), rows written %s, RSS "
      "added %.1f MB\n",
      n, fin, drained, written.c_str(), static_cast<double>(peak - rss0) / 1024);
  printf(
      "RESULT n=%d pct=%d periodic_s=%.2f final_s=%.2f drained_s=%.2f final_rows=%s "
      "rss_added_mb=%.1f\n",
      n, pct, periodic, fin, drained, written.c_str(), static_cast<double>(peak - rss0) / 1024);
  return 0;
}
