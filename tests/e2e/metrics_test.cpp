// The metrics module in the running biller: /metrics after real traffic, checked by
// promtool and scraped by a real Prometheus; the token rule; a refused load that stops
// the start before any zone is answered; slow and idle clients that must not shut out
// a scrape; the status page in a headless Chromium; zones.json; ?bstatus.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/protocol.h"
#include "tests/support/biller_fixture.h"
#include "tests/support/http_get.h"

namespace {

using namespace bproto;
using e2e::BillerFixture;
using e2e::WAIT_MS;

// Everyone may use ?chat, but ?bstatus needs the staff group. The constructor's staff.conf puts
// Boss in that group, so the same command is answered for Boss and denied for any other player in
// these tests.
const char groupdef[] =
    "[default]\ncmd_chat = 1\n"
    "[staff]\ncmd_bstatus = 1\n";

// The metrics module after every other.
std::string metrics_modules() {
  // The list in modules_conf has to end with a newline, otherwise its last entry and metrics would
  // run together into one module name.
  return std::string(e2e::modules_conf) + "metrics\n";
}

class MetricsServer {
 public:
  // The port is picked in the initializer because listen() already needs it in the body.
  // listen_extra lands after the Listen line, still inside the [Metrics] section, so a setting of
  // another section has to be written with its prefix, as in Security:MaxCommandsPerSecond.
  explicit MetricsServer(const std::string &listen_extra = "") : http_port(free_tcp_port()) {
    b.dir.write("conf/modules.conf", metrics_modules());
    b.dir.write("conf/groupdef.conf", groupdef);
    b.dir.write("conf/staff.conf", "[Global]\nBoss = staff\n");
    b.write_conf("[Security]\nAllowAllZones = 1\n[Metrics]\nListen = " + listen() + "\n" +
                 listen_extra);
  }

  std::string listen() const { return "127.0.0.1:" + std::to_string(http_port); }

  // True only once the metrics module has announced its address, so a get() after it does not meet
  // a closed port. The process is looked at only if the fixture's own start succeeded.
  bool start() {
    return b.start() && b.proc->wait_for_output("<metrics> serving http://", WAIT_MS);
  }

  // An orderly stop with no sanitizer report.
  void stop() {
    // Exit status 1 is what the biller returns after an orderly stop, not a failure. The sanitizer
    // report is read after the exit, when errors found during shutdown are in it too.
    EXPECT_EQ(b.stop(), 1);
    EXPECT_EQ(b.sanitizer_report(), "");
  }

  HttpReply get(const std::string &path, const std::string &headers = "") const {
    return http_get(http_port, path, headers);
  }

