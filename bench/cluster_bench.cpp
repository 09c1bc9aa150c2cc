// The server against a three-node cluster on this machine (tests/support/galera.h),
// through the list of its nodes with four connections:
//   * new-player logins/s from four zones beside four plain clients running the
//     SELECT+INSERT pair on their own connections to the first node, the node the server
//     uses: nine turned pairs, each side counted by the node's own INSERT counter over
//     the same window after a warm-up, and the median pair;
//   * the longest gap between two answers while the node in use is killed, beside the
//     longest gap between two commits of a minimal client writing through the same
//     list in the same kill.
// Prints one "RESULT" line per figure for bench/run.
#include <mysql.h>
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/protocol.h"
#include "tests/support/free_port.h"
#include "tests/support/galera.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tools/zoneclient.h"

using namespace bproto;
using clk = std::chrono::steady_clock;

namespace {

const int ZONES = 4;
const int WINDOW = 64;
// Many short pairs: the rate of either side swings within seconds on a shared machine.
const double WARM = 0.5, COUNTED = 2.5, SECONDS = WARM + COUNTED + 0.5;
const int ROUNDS = 9;

double since(clk::time_point t0) {
  return std::chrono::duration<double>(clk::now() - t0).count();
}

// The test user's connection to the node on port, with the server's own options.
MYSQL *connect_to(PrivateMariaDb &n, int port) {
  MYSQL *m = mysql_init(nullptr);
  unsigned t = 10;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &t);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "ascii");
  if (!mysql_real_connect(m, "127.0.0.1", n.user().c_str(), n.password().c_str(),
                          n.database().c_str(), static_cast<unsigned>(port), nullptr,
                          CLIENT_COMPRESS)) {
    mysql_close(m);
    return nullptr;
  }
  return m;
}

bool run(MYSQL *m, const std::string &q) {
  if (mysql_real_query(m, q.data(), q.size())) return false;
  if (MYSQL_RES *r = mysql_store_result(m)) mysql_free_result(r);
  return mysql_errno(m) == 0;
}

std::string insert_user(const std::string &n) {
  return "INSERT INTO Users SET Name='" + n +
         "', Password='pw', Squad='', IP=0, MachineID=0, Timezone=0, LastSeen=NOW()";
}

// Four plain clients, each with the pair of one new player on its own connection.
void pairs(GaleraCluster &c, const std::string &prefix) {
  std::vector<std::thread> t;
  auto t0 = clk::now();
  for (int i = 0; i < ZONES; i++)
    t.emplace_back([&, i] {
      MYSQL *m = connect_to(c.node(0), c.node(0).port());
      if (!m) return;
      for (long k = 0; since(t0) < SECONDS; k++) {
        std::string n = prefix + std::to_string(i) + "_" + std::to_string(k);
        if (run(m,
                "SELECT UserID, Name, Password, Squad FROM Users WHERE Name='" + n + "' LIMIT 1"))
          run(m, insert_user(n));
      }
      mysql_close(m);
    });
  for (auto &x : t) x.join();
}

// New-player logins from four zones for SECONDS.
void logins(std::vector<std::unique_ptr<ZoneClient>> &zones, const std::string &prefix) {
  std::vector<std::thread> t;
  auto t0 = clk::now();
  for (int z = 0; z < ZONES; z++)
    t.emplace_back([&, z] {
      ZoneClient &zc = *zones[static_cast<size_t>(z)];
      int sent = 0, got = 0;
      while (since(t0) < SECONDS || got < sent) {
        while (since(t0) < SECONDS && sent - got < WINDOW) {
          zc.send_player_login(prefix + std::to_string(z) + "_" + std::to_string(sent), "pw",
                               sent + 1);
          sent++;
        }
        std::vector<unsigned char> m;
        if (!zc.receive(m, 10000)) return;
        if (!m.empty() && m[0] == B2Z_PLAYER_LOGIN_RESPONSE && m[1] == LOGIN_NEW) got++;
      }
    });
  for (auto &x : t) x.join();
}

long long inserts(GaleraCluster &c) {
  auto rows = c.node(0).admin_query("SHOW GLOBAL STATUS LIKE 'Com_insert'");
  return rows.empty() || !rows[0][1] ? 0 : std::stoll(*rows[0][1]);
}

// INSERTs/s on the first node over COUNTED seconds, after WARM seconds of work.
double counted(GaleraCluster &c, const std::function<void()> &work) {
  std::thread t(work);
  std::this_thread::sleep_for(std::chrono::duration<double>(WARM));
  long long i0 = inserts(c);
  auto t0 = clk::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(COUNTED));
  long long i1 = inserts(c);
  double took = since(t0);
  t.join();
  return static_cast<double>(i1 - i0) / took;
}

// Longest gap, in seconds, between two events noted by several threads.
struct Gaps {
  std::mutex m;
  clk::time_point last = clk::now();
  double longest = 0;
  void note() {
    std::lock_guard<std::mutex> g(m);
    auto now = clk::now();
    longest = std::max(longest, std::chrono::duration<double>(now - last).count());
    last = now;
  }
};

