// The order in which the sql module's connections take queued statements, driven without
// a database: each case queues statements, lets numbered workers take and finish them as
// the connection threads do, and checks what each take hands out, that a take waits when
// nothing may run yet, and in which order unload finds what is left.
#include "db/sql_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/metrics.h"
#include "util/util.h"

using namespace sql_internal;
using namespace std::chrono_literals;

namespace {

// Long enough for a loaded machine under a sanitizer; a take that is wrongly still
// waiting then fails the case instead of hanging it.
constexpr auto BOUND = 10s;

enum Op {
  TAKE,    // worker takes at once: the statements of arg, in order ("" for none: the pool stops)
  WAITS,   // worker's take finds nothing it may run and waits
  GETS,    // the waiting take of worker ends with arg
  FINISH,  // worker's statements have run
  QUEUE,   // the statements of arg are queued
  IDLE,    // arg other workers are counted as waiting in take
  HALT,    // a worker gives up: the pool stops
  OLDEST,  // the oldest statement queued or running is arg ("" for none), as published
};

struct Step {
  Op op;
  int worker;
  const char *arg;
};

// A statement is named by its label: the first letter is its key; "|" starts a statement
// without a key, "!" the marker unload queues to stop the pool.
struct Case {
  const char *name;
  int batch;
  const char *queue;
  std::vector<Step> steps;
  // What take_left hands back at the end, in order.
  const char *left;
};

const Case cases[] = {
    {"one worker runs everything in queue order, fences included",
     1,
     "a1 b1 a2 |x c1 a3",
     {{TAKE, 0, "a1"},
      {FINISH, 0, ""},
      {TAKE, 0, "b1"},
      {FINISH, 0, ""},
      {TAKE, 0, "a2"},
      {FINISH, 0, ""},
      {TAKE, 0, "|x"},
      {FINISH, 0, ""},
      {TAKE, 0, "c1"},
      {FINISH, 0, ""},
      {TAKE, 0, "a3"},
      {FINISH, 0, ""}},
     ""},
    {"a key runs one statement at a time, other keys beside it",
     1,
     "a1 a2 b1",
     {{TAKE, 0, "a1"},
      {TAKE, 1, "b1"},
      {WAITS, 2, ""},
      {FINISH, 0, ""},
      {GETS, 2, "a2"},
      {FINISH, 1, ""},
      {FINISH, 2, ""}},
     ""},
    {"the oldest ready statement goes first, not the key freed last",
     1,
     "a1 b1 a2 b2",
     {{TAKE, 0, "a1"},
      {TAKE, 1, "b1"},
      {FINISH, 1, ""},
      {FINISH, 0, ""},
      {TAKE, 0, "a2"},
      {TAKE, 1, "b2"},
      {FINISH, 0, ""},
      {FINISH, 1, ""}},
     ""},
    {"a statement without a key waits for those before it and runs alone",
     1,
     "a1 b1 |x c1",
     {{TAKE, 0, "a1"},
      {TAKE, 1, "b1"},
      {FINISH, 0, ""},
      {WAITS, 2, ""},
      {FINISH, 1, ""},
      {GETS, 2, "|x"},
      {WAITS, 0, ""},
      {FINISH, 2, ""},
      {GETS, 0, "c1"},
      {FINISH, 0, ""}},
     ""},
    {"fences one after another, and keyed statements between them",
     1,
     "|x |y a1 |z",
     {{TAKE, 0, "|x"},
      {WAITS, 1, ""},
      {FINISH, 0, ""},
      {GETS, 1, "|y"},
      {FINISH, 1, ""},
      {TAKE, 0, "a1"},
      {WAITS, 1, ""},
      {FINISH, 0, ""},
      {GETS, 1, "|z"},
      {FINISH, 1, ""}},
     ""},
    {"a batch takes a key's next statement along, never a fence",
     4,
     "a1 a2 b1 |x c1",
     {{TAKE, 0, "a1 a2 b1"},
      {WAITS, 1, ""},
      {FINISH, 0, ""},
      {GETS, 1, "|x"},
      {FINISH, 1, ""},
      {TAKE, 0, "c1"},
      {FINISH, 0, ""}},
     ""},
    {"a batch ends at its size; the key's statement left behind does not run beside it",
     2,
     "a1 b1 a2 c1 a3",
     {{TAKE, 0, "a1 b1"},
      {TAKE, 1, "c1"},
      {WAITS, 2, ""},
      {FINISH, 0, ""},
      {GETS, 2, "a2 a3"},
      {FINISH, 1, ""},
      {FINISH, 2, ""}},
     ""},
    {"the ready statements are shared among the workers waiting, at least one each",
     8,
     "a1 b1 c1 d1 e1 f1 g1 h1",
     {{IDLE, 0, "2"},
      {TAKE, 0, "a1 b1"},
      {IDLE, 0, "9"},
      {TAKE, 1, "c1"},
      {IDLE, 0, "0"},
      {TAKE, 2, "d1 e1 f1 g1 h1"},
      {FINISH, 0, ""},
      {FINISH, 1, ""},
      {FINISH, 2, ""}},
     ""},
    {"a statement queued for a running key waits; one of another key runs at once",
     1,
     "a1",
     {{TAKE, 0, "a1"},
      {QUEUE, 0, "b1"},
      {TAKE, 1, "b1"},
      {QUEUE, 0, "a2"},
      {WAITS, 2, ""},
      {FINISH, 0, ""},
      {GETS, 2, "a2"},
      {FINISH, 1, ""},
      {FINISH, 2, ""}},
     ""},
    {"a statement queued behind a fence waits for it",
     1,
     "a1 |x",
     {{TAKE, 0, "a1"},
      {QUEUE, 0, "b1"},
      {WAITS, 1, ""},
      {FINISH, 0, ""},
      {GETS, 1, "|x"},
      {WAITS, 0, ""},
      {FINISH, 1, ""},
      {GETS, 0, "b1"},
      {FINISH, 0, ""}},
     ""},
    {"the stop marker stops the pool once what was queued before it has run",
     1,
     "a1 !stop",
     {{TAKE, 0, "a1"},
      {WAITS, 1, ""},
      {FINISH, 0, ""},
      {GETS, 1, ""},
      {TAKE, 0, ""},
      {QUEUE, 0, "b1"},
      {TAKE, 1, ""}},
     "b1"},
    {"a worker that gives up ends the waiting takes and leaves the queue to unload",
     1,
     "a1 a2 |x b1",
     {{TAKE, 0, "a1"}, {WAITS, 1, ""}, {HALT, 0, ""}, {GETS, 1, ""}, {FINISH, 0, ""}},
     "a2 |x b1"},
    {"the oldest outstanding statement stays until it finishes, whatever finishes after it",
     1,
     "a1 b1 a2 c1 |x d1",
     {{OLDEST, 0, "a1"},
      {TAKE, 0, "a1"},
      {TAKE, 1, "b1"},
      {TAKE, 2, "c1"},
      {OLDEST, 0, "a1"},
      {FINISH, 1, ""},
      {FINISH, 2, ""},
      {OLDEST, 0, "a1"},
      {FINISH, 0, ""},
      {OLDEST, 0, "a2"},
      {TAKE, 0, "a2"},
      {FINISH, 0, ""},
      {OLDEST, 0, "|x"},
      {TAKE, 0, "|x"},
      {FINISH, 0, ""},
      {OLDEST, 0, "d1"},
      {TAKE, 0, "d1"},
      {FINISH, 0, ""},
      {OLDEST, 0, ""}},
     ""},
    {"unload finds what is left oldest first, segment by segment",
     1,
     "b1 a1 c1 a2 |x d1 |y e1 !stop",
     {{TAKE, 0, "b1"}},
     "a1 c1 a2 |x d1 |y e1 !stop"},
};

struct Took {
  int n = -1;
  bool waited = false;
  db_cmd *cmds[MAX_BATCH] = {};
};

std::vector<std::string> split(const char *s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string w; in >> w;) v.push_back(w);
  return v;
}

