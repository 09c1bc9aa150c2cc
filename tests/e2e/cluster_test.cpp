// The real biller against a three-node cluster, through the list of its nodes: a node
// that is up but not synced is skipped, a node that has joined again is used, the loss
// of the node in use under a login load moves every connection to another node without
// losing a user a zone was told it has, and the killed node, restarted, catches up and
// is used again.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "tests/support/biller_fixture.h"
#include "tests/support/galera.h"
#include "tests/support/login_load.h"

namespace {

using namespace bproto;
using namespace e2e;

class Cluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster = new GaleraCluster(); }
  static void TearDownTestSuite() {
    delete cluster;
    cluster = nullptr;
  }

  static GaleraCluster *cluster;
};

GaleraCluster *Cluster::cluster;

// Names with the prefix in Users on node i, with how often each is there. A node applies
// what another committed a moment later; the read waits until it has caught up.
std::map<std::string, int> stored(int node, const std::string &prefix, GaleraCluster &c) {
  std::map<std::string, int> out;
  c.node(node).query("SET SESSION wsrep_sync_wait = 1");
  for (auto &row : c.node(node).query("SELECT Name, COUNT(*) FROM Users WHERE Name LIKE '" +
                                      prefix + "%' GROUP BY Name"))
    out[row[0].value_or("")] = std::stoi(row[1].value_or("0"));
  return out;
}

