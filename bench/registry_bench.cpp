// Lookups by name per second with few and with many stored players. Both runs look up
// the same number of distinct names, spread evenly over the whole list, so the two
// rates differ by how the registry scales and not by how much of it the caches hold;
// a last run over every stored name shows the cost of the caches as well. Then the
// candidates of logins: a record made and freed again, with few and with many stored
// players, while the identifiers freed by earlier ones wait out their reuse delay. Each
// rate is the best of several rounds, as other work on the machine only ever slows one
// down.
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "registry/player.h"

EXPORT int MM_playerdata(ModmanIface *mm, int action);

static double lookups_per_second(ModmanIface *mm, int stored, int distinct, int lookups) {
  if (MM_playerdata(mm, MODACT_LOAD)) Error(4, "playerdata did not load");
  PlayerIface *pd = GetIface<PlayerIface>(mm, I_PLAYER);

  for (int i = 0; i < stored; i++) {
    Player *p = pd->NewPlayer();
    snprintf(p->name, sizeof(p->name), "Player%07d", i);
    pd->Lock();
    LLAddLast(&pd->playerlist, p);
    pd->Unlock();
  }
  // In another letter case and in an order unrelated to the list's.
  std::mt19937 rng(7);
  std::vector<std::string> queries(1 << 16);
  for (auto &q : queries) {
    char buf[32];
    snprintf(buf, sizeof(buf), "pLAYER%07d",
             (int)(rng() % (unsigned)distinct) * (stored / distinct));
    q = buf;
  }

  // The first lookup indexes the list; it is not part of the rate.
  if (!pd->FindPlayerByName(queries[0].c_str())) Error(4, "stored player not found");

  double best = 0;
  for (int round = 0; round < 5; round++) {
    int found = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < lookups; i++)
      found += pd->FindPlayerByName(queries[(size_t)i & (queries.size() - 1)].c_str()) != nullptr;
    auto t1 = std::chrono::steady_clock::now();
    if (found != lookups) Error(4, "%d of %d lookups found nothing", lookups - found, lookups);
    best = std::max(best, lookups / std::chrono::duration<double>(t1 - t0).count());
  }

  mm->ReleaseInterface(pd);
  if (MM_playerdata(mm, MODACT_UNLOAD)) Error(4, "playerdata did not unload");
  return best;
}

static double candidates_per_second(ModmanIface *mm, int stored, int pairs) {
  if (MM_playerdata(mm, MODACT_LOAD)) Error(4, "playerdata did not load");
  PlayerIface *pd = GetIface<PlayerIface>(mm, I_PLAYER);

  for (int i = 0; i < stored; i++) {
    Player *p = pd->NewPlayer();
    snprintf(p->name, sizeof(p->name), "Player%07d", i);
    pd->Lock();
    LLAddLast(&pd->playerlist, p);
    pd->Unlock();
  }
  // As at login: the list was looked up before the candidate is freed.
  if (!pd->FindPlayerByName("player0000000")) Error(4, "stored player not found");

  double best = 0;
  for (int round = 0; round < 3; round++) {
    // Each round starts with nothing waiting; within it, up to all freed so far wait.
    clock_shift_seconds(11);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < pairs; i++) pd->FreePlayer(pd->NewPlayer());
    auto t1 = std::chrono::steady_clock::now();
    best = std::max(best, pairs / std::chrono::duration<double>(t1 - t0).count());
  }

  mm->ReleaseInterface(pd);
  if (MM_playerdata(mm, MODACT_UNLOAD)) Error(4, "playerdata did not unload");
  return best;
}

int main() {
  ModmanIface *mm = InitModuleManager();
  const int lookups = 2000000;
  double small = lookups_per_second(mm, 1000, 1000, lookups);
  double large = lookups_per_second(mm, 100000, 1000, lookups);
  double all = lookups_per_second(mm, 100000, 100000, lookups);
  const int pairs = 20000;
  double csmall = candidates_per_second(mm, 1000, pairs);
  double clarge = candidates_per_second(mm, 100000, pairs);
  printf("FindPlayerByName, 1000 stored players, 1000 names: %.0f lookups/s\n", small);
  printf(
      "FindPlayerByName, 100000 stored players, 1000 names: %.0f lookups/s (%.2f of the first)\n",
      large, large / small);
  printf(
      "FindPlayerByName, 100000 stored players, every name: %.0f lookups/s (%.2f of the first)\n",
      all, all / small);
  printf("NewPlayer and FreePlayer of a candidate, 1000 stored players: %.0f pairs/s\n", csmall);
  printf(
      "NewPlayer and FreePlayer of a candidate, 100000 stored players: %.0f pairs/s (%.2f of the "
      "first)\n",
      clarge, clarge / csmall);
  DeInitModuleManager(mm);
  return 0;
}