  BillerFixture b;
  int http_port;
};

// Every sample line of an exposition, keyed by name and labels as written.
std::map<std::string, double> samples_of(const std::string &text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Comment lines carry the HELP and TYPE texts and hold no sample.
    if (line.empty() || line[0] == '#') continue;
    // The last space separates the value, because a label value may itself contain spaces.
    // "biller_zones_connected 2" gives that name and 2. This relies on lines without a trailing
    // timestamp, which would otherwise be taken as the value.
    size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// Each expected sample is in the exposition with its value.
void expect_samples(const std::map<std::string, double> &m,
                    const std::map<std::string, double> &expected, const std::string &body) {
  for (auto &[key, value] : expected) {
    // Looked up with find, not with [], so a sample that was never exported is told apart from one
    // that is 0. The loop goes on after a missing one, so a single run reports them all.
    auto it = m.find(key);
    if (it == m.end()) {
      ADD_FAILURE() << key << " missing in\n" << body;
      continue;
    }
    EXPECT_EQ(it->second, value) << key;
  }
}

// The player's next command response.
std::string response(ZoneClient &z, int cid) {
  UserText t{};
  // A cid is unique only within its zone, so the caller has to pass the client of the player's own
  // zone. Chat and private texts do not match the filter. On a timeout the returned placeholder
  // makes the caller's comparison fail with a readable text.
  if (!z.receive_text(t, WAIT_MS, [cid](const UserText &u) {
        return u.type == B2Z_USER_MESSAGE && u.cid == cid;
      }))
    return "<none>";
  return t.text;
}

int login(ZoneClient &z, const std::string &name, const std::string &pw, int cid) {
  return z.login_player(name, pw, cid, WAIT_MS).code;
}

// Two zones, four players, a relogin, a wrong password, chat, a private message, a
// denied command, a short datagram and two from an address without a zone.
struct Traffic {
  // Members and not locals of play(), so the clients still exist when the caller scrapes the
  // gauges for connected zones and online players.
  std::unique_ptr<ZoneClient> a, b, stranger;

  // An ASSERT only returns from this function, so the caller has to wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well. Every step waits for its answer or its delivery where
  // there is one, which keeps the totals exact.
  void play(MetricsServer &s) {
    a = s.b.zone(101, "pwa");
    b = s.b.zone(102, "pwb");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(login(*a, "Annika", "p1", 1), LOGIN_NEW);
    ASSERT_EQ(login(*a, "Boris", "p2", 2), LOGIN_NEW);
    ASSERT_EQ(login(*a, "Cyrus", "p3", 3), LOGIN_NEW);
    ASSERT_EQ(login(*b, "Dimitra", "p4", 1), LOGIN_NEW);
    // A known name with a wrong password: it counts as a login decision, but adds no player online
    // or stored.
    ASSERT_EQ(login(*b, "Annika", "wrong", 2), LOGIN_BADPASSWORD);
    // Annika leaves and comes back under the same cid. That gives the one LOGIN_OK of the run, and
    // the number of players online is four again.
    a->send_logoff(1);
    ASSERT_EQ(login(*a, "Annika", "p1", 1), LOGIN_OK);

    a->send_command(1, "?chat lobby");
    ASSERT_EQ(response(*a, 1), "Chats set to: lobby");
    b->send_command(1, "?chat lobby");
    ASSERT_EQ(response(*b, 1), "Chats set to: lobby");
    a->send_chat(1, "1", "hello all");
    UserText t{};
    ASSERT_TRUE(
        b->receive_text(t, WAIT_MS, [](const UserText &u) { return u.type == B2Z_USER_CHAT; }));
    a->send_private(":Dimitra:(Annika)> psst");
    ASSERT_TRUE(
        b->receive_text(t, WAIT_MS, [](const UserText &u) { return u.type == B2Z_USER_PRIVATE; }));

    // A login type byte followed by only four more bytes is too short for a login message, so it
    // must count as malformed and not as a login.
    byte shortlogin[5] = {Z2B_USER_LOGIN, 0, 0, 0, 0};
    a->send_raw(shortlogin, sizeof shortlogin);
    // This client never logs a zone in. Its ping and its chat line are well formed, so they count
    // as the two unconnected datagrams, and the chat line must not raise the chat total.
    stranger = s.b.client();
    stranger->send_ping();
    stranger->send_chat(7, "1", "nobody hears this");
    // Answered after everything above, so every count is in.
    a->send_command(2, "?bstatus");
    ASSERT_EQ(response(*a, 2), "You are not allowed to use ?bstatus.");
  }
};

TEST(Metrics, TrafficIsCountedAndPassesPromtool) {
  MetricsServer s;
  ASSERT_TRUE(s.start());
  Traffic t;
  ASSERT_NO_FATAL_FAILURE(t.play(s));

  // The inserts of the new users may still be queued; a statement leaves the queue
  // once it is counted.
  HttpReply r;
  std::map<std::string, double> m;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  do {
    r = s.get("/metrics");
    ASSERT_EQ(r.status, 200);
    m = samples_of(r.body);
  } while (m["biller_db_queue_depth"] != 0 && std::chrono::steady_clock::now() < until);
  EXPECT_NE(r.headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos)
      << r.headers;
  std::map<std::string, double> expected = {
      {"biller_player_logins_total{code=\"0\"}", 1},
      {"biller_player_logins_total{code=\"1\"}", 4},
      {"biller_player_logins_total{code=\"2\"}", 1},
      {"biller_player_logins_total{code=\"3\"}", 0},
      {"biller_player_logins_total{code=\"4\"}", 0},
      {"biller_zone_logins_total{code=\"1\"}", 2},
      {"biller_zone_logins_total{code=\"0\"}", 0},
      {"biller_datagrams_total{kind=\"malformed\"}", 1},
      {"biller_datagrams_total{kind=\"unconnected\"}", 2},
      {"biller_commands_total{result=\"run\"}", 2},
      {"biller_commands_total{result=\"denied\"}", 1},
      {"biller_private_messages_total", 1},
      {"biller_chat_lines_total", 1},
      {"biller_db_statements_total{result=\"error\"}", 0},
      {"biller_db_reconnects_total", 0},
      {"biller_zones_connected", 2},
      {"biller_players_online", 4},
      {"biller_players_stored", 4},
      {"biller_db_connected", 1},
      {"biller_login_decision_seconds_count", 6},
      // The codes by name.
      {"biller_logins_total{result=\"ok\"}", 1},
      {"biller_logins_total{result=\"new\"}", 4},
      {"biller_logins_total{result=\"bad_password\"}", 1},
      {"biller_logins_total{result=\"banned\"}", 0},
      {"biller_logins_total{result=\"refused\"}", 0},
      {"biller_zone_players{server_id=\"101\"}", 3},
      {"biller_zone_players{server_id=\"102\"}", 1},
      {"biller_build_info{version=\"1.0.0\"}", 1},
      {"biller_db_oldest_queued_seconds", 0},
      // WriteDelay is an hour: no periodic save yet.
      {"biller_last_save_timestamp_seconds", 0},
      // Every login has been answered: nothing waits for a load or a hash.
      {"biller_pending_loads", 0},
      {"biller_hashing_queue_logins", 0},
  };
  expect_samples(m, expected, r.body);
  // Both zones were heard from at their logins a moment ago.
  for (const char *id : {"101", "102"}) {
    std::string key = std::string("biller_zone_last_heard_seconds{server_id=\"") + id + "\"}";
    ASSERT_TRUE(m.count(key)) << key << " missing in\n" << r.body;
    EXPECT_GE(m[key], 0);
    EXPECT_LT(m[key], WAIT_MS / 1000);
  }
  // The standard process families, against what the kernel says of the process.
  pid_t pid = s.b.proc->pid();
  long rss = e2e::proc_status_kb(pid, "VmRSS:") * 1024;
  EXPECT_GT(m["process_resident_memory_bytes"], rss / 2);
  EXPECT_LT(m["process_resident_memory_bytes"], rss * 2);
  EXPECT_EQ(m["biller_resident_memory_bytes"], m["process_resident_memory_bytes"]);
  long fds =
      std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"),
                    std::filesystem::directory_iterator());
  EXPECT_GE(m["process_open_fds"], 3);
  EXPECT_LE(std::abs(m["process_open_fds"] - (double)fds), 2) << fds;
  EXPECT_GE(m["process_max_fds"], m["process_open_fds"]);
  EXPECT_GT(m["process_cpu_seconds_total"], 0);
  double started = m["process_start_time_seconds"], now = (double)time(nullptr);
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - WAIT_MS / 100);
  EXPECT_NEAR(started + m["biller_uptime_seconds"], now, 5);
  // The deprecated ones say so.
  for (const char *old : {"biller_uptime_seconds", "biller_resident_memory_bytes"})
    EXPECT_NE(r.body.find(std::string("# HELP ") + old + " Deprecated"), std::string::npos) << old;
  // The zones' logins, the players' logins, commands and chat: at least these.
  EXPECT_GE(m["biller_datagrams_total{kind=\"valid\"}"], 2 + 6 + 1 + 3 + 1 + 1);
  // Two zone loads, four user loads, two zone and four user inserts.
  EXPECT_GE(m["biller_db_statements_total{result=\"ok\"}"], 12);
  EXPECT_EQ(m["biller_db_statement_seconds_count"],
            m["biller_db_statements_total{result=\"ok\"}"] +
                m["biller_db_statements_total{result=\"error\"}"]);
  EXPECT_EQ(m["biller_login_decision_seconds_bucket{le=\"+Inf\"}"], 6);
  EXPECT_GT(m["biller_login_decision_seconds_sum"], 0);
  EXPECT_GT(m["biller_uptime_seconds"], 0);
  EXPECT_GT(m["biller_resident_memory_bytes"], 1 << 20);
  EXPECT_EQ(m["biller_db_queue_depth"], 0);
  // No player's name reaches a label.
  for (const char *name : {"Annika", "Boris", "Cyrus", "Dimitra"})
    EXPECT_EQ(r.body.find(name), std::string::npos) << name;

  s.b.dir.write("scrape.txt", r.body);
  Ran pt = run_program("/bin/sh", {"-c", "/usr/bin/promtool check metrics < scrape.txt"},
                       s.b.dir.path());
  EXPECT_EQ(pt.status, 0) << pt.out << pt.err;
  s.stop();
}

// A player logged in through two zones is one player online, until its last link goes.
TEST(Metrics, APlayerOnTwoZonesIsOnlineOnce) {
  MetricsServer s;
  ASSERT_TRUE(s.start());
  auto a = s.b.zone(121, "pwa");
  auto b = s.b.zone(122, "pwb");
  ASSERT_TRUE(a && b);
  auto online = [&] {
    HttpReply r = s.get("/metrics");
    EXPECT_EQ(r.status, 200);
    return samples_of(r.body)["biller_players_online"];
  };
  // Each step ends with an answer on the zone that made it, which comes after it is done.
  ASSERT_EQ(login(*a, "Twice", "pw", 1), LOGIN_NEW);
  ASSERT_EQ(login(*b, "Twice", "pw", 5), LOGIN_OK);
  ASSERT_EQ(login(*a, "Once", "pw", 2), LOGIN_NEW);
  EXPECT_EQ(online(), 2);
  a->send_logoff(1);
  a->send_command(2, "?chat one");
  ASSERT_EQ(response(*a, 2), "Chats set to: one");
  EXPECT_EQ(online(), 2) << "Twice is still on the other zone";
  b->send_logoff(5);
  ASSERT_EQ(login(*b, "Once", "pw", 6), LOGIN_OK);
  EXPECT_EQ(online(), 1);
  a.reset();
  b.reset();
  s.stop();
}

