// One zone's players chatting to each other far faster than their lines' copies can be
// sent, while another zone asks the real biller something.
#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "proto/protocol.h"
#include "tests/support/biller_fixture.h"
#include "tests/support/http_get.h"

namespace {

using namespace bproto;
using e2e::BillerFixture;
using e2e::WAIT_MS;

const char groupdef[] = "[default]\ncmd_chat = 1\ncmd_buptime = 1\n";

// Players on the flooding zone, each listing the channel as often as a command line fits: a
// line of one of them is (PLAYERS - 1) * LISTINGS copies, some 20,000.
constexpr int PLAYERS = 200;
constexpr int LISTINGS = 100;
// The flooding zone's pace, lines a second: far more copies than any machine sends, as
// when every player of a large zone types a few lines a second.
constexpr int LINES_PER_SECOND = 5000;
// Lines sent before the other zone asks, so that the copies' backlog is there.
constexpr int LINES_BEFORE = 2000;
// Copies one sender may have queued: two of its lines.
constexpr int BUDGET = 50000;
// The other zone's answer is due within this, however slow the machine; while the
// fan-outs could hold it up it came after tens of seconds or never.
constexpr int ANSWER_MS = 10000;

// The value of one sample line of /metrics, or -1 when the line is missing.
double sample(int http_port, const std::string &name) {
  HttpReply r = http_get(http_port, "/metrics");
  std::istringstream in(r.body);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  return -1;
}

bool is_reply(const UserText &u) {
  return u.type == B2Z_USER_MESSAGE && u.cid == 1;
}

TEST(FanOutE2E, OneZonesFanOutsDoNotHoldUpAnotherZonesAnswers) {
  int http_port = free_tcp_port();
  BillerFixture b;
  b.dir.write("conf/modules.conf", std::string(e2e::modules_conf) + "metrics\n");
  b.dir.write("conf/groupdef.conf", groupdef);
  b.write_conf("[Security]\nAllowAllZones = 1\n[Net]\nMaxQueuedCopies = " + std::to_string(BUDGET) +
               "\n[Metrics]\nListen = 127.0.0.1:" + std::to_string(http_port) + "\n");
  ASSERT_TRUE(b.start()) << b.report();
  ASSERT_TRUE(b.proc->wait_for_output("<metrics> serving http://", WAIT_MS));

  auto flooding = b.zone(1);
  auto other = b.zone(2);
  ASSERT_TRUE(flooding && other);
  std::string list = "r";
  for (int i = 1; i < LISTINGS; i++) list += ",r";
  for (int cid = 1; cid <= PLAYERS; cid++) {
    ASSERT_EQ(flooding->login_player("p" + std::to_string(cid), "pw", cid, WAIT_MS).code,
              LOGIN_NEW);
    ASSERT_EQ(e2e::run(*flooding, cid, "?chat " + list), "Chats set to: " + list);
  }
  // The other zone's player hears the channel too: its queue holds copies as well.
  ASSERT_EQ(other->login_player("watcher", "pw", 1, WAIT_MS).code, LOGIN_NEW);
  ASSERT_EQ(e2e::run(*other, 1, "?chat r"), "Chats set to: r");
  ASSERT_NE(e2e::run(*other, 1, "?buptime"), "<none>");

  std::atomic<bool> done{false};
  std::atomic<long> sent{0};
  std::thread flood([&] {
    auto start = std::chrono::steady_clock::now();
    for (long n = 0; !done; n++) {
      flooding->send_chat(static_cast<int32_t>(n % PLAYERS + 1), "1", "line " + std::to_string(n));
      sent = n + 1;
      std::this_thread::sleep_until(start +
                                    std::chrono::microseconds(n * 1000000 / LINES_PER_SECOND));
    }
  });
  for (int waited = 0; sent < LINES_BEFORE && waited < WAIT_MS; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto asked = std::chrono::steady_clock::now();
  other->send_command(1, "?buptime");
  UserText t{};
  bool answered = other->receive_text(t, ANSWER_MS, is_reply);
  long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  asked)
                .count();
  // The lines within the budget still reach the other zone.
  bool heard = other->receive_text(t, WAIT_MS, [](const UserText &u) {
    return u.type == B2Z_USER_CHAT && u.cid == 1 && std::string(u.text).rfind("p", 0) == 0;
  });
  done = true;
  flood.join();
  printf("?buptime answered after %ld ms\n", ms);
  EXPECT_TRUE(answered) << "no answer to ?buptime within " << ANSWER_MS << " ms after "
                        << LINES_BEFORE << " lines";
  EXPECT_LT(ms, ANSWER_MS);
  EXPECT_TRUE(heard) << "no line of the flooding zone reached the other zone";

  EXPECT_GT(sample(http_port, "biller_dropped_total{reason=\"fanouts\"}"), 0);
  EXPECT_TRUE(b.wait_for_count(
      "fan-outs dropped, the latest from 127.0.0.1:" + std::to_string(flooding->local_port()) +
          ": its sender had Net:MaxQueuedCopies (" + std::to_string(BUDGET) + ") copies queued",
      1));
  EXPECT_EQ(b.stop(), 1);
  EXPECT_EQ(b.sanitizer_report(), "");
}

}  // namespace
