// The password module: checks the typed passwords of zone and player logins against the
// stored records, as plain text or as Argon2id hashes, and counts wrong ones.
//
// A hash takes milliseconds by design, so it is computed on a pool of threads of this
// module, never on the receive thread or under the billing lock. Checks of one key (a
// name, a ServerID) run one after the other in the order they were asked for: a later
// one is evaluated only once the earlier one has been decided, since that decision may
// have admitted the record or stored its verifier.
//
// A check that must wait (behind another of its key, or for a thread) is held: the
// checks held are bounded, and the pool takes its jobs in turns by origin (the zone a
// player login came through, the source IP of a zone login), so that one zone's burst of
// new names, or a stranger's guesses at a zone's password, never keeps another origin's
// logins waiting for more than a turn.
#include "accounts/password.h"

#include <ctype.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "accounts/password_internal.h"
#include "util/metrics.h"
#include "util/mutex.h"

#define MAX_THREADS 8
#define KEEP_HEAP_TOP (1 << 30)
#define GROW_HEAP_BY (64 << 20)
// Counted names and addresses each; a flood of made-up names forgets the oldest.
#define LOCKOUT_KEYS 65536

namespace passwordmod {

// ---------------------------------------------------------------- helpers

std::string player_key(const char *name) {
  std::string k = "p";
  for (const char *c = name; *c; c++) k += (char)tolower((unsigned char)*c);
  return k;
}

std::string zone_key(uint32_t serverid) {
  char k[16];
  snprintf(k, sizeof k, "z%u", (unsigned)serverid);
  return k;
}

bool is_hash(const char *stored) {
  return strncmp(stored, "$argon2id$", 10) == 0;
}

static void digest_of(unsigned char (&out)[crypto_generichash_BYTES], const char *typed) {
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char *>(typed), strlen(typed),
                     memokey, sizeof memokey);
}

static Memo *memo_of(Check *c) {
  return c->zone ? static_cast<Memo *>(ZZDATA(c->z, zmemo))
                 : static_cast<Memo *>(PPDATA(c->p, pmemo));
}

bool memo_matches(Check *c) {
  unsigned char d[crypto_generichash_BYTES];
  digest_of(d, c->typed);
  MutexLock g(mtx);
  Memo *m = memo_of(c);
  return m->set && sodium_memcmp(m->digest, d, sizeof d) == 0;
}

void remember(Check *c) {
  unsigned char d[crypto_generichash_BYTES];
  digest_of(d, c->typed);
  MutexLock g(mtx);
  Memo *m = memo_of(c);
  memcpy(m->digest, d, sizeof d);
  m->set = 1;
}

void Forget(Player *p) {
  if (!p || pmemo < 0) return;
  MutexLock g(mtx);
  static_cast<Memo *>(PPDATA(p, pmemo))->set = 0;
}

char *cand_password(Check *c) {
  return c->zone ? c->zcand->password : c->pcand->password;
}

const char *address(uint32_t ip, char (&buf)[16]) {
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF,
           ip >> 24);
  return buf;
}

// Player logins take turns by their zone, zone logins by their source IP; hashes for
// the commands share one turn.
uint64_t origin_of(Check *c) {
  if (c->zone) return 1ull << 63 | c->zcand->addr.sin_addr.s_addr;
  if (c->pcand) return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(c->pcand->zone));
  return 0;
}

// Logs what a DropCount has gathered once its line is due; not under mtx.
void log_count(DropCount *dc, const char *fmt) {
  int n = 0;
  {
    MutexLock g(mtx);
    if (!dc->due(current_ticks(), 1000, &n)) return;
  }
  lm->Log(L_WARN, fmt, n);
}

}  // namespace passwordmod

using namespace passwordmod;

// ------------------------------------------------------------------ entry

static PasswordIface pwint = {
    .head = INTERFACE_HEAD_INIT(I_PASSWORD, "password"),
    .CheckPlayer = CheckPlayer,
    .CheckZone = CheckZone,
    .AbsorbPlayer = AbsorbPlayer,
    .PlayerPending = PlayerPending,
    .ZonePending = ZonePending,
    .Hashing = Hashing,
    .Hash = Hash,
    .Forget = Forget,
};

