#include "tests/support/galera.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

const char provider[] = "/usr/lib/galera/libgalera_smm.so";

// The state transfer script reads the option file its server was started with, or the
// system's files when there is none: Debian's send every line of the script and of
// mariabackup to syslog, which a test machine may not have; the node's error log gets
// them instead. The logs of a transfer are not archived in /tmp.
std::string option_file() {
  return "[sst]\nsst-syslog=-1\nsst-log-archive=0\n";
}

}  // namespace

GaleraCluster::GaleraCluster() {
  for (int i = 0; i < SIZE; i++) {
    gcomm_.push_back(PrivateMariaDb::free_port());
    ist_.push_back(PrivateMariaDb::free_port());
    sst_.push_back(PrivateMariaDb::free_port());
  }
  PrivateMariaDb::Options first;
  first.args = args(0, true);
  first.option_file = option_file();
  // A new cluster's first node accepts clients a moment before it accepts statements.
  first.setup = false;
  nodes_.push_back(std::make_unique<PrivateMariaDb>(first));
  if (!wait_synced(0)) throw std::runtime_error("node 0 not synced:\n" + nodes_[0]->log_tail());
  nodes_[0]->setup_database();
  // The others start empty and receive everything by a full state transfer, one after
  // the other: a donor serves one joiner at a time.
  for (int i = 1; i < SIZE; i++) {
    PrivateMariaDb::Options o;
    o.args = args(i, false);
    o.option_file = option_file();
    o.setup = false;
    o.start = false;
    o.empty = true;
    o.password = nodes_[0]->password();
    nodes_.push_back(std::make_unique<PrivateMariaDb>(o));
    try {
      restart(i);
    } catch (const std::runtime_error &e) {
      std::string what = e.what();
      what += "\n-- node ";
      what += std::to_string(i);
      what += ":\n";
      what += nodes_[static_cast<size_t>(i)]->log_tail();
      what += "\n-- node 0:\n";
      what += nodes_[0]->log_tail();
      throw std::runtime_error(what);
    }
  }
  // Bootstrapping is for the first start only; a restart of node 0 joins the others.
  nodes_[0]->set_args(args(0, false));
}

GaleraCluster::~GaleraCluster() {
  // Stopped in reverse, the first node last, so each stop leaves a primary component.
  for (int i = SIZE - 1; i >= 0; i--) nodes_[static_cast<size_t>(i)]->stop();
}

std::vector<std::string> GaleraCluster::args(int i, bool bootstrap) const {
  std::string members;
  // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) on "text" + std::string&&.
  for (int k = 0; k < SIZE; k++) {
    if (k) members += ",";
    members += "127.0.0.1:";
    members += std::to_string(gcomm_[static_cast<size_t>(k)]);
  }
  std::vector<std::string> a = {
      "--wsrep-on=ON",
      std::string("--wsrep-provider=") + provider,
      "--wsrep-cluster-name=biller-test",
      "--wsrep-cluster-address=gcomm://" + members,
      "--wsrep-node-address=127.0.0.1:" + std::to_string(gcomm_[static_cast<size_t>(i)]),
      "--wsrep-node-name=node" + std::to_string(i),
      "--wsrep-sst-method=mariabackup",
      "--wsrep-sst-receive-address=127.0.0.1:" + std::to_string(sst_[static_cast<size_t>(i)]),
      "--wsrep-sst-auth=" + PrivateMariaDb::system_user() + ":",
      // Failure detection in about two seconds instead of five.
      "--wsrep-provider-options=gmcast.listen_addr=tcp://127.0.0.1:" +
          std::to_string(gcomm_[static_cast<size_t>(i)]) +
          ";ist.recv_addr=127.0.0.1:" + std::to_string(ist_[static_cast<size_t>(i)]) +
          ";gcache.size=16M;evs.keepalive_period=PT0.5S;evs.inactive_check_period=PT0.5S"
          ";evs.suspect_timeout=PT2S;evs.inactive_timeout=PT3S;evs.install_timeout=PT3S",
      "--binlog-format=ROW",
      "--innodb-autoinc-lock-mode=2",
      "--default-storage-engine=InnoDB",
  };
  if (bootstrap) a.push_back("--wsrep-new-cluster");
  return a;
}

std::string GaleraCluster::entry(int i) const {
  return "127.0.0.1:" + std::to_string(nodes_[static_cast<size_t>(i)]->port());
}

std::string GaleraCluster::host_list() const {
  std::string s;
  for (int i = 0; i < SIZE; i++) {
    if (i) s += ",";
    s += entry(i);
  }
  return s;
}

std::string GaleraCluster::sql_settings() const {
  const PrivateMariaDb &n = *nodes_[0];
  return "[SQL]\nHostName = " + host_list() + "\nUserName = " + n.user() +
         "\nPassword = " + n.password() + "\nDataBase = " + n.database() + "\n";
}

void GaleraCluster::restart(int i, bool wait) {
  nodes_[static_cast<size_t>(i)]->start_async();
  if (!wait) return;
  nodes_[static_cast<size_t>(i)]->wait_started();
  if (!wait_synced(i)) throw std::runtime_error("node " + std::to_string(i) + " not synced");
}

std::string GaleraCluster::status(int i, const std::string &name) {
  auto rows = nodes_[static_cast<size_t>(i)]->admin_query("SHOW STATUS LIKE '" + name + "'");
  return rows.empty() || !rows[0][1] ? "" : *rows[0][1];
}

bool GaleraCluster::wait_synced(int i, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (status(i, "wsrep_local_state") == "4" && status(i, "wsrep_ready") == "ON") return true;
    } catch (const std::runtime_error &) {
      // Not accepting clients yet.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}
