// The log lines the modules write, as a test sees them: the one CB_LOG sink of the tests.
// CB_LOG takes a plain function, so the lines live in one store of the process; a test
// has one LogCapture at a time. Every wait is bounded and says whether its event came.
#pragma once

#include <stddef.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/logman.h"
#include "core/module.h"

struct LoggedLine {
  std::string line;
  // The thread that called the sink: the logging thread, or the caller of a synchronous line.
  std::thread::id thread;
};

class LogCapture {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  // Forgets what an earlier capture kept and registers the sink on mm.
  explicit LogCapture(ModmanIface *mm) : mm_(mm) {
    clear();
    attach();
  }
  ~LogCapture() { detach(); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  // Callbacks run in the order they were registered: detach and attach again to see the
  // lines after a sink registered meanwhile.
  void attach() {
    if (attached_) return;
    mm_->RegCallback(CB_LOG, reinterpret_cast<void *>(sink));
    attached_ = true;
  }
  void detach() {
    if (!attached_) return;
    mm_->UnregCallback(CB_LOG, reinterpret_cast<void *>(sink));
    attached_ = false;
  }

  static void clear() {
    std::lock_guard<std::mutex> g(store().mtx);
    store().lines.clear();
    store().cursor = 0;
  }

  static std::vector<LoggedLine> entries() {
    std::lock_guard<std::mutex> g(store().mtx);
    return store().lines;
  }

  static std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(store().mtx);
    return texts(0, store().lines.size());
  }

  // Waits up to bound until n lines have arrived; returns every line that has.
  static std::vector<LoggedLine> wait_count(size_t n, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> g(store().mtx);
    store().cv.wait_for(g, bound, [&] { return store().lines.size() >= n; });
    return store().lines;
  }

  // Waits up to bound for a line equal to line among those from index from on; its
  // index, or npos when it has not come.
  static size_t wait_line(const std::string &line, size_t from, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> g(store().mtx);
    size_t at = npos;
    store().cv.wait_for(g, bound, [&] {
      for (size_t i = from; i < store().lines.size(); i++)
        if (store().lines[i].line == line) {
          at = i;
          return true;
        }
      return false;
    });
    return at;
  }

  // The lines since the previous take up to the first equal to marker, which a test has
  // had logged after everything it wants to see; the next take starts after the marker.
  // Nothing when the marker has not come within bound.
  static std::optional<std::vector<std::string>> take_until(const std::string &marker,
                                                            std::chrono::seconds bound) {
    size_t from;
    {
      std::lock_guard<std::mutex> g(store().mtx);
      from = store().cursor;
    }
    size_t at = wait_line(marker, from, bound);
    if (at == npos) return std::nullopt;
    std::lock_guard<std::mutex> g(store().mtx);
    store().cursor = at + 1;
    return texts(from, at);
  }

 private:
  struct Store {
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<LoggedLine> lines;
    size_t cursor = 0;
  };
  static Store &store() {
    static Store s;
    return s;
  }
  // Under store().mtx.
  static std::vector<std::string> texts(size_t from, size_t to) {
    std::vector<std::string> out;
    for (size_t i = from; i < to; i++) out.push_back(store().lines[i].line);
    return out;
  }
  static void sink(const char *line) {
    std::lock_guard<std::mutex> g(store().mtx);
    store().lines.push_back({line, std::this_thread::get_id()});
    store().cv.notify_all();
  }

  ModmanIface *mm_;
  bool attached_ = false;
};
