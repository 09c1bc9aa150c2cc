#ifndef UTIL_MUTEX_H
#define UTIL_MUTEX_H

// Locks that clang's thread-safety analysis reads (-Wthread-safety): a field says which
// lock guards it (GUARDED_BY), a function which lock it expects held (REQUIRES) or takes
// itself (EXCLUDES), and a lock which locks are taken before it (ACQUIRED_AFTER). Under
// g++ the attributes are nothing. The wrappers keep Mutex's member names, so a
// std::lock_guard or std::condition_variable_any works on them unchanged; what the
// analysis follows is Mutex's own lock/unlock and the holds below.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // For a hold that must hand std::condition_variable its own lock (UniqueLock).
  std::mutex &native() { return m_; }

 private:
  std::mutex m_;
};

// The analysis treats a second hold by the same thread as an error, so code that takes a
// RecursiveMutex again through a call chain says so where the lock is declared.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::recursive_mutex m_;
};

// A hold for the rest of the scope, as std::lock_guard.
template <class M>
class SCOPED_CAPABILITY LockHold {
 public:
  explicit LockHold(M &m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~LockHold() RELEASE() { m_.unlock(); }
  LockHold(const LockHold &) = delete;
  LockHold &operator=(const LockHold &) = delete;

 private:
  M &m_;
};
using MutexLock = LockHold<Mutex>;
using RecursiveMutexLock = LockHold<RecursiveMutex>;

// A hold that may be let go and taken again, and waited on with a std::condition_variable
// (which releases it while it sleeps and has it again when it returns), as
// std::unique_lock<std::mutex>. A function handed a caller's hold (to wait with it) says
// REQUIRES of the lock, and lets the lock go and takes it again itself (m.unlock(),
// m.lock()): the analysis knows the lock there, not the hold it came in; the hold owns
// it again once it is taken back.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex &m) ACQUIRE(m) : lk_(m.native()) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock &) = delete;
  UniqueLock &operator=(const UniqueLock &) = delete;
  void lock() ACQUIRE() { lk_.lock(); }
  void unlock() RELEASE() { lk_.unlock(); }
  // The predicate runs with the lock held; the analysis does not see that, so a lambda
  // that reads guarded fields says REQUIRES of the lock.
  void wait(std::condition_variable &cv) { cv.wait(lk_); }
  template <class Pred>
  void wait(std::condition_variable &cv, Pred pred) {
    cv.wait(lk_, pred);
  }
  template <class Rep, class Period>
  std::cv_status wait_for(std::condition_variable &cv,
                          const std::chrono::duration<Rep, Period> &d) {
    return cv.wait_for(lk_, d);
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(std::condition_variable &cv, const std::chrono::duration<Rep, Period> &d,
                Pred pred) {
    return cv.wait_for(lk_, d, pred);
  }
  template <class Clock, class Dur>
  std::cv_status wait_until(std::condition_variable &cv,
                            const std::chrono::time_point<Clock, Dur> &t) {
    return cv.wait_until(lk_, t);
  }
  template <class Clock, class Dur, class Pred>
  bool wait_until(std::condition_variable &cv, const std::chrono::time_point<Clock, Dur> &t,
                  Pred pred) {
    return cv.wait_until(lk_, t, pred);
  }

 private:
  std::unique_lock<std::mutex> lk_;
};

#endif
