// The order of statements.
//
// The queue is a list of segments, each closed by a statement without a key. Only the
// first segment runs: its keyed statements in parallel, one per key at a time, the
// oldest ready one first (so one worker runs everything in queue order), and its closing
// statement alone once they are all done. Keys are hashed: two keys that collide are
// merely kept in order with each other.
#include "db/sql_internal.h"

#include <stdint.h>

#include <algorithm>
#include <utility>

#include "util/metrics.h"
#include "util/mutex.h"
#include "util/util.h"

namespace sql_internal {

void reset_order() {
  MutexLock g(schedmtx);
  segs.clear();
  segs.emplace_back();
  barrier_running = halted = false;
  idle = 0;
  nextseq = 0;
  outstanding.clear();
  outstanding_base = 0;
  metrics::db.oldest_queued_ns.store(0, std::memory_order_relaxed);
}

// Amortised constant: each entry is passed over once, when it leaves the front.
static void done(uint64_t seq) REQUIRES(schedmtx) {
  if (seq < outstanding_base || seq - outstanding_base >= outstanding.size()) return;
  outstanding[seq - outstanding_base].done = true;
  while (!outstanding.empty() && outstanding.front().done) {
    outstanding.pop_front();
    outstanding_base++;
  }
  metrics::db.oldest_queued_ns.store(outstanding.empty() ? 0 : outstanding.front().queued_ns,
                                     std::memory_order_relaxed);
}

void gone(uint64_t seq) {
  MutexLock g(schedmtx);
  done(seq);
}

// Puts the chain first..last (last->next null) behind the list head..tail.
void append(db_cmd *&head, db_cmd *&tail, db_cmd *first, db_cmd *last) {
  if (tail)
    tail->next = first;
  else
    head = first;
  tail = last;
}

void enqueue(db_cmd *cmd) {
  cmd->queued_ns = metrics::now_ns();
  {
    MutexLock g(schedmtx);
    cmd->seq = nextseq++;
    if (outstanding.empty())
      metrics::db.oldest_queued_ns.store(cmd->queued_ns, std::memory_order_relaxed);
    outstanding.push_back({cmd->queued_ns, false});
    if (segs.back().barrier) segs.emplace_back();
    segment &s = segs.back();
    if (cmd->flags & BARRIER) {
      s.barrier = cmd;
    } else {
      keyq &q = s.keys[cmd->key];
      cmd->next = nullptr;
      append(q.head, q.tail, cmd, cmd);
      if (!q.running && q.head == cmd) s.ready.emplace(cmd->seq, cmd->key);
      s.left++;
    }
  }
  schedcv.notify_one();
}

// A ready entry is stale once its statement was taken along with an earlier one of its
// key into a batch, or its key has run since: such entries are skipped. The n statements
// in out were taken by the caller: their keys are its own.
static bool ready_valid(segment &s, std::pair<uint64_t, uint64_t> e, db_cmd *const *out, int n) {
  auto it = s.keys.find(e.second);
  if (it == s.keys.end() || !it->second.head || it->second.head->seq != e.first) return false;
  if (!it->second.running) return true;
  for (int i = 0; i < n; i++)
    if (out[i]->key == e.second) return true;
  return false;
}

int take(db_cmd **out, bool *waited) {
  UniqueLock lk(schedmtx);
  *waited = false;
  for (;;) {
    if (halted) return 0;
    segment &s = segs.front();
    while (!s.ready.empty() && !ready_valid(s, s.ready.top(), out, 0)) s.ready.pop();
    if (!s.ready.empty()) {
      // Each entry of ready is at least one statement.
      size_t most = static_cast<size_t>(batch);
      if (idle)
        most = std::min(most, std::max<size_t>(1, s.ready.size() / static_cast<size_t>(idle + 1)));
      int n = 0;
      while (static_cast<size_t>(n) < most && !s.ready.empty()) {
        std::pair<uint64_t, uint64_t> e = s.ready.top();
        s.ready.pop();
        if (!ready_valid(s, e, out, n)) continue;
        keyq &q = s.keys[e.second];
        db_cmd *cmd = q.head;
        q.head = cmd->next;
        if (!q.head) q.tail = nullptr;
        q.running = true;
        out[n++] = cmd;
        // The key's next statement may follow it in the same round trip.
        if (q.head && static_cast<size_t>(n) < most) s.ready.emplace(q.head->seq, e.second);
      }
      return n;
    }
    if (s.left == 0 && s.barrier && !barrier_running) {
      db_cmd *cmd = s.barrier;
      if (cmd->flags & STOP) {
        s.barrier = nullptr;
        halted = true;
        done(cmd->seq);
        lk.unlock();
        schedcv.notify_all();
        afree(cmd);
        return 0;
      }
      barrier_running = true;
      out[0] = cmd;
      return 1;
    }
    *waited = true;
    idle++;
    lk.wait(schedcv);
    idle--;
  }
}

// The keys of the n statements a worker took, once they have all run; flags are those
// of the first (a statement without a key is alone).
void finished(const uint64_t *keys, const uint64_t *seqs, int n, int flags) {
  bool all = false;
  {
    MutexLock g(schedmtx);
    for (int i = 0; i < n; i++) done(seqs[i]);
    segment &s = segs.front();
    if (flags & BARRIER) {
      barrier_running = false;
      segs.pop_front();
      if (segs.empty()) segs.emplace_back();
      all = true;
    } else {
      for (int i = 0; i < n; i++) {
        s.left--;
        auto it = s.keys.find(keys[i]);
        // A key taken more than once is released at its first.
        if (it == s.keys.end() || !it->second.running) continue;
        it->second.running = false;
        if (it->second.head)
          s.ready.emplace(it->second.head->seq, keys[i]);
        else
          s.keys.erase(it);
      }
      all = n > 1;
    }
  }
  if (all)
    schedcv.notify_all();
  else
    schedcv.notify_one();
}

void halt() {
  {
    MutexLock g(schedmtx);
    halted = true;
  }
  schedcv.notify_all();
}

// The oldest statement still queued, for unload once the workers have stopped.
db_cmd *take_left() {
  MutexLock g(schedmtx);
  db_cmd *best = nullptr;
  keyq *bestq = nullptr;
  for (segment &s : segs) {
    for (auto &kv : s.keys)
      if (kv.second.head && (!best || kv.second.head->seq < best->seq)) {
        best = kv.second.head;
        bestq = &kv.second;
      }
    if (s.barrier && (!best || s.barrier->seq < best->seq)) {
      best = s.barrier;
      bestq = nullptr;
    }
    if (best) break;
  }
  if (!best) return nullptr;
  if (bestq) {
    bestq->head = best->next;
    if (!bestq->head) bestq->tail = nullptr;
  } else {
    for (segment &s : segs)
      if (s.barrier == best) s.barrier = nullptr;
  }
  return best;
}

}  // namespace sql_internal
