// The package's alerting rules (tools/package/biller-alerts.yml) at work: a real
// Prometheus scrapes the real biller and evaluates them, and sends what fires to a real
// Alertmanager. The database is stopped, and its alert must arrive at Alertmanager's
// API; once the database is back, it must go again. The rules' hold times (for:) are
// promtool's to test (tests/tools/biller-alerts.test.yml); here they are cut to nothing,
// so that the test waits for scrapes and evaluations only.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "proto/protocol.h"
#include "tests/support/biller_fixture.h"
#include "tests/support/http_get.h"

namespace {

using namespace bproto;
using e2e::BillerFixture;
using e2e::WAIT_MS;

// The package's rules with every hold time cut to 0s; keep_firing_for stays.
std::string rules_without_hold_times() {
  std::ifstream in(SOURCE_DIR "/tools/package/biller-alerts.yml");
  std::stringstream s;
  s << in.rdbuf();
  return std::regex_replace(s.str(), std::regex(R"(\bfor: \S+)"), "for: 0s");
}

// jq's raw output of filter on json, without its last newline.
std::string jq(const TempDir &dir, const std::string &json, const std::string &filter) {
  dir.write("answer.json", json);
  Ran r = run_program("/usr/bin/jq", {"-r", filter, "answer.json"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err << " on\n" << json;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// Polls what() until it returns want, for at most timeout_ms; returns its last answer.
std::string poll_for(const std::string &want, const std::function<std::string()> &what,
                     int timeout_ms = WAIT_MS) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string got = what();
  while (got != want && std::chrono::steady_clock::now() < until) {
    usleep(200 * 1000);
    got = what();
  }
  return got;
}

// A program of the test's own that must stop when told.
void stop(Process &p, const char *name) {
  p.send_signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(WAIT_MS), 0) << name << ":\n" << e2e::last_lines(p.err(), 20);
}

class AlertStack {
 public:
  AlertStack() : http_port(free_tcp_port()), am_port(free_tcp_port()), prom_port(free_tcp_port()) {
    b.dir.write("conf/modules.conf", std::string(e2e::modules_conf) + "metrics\n");
    b.write_conf("[Security]\nAllowAllZones = 1\n[Metrics]\nListen = " + target() + "\n");
  }

  std::string target() const { return "127.0.0.1:" + std::to_string(http_port); }

  // The biller, Alertmanager, then Prometheus with the rules; false (with a failure)
  // when one of them does not come up.
  bool start() {
    if (!b.start() || !b.proc->wait_for_output("<metrics> serving http://", WAIT_MS)) {
      ADD_FAILURE() << "the biller did not start";
      return false;
    }
    b.dir.write("alertmanager.yml", "route:\n  receiver: nobody\nreceivers:\n  - name: nobody\n");
    // No cluster: its port would be the same for every run.
    am = std::make_unique<Process>(
        "/usr/bin/prometheus-alertmanager", b.dir.path(),
        std::vector<std::string>{"--config.file=alertmanager.yml",
                                 "--storage.path=" + b.dir.path() + "/alertmanager",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(am_port),
                                 "--cluster.listen-address="});
    if (!am->wait_for_stderr("msg=\"Listening on\"", WAIT_MS * 2)) {
      ADD_FAILURE() << "Alertmanager did not start:\n" << am->err();
      return false;
    }
    std::string rules = rules_without_hold_times();
    EXPECT_NE(rules.find("for: 0s"), std::string::npos) << rules;
    b.dir.write("alerts.yml", rules);
    b.dir.write(
        "prometheus.yml",
        "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        "rule_files:\n  - alerts.yml\n"
        "alerting:\n  alertmanagers:\n    - static_configs:\n        - targets: ['127.0.0.1:" +
            std::to_string(am_port) +
            "']\n"
            "scrape_configs:\n  - job_name: biller\n    static_configs:\n"
            "      - targets: ['" +
            target() + "']\n");
    prom = std::make_unique<Process>(
        "/usr/bin/prometheus", b.dir.path(),
        std::vector<std::string>{"--config.file=prometheus.yml",
                                 "--storage.tsdb.path=" + b.dir.path() + "/tsdb",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)});
    if (!prom->wait_for_stderr("Server is ready to receive web requests", WAIT_MS * 2)) {
      ADD_FAILURE() << "Prometheus did not start:\n" << prom->err();
      return false;
    }
    return true;
  }

  // A JSON answer of Prometheus (port prom_port) or Alertmanager; "" when none came.
  std::string get(int port, const std::string &path) const {
    HttpReply r = http_get(port, path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.status == 200 ? r.body : "";
  }

  // The value of an instant query, "" when it has no result.
  std::string query(const std::string &q) const {
    std::string body = get(prom_port, "/api/v1/query?query=" + q);
    return body.empty() ? "" : jq(b.dir, body, ".data.result[0].value[1] // empty");
  }

  // The health of every rule as Prometheus last evaluated them, each once.
  std::string rule_health() const {
    std::string body = get(prom_port, "/api/v1/rules");
    return body.empty() ? ""
                        : jq(b.dir, body, "[.data.groups[].rules[].health] | unique | join(\",\")");
  }

  // The alerts of that name that Alertmanager holds as active, each as
  // "job instance severity: summary", one a line.
  std::string active_at_alertmanager(const std::string &name) const {
    std::string body = get(am_port, "/api/v2/alerts");
    return body.empty()
               ? ""
               : jq(b.dir, body,
                    ".[] | select(.labels.alertname == \"" + name +
                        "\" and .status.state == \"active\") | \"\\(.labels.job) "
                        "\\(.labels.instance) \\(.labels.severity): \\(.annotations.summary)\"");
  }

  // What Prometheus and Alertmanager hold now, for a failure's message.
  std::string report() const {
    return "Prometheus alerts: " + get(prom_port, "/api/v1/alerts") +
           "\nAlertmanager alerts: " + get(am_port, "/api/v2/alerts") + "\n";
  }

  BillerFixture b;
  int http_port, am_port, prom_port;
  std::unique_ptr<Process> am, prom;
};

// A rule on a series the server never serves is never true, and Prometheus says nothing
// of it: every family the rules name is among the server's, a zone's included.
TEST(Alerts, EveryFamilyTheRulesNameIsServed) {
  AlertStack s;
  ASSERT_TRUE(s.b.start());
  ASSERT_TRUE(s.b.proc->wait_for_output("<metrics> serving http://", WAIT_MS));
  auto z = s.b.zone(402, "pw");
  ASSERT_TRUE(z);
  HttpReply r = http_get(s.http_port, "/metrics");
  ASSERT_EQ(r.status, 200);
  std::ifstream in(SOURCE_DIR "/tools/package/biller-alerts.yml");
  std::stringstream rules;
  rules << in.rdbuf();
  std::set<std::string> names;
  std::string text = rules.str();
  std::regex family(R"(\bbiller_[a-z_]+)");
  for (std::sregex_iterator it(text.begin(), text.end(), family), end; it != end; ++it)
    names.insert(it->str());
  ASSERT_GE(names.size(), 5u) << text;
  for (const std::string &name : names) {
    // A histogram's series carry a suffix; its rules may name either.
    std::regex served("(^|\n)" + name + "(_bucket|_sum|_count)?[{ ]");
    EXPECT_TRUE(std::regex_search(r.body, served)) << name << " is not served:\n" << r.body;
  }
}

TEST(Alerts, StoppedDatabaseReachesAlertmanager) {
  AlertStack s;
  ASSERT_TRUE(s.start());
  auto z = s.b.zone(401, "pw");
  ASSERT_TRUE(z);
  ASSERT_EQ(z->login_player("Before", "pw", 1, WAIT_MS).code, LOGIN_NEW);

  // Scraped with the database up, and every rule evaluates without an error.
  ASSERT_EQ(poll_for("1", [&] { return s.query("biller_db_connected"); }), "1") << s.report();
  ASSERT_EQ(poll_for("ok", [&] { return s.rule_health(); }), "ok") << s.report();
  EXPECT_EQ(s.active_at_alertmanager("BillerDatabaseDisconnected"), "");

  // The server finds the database gone at its next statement: a player it must load.
  e2e::db().stop();
  z->send_player_login("During", "pw", 2);
  ASSERT_TRUE(s.b.proc->wait_for_output(
      "BI <sql> Attempt to reestablish database connection failed.", WAIT_MS));
  std::string want =
      "biller " + s.target() + " critical: biller " + s.target() + " has lost its database";
  EXPECT_EQ(poll_for(want, [&] { return s.active_at_alertmanager("BillerDatabaseDisconnected"); }),
            want)
      << s.report();

  // Back: the next load reconnects, and Prometheus sends the alert's end.
  e2e::db().start();
  EXPECT_EQ(z->login_player("After", "pw", 3, WAIT_MS).code, LOGIN_NEW);
  EXPECT_EQ(poll_for("", [&] { return s.active_at_alertmanager("BillerDatabaseDisconnected"); }),
            "")
      << s.report();

  stop(*s.prom, "Prometheus");
  stop(*s.am, "Alertmanager");
  EXPECT_EQ(s.b.stop(), 1);
  EXPECT_EQ(s.b.sanitizer_report(), "");
}

}  // namespace
