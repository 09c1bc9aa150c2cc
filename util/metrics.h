// Process-wide counters of what the server does, incremented where the events happen
// and read by the metrics module. Every operation is one relaxed atomic add on a
// preallocated slot: no lock, no allocation, safe on any thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>

namespace metrics {

using Counter = std::atomic<uint64_t>;

// Upper bounds in seconds of the latency buckets; the last bucket is +Inf.
constexpr double bucket_bounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                    0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};
constexpr int BUCKETS = sizeof bucket_bounds / sizeof bucket_bounds[0] + 1;

struct Histogram {
  Counter buckets[BUCKETS];
  Counter sum_ns;
  void observe_ns(uint64_t ns);
};

// A steady-clock time in nanoseconds, for the start of what a histogram times.
inline int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Steady-clock microseconds modulo 2^32: a difference of two is right for 71 minutes.
inline uint32_t now_us32() {
  return (uint32_t)(now_ns() / 1000);
}

// Observes the time from start (of now_us32) to the end of its scope.
struct Timer {
  Histogram &h;
  uint32_t start_us;
  Timer(Histogram &hist, uint32_t start) : h(hist), start_us(start) {}
  ~Timer() { h.observe_ns((uint64_t)(uint32_t)(now_us32() - start_us) * 1000); }
};

// Apart by thread: the receive thread's counters, then the database worker's.
struct alignas(64) Traffic {
  // By answer code 0 to 4.
  Counter player_logins[5];
  Counter zone_logins[5];
  Counter datagrams_valid;
  Counter datagrams_malformed;
  Counter datagrams_unconnected;
  Counter commands_run;
  Counter commands_denied;
  Counter private_messages;
  Counter chat_lines;
  // Gauges: players with at least one link, records in the player registry's list.
  std::atomic<int64_t> players_online;
  std::atomic<int64_t> players_stored;
  Histogram login_decision;
};

struct alignas(64) Database {
  Counter statements_ok;
  Counter statements_error;
  Counter reconnects;
  // Statements queued or running.
  std::atomic<int64_t> queue_depth;
  // The link: 1 from a connection until a reconnection fails (see db_connected).
  std::atomic<int> connected;
  Histogram statement;
  // now_ns() at which the oldest statement still queued or running was queued; 0 when
  // none is. Kept by the statement order as statements finish, so reading it walks nothing.
  std::atomic<int64_t> oldest_queued_ns;
  // now_ns() of the database's last answer: a statement's result or error, a connection made.
  std::atomic<int64_t> answered_ns;
  // Wall-clock seconds at which the last periodic save ended with every statement
  // written; 0 before the first.
  std::atomic<int64_t> last_save;
};

// The lengths of the queues between threads, kept by their owners as they change.
struct alignas(64) Queues {
  // Player and zone logins held for a hash (the password module's checks).
  std::atomic<int64_t> hashing;
  // Bytes of the blocks of net's send queues, direct datagrams and copies.
  std::atomic<int64_t> send_bytes;
  // Log lines waiting for the logging thread.
  std::atomic<int64_t> log_lines;
  // Logins holding a record while a load from the database is in flight or waited for.
  std::atomic<int64_t> pending_loads;
};

// What a bound turned away: requests dropped unanswered, lines the log could not keep.
struct alignas(64) Drops {
  // Logins beyond SQL:MaxPendingLoads while the database is slow or away.
  Counter pending_loads;
  // Zone logins of an address that already has a zone load in flight.
  Counter zone_login_busy;
  // Logins beyond Security:MaxPendingHashes (or their zone's share) waiting for a hash.
  Counter pending_hashes;
  // Zone logins beyond Security:MaxPendingZoneChecks (in all or per ServerID).
  Counter zone_checks;
  // Beyond Security:MaxCommandsPerSecond, MaxChatLinesPerSecond, MaxPrivateMessagesPerSecond.
  Counter commands;
  Counter chat_lines;
  Counter private_messages;
  // Oldest log lines dropped from a full log queue.
  Counter log_lines;
  // Messages to many players whose copies were dropped: their sender had Net:MaxQueuedCopies
  // queued, or the queued copies held their bound.
  Counter fanouts;
  // Login log rows beyond Accounts:LoginLogBacklog waiting to be written.
  Counter login_log;
};

extern Traffic traffic;
extern Database db;
extern Drops drops;
extern Queues queues;

inline void count(Counter &c) {
  c.fetch_add(1, std::memory_order_relaxed);
}

inline void add(std::atomic<int64_t> &g, int64_t delta) {
  g.fetch_add(delta, std::memory_order_relaxed);
}

// Seconds since the process started.
double uptime_seconds();

// Wall-clock seconds since 1970 at which the process started.
double start_time_seconds();

// While a statement waits, a database that has not answered for this long is counted as
// gone: a stopped server leaves the link up for as long as the client's read time-out.
constexpr int64_t DB_SILENT_NS = 5'000'000'000;

// Seconds since the oldest statement still queued or running was queued, 0 for none.
double db_oldest_queued_seconds();

// Whether the database is usable: the link is up, and no statement has waited
// DB_SILENT_NS without the database answering anything meanwhile.
bool db_connected();

}  // namespace metrics
