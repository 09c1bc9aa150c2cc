// The console of the running biller under [Log]: the lowest level written, the times and
// journald's priorities before its lines, each taken up again when global.conf is
// reloaded; and the count a flood's line gives, held against the drop metric.

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/biller_fixture.h"
#include "tests/support/http_get.h"

namespace {

using e2e::BillerFixture;
using e2e::WAIT_MS;

const int STAFF = 1, PLEB = 2;

// One line of each level, each caused from outside.
struct LevelLine {
  char level;
  const char *text;
};
const LevelLine level_lines[] = {
    {'D', "BD <cmdman> [LogPleb] permission denied for ?binsertmodule"},
    {'I', "BI <billing> command attempt from [LogPleb]: ?binsertmodule"},
    {'M', "BM <core> got reliable packet on "},
    {'W', "BW <core> unhandled core packet type on "},
    {'E', "BE <cmod> "},
};

bool logged_in(int code) {
  return code == bproto::LOGIN_NEW || code == bproto::LOGIN_OK;
}

// text as a regular expression that matches it alone.
std::string literal(const std::string &text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

class LogServer {
 public:
  // security: more lines for [Security].
  explicit LogServer(std::string security = "")
      : http_port(free_tcp_port()), security_(std::move(security)) {
    b.dir.write("conf/modules.conf", std::string(e2e::modules_conf) + "metrics\n");
    b.dir.write("conf/groupdef.conf",
                "[default]\n[sysop]\ncmd_binsertmodule = 1\ncmd_breloadconf = 1\n");
    b.dir.write("conf/staff.conf", "[Global]\nLogStaff = sysop\n");
  }

  void write_log(const std::string &log) {
    b.write_conf("[Security]\nAllowAllZones = 1\n" + security_ +
                 "[Metrics]\nListen = 127.0.0.1:" + std::to_string(http_port) + "\n[Log]\n" + log);
  }

  // Started with the [Log] lines given, a zone logged in with Staff and Pleb on it.
  bool start(const std::string &log) {
    write_log(log);
    if (!b.start()) return false;
    zone = b.zone(2907);
    return zone && logged_in(zone->login_player("LogStaff", "pw", STAFF, WAIT_MS).code) &&
           logged_in(zone->login_player("LogPleb", "pw", PLEB, WAIT_MS).code);
  }

  // The next text for cid that starts with prefix; others before it are skipped.
  std::string text_for(int cid, const std::string &prefix) {
    bproto::UserText t;
    if (!zone->receive_text(t, WAIT_MS, [&](const bproto::UserText &u) {
          return u.cid == cid && strncmp(u.text, prefix.c_str(), prefix.size()) == 0;
        }))
      return "<none>";
    return t.text;
  }

  // global.conf with these [Log] lines, read again before this returns.
  void reload(const std::string &log) {
    write_log(log);
    zone->send_command(STAFF, "?breloadconf global.conf");
    ASSERT_NE(text_for(STAFF, "  "), "<none>") << "global.conf was not reloaded";
  }

  // One line at each level of level_lines. Commands run in order, each after what the
  // zone sent before it: once Staff's answer is back, every line has been logged.
  void cause_lines() {
    zone->send_raw(std::vector<unsigned char>{0x00, 0x03});
    zone->send_raw(std::vector<unsigned char>{0x00, 0x7E});
    zone->send_command(PLEB, "?binsertmodule core/nothere:nothere");
    zone->send_command(STAFF, "?binsertmodule core/nothere:nothere");
    ASSERT_EQ(text_for(STAFF, "Loading "), "Loading core/nothere:nothere failed.");
  }

  // Standard output from `from` up to a queued line logged now at level D: the log queue
  // is one line of lines, so every line logged before it is there too.
  std::string through_marker(size_t from, int round) {
    reload("Level = D\n");
    std::string word = "marker" + std::to_string(round);
    zone->send_command(PLEB, "?" + word);
    std::string mark = "command attempt from [LogPleb]: ?" + word;
    EXPECT_TRUE(b.wait_for_count(mark, 1)) << mark;
    std::string out = b.proc->out();
    return out.substr(from, out.find(mark, from) - from);
  }

  // The value of a sample on /metrics, or -1.
  long metric(const std::string &sample) {
    HttpReply r = http_get(http_port, "/metrics");
    size_t at = r.body.find("\n" + sample + " ");
    if (r.status != 200 || at == std::string::npos) return -1;
    return strtol(r.body.c_str() + at + sample.size() + 2, nullptr, 10);
  }

  int http_port;
  BillerFixture b;
  std::unique_ptr<ZoneClient> zone;

 private:
  std::string security_;
};

// Log:Level is the lowest level written, in the order D < I < M < W < E; absent, a word,
// or a letter that is none of them write every line, as before the setting. Each is
// taken up at a reload of global.conf.
TEST(Logs, EachLevelWritesItsLinesAndThoseAboveIt) {
  LogServer s;
  ASSERT_TRUE(s.start(""));
  const struct {
    const char *setting;
    const char *written;
  } cases[] = {
      {"", "DIMWE"},
      {"Level = D\n", "DIMWE"},
      {"Level = I\n", "IMWE"},
      {"Level = m\n", "MWE"},
      {"Level = W\n", "WE"},
      {"Level = E\n", "E"},
      {"Level = Everything\n", "DIMWE"},
      {"Level = X\n", "DIMWE"},
  };
  int round = 0;
  size_t from = s.b.proc->out().size();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.setting);
    s.reload(c.setting);
    ASSERT_NO_FATAL_FAILURE(s.cause_lines());
    std::string out = s.through_marker(from, round++);
    from += out.size();
    for (const LevelLine &l : level_lines) {
      bool want = strchr(c.written, l.level) != nullptr;
      EXPECT_EQ(out.find(l.text) != std::string::npos, want) << l.text << " in:\n" << out;
    }
  }
  EXPECT_EQ(s.b.stop(), 1);
  EXPECT_EQ(s.b.sanitizer_report(), "");
}