std::string label(const db_cmd *cmd) {
  return static_cast<const char *>(cmd->clos);
}

std::string labels(const Took &t) {
  std::string s;
  for (int i = 0; i < t.n; i++) s += (i ? " " : "") + label(t.cmds[i]);
  return s;
}

// The state of a freshly loaded module, as its entry leaves it.
void reset(int b) {
  reset_order();
  batch = b;
}

int waiting() {
  MutexLock g(schedmtx);
  return idle;
}

class Driver {
 public:
  void queue(const char *names) {
    for (const std::string &w : split(names)) {
      names_.push_back(w);
      auto *cmd = static_cast<db_cmd *>(amalloc(sizeof(db_cmd)));
      memset(cmd, 0, sizeof *cmd);
      cmd->clos = names_.back().data();
      if (w[0] == '|')
        cmd->flags = BARRIER;
      else if (w[0] == '!')
        cmd->flags = BARRIER | STOP;
      else
        cmd->key = static_cast<unsigned char>(w[0]);
      enqueue(cmd);
      queued_[w] = cmd->queued_ns;
    }
  }

  void step(const Step &s) {
    static const char *const ops[] = {"take",  "waits", "gets", "finish",
                                      "queue", "idle",  "halt", "oldest"};
    SCOPED_TRACE(testing::Message() << ops[s.op] << " " << s.worker << " \"" << s.arg << "\"");
    switch (s.op) {
      case TAKE: {
        ASSERT_FALSE(held_.count(s.worker)) << "the worker still holds statements";
        Took t = bounded(start());
        EXPECT_FALSE(t.waited) << "the take waited";
        check(s.worker, t, s.arg);
        break;
      }
      case WAITS: {
        ASSERT_FALSE(pending_.valid()) << "one waiting take at a time";
        pending_ = start();
        pending_worker_ = s.worker;
        auto until = std::chrono::steady_clock::now() + BOUND;
        while (waiting() != 1) {
          if (pending_.wait_for(1ms) == std::future_status::ready) {
            Took t = pending_.get();
            ADD_FAILURE() << "the take did not wait: it took \"" << labels(t) << "\"";
            keep(s.worker, t);
            return;
          }
          if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "the take neither waited nor returned";
            return;
          }
        }
        break;
      }
      case GETS: {
        ASSERT_TRUE(pending_.valid()) << "no take waits";
        ASSERT_EQ(pending_worker_, s.worker);
        Took t = bounded(std::move(pending_));
        EXPECT_TRUE(t.waited) << "the take did not report that it waited";
        check(s.worker, t, s.arg);
        break;
      }
      case FINISH: {
        auto it = held_.find(s.worker);
        ASSERT_NE(it, held_.end()) << "the worker holds nothing";
        const Took t = it->second;
        held_.erase(it);
        uint64_t keys[MAX_BATCH], seqs[MAX_BATCH];
        for (int i = 0; i < t.n; i++) {
          keys[i] = t.cmds[i]->key;
          seqs[i] = t.cmds[i]->seq;
        }
        int flags = t.cmds[0]->flags;
        for (int i = 0; i < t.n; i++) afree(t.cmds[i]);
        finished(keys, seqs, t.n, flags);
        break;
      }
      case QUEUE:
        queue(s.arg);
        break;
      case IDLE: {
        MutexLock g(schedmtx);
        idle = atoi(s.arg);
        break;
      }
      case HALT:
        halt();
        break;
      case OLDEST: {
        int64_t want = *s.arg ? queued_.at(s.arg) : 0;
        EXPECT_EQ(metrics::db.oldest_queued_ns.load(), want);
        break;
      }
    }
  }

  std::string left() {
    std::string s;
    while (db_cmd *cmd = take_left()) {
      s += (s.empty() ? "" : " ") + label(cmd);
      afree(cmd);
    }
    return s;
  }

  ~Driver() {
    if (pending_.valid()) {
      ADD_FAILURE() << "a take still waits at the end";
      keep(pending_worker_, bounded(std::move(pending_)));
    }
    for (auto &kv : held_)
      for (int i = 0; i < kv.second.n; i++) afree(kv.second.cmds[i]);
    left();
  }

 private:
  static std::future<Took> start() {
    return std::async(std::launch::async, [] {
      Took t;
      t.n = take(t.cmds, &t.waited);
      return t;
    });
  }

  // A take that does not return in time is ended by stopping the pool.
  static Took bounded(std::future<Took> f) {
    if (f.wait_for(BOUND) != std::future_status::ready) {
      ADD_FAILURE() << "the take still waits";
      halt();
    }
    return f.get();
  }

  void keep(int worker, const Took &t) {
    if (t.n > 0) held_[worker] = t;
  }

  void check(int worker, const Took &t, const char *want) {
    EXPECT_EQ(labels(t), want);
    keep(worker, t);
  }

  std::deque<std::string> names_;
  // When each statement was queued, by label.
  std::map<std::string, int64_t> queued_;
  std::map<int, Took> held_;
  std::future<Took> pending_;
  int pending_worker_ = -1;
};

TEST(SqlOrder, TakesFinishesAndWhatIsLeft) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.batch);
    Driver run;
    run.queue(c.queue);
    for (const Step &s : c.steps) run.step(s);
    EXPECT_EQ(run.left(), c.left);
  }
  reset(1);
}

}  // namespace
