// The real biller when things go wrong under load: its database killed and restarted,
// a stop signal in the middle of the traffic, a zone that comes back from another
// address. Whatever a zone was told it has (a login answered with code 0 or 1) must be
// in the database afterwards.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "billing/protocol.h"
#include "tests/support/biller_fixture.h"

namespace {

using namespace bproto;
using namespace e2e;

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

const int WINDOW = 8;
// A login unanswered for this long is sent again under a new cid, as a zone would.
const int RETRY_MS = sanitized ? 3000 : 1000;

// Zones sending logins of new names, each in a window of outstanding requests, until
// stop() is called; a name whose login found no answer is sent again. Records every
// name a zone was told it may use.
class LoginLoad {
 public:
  LoginLoad(BillerFixture &b, int zones, const std::string &prefix) : prefix_(prefix) {
    for (int z = 0; z < zones; z++) {
      auto c = b.zone(200 + z);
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
    ZoneClient &c = *clients_[z];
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

std::set<std::string> stored_names(const std::string &prefix) {
  std::set<std::string> out;
  for (auto &row : db().query("SELECT Name FROM Users WHERE Name LIKE '" + prefix + "%'"))
    out.insert(row[0].value_or(""));
  return out;
}

// Names admitted but not in the table, for the failure message.
std::string missing(const std::set<std::string> &admitted, const std::set<std::string> &stored) {
  std::string out;
  int n = 0;
  for (auto &name : admitted)
    if (!stored.count(name) && n++ < 20) out += " " + name;
  return std::to_string(n) + " missing:" + out;
}

void wait_until(const std::function<bool()> &done, int ms) {
  for (long long end = now_ms() + ms; !done() && now_ms() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db().running()) db().start();
    db().exec("DELETE FROM Users; DELETE FROM Zones");
  }
  void TearDown() override {
    if (!db().running()) db().start();
  }
  BillerFixture biller;
};

TEST_F(Faults, DatabaseKilledAndRestartedUnderLoadLosesNoAdmittedUser) {
  ASSERT_TRUE(biller.start()) << biller.proc->out();
  auto zone = biller.zone(299);
  ASSERT_TRUE(zone);
  ASSERT_EQ(zone->login_player("Resident", "pw", 1, WAIT_MS).code, LOGIN_NEW);
  zone->send_logoff(1);

  LoginLoad load(biller, 4, "k");
  wait_until([&] { return load.answered() > 2000; }, WAIT_MS);
  long before_kill = load.answered();
  db().kill();
  // A player in memory needs no database.
  EXPECT_EQ(zone->login_player("resident", "pw", 2, WAIT_MS).code, LOGIN_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  long during = load.answered();
  db().start();
  wait_until([&] { return load.answered() > during + 2000; }, WAIT_MS * 2);
  long after_return = load.answered() - during;
  load.stop();
  zone.reset();

  EXPECT_GT(before_kill, 0);
  EXPECT_GE(after_return, 2000) << "logins are answered again once the database is back";
  EXPECT_EQ(load.refused(), 0);
  EXPECT_TRUE(biller.proc->wait_for_output("BI <sql> Connection to database reestablished."));
  EXPECT_EQ(biller.stop(), 1) << biller.proc->err();
  EXPECT_EQ(biller.sanitizer_report(), "");

  std::set<std::string> admitted = load.admitted();
  std::set<std::string> stored = stored_names("k");
  EXPECT_GT(admitted.size(), 4000u);
  EXPECT_EQ(stored, admitted) << missing(admitted, stored);
  EXPECT_EQ(db().query("SELECT Name FROM Users GROUP BY Name HAVING COUNT(*) > 1"),
            std::vector<PrivateMariaDb::Row>{});
  printf("faults: %zu users admitted (%ld logins sent again), %zu in Users after the stop\n",
         admitted.size(), load.retries(), stored.size());
}

TEST_F(Faults, StopSignalDuringLoadIsAnOrderlyStopThatKeepsEveryAdmittedUser) {
  ASSERT_TRUE(biller.start()) << biller.proc->out();
  LoginLoad load(biller, 4, "s");
  wait_until([&] { return load.answered() > 3000; }, WAIT_MS);
  biller.proc->send_signal(SIGTERM);
  int status = biller.proc->wait_exit(WAIT_MS * 2);
  load.stop();
  EXPECT_EQ(status, 1) << biller.proc->err();
  EXPECT_EQ(biller.sanitizer_report(), "");
  EXPECT_EQ(biller.count("BW <sql> unload:"), 0) << "statements dropped at the stop";
  EXPECT_EQ(biller.count("BI <main> Exited main loop, unloading modules"), 1);

  std::set<std::string> admitted = load.admitted();
  std::set<std::string> stored = stored_names("s");
  EXPECT_GT(admitted.size(), 3000u);
  EXPECT_EQ(stored, admitted) << missing(admitted, stored);
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Users WHERE LastSeen IS NULL"), "0");
}

bool any_datagram(ZoneClient &c, int ms) {
  std::vector<unsigned char> m;
  return c.receive(m, ms);
}

TEST_F(Faults, ZoneLoggedInAgainFromAnotherAddressIsNoLongerObeyedAtTheOldOne) {
  ASSERT_TRUE(biller.start()) << biller.proc->out();
  auto old_addr = biller.zone(300);
  ASSERT_TRUE(old_addr);
  ASSERT_EQ(old_addr->login_player("Mover", "pw", 1, WAIT_MS).code, LOGIN_NEW);
  old_addr->send_command(1, "?squadjoin Before");
  UserText t;
  ASSERT_TRUE(old_addr->receive_text(t, WAIT_MS));
  EXPECT_STREQ(t.text, "Squad set to Before.");

  auto new_addr = biller.client();
  EXPECT_EQ(new_addr->login_zone(300, "zonepw", "zone300", WAIT_MS), LOGIN_OK);

  // Everything from the old address: no answer, no change.
  old_addr->send_command(1, "?squadjoin FromOld");
  old_addr->send_chat(1, "1", "from old");
  old_addr->send_player_login("Ghost", "pw", 2);
  old_addr->send_logoff(1);
  old_addr->send_ping();
  old_addr->send_raw(std::vector<unsigned char>{Z2B_SERVER_LOGOFF});

  // The zone is still connected at its new address, and its old player links are gone.
  ASSERT_EQ(new_addr->login_player("Mover", "pw", 5, WAIT_MS).code, LOGIN_OK);
  new_addr->send_command(5, "?squad Mover");
  ASSERT_TRUE(new_addr->receive_text(t, WAIT_MS));
  EXPECT_STREQ(t.text, "[Mover] is in Before.");
  new_addr->send_command(1, "?squad Mover");
  new_addr->send_command(5, "?squad Ghost");
  ASSERT_TRUE(new_addr->receive_text(t, WAIT_MS));
  EXPECT_EQ(t.cid, 5);
  EXPECT_STREQ(t.text, "[Ghost] is offline.");
  EXPECT_FALSE(any_datagram(*old_addr, 300));

  for (const char *line : {"BM <billing> got command from unconnected zone",
                           "BM <billing> got chat from unconnected zone",
                           "BM <billing> got user login request from unconnected zone",
                           "BM <billing> got user logoff request from unconnected zone",
                           "BM <billing> got server logoff request from unconnected zone",
                           "BM <billing> got command from unconnected user 1"})
    EXPECT_TRUE(biller.proc->wait_for_output(line, WAIT_MS)) << line;

  old_addr.reset();
  new_addr.reset();
  EXPECT_EQ(biller.stop(), 1) << biller.proc->err();
  EXPECT_EQ(db().query("SELECT Name, Squad FROM Users"),
            (std::vector<PrivateMariaDb::Row>{{"Mover", "Before"}}));
}

// The server's output goes to a pipe that its reader stopped reading: the server goes
// on answering, and a stop signal still ends it with the final save.
TEST_F(Faults, AStandardOutputNobodyReadsDelaysNeitherAnswersNorTheOrderlyStop) {
  ASSERT_TRUE(biller.start()) << biller.proc->out();
  auto z = biller.zone(310);
  ASSERT_TRUE(z);
  ASSERT_EQ(z->login_player("Quiet", "pw", 1, WAIT_MS).code, LOGIN_NEW);
  biller.proc->hold_output(true);
  // Each makes a log line; together many times what a pipe holds. Sent in bursts that
  // the server has read before the next (a sync through the zone after each), so that
  // none finds the socket's buffer full.
  auto stranger = biller.client();
  const unsigned char sync[2] = {0x00, 0x05};
  for (int burst = 0; burst < 200; burst++) {
    for (int i = 0; i < 100; i++) stranger->send_chat(1, "1", "unconnected");
    z->send_raw(sync, 2);
    std::vector<unsigned char> r;
    ASSERT_TRUE(z->receive_match(r, WAIT_MS, [](const std::vector<unsigned char> &m) {
      return m.size() == 10 && m[0] == 0x00 && m[1] == 0x06;
    }));
  }
  z->send_command(1, "?squadjoin Stuck");
  UserText t;
  ASSERT_TRUE(z->receive_text(t, WAIT_MS));
  EXPECT_STREQ(t.text, "Squad set to Stuck.");
  biller.proc->send_signal(SIGTERM);
  EXPECT_EQ(biller.proc->wait_exit(WAIT_MS * 2), 1) << biller.proc->err();
  EXPECT_EQ(biller.sanitizer_report(), "");
  EXPECT_EQ(db().query("SELECT Name, Squad FROM Users WHERE Name = 'Quiet'"),
            (std::vector<PrivateMariaDb::Row>{{"Quiet", "Stuck"}}));
}

}  // namespace
