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
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "accounts/bans.h"
#include "accounts/lockout.h"
#include "config/config.h"
#include "core/logman.h"
#include "db/data_accounts.h"
#include "db/sql.h"
#include "util/flood.h"
#include "util/metrics.h"

// Typed passwords come in a field of this size.
#define TYPED_LEN 32
#define MAX_THREADS 8
#define POOL_NICE 10
#define KEEP_HEAP_TOP (1 << 30)
#define GROW_HEAP_BY (64 << 20)
// Counted names and addresses each; a flood of made-up names forgets the oldest.
#define LOCKOUT_KEYS 65536

static ModmanIface *mm;
static LogmanIface *lm;
static ConfigIface *cfg;
static PlayerIface *pd;
static ZoneIface *zd;
static SqlIface *sql;
static BansIface *bans;

// Settings, fixed at load.
static bool hashing;
static unsigned long long opslimit;
static size_t memlimit;
static int nthreads;
// Bounds on the checks held: player logins in all, zone logins in all and per ServerID.
static long maxhashes, maxzonechecks, maxzonechecksper;
// The key of the verifiers of typed passwords; made at load, never stored.
static unsigned char memokey[crypto_generichash_KEYBYTES];

// A record's verifier of the last password that checked out, in its data area. Read and
// written under mtx.
struct Memo {
  unsigned char digest[crypto_generichash_BYTES];
  unsigned char set;
};
static int pmemo = -1, zmemo = -1;

enum Op { OP_NONE, OP_VERIFY, OP_REWRITE, OP_NEW, OP_HASH };

struct Check {
  bool zone;
  Player *pcand;
  Zone *zcand;
  int cid;
  int admit;
  PlayerVerdictFunc pdone;
  ZoneVerdictFunc zdone;
  HashDoneFunc hdone;
  void *clos;
  std::string key;
  // Whose turn at the pool it takes (see origin_of), and whether it counts as held.
  uint64_t origin;
  bool held;
  // A zone login from the IP the stored zone last logged in from.
  bool trusted;
  int answers;
  Op op;
  Player *p;
  Zone *z;
  // The stored value as it was read, and a new hash to store.
  char stored[crypto_pwhash_STRBYTES];
  char fresh[crypto_pwhash_STRBYTES];
  char typed[TYPED_LEN + 1];
};

// mtx guards the per-key queues, the pool's queue, the memos and the lockout counters.
// A leaf lock: nothing else is taken while it is held.
static std::mutex mtx;
static std::condition_variable work;
static bool stopping;
static std::vector<std::thread> pool;

// The jobs for the pool of one origin, and the checks of it held.
struct Origin {
  std::deque<Check *> jobs;
  size_t held = 0;
  // In turns.
  bool queued = false;
};
static std::unordered_map<uint64_t, Origin> origins;
// The origins with jobs, each once, in the order they take their next turn.
static std::deque<uint64_t> turns;
static size_t njobs;

// A key's check under way (null while it is being delivered, when nothing may join it
// any more), with the checks that came in meanwhile.
struct KeyQueue {
  Check *head = nullptr;
  std::deque<Check *> waiting;
};
static std::unordered_map<std::string, KeyQueue> busy;
// Checks held: player logins, zone logins.
static size_t heldplayers, heldzones;
static Lockout bynames, byaddrs, byzoneaddrs;
static int lockwindow;

// What the bounds turned away, and the locked-out zone logins refused, each logged in
// one line per 10 s; under mtx.
static DropCount droppedhashes, droppedzones, refusedzones;

// ---------------------------------------------------------------- helpers

static std::string player_key(const char *name) {
  std::string k = "p";
  for (const char *c = name; *c; c++) k += (char)tolower((unsigned char)*c);
  return k;
}

static std::string zone_key(uint32_t serverid) {
  char k[16];
  snprintf(k, sizeof k, "z%u", (unsigned)serverid);
  return k;
}