static bool read_settings() {
  const char *mode = cfg->GetStr(GLOBAL, "Security", "PasswordHash");
  if (!mode || strcmp(mode, "plain") == 0) {
    hashing = false;
  } else if (strcmp(mode, "argon2id") == 0) {
    hashing = true;
  } else {
    lm->Log(L_ERROR, "<password> Security:PasswordHash must be plain or argon2id");
    return false;
  }
  long long ops =
      cfg->GetInt(GLOBAL, "Security", "HashOpsLimit", (int)crypto_pwhash_OPSLIMIT_INTERACTIVE);
  long long kib = cfg->GetInt(GLOBAL, "Security", "HashMemLimitKiB",
                              (int)(crypto_pwhash_MEMLIMIT_INTERACTIVE / 1024));
  if (ops < (long long)crypto_pwhash_OPSLIMIT_MIN ||
      kib * 1024 < (long long)crypto_pwhash_MEMLIMIT_MIN) {
    lm->Log(L_ERROR, "<password> Security:HashOpsLimit or HashMemLimitKiB is too small");
    return false;
  }
  opslimit = (unsigned long long)ops;
  memlimit = (size_t)kib * 1024;
  unsigned cores = std::thread::hardware_concurrency();
  nthreads = cfg->GetInt(GLOBAL, "Security", "HashThreads", cores ? (int)cores : 1);
  if (nthreads < 1) nthreads = 1;
  if (nthreads > MAX_THREADS) nthreads = MAX_THREADS;
  lockwindow = cfg->GetInt(GLOBAL, "Security", "LockoutSeconds", 300) * 100;
  bynames.configure(cfg->GetInt(GLOBAL, "Security", "MaxFailedLogins", 0), lockwindow,
                    LOCKOUT_KEYS);
  byaddrs.configure(cfg->GetInt(GLOBAL, "Security", "MaxFailedLoginsPerIP", 0), lockwindow,
                    LOCKOUT_KEYS);
  byzoneaddrs.configure(cfg->GetInt(GLOBAL, "Security", "MaxFailedZoneLogins", 0), lockwindow,
                        LOCKOUT_KEYS);
  maxhashes = cfg->GetInt(GLOBAL, "Security", "MaxPendingHashes", 1000);
  maxzonechecks = cfg->GetInt(GLOBAL, "Security", "MaxPendingZoneChecks", 64);
  maxzonechecksper = cfg->GetInt(GLOBAL, "Security", "MaxPendingZoneChecksPerServerID", 8);
  return true;
}

EXPORT const char info_password[] = "password: plain or Argon2id password checks, lockout";

// The database and the bans are optional: without them nothing is written back or banned.
MODULE_NEEDS(password, {I_LOGMAN, &lm}, {I_CONFIG, &cfg}, {I_PLAYER, &pd}, {I_ZONE, &zd},
             {I_SQL, &sql, true}, {I_BANS, &bans, true});

static int load() {
  if (!GetNeeds(mm, needs_password)) return 1;
  if (sodium_init() < 0 || !read_settings()) {
    ReleaseNeeds(mm, needs_password);
    return 1;
  }
  pmemo = pd->AllocatePlayerData(sizeof(Memo));
  zmemo = zd->AllocateZoneData(sizeof(Memo));
  if (pmemo < 0 || zmemo < 0) {
    if (pmemo >= 0) pd->FreePlayerData(pmemo);
    if (zmemo >= 0) zd->FreeZoneData(zmemo);
    ReleaseNeeds(mm, needs_password);
    return 1;
  }
  randombytes_buf(memokey, sizeof memokey);
  {
    MutexLock g(mtx);
    stopping = false;
  }
  if (hashing) {
    // Every hash maps and unmaps its memory (64 MiB at the interactive limits) under the
    // address space's lock, and a page fault of any other thread waits behind that: the
    // receive thread would meet one each time the heap's top grows back after a trim,
    // and answer a zone tens of milliseconds late. So the heap keeps its top.
    mallopt(M_TRIM_THRESHOLD, KEEP_HEAP_TOP);
    mallopt(M_TOP_PAD, GROW_HEAP_BY);
    for (int i = 0; i < nthreads; i++) pool.emplace_back(worker);
  }
  mm->RegInterface(&pwint);
  return 0;
}

static int unload() {
  if (mm->UnregInterface(&pwint)) return 1;
  {
    MutexLock g(mtx);
    stopping = true;
  }
  work.notify_all();
  for (std::thread &t : pool) t.join();
  pool.clear();
  std::vector<Check *> left;
  mtx.lock();
  for (auto &o : origins) left.insert(left.end(), o.second.jobs.begin(), o.second.jobs.end());
  origins.clear();
  turns.clear();
  njobs = 0;
  heldplayers = heldzones = 0;
  for (auto &b : busy) left.insert(left.end(), b.second.waiting.begin(), b.second.waiting.end());
  busy.clear();
  droppedhashes = droppedzones = refusedzones = DropCount{};
  mtx.unlock();
  for (Check *c : left) drop(c);
  metrics::queues.hashing.store(0, std::memory_order_relaxed);
  {
    MutexLock g(mtx);
    bynames.clear();
    byaddrs.clear();
    byzoneaddrs.clear();
  }
  sodium_memzero(memokey, sizeof memokey);
  pd->FreePlayerData(pmemo);
  zd->FreeZoneData(zmemo);
  ReleaseNeeds(mm, needs_password);
  return 0;
}

EXPORT int MM_password(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
