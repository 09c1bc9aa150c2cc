// The fixture of billing_test, whose files each hold the tests of one part of the
// billing module: billing_login_test.cpp the login decisions (zone and player logins,
// the loads they wait for), billing_links_test.cpp the links of cids to players and of
// addresses to zones, billing_test.cpp the rules on floods, the dispatch of the zones'
// messages and the threads.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/protocol.h"
#include "tests/billing/billing_env.h"

using namespace bproto;
using Lines = std::vector<std::string>;

class Billing : public ::testing::Test {
 protected:
  void SetUp() override {
    env = std::make_unique<BillingEnv>();
    ASSERT_TRUE(env->ok);
    zone = env->client();
    EXPECT_EQ(env->billing_lines(*zone), Lines{"BI <billing> Listening for servers on port " +
                                               std::to_string(BillingEnv::port())});
  }
  void TearDown() override {
    zone.reset();
    env.reset();
  }

  void set(const char *key, int value) {
    env->cfg->SetInt(GLOBAL, "Security", key, value, nullptr, 0);
  }
  void add_user(const std::string &name, const std::string &pw, bool banned = false) {
    std::lock_guard<std::mutex> g(testdb->mtx);
    std::string key = name;
    for (char &c : key) c = (char)tolower((unsigned char)c);
    testdb->users[key] = {name, pw, banned};
  }
  void add_zone(uint32_t sid, const std::string &name, const std::string &pw, bool banned = false) {
    std::lock_guard<std::mutex> g(testdb->mtx);
    testdb->zones[sid] = {name, pw, banned};
  }
  // Logs c in as a new zone and forgets what that logged and recorded.
  void zone_in(ZoneClient &c, uint32_t sid = 0, const std::string &name = "Zone") {
    if (sid != 0) set("AllowAllZones", 1);
    ASSERT_EQ(c.login_zone(sid, "zpw", name), LOGIN_NEW);
    env->lines(c);
    env->clear_events();
  }
  // Forgets the lines of the login, not its events.
  void player_in(ZoneClient &c, const std::string &name, int cid, int code = LOGIN_NEW) {
    ASSERT_EQ(c.login_player(name, "pw", cid).code, code);
    env->lines(c);
  }
  void hold_loads() {
    std::lock_guard<std::mutex> g(testdb->mtx);
    testdb->hold = true;
  }
  // The database's answer to the loads held, as its result thread gives it: completes
  // them (once n are held) on a thread other than the zones' and the test's, and returns
  // when they are done.
  void answer_held(size_t n) {
    std::thread db([&] { env->release_loads(n); });
    db.join();
  }

  std::unique_ptr<BillingEnv> env;
  std::unique_ptr<ZoneClient> zone;
};

inline std::vector<unsigned char> raw(byte type, int len, int32_t cid = 0) {
  std::vector<unsigned char> m((size_t)len, 0);
  m[0] = type;
  if (len >= 5) put_u32(m.data() + 1, (uint32_t)cid);
  return m;
}

inline std::vector<unsigned char> connect_msg(uint32_t sid, const char *name, const char *pw) {
  ServerConnect c{};
  c.serverid = sid;
  set_field(c.name, sizeof c.name, name);
  set_field(c.password, sizeof c.password, pw);
  std::vector<unsigned char> m(SERVER_CONNECT_MIN);
  build_server_connect(m.data(), c);
  return m;
}

inline bool has(const Lines &lines, const std::string &line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}
