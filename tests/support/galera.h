// Three MariaDB servers on 127.0.0.1 joined in one Galera cluster, each in a folder of
// its own with free ports for clients, group communication, incremental and full state
// transfer (by mariabackup). Node 0 starts the cluster and is given the database, the
// test user and the tables; the others receive them by state transfer. Failure
// detection is shortened to about two seconds.
//
//   GaleraCluster c;
//   c.node(1).kill();
//   c.restart(1);  // joins again, waits until synced
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/mariadb.h"

class GaleraCluster {
 public:
  static constexpr int SIZE = 3;

  // Throws std::runtime_error when a node does not come up.
  GaleraCluster();
  ~GaleraCluster();

  PrivateMariaDb &node(int i) { return *nodes_[static_cast<size_t>(i)]; }
  // "127.0.0.1:<port>,..." of every node, in order.
  std::string host_list() const;
  std::string entry(int i) const;
  // The [SQL] section of a global.conf that reaches the cluster through its list.
  std::string sql_settings() const;

  // Starts a stopped or killed node again, joining the others, and returns once it is
  // synced; with wait false, returns at once.
  void restart(int i, bool wait = true);
  // Until the node reports wsrep_local_state 4 (Synced); false after timeout_ms.
  bool wait_synced(int i, int timeout_ms = 60000);
  // A value of SHOW STATUS on node i, through its administrator socket.
  std::string status(int i, const std::string &name);

 private:
  std::vector<std::string> args(int i, bool bootstrap) const;

  std::vector<int> gcomm_, ist_, sst_;
  std::vector<std::unique_ptr<PrivateMariaDb>> nodes_;
};
