// The database work of one new-player login, done by the least client that can: the
// user load SELECT and the user INSERT, back to back on one connection, opened with the
// server's own connection options (compressed protocol, ascii). A yardstick for the
// server's new-player logins, which queue the same two statements, byte for byte but
// for the name.
//
//   sql_pair PORT USER PASSWORD DATABASE SECONDS PREFIX
//
// Prints counts, the pair rate and latency percentiles, then a "RESULT" line.
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

bool run(MYSQL *m, const std::string &q, bool result) {
  if (mysql_real_query(m, q.data(), q.size())) {
    fprintf(stderr, "sql_pair: %s\n", mysql_error(m));
    return false;
  }
  if (result) {
    MYSQL_RES *r = mysql_store_result(m);
    if (!r) return false;
    while (mysql_fetch_row(r)) {
    }
    mysql_free_result(r);
  }
  return true;
}

double percentile(std::vector<long long> &v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, (size_t)(q * (double)(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + (long)k, v.end());
  return (double)v[k] / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: sql_pair PORT USER PASSWORD DATABASE SECONDS PREFIX\n");
    return 2;
  }
  int port = atoi(argv[1]);
  double seconds = atof(argv[5]);
  std::string prefix = argv[6];
  if (port <= 0 || seconds <= 0 || seconds > 600 || prefix.size() > 16) return 2;
  MYSQL *m = mysql_init(nullptr);
  unsigned t = 10;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "ascii");
  if (!mysql_real_connect(m, "127.0.0.1", argv[2], argv[3], argv[4], (unsigned)port, nullptr,
                          CLIENT_COMPRESS)) {
    fprintf(stderr, "sql_pair: %s\n", mysql_error(m));
    return 1;
  }
  std::vector<long long> lat;
  long long start = now_ns(), end = start + (long long)(seconds * 1e9);
  long pairs = 0, failed = 0;
  while (now_ns() < end) {
    std::string name = prefix + std::to_string(pairs);
    long long t0 = now_ns();
    bool ok =
        run(m, "SELECT UserID, Name, Password, Squad FROM Users WHERE Name='" + name + "' LIMIT 1",
            true) &&
        run(m,
            "INSERT INTO Users SET Name='" + name +
                "', Password='pw', Squad='', IP=0, MachineID=0, Timezone=0, LastSeen=NOW()",
            false);
    lat.push_back(now_ns() - t0);
    pairs++;
    if (!ok && ++failed > 10) break;
  }
  double took = static_cast<double>(now_ns() - start) / 1e9;
  mysql_close(m);
  double p50 = percentile(lat, 0.5), p99 = percentile(lat, 0.99);
  printf("sql_pair: %ld pairs (%ld failed) in %.2f s: %.0f pairs/s, p50 %.3f ms, p99 %.3f ms\n",
         pairs, failed, took, static_cast<double>(pairs - failed) / took, p50, p99);
  printf(
      "RESULT mode=sql_pair sent=%ld answered=%ld lost=%ld seconds=%.3f rate=%.1f p50_ms=%.3f "
      "p99_ms=%.3f\n",
      pairs, pairs - failed, failed, took, static_cast<double>(pairs - failed) / took, p50, p99);
  return failed ? 1 : 0;
}