bool wait_for(const std::function<bool()> &done, int ms = WAIT_MS) {
  for (long long end = now_ms() + ms; now_ms() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Node 0 desynced stays up but must not be used; node 1 is stopped and joins again,
// and is the one used once node 2 goes.
TEST_F(Cluster, AnUnsyncedNodeIsSkippedAndARejoinedNodeIsUsedAgain) {
  GaleraCluster &c = *cluster;
  c.node(0).admin_exec("SET GLOBAL wsrep_desync = ON");
  ASSERT_TRUE(wait_for([&] { return c.status(0, "wsrep_local_state") != "4"; }));
  BillerFixture b(c.sql_settings() + "Connections = 2\n");
  b.write_conf("[Security]\nAllowAllZones = 1\n");
  ASSERT_TRUE(b.start());
  EXPECT_TRUE(b.proc->wait_for_output("BW <sql> " + c.entry(0) + " unreachable: not synced"));
  EXPECT_TRUE(b.proc->wait_for_output("BI <sql> connected to " + c.entry(1)));
  auto z = b.zone(500);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->login_player("rj1", "pw", 1, WAIT_MS).code, LOGIN_NEW);

  c.node(1).stop();
  EXPECT_EQ(z->login_player("rj2", "pw", 2, WAIT_MS).code, LOGIN_NEW);
  EXPECT_TRUE(b.proc->wait_for_output("BI <sql> connected to " + c.entry(2)));
  c.restart(1);
  int on_one = b.count("BI <sql> connected to " + c.entry(1));
  c.node(2).stop();
  EXPECT_EQ(z->login_player("rj3", "pw", 3, WAIT_MS).code, LOGIN_NEW);
  // From node 2 the walk comes to node 0 first, still desynced, then to node 1.
  EXPECT_TRUE(wait_for([&] { return b.count("BI <sql> connected to " + c.entry(1)) > on_one; }));
  std::string out = b.proc->out();
  size_t moved = out.find("BW <sql> " + c.entry(2) + " unreachable: ");
  ASSERT_NE(moved, std::string::npos);
  EXPECT_NE(out.find("BW <sql> " + c.entry(0) + " unreachable: not synced", moved),
            std::string::npos);
  EXPECT_EQ(b.count("BI <sql> connected to " + c.entry(0)), 0);
  EXPECT_EQ(b.count("error in query"), 0) << out;

  c.restart(2);
  c.node(0).admin_exec("SET GLOBAL wsrep_desync = OFF");
  ASSERT_TRUE(c.wait_synced(0));
  EXPECT_EQ(b.stop(), 1);
  EXPECT_EQ(b.sanitizer_report(), "");
  for (int i = 0; i < GaleraCluster::SIZE; i++)
    EXPECT_EQ(stored(i, "rj", c), (std::map<std::string, int>{{"rj1", 1}, {"rj2", 1}, {"rj3", 1}}))
        << "node " << i;
}

TEST_F(Cluster, KillingTheNodeInUseUnderALoginLoadMovesToAnotherNode) {
  GaleraCluster &c = *cluster;
  BillerFixture b(c.sql_settings() + "Connections = 4\n");
  b.write_conf("[Security]\nAllowAllZones = 1\n");
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(b.proc->wait_for_output("BI <sql> connected to " + c.entry(0)));
  LoginLoad load(b, 4, "fo");
  ASSERT_TRUE(wait_for([&] { return load.answered() >= 200; }));
  c.node(0).kill();
  long long killed = now_ms();
  long before = load.answered();
  // New names answered again, from another node.
  ASSERT_TRUE(wait_for([&] { return load.answered() >= before + 200; }, WAIT_MS * 2));
  printf("answers resumed %lld ms after the kill\n", now_ms() - killed);
  EXPECT_TRUE(b.proc->wait_for_output("BI <sql> connected to " + c.entry(1)));
  load.stop();
  EXPECT_EQ(b.stop(), 1);
  EXPECT_EQ(b.sanitizer_report(), "");
  EXPECT_EQ(b.count("BW <sql> unload:"), 0) << "statements dropped at the stop";
  std::set<std::string> admitted = load.admitted();
  ASSERT_GE(admitted.size(), 400u);
  for (int i = 1; i < GaleraCluster::SIZE; i++) {
    auto rows = stored(i, "fo", c);
    for (const std::string &name : admitted) {
      auto it = rows.find(name);
      EXPECT_TRUE(it != rows.end() && it->second == 1) << name << " on node " << i;
    }
  }
}

// After the kill above: node 0 joins again (by an incremental or a full state transfer,
// whichever its state allows), holds every row the others took while it was gone, and
// is the node used once it is synced and the others are not.
TEST_F(Cluster, AKilledNodeRejoinsAndIsUsedOnceSynced) {
  GaleraCluster &c = *cluster;
  ASSERT_FALSE(c.node(0).running()) << "runs after the kill";
  c.restart(0);
  auto taken = stored(1, "fo", c);
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(stored(0, "fo", c), taken);
  for (int i = 1; i < GaleraCluster::SIZE; i++)
    c.node(i).admin_exec("SET GLOBAL wsrep_desync = ON");
  for (int i = 1; i < GaleraCluster::SIZE; i++)
    ASSERT_TRUE(wait_for([&] { return c.status(i, "wsrep_local_state") != "4"; }));
  BillerFixture b(c.sql_settings() + "Connections = 2\n");
  b.write_conf("[Security]\nAllowAllZones = 1\n");
  ASSERT_TRUE(b.start());
  EXPECT_TRUE(b.proc->wait_for_output("BI <sql> connected to " + c.entry(0)));
  auto z = b.zone(501);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->login_player("back1", "pw", 1, WAIT_MS).code, LOGIN_NEW);
  EXPECT_EQ(b.stop(), 1);
  EXPECT_EQ(b.sanitizer_report(), "");
  for (int i = 1; i < GaleraCluster::SIZE; i++) {
    EXPECT_EQ(b.count("BI <sql> connected to " + c.entry(i)), 0);
    c.node(i).admin_exec("SET GLOBAL wsrep_desync = OFF");
  }
  for (int i = 0; i < GaleraCluster::SIZE; i++) {
    ASSERT_TRUE(c.wait_synced(i));
    EXPECT_EQ(stored(i, "back", c), (std::map<std::string, int>{{"back1", 1}})) << "node " << i;
  }
}

}  // namespace