// Log:Timestamps leads each line with its UTC time in milliseconds; Log:Format = journald
// with its syslog priority and no time, Timestamps or not.
TEST(Logs, TimestampsAndJournaldPrioritiesLeadEachLine) {
  LogServer s;
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(s.start("Timestamps = 1\n"));
  const std::string stamp =
      R"(20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3}Z )";
  std::smatch m;
  std::string out = s.b.proc->out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\n(" + stamp + ")BI <sql> connected"))) << out;
  std::tm t = {};
  int ms = 0;
  ASSERT_EQ(sscanf(m[1].str().c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                   &t.tm_hour, &t.tm_min, &t.tm_sec, &ms),
            7);
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  auto when = std::chrono::system_clock::from_time_t(timegm(&t)) + std::chrono::milliseconds(ms);
  EXPECT_GE(when, std::chrono::time_point_cast<std::chrono::milliseconds>(before));
  EXPECT_LE(when, std::chrono::system_clock::now());

  const struct {
    const char *setting;
    std::string lead[5];
  } cases[] = {
      {"Timestamps = 1\n", {stamp, stamp, stamp, stamp, stamp}},
      {"Format = journald\nTimestamps = 1\n", {"<7>", "<6>", "<5>", "<4>", "<3>"}},
      {"Format = journald\n", {"<7>", "<6>", "<5>", "<4>", "<3>"}},
      {"Format = plain\n", {"", "", "", "", ""}},
  };
  int round = 0;
  size_t from = s.b.proc->out().size();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.setting);
    s.reload(c.setting);
    ASSERT_NO_FATAL_FAILURE(s.cause_lines());
    std::string seg = s.through_marker(from, round++);
    from += seg.size();
    for (size_t i = 0; i < std::size(level_lines); i++) {
      std::string text = level_lines[i].text;
      EXPECT_TRUE(std::regex_search(seg, std::regex("(^|\n)" + c.lead[i] + literal(text))))
          << text << " in:\n"
          << seg;
    }
  }
  EXPECT_EQ(s.b.stop(), 1);
  EXPECT_EQ(s.b.sanitizer_report(), "");
}

// A burst beyond Security:MaxCommandsPerSecond is counted in one line that comes with the
// player's next command a second later, or with its logoff, and gives as many as the drop
// metric counted.
TEST(Logs, AFloodsLineCountsWhatTheMetricCounts) {
  LogServer s("MaxCommandsPerSecond = 1\n");
  ASSERT_TRUE(s.start(""));
  const std::string sample = "biller_dropped_total{reason=\"commands\"}";
  long before = s.metric(sample);
  ASSERT_GE(before, 0);
  for (int i = 0; i < 10; i++) s.zone->send_command(PLEB, "?burst");
  // The burst's drops are gathered for a second before their line is due.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  s.zone->send_command(PLEB, "?after");
  const std::string lead = "BM <billing> [LogPleb] sent more than Security:MaxCommandsPerSecond: ";
  ASSERT_TRUE(s.b.wait_for_count(lead, 1)) << s.b.proc->out();
  std::string out = s.b.proc->out();
  long n = strtol(out.c_str() + out.find(lead) + lead.size(), nullptr, 10);
  EXPECT_EQ(out.substr(out.find(lead) + lead.size() + std::to_string(n).size(), 18),
            " commands dropped\n");
  EXPECT_GE(n, 2);
  long counted = s.metric(sample);
  EXPECT_EQ(counted - before, n);
  EXPECT_EQ(s.b.count(lead), 1);

  // A burst within the 10 s after that line, then the player's logoff: the line comes
  // with the logoff, since nothing more from the player would bring it.
  for (int i = 0; i < 10; i++) s.zone->send_command(PLEB, "?again");
  s.zone->send_logoff(PLEB);
  ASSERT_TRUE(s.b.wait_for_count(lead, 2)) << s.b.proc->out();
  out = s.b.proc->out();
  size_t second = out.find(lead, out.find(lead) + 1) + lead.size();
  long m = strtol(out.c_str() + second, nullptr, 10);
  EXPECT_GE(m, 2);
  EXPECT_EQ(s.metric(sample) - counted, m);
  EXPECT_EQ(s.b.stop(), 1);
  EXPECT_EQ(s.b.sanitizer_report(), "");
}

}  // namespace