static bool is_hash(const char *stored) {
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

static bool memo_matches(Check *c) {
  unsigned char d[crypto_generichash_BYTES];
  digest_of(d, c->typed);
  std::lock_guard<std::mutex> g(mtx);
  Memo *m = memo_of(c);
  return m->set && sodium_memcmp(m->digest, d, sizeof d) == 0;
}

static void remember(Check *c) {
  unsigned char d[crypto_generichash_BYTES];
  digest_of(d, c->typed);
  std::lock_guard<std::mutex> g(mtx);
  Memo *m = memo_of(c);
  memcpy(m->digest, d, sizeof d);
  m->set = 1;
}

static char *cand_password(Check *c) {
  return c->zone ? c->zcand->password : c->pcand->password;
}

static const char *address(uint32_t ip, char (&buf)[16]) {
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF,
           ip >> 24);
  return buf;
}

// Player logins take turns by their zone, zone logins by their source IP; hashes for
// the commands share one turn.
static uint64_t origin_of(Check *c) {
  if (c->zone) return 1ull << 63 | c->zcand->addr.sin_addr.s_addr;
  if (c->pcand) return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(c->pcand->zone));
  return 0;
}

// Logs what a DropCount has gathered once its line is due; not under mtx.
static void log_count(DropCount &dc, const char *fmt) {
  int n = 0;
  {
    std::lock_guard<std::mutex> g(mtx);
    if (!dc.due(current_ticks(), 1000, &n)) return;
  }
  lm->Log(L_WARN, fmt, n);
}

// --------------------------------------------------------------- lockout

// The counters live in mtx; the names are folded so that "Bob" and "bob" count as one.
// A zone that does not know its players' addresses sends 0, which is nobody's address:
// counting it would lock all of them out together.
static bool zone_locked_out(Check *c) {
  if (!byzoneaddrs.enabled()) return false;
  bool locked;
  {
    std::lock_guard<std::mutex> g(mtx);
    locked = byzoneaddrs.locked(std::to_string(c->zcand->addr.sin_addr.s_addr), current_ticks());
    if (locked) refusedzones.pending++;
  }
  // A guesser sends them as fast as it can: one line per 10 s.
  if (locked)
    log_count(refusedzones,
              "<password> %d zone logins refused as banned: too many failed zone logins from "
              "their addresses (Security:MaxFailedZoneLogins)");
  return locked;
}

static bool locked_out(Check *c) {
  if (c->zone) return zone_locked_out(c);
  if (!bynames.enabled() && !byaddrs.enabled()) return false;
  std::string addr = std::to_string(c->pcand->ip);
  int now = current_ticks();
  bool name, ip;
  {
    std::lock_guard<std::mutex> g(mtx);
    name = bynames.locked(c->key, now);
    ip = c->pcand->ip && byaddrs.locked(addr, now);
  }
  if (!name && !ip) return false;
  char buf[16];
  lm->Log(L_MALICIOUS, "<password> player [%s] from %s is locked out (too many failed logins %s)",
          FieldText(c->pcand->name).s, address(c->pcand->ip, buf),
          name ? "for the name" : "from the address");
  return true;
}

// Wrong zone passwords count against the source IP only: the ServerID is the real zone's,
// which a stranger must not be able to lock out.
static void count_zone_verdict(Check *c, int verdict) {
  if (verdict != PW_NOMATCH || !byzoneaddrs.enabled()) return;
  bool reached;
  {
    std::lock_guard<std::mutex> g(mtx);
    reached = byzoneaddrs.failed(std::to_string(c->zcand->addr.sin_addr.s_addr), current_ticks());
  }
  char buf[16];
  if (reached)
    lm->Log(L_MALICIOUS, "<password> zone logins from %s reached the failed login limit",
            address(c->zcand->addr.sin_addr.s_addr, buf));
}

static void count_verdict(Check *c, int verdict) {
  if (c->zone) {
    count_zone_verdict(c, verdict);
    return;
  }
  if (!bynames.enabled() && !byaddrs.enabled()) return;
  int now = current_ticks();
  bool name = false, ip = false;
  {
    std::lock_guard<std::mutex> g(mtx);
    if (verdict == PW_MATCH) {
      bynames.succeeded(c->key);
    } else if (verdict == PW_NOMATCH) {
      name = bynames.failed(c->key, now);
      ip = c->pcand->ip && byaddrs.failed(std::to_string(c->pcand->ip), now);
    }
  }
  char buf[16];
  if (name || ip)
    lm->Log(L_MALICIOUS, "<password> player [%s] from %s reached the failed login limit %s",
            FieldText(c->pcand->name).s, address(c->pcand->ip, buf),
            name ? "for the name" : "from the address");
}

