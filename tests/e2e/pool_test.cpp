// The real biller over a pool of four database connections: logins of the same names
// from several zones at once, and the stop right behind them. Statements about one name
// run in the order they were queued, whichever connection takes them, so the row keeps
// the values of the last login and every admitted user is stored once.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proto/protocol.h"
#include "tests/support/biller_fixture.h"

namespace {

using namespace bproto;
using namespace e2e;
using Row = PrivateMariaDb::Row;

constexpr int ZONES = 4;
constexpr int NAMES = 200;

void send_login(ZoneClient &z, const std::string &name, int32_t cid, int zone) {
  UserLogin u{};
  u.ip = 0x7F000001;
  u.cid = cid;
  u.machineid = static_cast<uint32_t>(1000 + zone);
  u.timezone = zone;
  memcpy(u.name, name.data(), std::min(name.size(), sizeof u.name));
  memcpy(u.password, "pw", 2);
  unsigned char m[USER_LOGIN_MIN];
  z.send_raw(m, build_user_login(m, u));
}

// The answer's code, or -1 on time-out.
int answer(ZoneClient &z, int32_t cid) {
  std::vector<unsigned char> r;
  if (!z.receive_match(r, WAIT_MS, [cid](const std::vector<unsigned char> &v) {
        return v.size() == PLAYER_LOGIN_RESPONSE_LEN && v[0] == B2Z_PLAYER_LOGIN_RESPONSE &&
               get_i32(v.data() + 2) == cid;
      }))
    return -1;
  return r[1];
}

std::string name_of(int i) {
  // Mixed case: the database folds it, and so must the order of its statements.
  return (i % 2 ? "Pool" : "pOOL") + std::to_string(i);
}

// Each new name is sent by two zones at once, every login without waiting for the one
// before. Of the two, one is answered as new (its insert carries that zone's machine id
// and time zone) and the other, decided after it, changes the record in memory; the
// stop right behind the answers queues the save of that change.
TEST(Pool, LoginsOfOneNameFromTwoZonesAtOnceLeaveTheLastValuesInTheRow) {
  if (!db().running()) db().start();
  db().exec("DELETE FROM Users; DELETE FROM Zones");
  BillerFixture b;
  b.write_conf("[Security]\nAllowAllZones = 1\n[SQL]\nConnections = 4\n");
  ASSERT_TRUE(b.start());
  std::vector<std::unique_ptr<ZoneClient>> zones;
  for (int z = 0; z < ZONES; z++) {
    zones.push_back(b.zone(static_cast<uint32_t>(300 + z)));
    ASSERT_NE(zones.back(), nullptr) << z;
  }
  // codes[z][i]: zone z's answer for name i, when it sent one.
  std::vector<std::vector<int>> codes(ZONES, std::vector<int>(NAMES, -2));
  auto code = [&codes](int z, int i) -> int & {
    return codes[static_cast<size_t>(z)][static_cast<size_t>(i)];
  };
  auto sends = [](int z, int i) { return i % ZONES == z || (i + 1) % ZONES == z; };
  std::vector<std::thread> threads;
  for (int z = 0; z < ZONES; z++)
    threads.emplace_back([&, z] {
      for (int i = 0; i < NAMES; i++)
        if (sends(z, i)) send_login(*zones[static_cast<size_t>(z)], name_of(i), 1 + i, z);
      for (int i = 0; i < NAMES; i++)
        if (sends(z, i)) code(z, i) = answer(*zones[static_cast<size_t>(z)], 1 + i);
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(b.stop(), 1);
  EXPECT_EQ(b.sanitizer_report(), "");

  auto rows = db().query(
      "SELECT Name, COUNT(*), MAX(Timezone), MAX(MachineID) FROM Users GROUP BY "
      "Name");
  EXPECT_EQ(rows.size(), size_t{NAMES});
  std::map<std::string, Row> by_name;
  for (auto &r : rows) by_name[r[0].value()] = r;
  for (int i = 0; i < NAMES; i++) {
    int first = i % ZONES, second = (i + 1) % ZONES;
    int later = code(first, i) == LOGIN_OK ? first : second;
    EXPECT_TRUE((code(first, i) == LOGIN_NEW && code(second, i) == LOGIN_OK) ||
                (code(first, i) == LOGIN_OK && code(second, i) == LOGIN_NEW))
        << name_of(i) << ": " << code(first, i) << " " << code(second, i);
    auto it = by_name.find(name_of(i));
    ASSERT_NE(it, by_name.end()) << name_of(i);
    EXPECT_EQ(it->second,
              (Row{name_of(i), "1", std::to_string(later), std::to_string(1000 + later)}))
        << name_of(i);
  }
}

// The inserts of two new names held by a lock the test owns on the table's end, until
// the stop has queued the saves behind them. A save that overtook its insert would run
// at once (an update of no row waits for no gap lock) and find nothing, and the insert
// would leave the first zone's values.
TEST(Pool, TheSaveAtTheStopWaitsForTheInsertOfItsName) {
  if (!db().running()) db().start();
  db().exec("DELETE FROM Users; DELETE FROM Zones");
  BillerFixture b;
  b.write_conf("[Security]\nAllowAllZones = 1\n[SQL]\nConnections = 4\n");
  ASSERT_TRUE(b.start());
  auto first = b.zone(400), second = b.zone(401);
  ASSERT_TRUE(first && second);
  db().exec("START TRANSACTION");
  db().query("SELECT UserID FROM Users WHERE Name >= '' FOR UPDATE");
  for (int i = 0; i < 2; i++) {
    send_login(*first, name_of(i), 1 + i, 0);
    send_login(*second, name_of(i), 1 + i, 1);
  }
  std::vector<int> codes;
  for (int i = 0; i < 2; i++) {
    codes.push_back(answer(*first, 1 + i));
    codes.push_back(answer(*second, 1 + i));
  }
  b.proc->send_signal(SIGTERM);
  EXPECT_TRUE(b.proc->wait_for_output("<data_sql> saved 2 zones and 2 players to database"));
  db().exec("COMMIT");
  EXPECT_EQ(b.proc->wait_exit(WAIT_MS * 2), 1);
  for (int i = 0; i < 2; i++) {
    int a = codes[static_cast<size_t>(2 * i)], c = codes[static_cast<size_t>(2 * i + 1)];
    ASSERT_TRUE((a == LOGIN_NEW && c == LOGIN_OK) || (a == LOGIN_OK && c == LOGIN_NEW))
        << a << " " << c;
    int later = a == LOGIN_OK ? 0 : 1;
    EXPECT_EQ(db().query("SELECT COUNT(*), MAX(Timezone), MAX(MachineID) FROM Users WHERE Name=" +
                         db().quote(name_of(i))),
              (std::vector<Row>{{"1", std::to_string(later), std::to_string(1000 + later)}}))
        << name_of(i);
  }
}

}  // namespace
