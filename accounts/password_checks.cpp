// The password module's checks: each key's queue, the pool's queue in turns by origin, the
// bounds on what is held, and the verdicts; with the interface's functions.
#include <string.h>

#include <algorithm>
#include <string>

#include "accounts/password_internal.h"
#include "util/metrics.h"
#include "util/mutex.h"

namespace passwordmod {

// ------------------------------------------------------------------ checks

static void queue_job(Check *c) REQUIRES(mtx) {
  Origin &o = origins[c->origin];
  o.jobs.push_back(c);
  njobs++;
  if (!o.queued) {
    o.queued = true;
    turns.push_back(c->origin);
  }
}

// The next job in turn, or null.
Check *next_job() REQUIRES(mtx) {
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

// c no longer counts as held.
static void release(Check *c) REQUIRES(mtx) {
  if (!c->held) return;
  c->held = false;
  (c->zone ? heldzones : heldplayers)--;
  metrics::add(metrics::queues.hashing, -1);
  auto it = origins.find(c->origin);
  if (it == origins.end()) return;
  it->second.held--;
  if (!it->second.held && !it->second.queued && it->second.jobs.empty()) origins.erase(it);
}

static void hold(Check *c) REQUIRES(mtx) {
  c->held = true;
  (c->zone ? heldzones : heldplayers)++;
  metrics::add(metrics::queues.hashing, 1);
  origins[c->origin].held++;
}

// When the player checks held have reached the bound: the job of the origin
// holding most, when that holds more than c's would with c, which then leaves room for
// c (its newest job, so that the oldest logins of a burst are still answered); else null.
// The walk is of the origins with checks held, only while the bound is reached.
static Check *fair_victim(Check *c) REQUIRES(mtx) {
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

// c must wait, behind that many checks of its key. A zone login from the
// stored zone's last IP always may, and waits ahead of the others.
static Admission admit_locked(Check *c, size_t behind) REQUIRES(mtx) {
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

// After admit_locked, not under mtx: counts and logs what was turned away, and ends the
// check given up for the new one. Takes the kind, not the check: one admitted may already
// have been finished and freed by a hashing thread.
static void admitted(bool zone, Admission a) {
  if (zone && !a.ok) {
    metrics::count(metrics::drops.zone_checks);
    log_count(&droppedzones,
              "<password> %d zone logins dropped: Security:MaxPendingZoneChecks checks wait "
              "(in all or for their ServerID)");
  } else if (!zone && (!a.ok || a.victim)) {
    metrics::count(metrics::drops.pending_hashes);
    log_count(&droppedhashes,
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
    MutexLock g(mtx);
    a = admit_locked(c, 0);
    if (a.ok) queue_job(c);
  }
  admitted(zone, a);
  if (a.ok) work.notify_one();
  return a.ok;
}

void wipe(Check *c) {
  sodium_memzero(c->typed, sizeof c->typed);
  sodium_memzero(c->stored, sizeof c->stored);
  sodium_memzero(c->fresh, sizeof c->fresh);
}

// Hands the verdict over and frees the check.
static void deliver(Check *c, int verdict) {
  {
    // Nothing joins it from here on: its answers are counted.
    MutexLock g(mtx);
    auto it = busy.find(c->key);
    if (it != busy.end() && it->second.head == c) it->second.head = nullptr;
    release(c);
  }
  // The ban in force now, read against the wall clock at every login.
  if (verdict == PW_MATCH && bans) {
    if (c->zone)
      bans->CheckZone(c->z);
    else
      bans->CheckPlayer(c->p, c->pcand->ip);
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
  bans->CheckPlayer(c->pcand, c->pcand->ip);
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
void finish(Check *c, int verdict) {
  for (;;) {
    std::string key = c->key;
    deliver(c, verdict);
    {
      MutexLock g(mtx);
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
    MutexLock g(mtx);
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

void CheckPlayer(Player *cand, int cid, int admit, int answers, PlayerVerdictFunc done) {
  Check *c = new Check();
  c->pcand = cand;
  c->cid = cid;
  c->admit = admit;
  c->answers = answers > 0 ? answers : 1;
  c->pdone = done;
  c->key = player_key(FieldText(cand->name).s);
  start(c);
}

void CheckZone(Zone *cand, int admit, ZoneVerdictFunc done) {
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

int AbsorbPlayer(const Player *probe, int cid) {
  std::string key = player_key(FieldText(probe->name).s);
  MutexLock g(mtx);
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
  MutexLock g(mtx);
  return busy.count(key) != 0;
}

int PlayerPending(const char *name) {
  return pending(player_key(name));
}

int ZonePending(uint32_t serverid) {
  return pending(zone_key(serverid));
}

int Hashing() {
  return hashing;
}

void Hash(const char *typed, HashDoneFunc done, void *clos) {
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

}  // namespace passwordmod