// ------------------------------------------------------------------ checks

// Under mtx.
static void queue_job(Check *c) {
  Origin &o = origins[c->origin];
  o.jobs.push_back(c);
  njobs++;
  if (!o.queued) {
    o.queued = true;
    turns.push_back(c->origin);
  }
}

// Under mtx: the next job in turn, or null.
static Check *next_job() {
  while (!turns.empty()) {
    uint64_t id = turns.front();
    turns.pop_front();
    auto it = origins.find(id);
    if (it == origins.end()) continue;
    Origin &o = it->second;
    o.queued = false;
    if (o.jobs.empty()) {
      if (!o.held) origins.erase(it);
      continue;
    }
    Check *c = o.jobs.front();
    o.jobs.pop_front();
    njobs--;
    if (!o.jobs.empty()) {
      o.queued = true;
      turns.push_back(id);
    }
    return c;
  }
  return nullptr;
}

// Under mtx: c no longer counts as held.
static void release(Check *c) {
  if (!c->held) return;
  c->held = false;
  (c->zone ? heldzones : heldplayers)--;
  auto it = origins.find(c->origin);
  if (it == origins.end()) return;
  it->second.held--;
  if (!it->second.held && !it->second.queued && it->second.jobs.empty()) origins.erase(it);
}

static void hold(Check *c) {
  c->held = true;
  (c->zone ? heldzones : heldplayers)++;
  origins[c->origin].held++;
}

// Under mtx, when the player checks held have reached the bound: the job of the origin
// holding most, when that holds more than c's would with c, which then leaves room for
// c (its newest job, so that the oldest logins of a burst are still answered); else null.
// The walk is of the origins with checks held, only while the bound is reached.
static Check *fair_victim(Check *c) {
  size_t mine = 0;
  auto own = origins.find(c->origin);
  if (own != origins.end()) mine = own->second.held;
  Origin *most = nullptr;
  for (auto &o : origins)
    if (!(o.first >> 63) && o.first != c->origin && !o.second.jobs.empty() &&
        (!most || o.second.held > most->held))
      most = &o.second;
  if (!most || most->held <= mine + 1) return nullptr;
  Check *v = most->jobs.back();
  most->jobs.pop_back();
  njobs--;
  release(v);
  return v;
}

struct Admission {
  bool ok;
  // The check of another origin turned away to make room.
  Check *victim;
};

// Under mtx: c must wait, behind that many checks of its key. A zone login from the
// stored zone's last IP always may, and waits ahead of the others.
static Admission admit_locked(Check *c, size_t behind) {
  Admission a = {true, nullptr};
  if (c->held || c->op == OP_HASH) return a;
  if (c->zone) {
    a.ok = c->trusted || ((maxzonechecks <= 0 || heldzones < (size_t)maxzonechecks) &&
                          (maxzonechecksper <= 0 || behind < (size_t)maxzonechecksper));
    if (!a.ok) droppedzones.pending++;
  } else if (maxhashes > 0 && heldplayers >= (size_t)maxhashes) {
    a.victim = fair_victim(c);
    a.ok = a.victim != nullptr;
    droppedhashes.pending++;
  }
  if (a.ok) hold(c);
  return a;
}

static void finish(Check *c, int verdict);

// After admit_locked, not under mtx: counts and logs what was turned away, and ends the
// check given up for the new one. Takes the kind, not the check: one admitted may already
// have been finished and freed by a hashing thread.
static void admitted(bool zone, Admission a) {
  if (zone && !a.ok) {
    metrics::count(metrics::drops.zone_checks);
    log_count(droppedzones,
              "<password> %d zone logins dropped: Security:MaxPendingZoneChecks checks wait "
              "(in all or for their ServerID)");
  } else if (!zone && (!a.ok || a.victim)) {
    metrics::count(metrics::drops.pending_hashes);
    log_count(droppedhashes,
              "<password> %d logins dropped: Security:MaxPendingHashes logins wait for a hash");
  }
  if (a.victim) finish(a.victim, PW_DROPPED);
}

