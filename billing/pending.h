// Logins waiting for a database load, internal to the billing module: one load per key
// however often its login comes in, and a bound on how many wait at all.
#pragma once

#include <stddef.h>

#include <stdint.h>
#include <unordered_map>
#include <vector>

#include "util/metrics.h"
#include "util/mutex.h"
#include "util/util.h"

// What a claim of a key has decided for a candidate.
enum LoadClaim {
  // Load *load now. When *load is not cand, a waiting repetition of cand goes first
  // and cand is not needed any more.
  CLAIM_START,
  // cand waits for the load in flight.
  CLAIM_WAIT,
  // cand repeats a waiting request; it is not needed any more.
  CLAIM_REPEAT,
  // As many requests as max already wait; cand is not needed any more.
  CLAIM_FULL,
  // A load for another key is in flight for cand's sender, who may have only one;
  // cand is not needed any more.
  CLAIM_BUSY,
};

// Keys whose load is in flight, with the requests that came in meanwhile; those are
// decided once the load has finished, so one key never gets two stored records. A
// request sent again while it waits (a zone retrying an unanswered login) is no new
// request: it only owes its sender one answer more. The waiting requests of a key are
// indexed by where they came from, so that a repetition costs the same however many
// wait with it.
// The lock is a leaf: it is also taken from FreePlayer and FreeZone on any thread.
template <typename Key, typename Rec>
class PendingLoads {
 public:
  // True when b, with bcid, is a repetition of the waiting request a with acid.
  typedef bool (*SameFunc)(const Rec *a, int acid, const Rec *b, int bcid);
  // Where a request came from, as a number: a repetition has the number of the request
  // it repeats (others may share it too).
  typedef uint64_t (*OriginFunc)(const Rec *r, int cid);

  struct Request {
    Rec *cand;
    int cid;
    // Answers the request is owed: one, and one per repetition.
    int answers;
  };

  // With sender set, a sender (as it tells them apart) has one load in flight at most.
  typedef uint64_t (*SenderFunc)(const Rec *r);

  PendingLoads(SameFunc same, OriginFunc origin, SenderFunc sender = nullptr)
      : same_(same), origin_(origin), sender_(sender) {}

  // max <= 0 leaves the count unbounded.
  LoadClaim claim(const Key &key, Rec *cand, int cid, long max, Rec **load) {
    MutexLock g(mtx_);
    auto it = keys_.find(key);
    if (it != keys_.end()) {
      Entry &e = it->second;
      if (e.loading && same_(e.load.cand, e.load.cid, cand, cid)) {
        e.load.answers++;
        return CLAIM_REPEAT;
      }
      size_t i = waiting_index(e, cand, cid);
      if (i < e.waiting.size()) {
        e.waiting[i].answers++;
        if (e.loading) return CLAIM_REPEAT;
        // Its load failed earlier; the repetition makes it the one loaded now.
        e.load = e.waiting[i];
        e.waiting.erase(e.waiting.begin() + static_cast<long>(i));
        reindex(e);
        e.loading = true;
        started(e.load.cand, key);
        *load = e.load.cand;
        return CLAIM_START;
      }
    }
    if (max > 0 && count_ >= (size_t)max) return CLAIM_FULL;
    bool loading = it != keys_.end() && it->second.loading;
    if (!loading && sender_ && senders_.count(sender_(cand))) return CLAIM_BUSY;
    counted(1);
    Entry &e = it != keys_.end() ? it->second : keys_[key];
    if (e.loading) {
      e.byorigin.emplace(origin_(cand, cid), e.waiting.size());
      e.waiting.push_back({cand, cid, 1});
      return CLAIM_WAIT;
    }
    e.load = {cand, cid, 1};
    e.loading = true;
    started(cand, key);
    *load = cand;
    return CLAIM_START;
  }

  // Decides without a candidate what needs none: CLAIM_REPEAT when probe (a request
  // on the stack) repeats one that waits for a load in flight, CLAIM_FULL when it would
  // be turned away; otherwise CLAIM_START, and the request needs a claim.
  LoadClaim absorb(const Key &key, const Rec *probe, int cid, long max) {
    MutexLock g(mtx_);
    auto it = keys_.find(key);
    if (it != keys_.end()) {
      Entry &e = it->second;
      if (!e.loading) return CLAIM_START;
      if (same_(e.load.cand, e.load.cid, probe, cid)) {
        e.load.answers++;
        return CLAIM_REPEAT;
      }
      size_t i = waiting_index(e, probe, cid);
      if (i < e.waiting.size()) {
        e.waiting[i].answers++;
        return CLAIM_REPEAT;
      }
    }
    return max > 0 && count_ >= (size_t)max ? CLAIM_FULL : CLAIM_START;
  }

