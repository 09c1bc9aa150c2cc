// Faults the lock annotations must catch, one for each value of PLANT; PLANT 0 is the
// same code done right and must compile. Compiled by lock_check.sh, never linked: the
// server's own structures are used, so a lost annotation on them fails the check too.
#include "billing/billing_internal.h"
#include "config/config_internal.h"
#include "db/data_sql_internal.h"
#include "net/net_internal.h"
#include "registry/idmap.h"
#include "util/mutex.h"

static Mutex a;
static Mutex b ACQUIRED_AFTER(a);
static int counted GUARDED_BY(a);

static void bump() REQUIRES(a) {
  counted++;
}

static void take_a() EXCLUDES(a) {
  MutexLock g(a);
  counted++;
}

void planted(Registry *reg, CfgFile *cf) {
#if PLANT == 0
  {
    MutexLock g(a);
    counted++;
    bump();
    MutexLock h(b);
  }
  take_a();
  {
    UniqueLock lk(a);
    lk.unlock();
    lk.lock();
    counted++;
  }
  reg_lock(reg);
  reg_yield(reg);
  reg->removals++;
  reg_unlock(reg);
  {
    MutexLock g(reg->blockmtx);
    RecursiveMutexLock h(reg->plock);
    reg->removals++;
  }
  {
    RecursiveMutexLock g(cf->lock);
    cf->changed = 1;
  }
  {
    RecursiveMutexLock g(billingmod::bmtx);
    billingmod::connected_at.clear();
    MutexLock f(billingmod::inflightmtx);
  }
  {
    MutexLock g(netmod::sendmtx);
    netmod::want_sender();
  }
  {
    MutexLock g(data_sql_internal::retrymtx);
    data_sql_internal::retries.clear();
  }
#elif PLANT == 1
  counted++;
#elif PLANT == 2
  MutexLock h(b);
  MutexLock g(a);
#elif PLANT == 3
  bump();
#elif PLANT == 4
  MutexLock g(a);
  take_a();
#elif PLANT == 5
  UniqueLock lk(a);
  lk.unlock();
  counted++;
#elif PLANT == 6
  reg->removals++;
#elif PLANT == 7
  RecursiveMutexLock h(reg->plock);
  MutexLock g(reg->blockmtx);
#elif PLANT == 8
  reg_yield(reg);
#elif PLANT == 9
  cf->changed = 1;
#elif PLANT == 10
  billingmod::connected_at.clear();
#elif PLANT == 11
  MutexLock f(billingmod::inflightmtx);
  RecursiveMutexLock g(billingmod::bmtx);
#elif PLANT == 12
  netmod::want_sender();
#elif PLANT == 13
  data_sql_internal::retries.clear();
#endif
}