// The check goes to the pool; false when the bounds turned it away instead.
static bool submit(Check *c, Op op) {
  c->op = op;
  bool zone = c->zone;
  Admission a;
  {
    std::lock_guard<std::mutex> g(mtx);
    a = admit_locked(c, 0);
    if (a.ok) queue_job(c);
  }
  admitted(zone, a);
  if (a.ok) work.notify_one();
  return a.ok;
}

static void wipe(Check *c) {
  sodium_memzero(c->typed, sizeof c->typed);
  sodium_memzero(c->stored, sizeof c->stored);
  sodium_memzero(c->fresh, sizeof c->fresh);
}

// Hands the verdict over and frees the check.
static void deliver(Check *c, int verdict) {
  {
    // Nothing joins it from here on: its answers are counted.
    std::lock_guard<std::mutex> g(mtx);
    auto it = busy.find(c->key);
    if (it != busy.end() && it->second.head == c) it->second.head = nullptr;
    release(c);
  }
  // The ban in force now, read against the wall clock at every login.
  if (verdict == PW_MATCH && bans) {
    if (c->zone)
      bans->CheckZone(c->z);
    else
      bans->CheckPlayer(c->p);
  }
  count_verdict(c, verdict);
  if (verdict != PW_NOSTORED) sodium_memzero(cand_password(c), sizeof(Player::password));
  wipe(c);
  if (c->zone)
    c->zdone(c->zcand, verdict);
  else
    c->pdone(c->pcand, c->cid, verdict, c->answers);
  delete c;
}

// Reads the stored record of the check's key; false when there is none.
static bool read_stored(Check *c) {
  if (c->zone) {
    zd->Lock();
    c->z = zd->FindZoneBySID(c->zcand->serverid);
    if (c->z) memcpy(c->stored, c->z->password, sizeof c->stored);
    zd->Unlock();
    return c->z != nullptr;
  }
  pd->Lock();
  c->p = pd->FindPlayerByName(FieldText(c->pcand->name).s);
  if (c->p) memcpy(c->stored, c->p->password, sizeof c->stored);
  pd->Unlock();
  return c->p != nullptr;
}

// A name or ServerID may be banned before it has a record: the candidate that would be
// admitted as new is checked as a stored record is, before a hash is spent on it.
static bool banned_new(Check *c) {
  if (!bans || !c->admit) return false;
  if (c->zone) {
    bans->CheckZone(c->zcand);
    return c->zcand->banned;
  }
  bans->CheckPlayer(c->pcand);
  return c->pcand->banned;
}

// The verdict when it needs no hash, or -1 when the check went to the pool.
static int evaluate(Check *c) {
  if (locked_out(c)) return PW_REFUSED;
  if (!read_stored(c)) {
    if (banned_new(c)) return PW_REFUSED;
    if (hashing && c->admit) return submit(c, OP_NEW) ? -1 : PW_DROPPED;
    return PW_NOSTORED;
  }
  c->stored[sizeof c->stored - 1] = 0;
  if (is_hash(c->stored)) {
    if (memo_matches(c)) return PW_MATCH;
    return submit(c, OP_VERIFY) ? -1 : PW_DROPPED;
  }
  bool same = c->zone ? secret_equal(c->zcand->password, c->stored)
                      : secret_equal(c->pcand->password, c->stored);
  if (same && hashing) return submit(c, OP_REWRITE) ? -1 : PW_DROPPED;
  return same ? PW_MATCH : PW_NOMATCH;
}

// Delivers the verdict, then evaluates the checks of the key that waited for it, up to
// one that needs the pool (its own finish goes on from there).
static void finish(Check *c, int verdict) {
  for (;;) {
    std::string key = c->key;
    deliver(c, verdict);
    {
      std::lock_guard<std::mutex> g(mtx);
      auto it = busy.find(key);
      if (it == busy.end()) return;
      if (it->second.waiting.empty()) {
        busy.erase(it);
        return;
      }
      c = it->second.waiting.front();
      it->second.waiting.pop_front();
      it->second.head = c;
    }
    verdict = evaluate(c);
    if (verdict < 0) return;
  }
}

