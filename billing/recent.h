// What the billing module remembers for a few seconds only (ServerIDs lately found
// absent, the budgets of addresses that lately asked for them): memory in proportion to
// what came in over those seconds, however long a flood goes on. Header only; under the
// caller's lock.
#pragma once

#include <stddef.h>

#include <deque>
#include <unordered_map>
#include <utility>

#include "util/util.h"

// Values by key, each forgotten once it has not been touched for a given number of
// ticks (current_ticks()).
template <typename Key, typename Value>
class Recent {
 public:
  explicit Recent(int ticks) : ticks_(ticks) {}

  // key's value, or null when it was not touched within the last ticks.
  Value *find(const Key &key, int now) {
    forget_old(now);
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second.value;
  }

  // key's value, value-initialised when it was not there; remembered from now on.
  Value &touch(const Key &key, int now) {
    forget_old(now);
    Entry &e = values_[key];
    e.touched = now;
    order_.emplace_back(now, key);
    return e.value;
  }

  // Keys remembered, as of the last call.
  size_t size() const { return values_.size(); }

  void clear() {
    values_.clear();
    order_.clear();
  }

 private:
  struct Entry {
    int touched = 0;
    Value value{};
  };

  // A key touched again stays in order_ under its older tick too; that one is passed
  // over.
  void forget_old(int now) {
    while (!order_.empty() && TICK_DIFF(now, order_.front().first) >= ticks_) {
      auto it = values_.find(order_.front().second);
      if (it != values_.end() && it->second.touched == order_.front().first) values_.erase(it);
      order_.pop_front();
    }
  }

  int ticks_;
  std::unordered_map<Key, Entry> values_;
  // Every touch, oldest first.
  std::deque<std::pair<int, Key>> order_;
};
