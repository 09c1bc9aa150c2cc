// The running biller and its service manager: READY=1 only once it listens, has its
// database and has read the bans, WATCHDOG=1 from its main loop, STOPPING=1 at the stop,
// all on a notify socket of the test's own; the metrics module's /healthz and /readyz
// with the database up and stopped and with the main loop held; SIGHUP reading the
// configuration again while the server runs on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/biller_fixture.h"
#include "tests/support/http_get.h"
#include "tests/support/notify_socket.h"

namespace {

using e2e::BillerFixture;
using e2e::db;
using e2e::WAIT_MS;

// Every module of the server with the bans and, last, the metrics module.
std::string modules(const std::string &more = "") {
  std::string m = e2e::modules_conf;
  m.insert(m.find("password\n"), "bans\n");
  return m + "metrics\n" + more;
}

bool wait_until(const std::function<bool()> &done, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    usleep(20000);
  }
  return true;
}

long count_of(const std::vector<std::string> &v, const std::string &s) {
  return std::count(v.begin(), v.end(), s);
}

class Ready : public ::testing::Test {
 protected:
  Ready() : http(free_tcp_port()) {
    b.dir.write("conf/modules.conf", modules());
    conf();
  }
  // A test that failed with the database stopped leaves it running for the next one,
  // and for the final save of its own server, which stops after this.
  ~Ready() override {
    if (!db().running()) db().start();
  }

  void conf(const std::string &extra = "") {
    b.write_conf("[Security]\nAllowAllZones = 1\n[Metrics]\nListen = 127.0.0.1:" +
                 std::to_string(http) + "\n" + extra);
  }

  HttpReply get(const std::string &path, const std::string &headers = "") const {
    return http_get(http, path, headers);
  }

  // Asks again until the answer has the status; the last answer.
  HttpReply get_until(const std::string &path, int status, int timeout_ms = WAIT_MS) const {
    HttpReply r;
    wait_until(
        [&] {
          r = get(path);
          return r.status == status;
        },
        timeout_ms);
    return r;
  }

  BillerFixture b;
  int http;
};

// Started with the database away: the main loop turns (its keep-alives arrive, each
// from a pass that looked at the conditions first) without READY=1 until the database
// is back and the bans are read; STOPPING=1 comes with the orderly stop.
TEST_F(Ready, ReadyComesOnlyOnceTheDatabaseIsConnectedAndTheBansRead) {
  db().stop();
  conf("[SQL]\nRetryDelay = 1\n");
  NotifySocket ns(b.dir.path());
  {
    // Only the biller's environment: a database started later would notify too.
    Exported notify("NOTIFY_SOCKET", ns.path());
    Exported watchdog("WATCHDOG_USEC", "200000");
    b.proc = std::make_unique<Process>(BILLER_BINARY, b.dir.path());
  }
  ASSERT_TRUE(b.proc->wait_for_output("<sql> connect failed", WAIT_MS));
  ASSERT_TRUE(b.proc->wait_for_output("<metrics> serving http://", WAIT_MS));
  ASSERT_TRUE(b.proc->wait_for_output("BI <main> Running main loop", WAIT_MS));
  std::vector<std::string> seen;
  ASSERT_TRUE(ns.wait_for("WATCHDOG=1", WAIT_MS, &seen));
  ASSERT_TRUE(ns.wait_for("WATCHDOG=1", WAIT_MS, &seen));
  EXPECT_EQ(count_of(seen, "READY=1"), 0);
  HttpReply r = get("/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "not ready: the database is not connected; the bans have not been read\n");
  r = get("/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok\n");

  db().start();
  ASSERT_TRUE(ns.wait_for("READY=1", WAIT_MS, &seen)) << b.proc->out();
  EXPECT_TRUE(b.proc->wait_for_output("BI <bans> 0 bans read", WAIT_MS));
  r = get("/readyz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ready\n");
  // The keep-alives go on after it.
  ASSERT_TRUE(ns.wait_for("WATCHDOG=1", WAIT_MS, &seen));

  b.proc->send_signal(SIGTERM);
  EXPECT_TRUE(ns.wait_for("STOPPING=1", WAIT_MS, &seen));
  EXPECT_EQ(b.proc->wait_exit(WAIT_MS * 2), 1);
  for (const std::string &m : ns.messages()) seen.push_back(m);
  EXPECT_EQ(count_of(seen, "READY=1"), 1);
  // Nothing else but the final save's request for time.
  for (const std::string &m : seen)
    EXPECT_TRUE(m == "READY=1" || m == "WATCHDOG=1" || m == "STOPPING=1" ||
                m.rfind("EXTEND_TIMEOUT_USEC=", 0) == 0)
        << m;
  EXPECT_EQ(b.sanitizer_report(), "");
}

// Without WATCHDOG_USEC the main loop sends no keep-alives: READY=1 and STOPPING=1 are
// the only messages before the final save's.
TEST_F(Ready, NoKeepAlivesWithoutAWatchdog) {
  NotifySocket ns(b.dir.path());
  {
    Exported notify("NOTIFY_SOCKET", ns.path());
    ASSERT_TRUE(b.start()) << b.proc->out();
  }
  std::vector<std::string> seen;
  ASSERT_TRUE(ns.wait_for("READY=1", WAIT_MS, &seen));
  EXPECT_EQ(b.stop(), 1);
  for (const std::string &m : ns.messages()) seen.push_back(m);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "READY=1");
  EXPECT_EQ(seen[1], "STOPPING=1");
  EXPECT_EQ(count_of(seen, "WATCHDOG=1"), 0);
}