static void start(Check *c) {
  memcpy(c->typed, cand_password(c), TYPED_LEN);
  c->typed[TYPED_LEN] = 0;
  c->origin = origin_of(c);
  // A locked-out guesser's attempt is answered without waiting behind anybody.
  if (c->zone && zone_locked_out(c)) {
    deliver(c, PW_REFUSED);
    return;
  }
  Admission a = {true, nullptr};
  bool behind = false, zone = c->zone;
  {
    std::lock_guard<std::mutex> g(mtx);
    auto it = busy.find(c->key);
    if (it != busy.end()) {
      KeyQueue &q = it->second;
      behind = true;
      a = admit_locked(c, q.waiting.size() + (q.head ? 1 : 0));
      // The trusted ones stand at the front, in their order.
      auto at = c->trusted ? std::find_if(q.waiting.begin(), q.waiting.end(),
                                          [](const Check *w) { return !w->trusted; })
                           : q.waiting.end();
      if (a.ok) q.waiting.insert(at, c);
    } else {
      busy[c->key].head = c;
    }
  }
  if (behind) {
    admitted(zone, a);
    if (!a.ok) deliver(c, PW_DROPPED);
    return;
  }
  int verdict = evaluate(c);
  if (verdict >= 0) finish(c, verdict);
}

static void CheckPlayer(Player *cand, int cid, int admit, int answers, PlayerVerdictFunc done) {
  Check *c = new Check();
  c->pcand = cand;
  c->cid = cid;
  c->admit = admit;
  c->answers = answers > 0 ? answers : 1;
  c->pdone = done;
  c->key = player_key(FieldText(cand->name).s);
  start(c);
}

static void CheckZone(Zone *cand, int admit, ZoneVerdictFunc done) {
  Check *c = new Check();
  c->zone = true;
  c->zcand = cand;
  c->admit = admit;
  c->zdone = done;
  c->answers = 1;
  c->key = zone_key(cand->serverid);
  // The zone may come back on another port, never (but for a stranger on its machine)
  // from another IP.
  zd->Lock();
  Zone *z = zd->FindZoneBySID(cand->serverid);
  c->trusted =
      z && z->addr.sin_addr.s_addr && z->addr.sin_addr.s_addr == cand->addr.sin_addr.s_addr;
  zd->Unlock();
  start(c);
}

static bool repeats(const Check *c, const Player *probe, int cid) {
  return c && !c->zone && c->pcand->zone == probe->zone && c->cid == cid &&
         sodium_memcmp(c->typed, probe->password, TYPED_LEN) == 0;
}

static int AbsorbPlayer(const Player *probe, int cid) {
  std::string key = player_key(FieldText(probe->name).s);
  std::lock_guard<std::mutex> g(mtx);
  auto it = busy.find(key);
  if (it == busy.end()) return 0;
  // The logins waiting for one name are few: its repetitions never join them.
  KeyQueue &q = it->second;
  Check *hit = repeats(q.head, probe, cid) ? q.head : nullptr;
  for (size_t i = 0; !hit && i < q.waiting.size(); i++)
    if (repeats(q.waiting[i], probe, cid)) hit = q.waiting[i];
  if (!hit) return 0;
  hit->answers++;
  return 1;
}

static int pending(const std::string &key) {
  std::lock_guard<std::mutex> g(mtx);
  return busy.count(key) != 0;
}

static int PlayerPending(const char *name) {
  return pending(player_key(name));
}

static int ZonePending(uint32_t serverid) {
  return pending(zone_key(serverid));
}

static int Hashing() {
  return hashing;
}

static void Hash(const char *typed, HashDoneFunc done, void *clos) {
  // Without hashing there is no pool to run it.
  if (!hashing) {
    done(nullptr, clos);
    return;
  }
  Check *c = new Check();
  c->hdone = done;
  c->clos = clos;
  astrncpy(c->typed, typed, sizeof c->typed);
  submit(c, OP_HASH);
}

// ------------------------------------------------------------------- pool

static bool make_hash(char (&out)[crypto_pwhash_STRBYTES], const char *typed) {
  if (crypto_pwhash_str(out, typed, strlen(typed), opslimit, memlimit) == 0) return true;
  lm->Log(L_ERROR, "<password> hashing failed (out of memory?)");
  return false;
}