// Texts of one kind that arrive before the answer to a marker command of another player:
// the server handles a zone's datagrams in order, so the marker's answer comes after
// every text the flood above it brought.
int texts_before_marker(ZoneClient &z, int marker_cid, const std::string &marker, byte type) {
  // The marker player needs command allowance left, or its own answer would be dropped and the
  // wait would end in -1. WAIT_MS bounds the wait for each text, not for the whole flood.
  z.send_command(marker_cid, marker);
  int n = 0;
  UserText t{};
  while (z.receive_text(t, WAIT_MS)) {
    // Checked before counting, so the marker's answer is not counted when the wanted type is
    // B2Z_USER_MESSAGE as well.
    if (t.type == B2Z_USER_MESSAGE && t.cid == marker_cid) return n;
    if (t.type == type) n++;
  }
  ADD_FAILURE() << "no answer to " << marker;
  return -1;
}

// What the flood bounds turn away is exported, one count per bound, exactly what the
// players did not get.
TEST(Metrics, DroppedRequestsAreCountedByBound) {
  MetricsServer s("Security:MaxCommandsPerSecond = 1\nSecurity:MaxPrivateMessagesPerSecond = 1\n");
  ASSERT_TRUE(s.start());
  auto z = s.b.zone(111, "pw");
  ASSERT_TRUE(z);
  ASSERT_EQ(login(*z, "Flooder", "p1", 1), LOGIN_NEW);
  ASSERT_EQ(login(*z, "Listener", "p2", 2), LOGIN_NEW);
  ASSERT_EQ(login(*z, "Marker", "p3", 3), LOGIN_NEW);

  const int commands = 20, privates = 10;
  for (int i = 0; i < commands; i++) z->send_command(1, "?bowner");
  int answered = texts_before_marker(*z, 3, "?bowner", B2Z_USER_MESSAGE);
  for (int i = 0; i < privates; i++) z->send_private(":Listener:(Flooder)> hi");
  // Listener sends the marker this time, so it does not draw on the allowance of one command per
  // second that Marker has just used. Private texts are told apart by type alone.
  int delivered = texts_before_marker(*z, 2, "?bowner", B2Z_USER_PRIVATE);
  // The bounds let a small burst through and drop the rest of a burst this fast.
  EXPECT_GE(answered, 1);
  EXPECT_LT(answered, commands);
  EXPECT_GE(delivered, 1);
  EXPECT_LT(delivered, privates);

  HttpReply r = s.get("/metrics");
  ASSERT_EQ(r.status, 200);
  std::map<std::string, double> m = samples_of(r.body);
  // What was sent minus what arrived has to be the exported count: with 3 of 20 commands answered,
  // the commands bound must show 17. The other bounds were not touched and must stay at 0.
  std::map<std::string, double> expected = {
      {"biller_dropped_total{reason=\"commands\"}", commands - answered},
      {"biller_dropped_total{reason=\"private_messages\"}", privates - delivered},
      {"biller_dropped_total{reason=\"chat_lines\"}", 0},
      {"biller_dropped_total{reason=\"pending_loads\"}", 0},
      {"biller_dropped_total{reason=\"zone_login_busy\"}", 0},
  };
  expect_samples(m, expected, r.body);
  s.stop();
}

