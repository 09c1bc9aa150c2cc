// What logins that need an Argon2id hash cost the real biller under a flood: a stranger
// guessing a zone's password, a zone sending new names faster than they can be hashed
// and sending each again while it waits. The hashes are cheap here (8 MiB, one pass);
// what is checked is who waits behind whom, not how long a hash takes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proto/protocol.h"
#include "tests/support/biller_fixture.h"

namespace {

using namespace bproto;
using namespace e2e;

const char hashing_conf[] =
    "[Security]\nAllowAllZones = 1\nPasswordHash = argon2id\nHashOpsLimit = 1\n";

class Hashing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db().running()) db().start();
    db().exec("DELETE FROM Users; DELETE FROM Zones");
  }

  void start(const std::string &extra, int kib = 8192) {
    biller.write_conf(hashing_conf + ("HashMemLimitKiB = " + std::to_string(kib) + "\n") + extra);
    ASSERT_TRUE(biller.start()) << biller.proc->out();
  }

  void stop() { EXPECT_EQ(biller.stop(), 1) << biller.proc->err(); }

  BillerFixture biller;
};

std::vector<unsigned char> connect_msg(uint32_t serverid, const std::string &password) {
  std::vector<unsigned char> m(SERVER_CONNECT_MIN);
  ServerConnect c{};
  c.serverid = serverid;
  memcpy(c.name, "Guess", 5);
  memcpy(c.password, password.data(), password.size());
  build_server_connect(m.data(), c);
  return m;
}

// The player login answers that have reached z by now, by cid.
void collect(ZoneClient &z, std::map<int, std::vector<int>> &codes, int wait_ms = 0) {
  std::vector<unsigned char> m;
  while (z.receive(m, wait_ms)) {
    if (m.size() == PLAYER_LOGIN_RESPONSE_LEN && m[0] == B2Z_PLAYER_LOGIN_RESPONSE) {
      PlayerLoginResponse r = read_player_login_response(m.data(), (int)m.size());
      codes[r.cid].push_back(r.code);
    }
    wait_ms = 0;
  }
}

TEST_F(Hashing, AStrangersWrongZonePasswordsLockOutTheStrangerNotTheZone) {
  // One check at a time for the ServerID, so that the guesses pile up behind it.
  start(
      "HashThreads = 1\nMaxFailedZoneLogins = 5\nLockoutSeconds = 300\n"
      "MaxPendingZoneChecksPerServerID = 8\n");
  // The real zone, stored as a hash, logged in from 127.0.0.1.
  ASSERT_EQ(biller.client()->login_zone(7, "zonepw", "Real", WAIT_MS), LOGIN_NEW);
  auto stranger = biller.client("127.0.0.2");
  const int guesses = 3000;
  for (int i = 0; i < guesses; i++) stranger->send_raw(connect_msg(7, "guess" + std::to_string(i)));
  // The zone comes back from its IP on a new port: its login does not wait behind the
  // guesses (3,000 verifications one at a time would take many seconds).
  auto zone = biller.client();
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(zone->login_zone(7, "zonepw", "Real", WAIT_MS), LOGIN_OK);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - asked)
                    .count();
  EXPECT_LT(waited, 5000);
  // The guesser reached the limit and is refused as banned from any port, even with the
  // right password; the rest of its flood was dropped beyond the bound, and counted.
  ASSERT_TRUE(biller.proc->wait_for_output(
      "<password> zone logins from 127.0.0.2 reached the failed login limit", WAIT_MS));
  // The limit's line is written before the verdict's line of the miss that reached it.
  EXPECT_TRUE(biller.wait_for_count("zone [Guess:7] failed password check", 5));
  EXPECT_EQ(biller.client("127.0.0.2")->login_zone(7, "zonepw", "Real", WAIT_MS), LOGIN_BANNED);
  EXPECT_TRUE(biller.wait_for_count("zone logins dropped: Security:MaxPendingZoneChecks", 1));
  EXPECT_EQ(biller.count("zone [Guess:7] failed password check"), 5);
  // The zone is still served.
  EXPECT_EQ(zone->login_player("Alice", "pw", 1, WAIT_MS).code, LOGIN_NEW);
  stranger.reset();
  zone.reset();
  stop();
}

TEST_F(Hashing, AZoneFloodingNewNamesLeavesAnotherZonesNewPlayersTheirTurn) {
  // One hashing thread and a small bound, so that zone A's flood fills both; hashes slow
  // enough that the repetitions come in while the first logins still wait.
  start("HashThreads = 1\nMaxPendingHashes = 40\n", 32768);
  auto a = biller.zone(1);
  auto b = biller.zone(2);
  ASSERT_TRUE(a && b);
  const int names = 200;
  // Each new name, then each again as a zone does with a login left unanswered.
  for (int round = 0; round < 2; round++)
    for (int i = 0; i < names; i++)
      a->send_player_login("flood" + std::to_string(i), "pw", 100 + i);
  ASSERT_EQ(b->login_player("Newcomer", "pw", 1, WAIT_MS).code, LOGIN_NEW);
  // B's new player took the next turn: A's held logins had not all been answered (in
  // arrival order B would have waited for every one of them).
  std::map<int, std::vector<int>> codes;
  collect(*a, codes);
  EXPECT_LT(codes.size(), 40u) << "answers to zone A before zone B's one";
  // A's last login is answered after every one held before it; zones resend until then.
  // The hashing thread runs at a lower priority than everything else on a busy machine,
  // so the bound is wider than the others.
  const int last = 100 + names;
  for (int tries = 0; !codes.count(last) && tries < 3 * WAIT_MS / 500; tries++) {
    a->send_player_login("floodlast", "pw", last);
    collect(*a, codes, 500);
  }
  ASSERT_TRUE(codes.count(last)) << "zone A's last login was never answered";
  // Beyond the bound logins were dropped unanswered, and counted.
  EXPECT_TRUE(biller.wait_for_count("logins dropped: Security:MaxPendingHashes", 1));
  // A login sent again while it waited for its hash made no second record: both copies
  // of its answer are the first one's. One sent again after its answer (the first few,
  // on a slow machine) is a login of the stored player.
  int twice = 0, after = 0;
  for (auto &[cid, got] : codes) {
    EXPECT_EQ(got[0], LOGIN_NEW) << cid;
    if (cid == last || got.size() != 2) continue;
    if (got[1] == LOGIN_NEW) twice++;
    if (got[1] == LOGIN_OK) after++;
  }
  EXPECT_GT(twice, after);
  // The log lines trail the answers; floodlast's own resends may find it stored.
  EXPECT_TRUE(biller.wait_for_count("access granted to [flood", after));
  EXPECT_EQ(
      biller.count("access granted to [flood") - biller.count("access granted to [floodlast]"),
      after);
  a.reset();
  b.reset();
  stop();
}

}  // namespace