// The stored record takes a new hash, in memory and in its row.
static void store(Check *c) {
  if (c->zone) {
    zd->Lock();
    memset(c->z->password, 0, sizeof c->z->password);
    memcpy(c->z->password, c->fresh, strlen(c->fresh));
    uint32_t serverid = c->z->serverid;
    zd->Unlock();
    if (sql) sql->Query(nullptr, nullptr, 0, SAVE_ZONE_PASSWORD, c->fresh, (int)serverid);
    return;
  }
  pd->Lock();
  memset(c->p->password, 0, sizeof c->p->password);
  memcpy(c->p->password, c->fresh, strlen(c->fresh));
  FieldText name(c->p->name);
  pd->Unlock();
  if (sql) sql->Query(nullptr, nullptr, 0, SAVE_USER_PASSWORD, c->fresh, name.s);
}

// A pool thread, with no lock held.
static void compute(Check *c) {
  switch (c->op) {
    case OP_HASH: {
      bool ok = make_hash(c->fresh, c->typed);
      c->hdone(ok ? c->fresh : nullptr, c->clos);
      wipe(c);
      delete c;
      return;
    }
    case OP_NEW: {
      if (!make_hash(c->fresh, c->typed)) {
        finish(c, PW_DROPPED);
        return;
      }
      char *pw = cand_password(c);
      memset(pw, 0, sizeof(Player::password));
      memcpy(pw, c->fresh, strlen(c->fresh));
      if (c->zone)
        c->z = c->zcand;
      else
        c->p = c->pcand;
      remember(c);
      finish(c, PW_NOSTORED);
      return;
    }
    case OP_VERIFY: {
      if (crypto_pwhash_str_verify(c->stored, c->typed, strlen(c->typed)) != 0) {
        finish(c, PW_NOMATCH);
        return;
      }
      if (crypto_pwhash_str_needs_rehash(c->stored, opslimit, memlimit) != 0 &&
          make_hash(c->fresh, c->typed))
        store(c);
      remember(c);
      finish(c, PW_MATCH);
      return;
    }
    case OP_REWRITE:
      if (make_hash(c->fresh, c->typed)) {
        store(c);
        remember(c);
      }
      finish(c, PW_MATCH);
      return;
    case OP_NONE:
      break;
  }
  finish(c, PW_DROPPED);
}

static void worker() {
  // Below the threads that handle messages, so that a hash in progress never keeps a
  // zone's message waiting for a core: the nice value of this thread only.
  if (setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), POOL_NICE) != 0)
    lm->Log(L_WARN, "<password> could not lower the priority of a hashing thread");
  std::unique_lock<std::mutex> g(mtx);
  for (;;) {
    work.wait(g, [] { return stopping || njobs > 0; });
    if (stopping) return;
    Check *c = next_job();
    if (!c) continue;
    g.unlock();
    compute(c);
    g.lock();
  }
}

// Unload: the checks nobody will compute end without an answer.
static void drop(Check *c) {
  if (c->op == OP_HASH) {
    c->hdone(nullptr, c->clos);
    wipe(c);
    delete c;
    return;
  }
  sodium_memzero(cand_password(c), sizeof(Player::password));
  wipe(c);
  if (c->zone)
    c->zdone(c->zcand, PW_DROPPED);
  else
    c->pdone(c->pcand, c->cid, PW_DROPPED, c->answers);
  delete c;
}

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
  stopping = false;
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
    std::lock_guard<std::mutex> g(mtx);
    stopping = true;
  }
  work.notify_all();
  for (std::thread &t : pool) t.join();
  pool.clear();
  std::vector<Check *> left;
  for (auto &o : origins) left.insert(left.end(), o.second.jobs.begin(), o.second.jobs.end());
  origins.clear();
  turns.clear();
  njobs = 0;
  heldplayers = heldzones = 0;
  for (auto &b : busy) left.insert(left.end(), b.second.waiting.begin(), b.second.waiting.end());
  busy.clear();
  droppedhashes = droppedzones = refusedzones = DropCount{};
  for (Check *c : left) drop(c);
  bynames.clear();
  byaddrs.clear();
  byzoneaddrs.clear();
  sodium_memzero(memokey, sizeof memokey);
  pd->FreePlayerData(pmemo);
  zd->FreeZoneData(zmemo);
  ReleaseNeeds(mm, needs_password);
  return 0;
}

EXPORT int MM_password(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