TEST(Metrics, PrometheusScrapesPlayersOnline) {
  MetricsServer s;
  ASSERT_TRUE(s.start());
  auto z = s.b.zone(201, "pw");
  ASSERT_TRUE(z);
  ASSERT_EQ(login(*z, "Scraped1", "x", 1), LOGIN_NEW);
  ASSERT_EQ(login(*z, "Scraped2", "x", 2), LOGIN_NEW);
  ASSERT_EQ(login(*z, "Scraped3", "x", 3), LOGIN_NEW);

  int prom_port = free_tcp_port();
  s.b.dir.write("prometheus.yml",
                "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                "scrape_configs:\n  - job_name: biller\n    static_configs:\n"
                "      - targets: ['" +
                    s.listen() + "']\n");
  Process prom("/usr/bin/prometheus", s.b.dir.path(),
               {"--config.file=prometheus.yml", "--storage.tsdb.path=" + s.b.dir.path() + "/tsdb",
                "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)});
  ASSERT_TRUE(prom.wait_for_stderr("Server is ready to receive web requests", 60000)) << prom.err();
  // Scrapes come once a second; the first ones may precede the target's discovery.
  std::string value;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Until the first successful scrape the query has an empty result. The jq filter then prints
  // nothing instead of null, value stays empty and the loop tries again.
  while (value != "3" && std::chrono::steady_clock::now() < until) {
    HttpReply q = http_get(prom_port, "/api/v1/query?query=biller_players_online");
    ASSERT_EQ(q.status, 200) << q.body;
    s.b.dir.write("query.json", q.body);
    // Prometheus returns a sample as a pair of time and value, the value being a string, so
    // element 1 is taken and -r removes its quotes.
    Ran jq = run_program("/usr/bin/jq", {"-r", ".data.result[0].value[1] // empty", "query.json"},
                         s.b.dir.path());
    ASSERT_EQ(jq.status, 0) << q.body;
    value = jq.out.substr(0, jq.out.find('\n'));
    if (value != "3") std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(value, "3");
  prom.send_signal(SIGTERM);
  prom.wait_exit(60000);
  s.stop();
}

// Starts b with the metrics module on every address of port, where every request
// needs the token s3cret-t0ken.
void serve_on_every_address(BillerFixture &b, int port) {
  b.dir.write("conf/modules.conf", metrics_modules());
  b.write_conf("[Metrics]\nListen = 0.0.0.0:" + std::to_string(port) + "\nToken = s3cret-t0ken\n");
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(b.proc->wait_for_output("<metrics> serving http://", WAIT_MS));
}

TEST(Metrics, NonLoopbackAddressNeedsTheToken) {
  BillerFixture b;
  int port = free_tcp_port();
  ASSERT_NO_FATAL_FAILURE(serve_on_every_address(b, port));

  struct Case {
    const char *header;
    int status;
  } cases[] = {
      {"", 401},
      {"Authorization: Bearer wrong", 401},
      {"Authorization: Bearer s3cret-t0ke", 401},
      {"Authorization: Bearer s3cret-t0ken!", 401},
      {"Authorization: Basic s3cret-t0ken", 401},
      {"Authorization: Bearer s3cret-t0ken", 200},
  };
  int refused = 0;
  for (const Case &c : cases) {
    for (const char *path : {"/metrics", "/", "/zones.json"}) {
      HttpReply r = http_get(port, path, c.header);
      EXPECT_EQ(r.status, c.status) << path << " with '" << c.header << "'";
      if (c.status == 401) {
        refused++;
        EXPECT_EQ(r.body.find("biller_"), std::string::npos);
      }
    }
  }
  // The log is complete once the server has stopped.
  EXPECT_EQ(b.stop(), 1);
  EXPECT_EQ(b.sanitizer_report(), "");
  EXPECT_EQ(b.count("BM <metrics> request for /metrics from 127.0.0.1:"), refused / 3);
  EXPECT_EQ(b.count("without a valid token"), refused);
}

// The status of the answer to a raw request, 0 when none came within timeout_ms.
int answer_status(int port, const std::string &request, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t)request.size()) {
    char buf[1024];
    ssize_t n;
    while (got.find("\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0)
      got.append(buf, (size_t)n);
  }
  close(fd);
  return got.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(got.c_str() + 9) : 0;
}

// A request is refused as soon as its headers are in: one that announces a body and
// never sends it gets its answer all the same, so a client without the token cannot
// make the server wait for, or read, anything after its headers.
TEST(Metrics, RefusalComesBeforeTheBody) {
  BillerFixture b;
  int port = free_tcp_port();
  ASSERT_NO_FATAL_FAILURE(serve_on_every_address(b, port));
  const struct {
    const char *method, *headers;
    int status;
  } cases[] = {
      {"GET", "", 401},
      {"GET", "Authorization: Bearer wrong\r\n", 401},
      {"POST", "", 405},
      {"POST", "Authorization: Bearer s3cret-t0ken\r\n", 405},
  };
  for (const auto &c : cases) {
    std::string request = std::string(c.method) + " /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          c.headers + "Content-Length: 100000000\r\n\r\n";
    // Far less than libmicrohttpd's idle timeout (10 s), after which a server that
    // waited for the body would close the connection unanswered.
    EXPECT_EQ(answer_status(port, request, 5000), c.status) << c.method << " " << c.headers;
  }
  EXPECT_EQ(b.stop(), 1);
  EXPECT_EQ(b.sanitizer_report(), "");
  EXPECT_EQ(b.count("without a valid token"), 2);
}

// Datagrams that answer a core login request sent to 127.0.0.1:port every few
// milliseconds until proc has ended (or the bound against a hanging test passes).
int answers_until_exit(const Process &proc, int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const unsigned char request[8] = {0x00, 0x01, 0x11, 0x22, 0x33, 0x44, 0x01, 0x00};
  int answers = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS * 2);
  while (proc.state() == "running" && std::chrono::steady_clock::now() < until) {
    sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    // A closed port answers with an ICMP error, which recv reports and which is no answer.
    if (poll(&p, 1, 3) > 0 && recv(fd, nullptr, 0, MSG_TRUNC) > 0) answers++;
  }
  close(fd);
  return answers;
}

// A module that fails its load ends the start with status 4 before the zones' port
// opens, wherever modules.conf lists it.
TEST(Metrics, RefusesToLoad) {
  // A port already taken.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
  std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::string free = "Listen = 127.0.0.1:" + std::to_string(free_tcp_port()) + "\n";

  struct Case {
    std::string settings;
    std::string line;
  } cases[] = {
      {"Listen = " + taken + "\n",
       "BE <metrics> can't listen on " + taken + ": Address already in use"},
      {"Listen = 0.0.0.0:" + std::to_string(free_tcp_port()) + "\n",
       "is not a loopback address: set Metrics:Token"},
      {"Listen = localhost\n", "BE <metrics> Metrics:Listen 'localhost' is not an IPv4 address"},
      {free + "MaxConnections = 0\n",
       "BE <metrics> Metrics:MaxConnections 0 is not within 1-65536"},
      {free + "HeaderTimeout = -1\n", "BE <metrics> Metrics:HeaderTimeout -1 is not within 0-3600"},
  };
  // Last, as conf.example lists it, or before the billing service.
  std::string early = e2e::modules_conf;
  early.insert(early.find("password\n"), "metrics\n");
  for (const std::string &modules : {metrics_modules(), early}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.settings + (modules == early ? "metrics before billing" : "metrics last"));
      BillerFixture b;
      b.dir.write("conf/modules.conf", modules);
      b.write_conf("[Metrics]\n" + c.settings);
      b.proc = std::make_unique<Process>(BILLER_BINARY, b.dir.path());
      EXPECT_EQ(answers_until_exit(*b.proc, b.port()), 0);
      EXPECT_EQ(b.proc->wait_exit(WAIT_MS * 2), 4);
      EXPECT_NE(b.proc->out().find(c.line), std::string::npos) << b.proc->out();
      EXPECT_NE(b.proc->err().find("Error in loading module 'metrics'"), std::string::npos);
      EXPECT_EQ(b.count("Listening for servers"), 0) << b.proc->out();
    }
  }
  close(fd);
}

// TCP connections to 127.0.0.1:port from one loopback address (all of 127.0.0.0/8 is
// this machine), made without blocking so that one the server has not taken from its
// listen queue does not stop the test. The server closing one is what they watch for.
class SlowClients {
 public:
  ~SlowClients() {
    for (Conn &c : conns_) close(c.fd);
  }

  void open(const std::string &from, int n, int port) {
    sockaddr_in local{}, to{};
    local.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; i++) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0) << from;
      int r = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
      ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << strerror(errno);
      conns_.push_back({fd, std::chrono::steady_clock::now()});
    }
  }

  // Watches until at least want connections are closed or ms have passed, each
  // trickling connection sending its request line and then one header line every
  // 300 ms meanwhile. Returns how many are closed.
  int wait_closed(int want, int ms, bool trickle) {
    auto start = std::chrono::steady_clock::now(), next_line = start;
    while (closed() < want &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(ms)) {
      if (trickle && std::chrono::steady_clock::now() >= next_line) {
        for (Conn &c : conns_) send_line(c);
        next_line += std::chrono::milliseconds(300);
      }
      std::vector<pollfd> p;
      for (const Conn &c : conns_)
        if (!c.closed) p.push_back({c.fd, POLLIN | POLLRDHUP, 0});
      poll(p.data(), p.size(), 20);
      for (const pollfd &q : p)
        if (q.revents) watch(q.fd);
    }
    return closed();
  }

  int closed() const {
    int n = 0;
    for (const Conn &c : conns_) n += c.closed;
    return n;
  }

  // Milliseconds from the connect to the close, -1 for one still open.
  std::vector<long> lifetimes() const {
    std::vector<long> out;
    for (const Conn &c : conns_)
      out.push_back(
          c.closed ? std::chrono::duration_cast<std::chrono::milliseconds>(c.closed_at - c.opened)
                         .count()
                   : -1);
    return out;
  }

 private:
  struct Conn {
    int fd;
    std::chrono::steady_clock::time_point opened, closed_at{};
    bool closed = false;
    int lines = 0;
  };

  // A connection still being made (EAGAIN) sends its line on a later round.
  void send_line(Conn &c) {
    if (c.closed) return;
    std::string line = c.lines == 0 ? "GET /metrics HTTP/1.1\r\n"
                                    : "X-Slow-" + std::to_string(c.lines) + ": 1\r\n";
    if (send(c.fd, line.data(), line.size(), MSG_NOSIGNAL) == (ssize_t)line.size()) c.lines++;
  }

  // What the server may send before it closes is read and dropped.
  void watch(int fd) {
    for (Conn &c : conns_) {
      if (c.fd != fd) continue;
      char buf[512];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        c.closed = true;
        c.closed_at = std::chrono::steady_clock::now();
      }
    }
  }

  std::vector<Conn> conns_;
};

