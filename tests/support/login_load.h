// Zones sending logins of new names to a real biller, as the fault tests put load on
// it: each zone keeps a window of outstanding requests and sends a name again under a
// new cid when its login found no answer.
//
//   LoginLoad load(biller, 4, "k");
//   ...
//   load.stop();
//   load.admitted();  // every name a zone was told it may use
#pragma once

#include <time.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proto/protocol.h"
#include "tests/support/biller_fixture.h"

namespace e2e {

using namespace bproto;

inline long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

inline constexpr int WINDOW = 8;
// A login unanswered for this long is sent again under a new cid, as a zone would.
inline constexpr int RETRY_MS = sanitized ? 3000 : 1000;

// Zones sending logins of new names, each in a window of outstanding requests, until
// stop() is called; a name whose login found no answer is sent again. Records every
// name a zone was told it may use.
class LoginLoad {
 public:
  LoginLoad(BillerFixture &b, int zones, const std::string &prefix) : prefix_(prefix) {
    for (int z = 0; z < zones; z++) {
      auto c = b.zone(static_cast<uint32_t>(200 + z));
      if (!c) {
        ADD_FAILURE() << "zone " << z << " not admitted";
        return;
      }
      clients_.push_back(std::move(c));
    }
    for (int z = 0; z < zones; z++) threads_.emplace_back([this, z] { run(z); });
  }

  ~LoginLoad() { stop(); }

  void stop() {
    running_ = false;
    for (auto &t : threads_) t.join();
    threads_.clear();
  }

  // Answered logins so far: all of them, and those that admitted the name.
  long answered() const { return answered_.load(); }
  std::set<std::string> admitted() {
    std::lock_guard<std::mutex> g(mtx_);
    return admitted_;
  }
  long refused() const { return refused_.load(); }
  long retries() const { return retries_.load(); }

 private:
  struct Pending {
    std::string name;
    long long sent;
  };

  void run(int z) {
    ZoneClient &c = *clients_[static_cast<size_t>(z)];
    std::map<int32_t, Pending> open;
    std::vector<std::string> again;
    int next = 0;
    int32_t cid = 1;
    // Bounded: the test stops the load within a minute.
    long long end = now_ms() + 300000;
    while ((running_.load() || !open.empty()) && now_ms() < end) {
      while (running_.load() && (int)open.size() < WINDOW) {
        std::string name;
        if (!again.empty()) {
          name = again.back();
          again.pop_back();
          retries_++;
        } else {
          name = prefix_ + std::to_string(z) + "n" + std::to_string(next++);
        }
        open[cid] = {name, now_ms()};
        c.send_player_login(name, "pw", cid++);
      }
      std::vector<unsigned char> m;
      if (c.receive(m, 5) && m.size() == PLAYER_LOGIN_RESPONSE_LEN &&
          m[0] == B2Z_PLAYER_LOGIN_RESPONSE) {
        auto it = open.find(get_i32(m.data() + 2));
        if (it != open.end()) {
          answered_++;
          if (m[1] == LOGIN_OK || m[1] == LOGIN_NEW) {
            std::lock_guard<std::mutex> g(mtx_);
            admitted_.insert(it->second.name);
          } else {
            refused_++;
          }
          open.erase(it);
        }
      }
      long long now = now_ms();
      for (auto it = open.begin(); it != open.end();) {
        if (now - it->second.sent < RETRY_MS) {
          ++it;
          continue;
        }
        if (running_.load()) again.push_back(it->second.name);
        it = open.erase(it);
      }
    }
  }

  std::string prefix_;
  std::vector<std::unique_ptr<ZoneClient>> clients_;
  std::vector<std::thread> threads_;
  std::atomic<bool> running_{true};
  std::atomic<long> answered_{0}, refused_{0}, retries_{0};
  std::mutex mtx_;
  std::set<std::string> admitted_;
};

}  // namespace e2e