// The database's state is what the last statement found: a login after the database
// went away finds it gone, one after it came back brings the connection back.
TEST_F(Ready, ReadyzFollowsTheDatabase) {
  ASSERT_TRUE(b.start()) << b.proc->out();
  HttpReply r = get_until("/readyz", 200);
  EXPECT_EQ(r.body, "ready\n");
  auto zone = b.zone(701);
  ASSERT_TRUE(zone);

  db().stop();
  zone->send_player_login("Away", "pw", 1);
  ASSERT_TRUE(b.proc->wait_for_output("BI <sql> Attempt to reestablish database connection failed.",
                                      WAIT_MS));
  r = get("/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "not ready: the database is not connected\n");
  // The server itself still turns.
  EXPECT_EQ(get("/healthz").status, 200);

  db().start();
  zone->send_player_login("Back", "pw", 2);
  ASSERT_TRUE(b.proc->wait_for_output("BI <sql> Connection to database reestablished.", WAIT_MS));
  // Ready once the statements that waited meanwhile have been answered.
  r = get_until("/readyz", 200);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ready\n");
  EXPECT_EQ(b.stop(), 1);
  EXPECT_EQ(b.sanitizer_report(), "");
}

// A main loop held by a hung timer fails /healthz after a while, and passes again once
// it turns; readiness is another matter and stays.
TEST_F(Ready, HealthzFailsWhileTheMainLoopIsHeld) {
  std::filesystem::create_directories(b.dir.path() + "/bin");
  std::filesystem::copy_file(TEST_MODULE_DIR "/stallmod.so", b.dir.path() + "/bin/stallmod.so");
  b.dir.write("conf/modules.conf", modules("stallmod:stallmod\n"));
  ASSERT_TRUE(b.start()) << b.proc->out();
  ASSERT_TRUE(b.proc->wait_for_output("<metrics> serving http://", WAIT_MS));
  // "Running main loop" is said just before the loop's first pass.
  HttpReply r = get_until("/healthz", 200);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok\n");

  b.dir.write("stall", "");
  ASSERT_TRUE(
      wait_until([&] { return access((b.dir.path() + "/stalled").c_str(), F_OK) == 0; }, WAIT_MS));
  // Ten seconds without a pass.
  r = get_until("/healthz", 503, WAIT_MS + 10000);
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(r.body.rfind("the main loop has not turned for ", 0) == 0) << r.body;
  EXPECT_EQ(get_until("/readyz", 200).body, "ready\n");

  std::filesystem::remove(b.dir.path() + "/stall");
  r = get_until("/healthz", 200);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(b.stop(), 1);
  EXPECT_EQ(b.sanitizer_report(), "");
}

// On an address other than loopback every request needs the token, but for the two
// probes from loopback, as a service manager's or an orchestrator's come.
TEST_F(Ready, ProbesFromLoopbackNeedNoToken) {
  b.write_conf("[Security]\nAllowAllZones = 1\n[Metrics]\nListen = 0.0.0.0:" +
               std::to_string(http) + "\nToken = pr0be-t0ken\n");
  ASSERT_TRUE(b.start()) << b.proc->out();
  ASSERT_TRUE(b.proc->wait_for_output("<metrics> serving http://", WAIT_MS));
  get_until("/readyz", 200);
  const struct {
    const char *path, *headers;
    int status;
  } cases[] = {
      {"/healthz", "", 200}, {"/readyz", "", 200},
      {"/metrics", "", 401}, {"/zones.json", "", 401},
      {"/", "", 401},        {"/metrics", "Authorization: Bearer pr0be-t0ken", 200},
  };
  for (const auto &c : cases)
    EXPECT_EQ(get(c.path, c.headers).status, c.status) << c.path << " " << c.headers;
  EXPECT_EQ(b.stop(), 1);
}

// SIGHUP reads every file again, as ?breloadconf -f does: a changed setting is in use at
// once and the server serves on.
TEST_F(Ready, SighupReloadsTheConfiguration) {
  b.dir.write("conf/groupdef.conf", "[default]\ncmd_bname = 1\n");
  conf("[Info]\nBillerName = Before Hangup\n");
  ASSERT_TRUE(b.start()) << b.proc->out();
  auto zone = b.zone(702);
  ASSERT_TRUE(zone);
  ASSERT_EQ(zone->login_player("Asker", "pw", 1, WAIT_MS).code, bproto::LOGIN_NEW);
  EXPECT_EQ(e2e::run(*zone, 1, "?bname"), "Biller Name: Before Hangup");

  conf("[Info]\nBillerName = After Hangup\n");
  b.proc->send_signal(SIGHUP);
  ASSERT_TRUE(b.proc->wait_for_output("<config> SIGHUP: reloaded ", WAIT_MS))
      << b.proc->state() << "\n"
      << b.proc->out();
  EXPECT_EQ(e2e::run(*zone, 1, "?bname"), "Biller Name: After Hangup");
  // Again, with the file as it is.
  b.proc->send_signal(SIGHUP);
  ASSERT_TRUE(b.wait_for_count("<config> SIGHUP: reloaded ", 2));
  EXPECT_EQ(e2e::run(*zone, 1, "?bname"), "Biller Name: After Hangup");
  EXPECT_EQ(b.stop(), 1);
  EXPECT_EQ(b.sanitizer_report(), "");
}

}  // namespace