struct SlowCase {
  const char *what;
  bool trickle;
};
const SlowCase slow_cases[] = {{"a header line every 300 ms", true}, {"idle", false}};

// Beyond Metrics:MaxConnectionsPerAddress one address's connections are closed at once,
// so slow or idle clients on one address leave the others room for a scrape.
TEST(Metrics, OneAddressHoldsNoMoreThanItsShare) {
  for (const SlowCase &c : slow_cases) {
    SCOPED_TRACE(c.what);
    // Fewer than the listen queue holds, so every connection is made at once.
    const int n = 60, share = 4;
    MetricsServer s("MaxConnections = 16\nMaxConnectionsPerAddress = " + std::to_string(share) +
                    "\nHeaderTimeout = 60\n");
    ASSERT_TRUE(s.start());
    SlowClients slow;
    ASSERT_NO_FATAL_FAILURE(slow.open("127.0.0.2", n, s.http_port));
    EXPECT_EQ(slow.wait_closed(n - share, 6000, c.trickle), n - share);
    HttpReply r = http_get(s.http_port, "/metrics", "", 10000);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("biller_uptime_seconds"), std::string::npos);
    s.stop();
  }
}

// A connection has Metrics:HeaderTimeout from its accept to send a whole request's
// headers, however often it sends a byte: when slow or idle clients on several
// addresses hold every connection, a scrape waiting behind them is answered once
// their time is up.
TEST(Metrics, HeadersHaveATotalDeadline) {
  for (const SlowCase &c : slow_cases) {
    SCOPED_TRACE(c.what);
    MetricsServer s("MaxConnections = 16\nMaxConnectionsPerAddress = 4\nHeaderTimeout = 1\n");
    ASSERT_TRUE(s.start());
    SlowClients slow;
    for (int i = 2; i < 6; i++)
      ASSERT_NO_FATAL_FAILURE(slow.open("127.0.0.1" + std::to_string(i), 4, s.http_port));
    HttpReply r;
    std::thread scrape([&] { r = http_get(s.http_port, "/metrics", "", 20000); });
    // Well within libmicrohttpd's own idle timeout of 10 s, which alone would close the
    // idle ones and never the trickling ones.
    EXPECT_EQ(slow.wait_closed(16, 8000, c.trickle), 16);
    scrape.join();
    EXPECT_EQ(r.status, 200);
    // Cut by the deadline, not refused at once.
    for (long ms : slow.lifetimes()) EXPECT_GE(ms, 900);
    s.stop();
    EXPECT_GE(s.b.count("<metrics> closed "), 1);
    EXPECT_NE(s.b.proc->out().find(" without a whole request within 1 s"), std::string::npos);
  }
}

