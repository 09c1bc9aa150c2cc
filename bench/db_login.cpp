// New-player logins per second through the real biller, each one a SELECT and an INSERT
// on the database worker, beside the same two statements sent back to back by a plain
// client on one connection to the same private MariaDB. A run of the biller counts until
// every login is answered and every row is in Users; a login not answered or not stored
// is reported as lost.
#include <mysql.h>
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proto/protocol.h"
#include "tests/support/free_port.h"
#include "tests/support/mariadb.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tools/zoneclient.h"

using namespace bproto;
using clk = std::chrono::steady_clock;

namespace {

const int LOGINS = 4000;
const int ROUNDS = 3;
// Logins in flight at once: enough to keep the worker busy, few enough that no socket
// buffer overflows.
const int WINDOW = 64;

const char modules_conf[] =
    "logman\nlog_console\nmainloop\nconfig\nnet\nproto_core\nplayerdata\nzonedata\nsql\n"
    "data_sql\ntext\ncapman\ncmdman\nbilling\n";

std::string name_of(const char *prefix, int round, int i) {
  char b[32];
  snprintf(b, sizeof b, "%s%d_%05d", prefix, round, i);
  return b;
}

long users(PrivateMariaDb &db, const std::string &like) {
  return std::stol(db.scalar("SELECT COUNT(*) FROM Users WHERE Name LIKE '" + like + "'").value());
}

// Logins per second, or a negative number when one was lost.
double through_biller(PrivateMariaDb &db, ZoneClient &z, int round) {
  auto t0 = clk::now();
  int sent = 0, answered = 0;
  while (answered < LOGINS) {
    while (sent < LOGINS && sent - answered < WINDOW) {
      z.send_player_login(name_of("b", round, sent), "pw", sent + 1);
      sent++;
    }
    std::vector<unsigned char> m;
    if (!z.receive(m, 10000)) {
      fprintf(stderr, "round %d: %d logins unanswered\n", round, sent - answered);
      return -1;
    }
    if (m.empty() || m[0] != B2Z_PLAYER_LOGIN_RESPONSE) continue;
    if (m[1] != LOGIN_NEW) {
      fprintf(stderr, "round %d: login answered with code %d\n", round, m[1]);
      return -1;
    }
    answered++;
  }
  // One more new name: its SELECT is queued behind the INSERTs of nearly every login
  // before it, so the table is complete or nearly so when it is answered.
  z.send_player_login(name_of("s", round, 0), "pw", LOGINS + 1);
  std::vector<unsigned char> m;
  if (!z.receive_match(m, 10000, [](const std::vector<unsigned char> &v) {
        return !v.empty() && v[0] == B2Z_PLAYER_LOGIN_RESPONSE;
      })) {
    fprintf(stderr, "round %d: the last login was not answered\n", round);
    return -1;
  }
  std::string like = "b" + std::to_string(round) + "\\_%";
  auto deadline = clk::now() + std::chrono::seconds(60);
  while (users(db, like) < LOGINS) {
    if (clk::now() > deadline) {
      fprintf(stderr, "round %d: %ld of %d rows stored\n", round, users(db, like), LOGINS);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::chrono::duration<double> dt = clk::now() - t0;
  return LOGINS / dt.count();
}

bool run(MYSQL *m, const std::string &q) {
  if (mysql_real_query(m, q.data(), q.size())) {
    fprintf(stderr, "%s: %s\n", q.c_str(), mysql_error(m));
    return false;
  }
  if (MYSQL_RES *r = mysql_store_result(m)) mysql_free_result(r);
  return true;
}

double plain_client(MYSQL *m, int round) {
  auto t0 = clk::now();
  for (int i = 0; i < LOGINS; i++) {
    std::string n = name_of("c", round, i);
    if (!run(m, "SELECT UserID, Name, Password FROM Users WHERE Name='" + n + "' LIMIT 1") ||
        !run(m, "INSERT INTO Users SET Name='" + n +
                    "', Password='pw', Squad='', IP=0, MachineID=0, Timezone=0, LastSeen=NOW()"))
      return -1;
  }
  std::chrono::duration<double> dt = clk::now() - t0;
  return LOGINS / dt.count();
}

}  // namespace

int main() {
  PrivateMariaDb db;
  int port = free_udp_port();
  TempDir dir;
  dir.write("conf/modules.conf", modules_conf);
  dir.write("conf/global.conf", db.sql_settings() + "[Listen]\nServersPort = " +
                                    std::to_string(port) + "\nServersIP = 127.0.0.1\n");
  dir.write("conf/groupdef.conf", "[default]\n");
  dir.write("conf/staff.conf", "[Global]\n");
  Process biller(BILLER_BINARY, dir.path());
  if (!biller.wait_for_output("BI <sql> connected", 60000)) {
    fprintf(stderr, "biller did not start:\n%s%s", biller.out().c_str(), biller.err().c_str());
    return 1;
  }
  ZoneClient z("127.0.0.1", port);
  if (z.login_zone(0, "zonepass", "bench", 10000) != LOGIN_NEW) {
    fprintf(stderr, "zone login failed\n");
    return 1;
  }

  MYSQL *m = mysql_init(nullptr);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "ascii");
  if (!mysql_real_connect(m, db.host().c_str(), db.user().c_str(), db.password().c_str(),
                          db.database().c_str(), static_cast<unsigned>(db.port()), nullptr, 0)) {
    fprintf(stderr, "connect: %s\n", mysql_error(m));
    return 1;
  }

  // Alternating, so both see the same table sizes and the same machine; the best round
  // of each is the one least disturbed.
  std::vector<double> viabiller, direct;
  for (int round = 0; round < ROUNDS; round++) {
    double b = through_biller(db, z, round);
    double c = plain_client(m, round);
    if (b < 0 || c < 0) return 1;
    viabiller.push_back(b);
    direct.push_back(c);
    printf("round %d: biller %.0f logins/s, plain client %.0f pairs/s\n", round, b, c);
  }
  double best_b = *std::max_element(viabiller.begin(), viabiller.end());
  double best_c = *std::max_element(direct.begin(), direct.end());
  printf("new-player logins/s through biller: %.0f\n", best_b);
  printf("SELECT+INSERT pairs/s, plain client: %.0f\n", best_c);
  printf("ratio: %.3f, logins lost: 0\n", best_b / best_c);

  mysql_close(m);
  biller.send_signal(SIGTERM);
  return biller.wait_exit(60000) == 1 ? 0 : 1;
}