  // cand's load has finished: the answers cand is owed, and the requests that waited.
  int finish(const Key &key, Rec *cand, std::vector<Request> *waiting) {
    MutexLock g(mtx_);
    auto it = keys_.find(key);
    if (it == keys_.end() || !it->second.loading || it->second.load.cand != cand) return 1;
    int answers = it->second.load.answers;
    waiting->swap(it->second.waiting);
    counted(-static_cast<int64_t>(1 + waiting->size()));
    ended(cand);
    keys_.erase(it);
    return answers;
  }

  // rec is being discarded; if it was being loaded, that load has failed and the
  // requests waiting for it stay queued behind the next load of the key.
  void forget(const Rec *rec) {
    MutexLock g(mtx_);
    auto r = byrec_.find(rec);
    if (r == byrec_.end()) return;
    auto it = keys_.find(r->second);
    ended(rec);
    if (it == keys_.end()) return;
    it->second.loading = false;
    counted(-1);
    if (it->second.waiting.empty()) keys_.erase(it);
  }

  // Requests holding a candidate: the loads in flight and those waiting for them.
  size_t count() {
    MutexLock g(mtx_);
    return count_;
  }

  // The waiting candidates, for the caller to free; the loading ones belong to their
  // loaders.
  std::vector<Rec *> clear() {
    std::vector<Rec *> out;
    MutexLock g(mtx_);
    for (auto &e : keys_)
      for (auto &w : e.second.waiting) out.push_back(w.cand);
    keys_.clear();
    byrec_.clear();
    senders_.clear();
    counted(-static_cast<int64_t>(count_));
    return out;
  }

 private:
  struct Entry {
    bool loading = false;
    Request load{};
    std::vector<Request> waiting;
    // Each waiting request's place in waiting, by origin.
    std::unordered_multimap<uint64_t, size_t> byorigin;
  };

  // The place of the waiting request that r with cid repeats, or waiting.size().
  size_t waiting_index(const Entry &e, const Rec *r, int cid) const {
    auto range = e.byorigin.equal_range(origin_(r, cid));
    for (auto it = range.first; it != range.second; ++it) {
      const Request &w = e.waiting[it->second];
      if (same_(w.cand, w.cid, r, cid)) return it->second;
    }
    return e.waiting.size();
  }

  // After a request left waiting, which happens once per failed load at most.
  void reindex(Entry &e) REQUIRES(mtx_) {
    e.byorigin.clear();
    for (size_t i = 0; i < e.waiting.size(); i++)
      e.byorigin.emplace(origin_(e.waiting[i].cand, e.waiting[i].cid), i);
  }

  // The count, and the process-wide gauge of both kinds of load together.
  void counted(int64_t delta) REQUIRES(mtx_) {
    count_ = static_cast<size_t>(static_cast<int64_t>(count_) + delta);
    metrics::add(metrics::queues.pending_loads, delta);
  }

  void started(Rec *cand, const Key &key) REQUIRES(mtx_) {
    byrec_.emplace(cand, key);
    if (sender_) senders_[sender_(cand)]++;
  }

  void ended(const Rec *cand) REQUIRES(mtx_) {
    byrec_.erase(cand);
    if (!sender_) return;
    auto s = senders_.find(sender_(cand));
    if (s != senders_.end() && --s->second == 0) senders_.erase(s);
  }

  SameFunc same_;
  OriginFunc origin_;
  SenderFunc sender_;
  Mutex mtx_;
  std::unordered_map<Key, Entry> keys_ GUARDED_BY(mtx_);
  // The key of every candidate being loaded, so that a discarded one is found at once.
  std::unordered_map<const Rec *, Key> byrec_ GUARDED_BY(mtx_);
  // The senders of the candidates being loaded, with how many each has.
  std::unordered_map<uint64_t, int> senders_ GUARDED_BY(mtx_);
  size_t count_ GUARDED_BY(mtx_) = 0;
};
