/*
 * Keeps one counter per key in a list ordered by first miss, plus a map from key to list node, and
 * the two must change together. Lookups go through current(), which drops an expired counter.
 */
#include "accounts/lockout.h"

#include "util/util.h"

void Lockout::configure(int max, int window, size_t capacity) {
  max_ = max > 0 ? max : 0;
  window_ = window > 0 ? window : 1;
  // At least 1, so a full map in failed() has a front to evict.
  capacity_ = capacity > 0 ? capacity : 1;
  clear();
}

void Lockout::clear() {
  keys_.clear();
  order_.clear();
}

Lockout::Counter *Lockout::current(const std::string &key, int now) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return nullptr;
  if (TICK_DIFF(now, it->second->ends) < 0) return &*it->second;
  order_.erase(it->second);
  keys_.erase(it);
  return nullptr;
}

bool Lockout::locked(const std::string &key, int now) {
  if (!max_) return false;
  Counter *c = current(key, now);
  return c && c->count >= max_;
}

bool Lockout::failed(const std::string &key, int now) {
  if (!max_) return false;
  Counter *c = current(key, now);
  if (!c) {
    if (keys_.size() >= capacity_) {
      keys_.erase(order_.front().key);
      order_.pop_front();
    }
    order_.push_back(Counter{key, 0, TICK_MAKE(now + window_)});
    c = &order_.back();
    keys_[key] = std::prev(order_.end());
  }
  // Misses during a lockout neither extend it nor report it again.
  if (c->count >= max_) return false;
  if (++c->count < max_) return false;
  // With max 3 and window 30000, misses at 0, 100 and 200 lock until 30200.
  c->ends = TICK_MAKE(now + window_);
  return true;
}

void Lockout::succeeded(const std::string &key) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  order_.erase(it->second);
  keys_.erase(it);
}