// The least a client writing through the list can do: one connection to the first
// node that answers, an INSERT after another, and on an error the walk from the next
// node, the statement run again there.
void list_writer(GaleraCluster &c, std::atomic<bool> &stop, Gaps &gaps) {
  int at = 0;
  MYSQL *m = nullptr;
  for (long k = 0; !stop;) {
    if (!m) {
      m = connect_to(c.node(0), c.node(at).port());
      if (!m) {
        at = (at + 1) % GaleraCluster::SIZE;
        continue;
      }
    }
    if (run(m, insert_user("lw" + std::to_string(k)))) {
      gaps.note();
      k++;
      continue;
    }
    if (mysql_errno(m) == 1062) {
      k++;
      continue;
    }
    mysql_close(m);
    m = nullptr;
    at = (at + 1) % GaleraCluster::SIZE;
  }
  if (m) mysql_close(m);
}

}  // namespace

int main() {
  GaleraCluster c;
  int port = free_udp_port();
  TempDir dir;
  dir.write("conf/modules.conf",
            "logman\nlog_console\nmainloop\nconfig\nnet\nproto_core\nplayerdata\nzonedata\nsql\n"
            "data_sql\ntext\ncapman\ncmdman\nbilling\n");
  dir.write("conf/global.conf", c.sql_settings() + "Connections = 4\nRetryDelay = 1\n" +
                                    "[Listen]\nServersPort = " + std::to_string(port) +
                                    "\nServersIP = 127.0.0.1\n[Security]\nAllowAllZones = 1\n");
  dir.write("conf/groupdef.conf", "[default]\n");
  dir.write("conf/staff.conf", "[Global]\n");
  Process biller(BILLER_BINARY, dir.path());
  if (!biller.wait_for_output("BI <sql> connected", 60000)) {
    fprintf(stderr, "biller did not start:\n%s%s", biller.out().c_str(), biller.err().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<ZoneClient>> zones;
  for (int z = 0; z < ZONES; z++) {
    zones.push_back(std::make_unique<ZoneClient>("127.0.0.1", port));
    if (zones.back()->login_zone(static_cast<uint32_t>(100 + z), "pw", "bench", 10000) !=
        LOGIN_NEW) {
      fprintf(stderr, "zone login failed\n");
      return 1;
    }
  }

  // Turned pairs: drift of a shared machine and a cluster that warms up favour neither
  // side, and one disturbed pair does not decide.
  pairs(c, "cpw");
  std::vector<std::array<double, 3>> rounds;
  for (int r = 0; r < ROUNDS; r++) {
    double ours = 0, anchor = 0;
    for (int side = 0; side < 2; side++) {
      std::string tag = std::to_string(r);
      if ((side == 0) == (r % 2 == 0))
        ours = counted(c, [&] { logins(zones, "cbl" + tag + "_"); });
      else
        anchor = counted(c, [&] { pairs(c, "cpa" + tag + "_"); });
    }
    printf("cluster, round %d: biller %.1f logins/s, 4 plain clients %.1f pairs/s (%.2f)\n", r + 1,
           ours, anchor, ours / anchor);
    rounds.push_back({ours / anchor, ours, anchor});
  }
  std::string all;
  for (const auto &x : rounds) {
    char b[16];
    snprintf(b, sizeof b, "%s%.2f", all.empty() ? "" : ",", x[0]);
    all += b;
  }
  std::sort(rounds.begin(), rounds.end());
  const auto &mid = rounds[ROUNDS / 2];
  printf("RESULT mode=cluster_logins rate=%.1f anchor=%.1f ratios=%s\n", mid[1], mid[2],
         all.c_str());

  // Paced logins of new names from every zone while the node in use is killed.
  std::atomic<bool> stop{false};
  Gaps answers, commits;
  std::vector<std::thread> t;
  for (int z = 0; z < ZONES; z++)
    t.emplace_back([&, z] {
      ZoneClient &zc = *zones[static_cast<size_t>(z)];
      int32_t cid = 1;
      while (!stop) {
        zc.send_player_login("cg" + std::to_string(z) + "_" + std::to_string(cid), "pw", cid);
        std::vector<unsigned char> m;
        if (zc.receive_match(m, 200, [cid](const std::vector<unsigned char> &v) {
              return v.size() == PLAYER_LOGIN_RESPONSE_LEN && v[0] == B2Z_PLAYER_LOGIN_RESPONSE &&
                     get_i32(v.data() + 2) == cid;
            }))
          answers.note();
        cid++;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  t.emplace_back([&] { list_writer(c, stop, commits); });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  c.node(0).kill();
  std::this_thread::sleep_for(std::chrono::seconds(12));
  stop = true;
  for (auto &x : t) x.join();
  printf("kill of the node in use: longest gap %.3f s between answers, %.3f s between commits\n",
         answers.longest, commits.longest);
  printf("RESULT mode=cluster_gap gap_s=%.3f anchor_s=%.3f\n", answers.longest, commits.longest);
  biller.send_signal(SIGTERM);
  return biller.wait_exit(60000) == 1 ? 0 : 1;
}
