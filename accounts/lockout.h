// Counters of wrong passwords per key (a name, an address, a group): the password
// module's login lockout and the group logins. Not thread-safe: callers hold their own lock.
#pragma once

#include <stddef.h>

#include <list>
#include <string>
#include <unordered_map>

class Lockout {
 public:
  // max 0 turns the counting off. window in hundredths of a second; at most capacity
  // keys are counted, the one counted first is forgotten first.
  void configure(int max, int window, size_t capacity);
  bool enabled() const { return max_ > 0; }
  // True while key has reached the limit within its window. now: current_ticks().
  bool locked(const std::string &key, int now);
  // A wrong password for key; true when this one reached the limit.
  bool failed(const std::string &key, int now);
  void succeeded(const std::string &key);
  size_t size() const { return keys_.size(); }
  void clear();

 private:
  struct Counter {
    std::string key;
    int count;
    // The window ends here: from the first miss, and once the limit is reached from
    // the miss that reached it, so a lockout lasts a whole window.
    int ends;
  };
  typedef std::list<Counter> Order;
  // The counter of key, or null once its window has ended (then it is gone).
  Counter *current(const std::string &key, int now);

  int max_ = 0;
  int window_ = 0;
  size_t capacity_ = 0;
  Order order_;
  std::unordered_map<std::string, Order::iterator> keys_;
};