// Root may run Chromium only without its sandbox.
std::vector<std::string> chromium_args(const std::string &profile) {
  std::vector<std::string> args = {"--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile};
  if (geteuid() == 0) args.push_back("--no-sandbox");
  return args;
}

// Seconds from a page's "YYYY-MM-DD hh:mm:ss" (UTC) to now.
double seconds_since(const std::string &utc) {
  tm t{};
  if (!strptime(utc.c_str(), "%Y-%m-%d %H:%M:%S", &t)) return -1e9;
  return (double)(time(nullptr) - timegm(&t));
}

// The text of the element with the id, from an HTML text; "<none>" when there is none.
std::string element_text(const std::string &html, const std::string &id) {
  std::smatch m;
  if (!std::regex_search(html, m, std::regex("id=\"" + id + "\"[^>]*>([^<]*)<"))) return "<none>";
  return m[1].str();
}

TEST(Metrics, StatusPageInChromiumAndZonesJson) {
  MetricsServer s("Info:BillerName = Tolvarine <Test>\n");
  ASSERT_TRUE(s.start());
  auto north = s.b.client();
  ASSERT_EQ(north->login_zone(301, "pw", "North <Realm>", WAIT_MS), LOGIN_NEW);
  auto south = s.b.client();
  ASSERT_EQ(south->login_zone(302, "pw", "South & Sea", WAIT_MS), LOGIN_NEW);
  for (int cid = 1; cid <= 3; cid++)
    ASSERT_EQ(login(*north, "North" + std::to_string(cid), "pw", cid), LOGIN_NEW);
  ASSERT_EQ(login(*south, "South1", "pw", 1), LOGIN_NEW);

  HttpReply j = s.get("/zones.json");
  ASSERT_EQ(j.status, 200);
  s.b.dir.write("zones.json", j.body);
  Ran jq = run_program(
      "/usr/bin/jq",
      {"-r", ".zones[] | \"\\(.name)|\\(.serverid)|\\(.address)|\\(.players)\"", "zones.json"},
      s.b.dir.path());
  ASSERT_EQ(jq.status, 0) << j.body;
  std::string expected = "North <Realm>|301|127.0.0.1:" + std::to_string(north->local_port()) +
                         "|3\nSouth & Sea|302|127.0.0.1:" + std::to_string(south->local_port()) +
                         "|1\n";
  EXPECT_EQ(jq.out, expected);

  std::string url = "http://" + s.listen() + "/";
  auto args = chromium_args(s.b.dir.path() + "/profile-dom");
  args.push_back("--dump-dom");
  args.push_back(url);
  Ran dom = run_program("/usr/bin/chromium", args, s.b.dir.path());
  ASSERT_EQ(dom.status, 0) << dom.err;
  // The table as the browser built it, names unescaped back to text.
  EXPECT_NE(dom.out.find("<td>North &lt;Realm&gt;</td><td class=\"n\">301</td>"), std::string::npos)
      << dom.out;
  EXPECT_NE(dom.out.find("<td>South &amp; Sea</td><td class=\"n\">302</td>"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      dom.out, std::regex("North &lt;Realm&gt;</td>.*<td class=\"n\">3</td><td>")));
  EXPECT_NE(dom.out.find("<span id=\"players\">4</span>"), std::string::npos);
  EXPECT_NE(dom.out.find("<span id=\"zones\">2</span>"), std::string::npos);
  EXPECT_NE(dom.out.find("<span id=\"db\">connected</span>"), std::string::npos);
  EXPECT_NE(dom.out.find("<svg"), std::string::npos);
  EXPECT_EQ(dom.out.find("<script"), std::string::npos);
  // At a glance: who and what it is, the database, the last save and the last minute.
  EXPECT_EQ(element_text(dom.out, "name"), "Tolvarine &lt;Test&gt;");
  EXPECT_EQ(element_text(dom.out, "version"), "1.0.0");
  EXPECT_EQ(element_text(dom.out, "dbhost"), "127.0.0.1:" + std::to_string(e2e::db().port()));
  EXPECT_EQ(element_text(dom.out, "lastsave"), "none since the start");
  EXPECT_EQ(element_text(dom.out, "oldest"), "0.0 s");
  EXPECT_EQ(element_text(dom.out, "drops"), "0");
  EXPECT_EQ(element_text(dom.out, "errors"), "0");
  EXPECT_EQ(element_text(dom.out, "badpw"), "0");
  EXPECT_EQ(element_text(dom.out, "banned"), "0");
  EXPECT_TRUE(std::regex_match(element_text(dom.out, "p99"), std::regex("≤ [0-9.]+ m?s")))
      << element_text(dom.out, "p99");
  // Each zone's connected-since (its login a moment ago) and last-heard times.
  std::smatch row;
  ASSERT_TRUE(std::regex_search(
      dom.out, row,
      std::regex("South &amp; Sea</td>.*?<td class=\"n\">1</td><td>([0-9: -]+)</td>"
                 "<td class=\"n\">(just now|[0-9]+ seconds? ago)</td>")))
      << dom.out;
  EXPECT_GE(seconds_since(row[1].str()), 0) << row[1];
  EXPECT_LT(seconds_since(row[1].str()), WAIT_MS / 1000) << row[1];
  // Both charts have a value axis and a time axis, three labels each.
  for (const char *chart : {"chart-online", "chart-logins"}) {
    size_t at = dom.out.find(std::string("<figure id=\"") + chart + "\"");
    ASSERT_NE(at, std::string::npos) << chart;
    std::string fig = dom.out.substr(at, dom.out.find("</figure>", at) - at);
    // Each ends at the figures of now: 4 players online, 4 logins in the last minute.
    EXPECT_NE(fig.find("(now 4, most 4)"), std::string::npos) << fig;
    auto labels = [&](const char *cls) {
      std::regex label(std::string("class=\"") + cls + "\"[^>]*>([^<]*)</text>");
      std::vector<std::string> v;
      for (std::sregex_iterator it(fig.begin(), fig.end(), label), end; it != end; ++it)
        v.push_back((*it)[1].str());
      return v;
    };
    std::vector<std::string> x = labels("axis x"), y = labels("axis y");
    ASSERT_EQ(x.size(), 3u) << fig;
    for (const std::string &t : x)
      EXPECT_TRUE(std::regex_match(t, std::regex("[0-9]{2}:[0-9]{2}(:[0-9]{2})?"))) << t;
    ASSERT_EQ(y.size(), 3u) << fig;
    EXPECT_EQ(y[0], "0");
    std::smatch most;
    ASSERT_TRUE(std::regex_search(fig, most, std::regex("most ([0-9]+)\\)"))) << fig;
    EXPECT_GE(std::stod(y[2]), std::max(1.0, std::stod(most[1]))) << fig;
    EXPECT_EQ(std::stod(y[1]), std::stod(y[2]) / 2) << fig;
  }

  // The picture is kept beside the test binary for a person to look at.
  std::string png = std::filesystem::current_path().string() + "/status_page.png";
  unlink(png.c_str());
  args = chromium_args(s.b.dir.path() + "/profile-shot");
  args.push_back("--window-size=1000,860");
  args.push_back("--screenshot=" + png);
  args.push_back(url);
  Ran shot = run_program("/usr/bin/chromium", args, s.b.dir.path());
  ASSERT_EQ(shot.status, 0) << shot.err;
  FILE *f = fopen(png.c_str(), "rb");
  ASSERT_TRUE(f) << png;
  unsigned char sig[8] = {};
  EXPECT_EQ(fread(sig, 1, 8, f), 8u);
  fclose(f);
  EXPECT_EQ(memcmp(sig, "\x89PNG\r\n\x1a\n", 8), 0);
  s.stop();
}

// Each connected zone with its players as "name=N", in order, from /zones.json and
// from the status page's table, which must agree.
std::string zone_counts(const MetricsServer &s) {
  auto rows = [](const std::string &body, const std::regex &row) {
    std::string o;
    for (std::sregex_iterator it(body.begin(), body.end(), row), end; it != end; ++it)
      o += (o.empty() ? "" : " ") + (*it)[1].str() + "=" + (*it)[2].str();
    return o;
  };
  HttpReply j = s.get("/zones.json"), page = s.get("/");
  EXPECT_EQ(j.status, 200);
  EXPECT_EQ(page.status, 200);
  std::string json =
      rows(j.body, std::regex("\"name\":\"([^\"]*)\",\"serverid\":[0-9]+,\"address\":\"[^\"]*\","
                              "\"players\":(-?[0-9]+)"));
  std::string table =
      rows(page.body, std::regex("<tr><td>([^<]*)</td><td class=\"n\">[0-9]+</td><td>[^<]*</td>"
                                 "<td class=\"n\">(-?[0-9]+)</td><td>"));
  EXPECT_EQ(table, json) << page.body;
  return json;
}

// A zone's count is its players online: a logged-off player's link, which stays in the
// zone's list for a while, counts for nothing, a player with two cids on a zone is one,
// one on two zones counts on each, and a zone's new connection starts from none.
TEST(Metrics, ZoneCountsAreThePlayersOnline) {
  MetricsServer s;
  ASSERT_TRUE(s.start());
  auto east = s.b.client();
  ASSERT_EQ(east->login_zone(401, "pw", "East", WAIT_MS), LOGIN_NEW);
  auto west = s.b.client();
  ASSERT_EQ(west->login_zone(402, "pw", "West", WAIT_MS), LOGIN_NEW);
  std::unique_ptr<ZoneClient> west2;
  // A zone handles its datagrams in order, and a wrong password changes no link: its
  // answer comes after everything the zone sent before.
  auto settle = [](ZoneClient &z) { ASSERT_EQ(login(z, "Zc1", "wrong", 999), LOGIN_BADPASSWORD); };
  // A player made in the first step logs in again.
  auto on = [](ZoneClient &z, const char *name, int cid) {
    ASSERT_EQ(login(z, name, "pw", cid), LOGIN_OK);
  };
  struct Step {
    const char *what;
    std::function<void()> act;
    const char *counts;
  };
  const Step steps[] = {
      {"five players on East",
       [&] {
         for (int i = 1; i <= 5; i++)
           ASSERT_EQ(login(*east, "Zc" + std::to_string(i), "pw", i), LOGIN_NEW);
       },
       "East=5 West=0"},
      {"three of them log off",
       [&] {
         for (int cid = 2; cid <= 4; cid++) east->send_logoff(cid);
         settle(*east);
       },
       "East=2 West=0"},
      {"one of those still on logs in on West too", [&] { on(*west, "Zc1", 1); }, "East=2 West=1"},
      {"a second cid for a player already on East", [&] { on(*east, "Zc5", 6); }, "East=2 West=1"},
      {"its logoff ends both of its cids",
       [&] {
         east->send_logoff(5);
         settle(*east);
       },
       "East=1 West=1"},
      {"East's last player logs off, still on West",
       [&] {
         east->send_logoff(1);
         settle(*east);
       },
       "East=0 West=1"},
      {"West logs in again from another address",
       [&] {
         west2 = s.b.client();
         ASSERT_EQ(west2->login_zone(402, "pw", "West", WAIT_MS), LOGIN_OK);
       },
       "East=0 West=0"},
      {"a player on West's new connection", [&] { on(*west2, "Zc2", 1); }, "East=0 West=1"},
      {"East logs a player in, then logs off",
       [&] {
         on(*east, "Zc3", 7);
         east->send_raw(std::vector<unsigned char>{Z2B_SERVER_LOGOFF});
         // The receive thread takes the datagrams of both zones in turn.
         settle(*west2);
       },
       "West=1"},
      {"East logs in again and its old players come back",
       [&] {
         ASSERT_EQ(east->login_zone(401, "pw", "East", WAIT_MS), LOGIN_OK);
         on(*east, "Zc3", 1);
         on(*east, "Zc4", 2);
       },
       "East=2 West=1"},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_NO_FATAL_FAILURE(step.act());
    EXPECT_EQ(zone_counts(s), step.counts);
  }
  s.stop();
}

TEST(Metrics, BstatusLine) {
  MetricsServer s;
  ASSERT_TRUE(s.start());
  auto z = s.b.zone(401, "pw");
  ASSERT_TRUE(z);
  ASSERT_EQ(login(*z, "Boss", "pw", 1), LOGIN_NEW);
  ASSERT_EQ(login(*z, "Other", "pw", 2), LOGIN_NEW);
  // The refused login must show up nowhere in the line: still 2 players online, 2 stored and 2
  // logins in the last minute.
  ASSERT_EQ(login(*z, "Other", "bad", 3), LOGIN_BADPASSWORD);
  z->send_command(1, "?bstatus");
  std::string line = response(*z, 1);
  // The whole line has to match. Only uptime and queue length are left open, as they depend on
  // timing; "1 zone" also checks the singular.
  EXPECT_TRUE(std::regex_match(
      line, std::regex("Up [0-9]+ seconds?: 1 zone, 2 players online, 2 stored, database "
                       "connected \\(queue [0-9]+\\), 2 logins in the last minute\\.")))
      << line;
  s.stop();
}

// The samples of a scrape once pred holds of them, or the last one after WAIT_MS.
std::map<std::string, double> scrape_until(
    const MetricsServer &s, const std::function<bool(std::map<std::string, double> &)> &pred,
    std::string *body = nullptr) {
  std::map<std::string, double> m;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  for (;;) {
    HttpReply r = s.get("/metrics");
    EXPECT_EQ(r.status, 200);
    m = samples_of(r.body);
    if (body) *body = r.body;
    if (pred(m) || std::chrono::steady_clock::now() >= until) return m;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// True once every thread of pid is in the stopped state, within WAIT_MS.
bool every_thread_stopped(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (int waited = 0; waited < WAIT_MS; waited += 10) {
    bool all = true;
    std::error_code ec;
    for (const auto &t : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream in(t.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      size_t close = stat.rfind(')');
      char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
      if (state != 'T' && state != 't') all = false;
    }
    if (!ec && all) return true;
    usleep(10 * 1000);
  }
  return false;
}

// A database that stops answering (SIGSTOP: its connection stays open, so the client
// library waits out its read time-out, three tries of 10 s) shows as disconnected while
// a login's load waits for it, with the age of that statement; and as connected again,
// with nothing waiting, once it answers.
TEST(Metrics, DatabaseThatStopsAnsweringIsDisconnected) {
  MetricsServer s;
  ASSERT_TRUE(s.start());
  auto z = s.b.zone(501, "pw");
  ASSERT_TRUE(z);
  ASSERT_EQ(login(*z, "Early", "pw", 1), LOGIN_NEW);
  // Boss may be stored already, by an earlier test of this process.
  int boss = login(*z, "Boss", "pw", 3);
  ASSERT_TRUE(boss == LOGIN_NEW || boss == LOGIN_OK) << boss;
  auto idle = [](std::map<std::string, double> &m) {
    return m["biller_db_queue_depth"] == 0 && m["biller_db_connected"] == 1;
  };
  std::map<std::string, double> m = scrape_until(s, idle);
  ASSERT_TRUE(idle(m));
  EXPECT_EQ(m["biller_db_oldest_queued_seconds"], 0);

  pid_t dbpid = e2e::db().pid();
  ASSERT_GT(dbpid, 0);
  ASSERT_EQ(kill(dbpid, SIGSTOP), 0);
  // Whatever fails below, the shared database answers again for the next test.
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{dbpid};
  // A thread in the kernel (writing its log to a busy disk, say) stops only when it comes
  // back: the login goes once every thread of the database has stopped.
  ASSERT_TRUE(every_thread_stopped(dbpid)) << "the database's threads did not all stop";
  auto stopped_at = std::chrono::steady_clock::now();
  z->send_player_login("Waiting", "pw", 2);
  std::string body;
  // Disconnected, with the login waiting for its load: on a slow machine its datagram may
  // come after another statement (an earlier login's write) has made the link look dead.
  m = scrape_until(
      s,
      [](std::map<std::string, double> &x) {
        return x["biller_db_connected"] == 0 && x["biller_pending_loads"] == 1;
      },
      &body);
  double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_at).count();
  EXPECT_EQ(m["biller_db_connected"], 0) << "still connected after " << waited << " s\n" << body;
  // Well before the client library gives up on its own: its read time-out (10 s) and a
  // reconnection that waits for a greeting (5 s) come first otherwise.
  EXPECT_LT(waited, 12);
  // The figure, in the test's XML or JSON output.
  testing::Test::RecordProperty("ms_until_disconnected", (int)(waited * 1000));
  // Gone once its statement has waited 5 s without an answer; the scrape that saw it
  // came at most a scrape later.
  EXPECT_GE(m["biller_db_oldest_queued_seconds"], 5) << body;
  EXPECT_LE(m["biller_db_oldest_queued_seconds"], waited + 1) << body;
  EXPECT_EQ(m["biller_pending_loads"], 1) << body;
  EXPECT_GE(m["biller_db_queue_depth"], 1) << body;
  // The oldest statement keeps aging while the database is stopped.
  std::map<std::string, double> later = scrape_until(s, [&](std::map<std::string, double> &l) {
    return l["biller_db_oldest_queued_seconds"] >= m["biller_db_oldest_queued_seconds"] + 1;
  });
  EXPECT_GE(later["biller_db_oldest_queued_seconds"], m["biller_db_oldest_queued_seconds"] + 1);
  EXPECT_EQ(later["biller_db_connected"], 0);

  // The page says so too.
  HttpReply page = s.get("/");
  EXPECT_NE(page.body.find("<span id=\"db\" class=\"bad\">disconnected</span>"), std::string::npos)
      << page.body;
  EXPECT_GE(std::stod(element_text(page.body, "oldest")), 5) << page.body;
  // And ?bstatus, which needs no database.
  z->send_command(3, "?bstatus");
  std::string line = response(*z, 3);
  EXPECT_TRUE(std::regex_search(line, std::regex("database disconnected \\(queue [1-9]"))) << line;

  ASSERT_EQ(kill(dbpid, SIGCONT), 0);
  // Sent again, it waits for the same load, or starts a new one if that failed.
  EXPECT_EQ(login(*z, "Waiting", "pw", 2), LOGIN_NEW);
  m = scrape_until(s, idle);
  EXPECT_TRUE(idle(m));
  EXPECT_EQ(m["biller_db_oldest_queued_seconds"], 0);
  EXPECT_EQ(m["biller_pending_loads"], 0);
  s.stop();
}

// Per zone, by ServerID: its players online and the seconds since it was last heard
// from, which a ping sets back; a zone that logs off leaves both families.
TEST(Metrics, ZoneGaugesByServerId) {
  MetricsServer s;
  ASSERT_TRUE(s.start());
  auto a = s.b.zone(601, "pw");
  auto b = s.b.zone(602, "pw");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(login(*a, "Zg1", "pw", 1), LOGIN_NEW);
  ASSERT_EQ(login(*a, "Zg2", "pw", 2), LOGIN_NEW);
  ASSERT_EQ(login(*b, "Zg3", "pw", 1), LOGIN_NEW);
  const std::string heard_a = "biller_zone_last_heard_seconds{server_id=\"601\"}",
                    heard_b = "biller_zone_last_heard_seconds{server_id=\"602\"}";
  std::string body;
  std::map<std::string, double> m = scrape_until(
      s, [&](std::map<std::string, double> &x) { return x[heard_a] >= 1.5; }, &body);
  expect_samples(m,
                 {{"biller_zone_players{server_id=\"601\"}", 2},
                  {"biller_zone_players{server_id=\"602\"}", 1}},
                 body);
  ASSERT_GE(m[heard_a], 1.5) << body;
  // No name reaches a label, nor any other label than the ServerID.
  EXPECT_EQ(body.find("biller_zone_players{server_id=\"601\","), std::string::npos);
  double before = m[heard_a];
  a->send_ping();
  // The receive thread handles a zone's datagrams in order: the answer to this comes
  // after the ping has been taken.
  ASSERT_EQ(login(*a, "Zg1", "wrong", 9), LOGIN_BADPASSWORD);
  m = samples_of(s.get("/metrics").body);
  EXPECT_LT(m[heard_a], before - 1);
  // b has sent nothing since its login.
  EXPECT_GE(m[heard_b], before - 0.5);

  b->send_raw(std::vector<unsigned char>{Z2B_SERVER_LOGOFF});
  ASSERT_EQ(login(*a, "Zg1", "wrong", 9), LOGIN_BADPASSWORD);
  HttpReply r = s.get("/metrics");
  EXPECT_EQ(r.body.find("server_id=\"602\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("biller_zone_players{server_id=\"601\"} 2"), std::string::npos);
  a.reset();
  b.reset();
  s.stop();
}

// The page's figures of the last minute: bad passwords, what a bound dropped, malformed
// datagrams; and the login p99 from the latency histogram.
TEST(Metrics, StatusPageLastMinute) {
  MetricsServer s("Security:MaxCommandsPerSecond = 1\n");
  ASSERT_TRUE(s.start());
  auto z = s.b.zone(701, "pw");
  ASSERT_TRUE(z);
  ASSERT_EQ(login(*z, "Lm1", "pw", 1), LOGIN_NEW);
  ASSERT_EQ(login(*z, "Lm2", "pw", 2), LOGIN_NEW);
  for (int i = 0; i < 3; i++) ASSERT_EQ(login(*z, "Lm1", "bad", 3 + i), LOGIN_BADPASSWORD);
  for (int i = 0; i < 20; i++) z->send_command(1, "?bowner");
  byte shortlogin[5] = {Z2B_USER_LOGIN, 0, 0, 0, 0};
  z->send_raw(shortlogin, sizeof shortlogin);
  int answered = texts_before_marker(*z, 2, "?bowner", B2Z_USER_MESSAGE);
  ASSERT_GE(answered, 1);

  HttpReply page = s.get("/");
  ASSERT_EQ(page.status, 200);
  std::map<std::string, double> m = samples_of(s.get("/metrics").body);
  EXPECT_EQ(element_text(page.body, "badpw"), "3");
  EXPECT_EQ(element_text(page.body, "drops"), std::to_string(20 - answered));
  EXPECT_EQ(m["biller_dropped_total{reason=\"commands\"}"], 20 - answered);
  EXPECT_EQ(element_text(page.body, "malformed"), "1");
  EXPECT_EQ(element_text(page.body, "dberrors"), "0");
  EXPECT_EQ(element_text(page.body, "errors"), "1");
  EXPECT_EQ(element_text(page.body, "banned"), "0");
  // Five logins decided, each well within the histogram's bounds.
  std::string p99 = element_text(page.body, "p99");
  std::smatch v;
  ASSERT_TRUE(std::regex_match(p99, v, std::regex("&le; ([0-9.]+) (ms|s)"))) << p99;
  double bound = std::stod(v[1]) * (v[2] == "ms" ? 0.001 : 1);
  // The p99 is a bucket's bound: the smallest below which the count of the histogram
  // reaches 99% of the logins, which with five is all of them.
  double cum = 0, total = m["biller_login_decision_seconds_count"], want = 0;
  ASSERT_EQ(total, 5);
  for (double b : {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                   1.0, 2.5, 5.0, 10.0}) {
    char le[32];
    snprintf(le, sizeof le, "%g", b);
    cum = m["biller_login_decision_seconds_bucket{le=\"" + std::string(le) + "\"}"];
    if (cum >= total) {
      want = b;
      break;
    }
  }
  EXPECT_DOUBLE_EQ(bound, want) << p99;
  s.stop();
}

// The queue gauges follow their queues: logins held for a hash while one thread hashes
// slowly, and every queue empty again once everything is answered.
TEST(Metrics, QueueGaugesRiseAndDrain) {
  MetricsServer s(
      "Security:PasswordHash = argon2id\nSecurity:HashThreads = 1\nSecurity:HashOpsLimit = 8\n");
  ASSERT_TRUE(s.start());
  auto z = s.b.zone(801, "pw");
  ASSERT_TRUE(z);
  const int n = 4;
  for (int cid = 1; cid <= n; cid++) z->send_player_login("Hq" + std::to_string(cid), "pw", cid);
  // One hash at a time, each a good fraction of a second: the others are held meanwhile.
  std::map<std::string, double> m = scrape_until(
      s, [](std::map<std::string, double> &x) { return x["biller_hashing_queue_logins"] >= 2; });
  EXPECT_GE(m["biller_hashing_queue_logins"], 2);
  EXPECT_LE(m["biller_hashing_queue_logins"], n);
  for (int i = 0; i < n; i++) {
    std::vector<unsigned char> answer;
    ASSERT_TRUE(z->receive_match(answer, WAIT_MS,
                                 [](const std::vector<unsigned char> &d) {
                                   return !d.empty() && d[0] == B2Z_PLAYER_LOGIN_RESPONSE;
                                 }))
        << "answers: " << i;
  }
  auto drained = [](std::map<std::string, double> &x) {
    return x["biller_hashing_queue_logins"] == 0 && x["biller_pending_loads"] == 0 &&
           x["biller_send_queue_bytes"] == 0 && x["biller_db_queue_depth"] == 0;
  };
  std::string body;
  m = scrape_until(s, drained, &body);
  EXPECT_TRUE(drained(m)) << body;
  EXPECT_EQ(m["biller_logins_total{result=\"new\"}"], n);
  s.stop();
}

}  // namespace
