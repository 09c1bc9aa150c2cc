// Holds the first thread that reaches it (in a result function, a log sink) until the
// test opens it; later ones pass. Bounded: a gate never opened lets its thread go after
// 60 s, so a failed test ends with its message instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class Gate {
 public:
  static constexpr std::chrono::seconds bound{60};

  // Closed again, with nobody held.
  void reset() {
    std::lock_guard<std::mutex> g(mtx_);
    entered_ = open_ = false;
  }

  // On the thread to hold.
  void hold() {
    std::unique_lock<std::mutex> g(mtx_);
    if (entered_) return;
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(g, bound, [this] { return open_; });
  }

  // Whether a thread has been held by now, waiting for one up to the bound.
  bool wait_entered() {
    std::unique_lock<std::mutex> g(mtx_);
    return cv_.wait_for(g, bound, [this] { return entered_; });
  }

  void open() {
    std::lock_guard<std::mutex> g(mtx_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mtx_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};
