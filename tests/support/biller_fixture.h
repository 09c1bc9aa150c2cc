// One real biller in a folder of its own, against the shared private MariaDB: its
// configuration, start and orderly stop, zone clients, its resident memory and the
// sanitizer reports on its standard error.
//
//   BillerFixture b;
//   b.write_conf("[Security]\nAllowAllZones = 1\n");
//   ASSERT_TRUE(b.start());
//   auto z = b.client();
//   ...
//   EXPECT_EQ(b.stop(), 1);
//   EXPECT_EQ(b.sanitizer_report(), "");
#pragma once

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/mariadb.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tools/zoneclient.h"

namespace e2e {

// Every module of the server, in load order.
inline const char modules_conf[] =
    "logman\nlog_console\nmainloop\nconfig\nnet\nproto_core\nplayerdata\nzonedata\nsql\n"
    "data_sql\ntext\ncapman\ncmdman\npassword\nbilling\nprivs\nsquads\nchats\nusercmd\n";

// What a player in the default group may do: squads and chat lists only.
inline const char player_groupdef[] = "[default]\ncmd_squadjoin = 1\ncmd_squad = 1\ncmd_chat = 1\n";

// Bounds against a hanging test; sanitizer builds are slow.
constexpr int WAIT_MS = 30000;

inline PrivateMariaDb &db() {
  return PrivateMariaDb::shared();
}

// kB of a /proc/<pid>/status line such as "VmRSS:", or -1.
inline long proc_status_kb(pid_t pid, const char *field) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  size_t n = strlen(field);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, field, n) == 0) kb = strtol(line + n, nullptr, 10);
  fclose(f);
  return kb;
}

constexpr bool sanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// The next text message for cid at the zone; "<none>" when none comes.
inline std::string next_text(ZoneClient &z, int cid) {
  bproto::UserText t;
  if (!z.receive_text(t, WAIT_MS, [cid](const bproto::UserText &u) { return u.cid == cid; }))
    return "<none>";
  return t.text;
}

// The answer to a command of cid's.
inline std::string run(ZoneClient &z, int cid, const std::string &line) {
  z.send_command(cid, line);
  return next_text(z, cid);
}

// The round trip that any sender has, a logged-in zone or a stranger: a core login
// request, answered with its own key on the receive thread. That thread handles one
// sender's datagrams in order, so when the answer is the next datagram z gets, nothing
// was sent to z for what z sent before (a negative check that waits on this cannot pass
// merely because an answer was slow).
inline void expect_nothing_before_key_response(ZoneClient &z) {
  const uint32_t key = 0x7E5A11E7;
  unsigned char request[8] = {0x00, 0x01};
  bproto::put_u32(request + 2, key);
  bproto::put_u16(request + 6, 1);
  z.send_raw(request, sizeof request);
  std::vector<unsigned char> m, response = {0x00, 0x02};
  response.insert(response.end(), request + 2, request + 6);
  ASSERT_TRUE(z.receive(m, WAIT_MS)) << "no answer to the core login request";
  EXPECT_EQ(m, response) << "datagram type " << (m.empty() ? -1 : int(m[0])) << " came first";
}

// A player login from the address ip (as the login's ip field carries it: first octet in
// the low byte); the answer's code, or -1 when none came.
inline int login_from(ZoneClient &z, const std::string &name, const std::string &pw, int cid,
                      uint32_t ip) {
  z.send_player_login(name, pw, cid, false, ip);
  std::vector<unsigned char> r;
  if (!z.receive_match(r, WAIT_MS, [cid](const std::vector<unsigned char> &v) {
        return v.size() == bproto::PLAYER_LOGIN_RESPONSE_LEN &&
               v[0] == bproto::B2Z_PLAYER_LOGIN_RESPONSE && bproto::get_i32(v.data() + 2) == cid;
      }))
    return -1;
  return bproto::read_player_login_response(r.data(), (int)r.size()).code;
}

// The last n lines of text.
inline std::string last_lines(const std::string &text, int n) {
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') at--;
  while (n > 0 && at > 0) {
    size_t nl = text.rfind('\n', at - 1);
    at = nl == std::string::npos ? 0 : nl;
    n--;
  }
  return text.substr(at == 0 ? 0 : at + 1);
}

class BillerFixture;

// The fixtures alive in this process: a failing check shows what their servers said
// last and whether they still run, so that a failure seen once explains itself.
class ServerReport : public ::testing::EmptyTestEventListener {
 public:
  static void add(const BillerFixture *b) {
    std::lock_guard<std::mutex> g(mtx());
    live().push_back(b);
  }
  static void remove(const BillerFixture *b) {
    std::lock_guard<std::mutex> g(mtx());
    std::erase(live(), b);
  }

  void OnTestStart(const ::testing::TestInfo &) override {
    std::lock_guard<std::mutex> g(mtx());
    reported_ = false;
  }
  void OnTestPartResult(const ::testing::TestPartResult &r) override;

 private:
  // Only a test's first failure is reported: later ones would mostly repeat it.
  bool reported_ = false;

  static std::mutex &mtx() {
    static std::mutex m;
    return m;
  }
  static std::vector<const BillerFixture *> &live() {
    static std::vector<const BillerFixture *> v;
    return v;
  }
};

inline const bool server_report_listening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ServerReport);
  return true;
}();

class BillerFixture {
 public:
  // sql: the [SQL] section, by default that of the shared private MariaDB.
  explicit BillerFixture(std::string sql = "") : sql_(std::move(sql)), port_(free_udp_port()) {
    dir.write("conf/modules.conf", modules_conf);
    dir.write("conf/groupdef.conf", player_groupdef);
    dir.write("conf/staff.conf", "[Global]\n");
    write_conf("[Security]\nAllowAllZones = 1\n");
    ServerReport::add(this);
  }

  ~BillerFixture() {
    if (proc && !proc->exited()) stop();
    ServerReport::remove(this);
  }
  BillerFixture(const BillerFixture &) = delete;
  BillerFixture &operator=(const BillerFixture &) = delete;

  // global.conf: the database, the listening port and extra.
  void write_conf(const std::string &extra) {
    dir.write("conf/global.conf", (sql_.empty() ? db().sql_settings() : sql_) +
                                      "\n[Listen]\nServersPort = " + std::to_string(port_) +
                                      "\nServersIP = 127.0.0.1\n" + extra);
  }

  // Starts the server; true once it listens, has connected to the database and has
  // loaded every module (the port opens only after the last one has loaded).
  bool start() {
    proc = std::make_unique<Process>(BILLER_BINARY, dir.path());
    return proc->wait_for_output("<billing> Listening for servers on port", WAIT_MS) &&
           proc->wait_for_output("BI <sql> connected", WAIT_MS) &&
           proc->wait_for_output("BI <main> Running main loop", WAIT_MS);
  }

  // SIGTERM, as an operator's stop; returns the exit status (1 for an orderly stop).
  int stop(int timeout_ms = WAIT_MS * 2) {
    proc->send_signal(SIGTERM);
    return proc->wait_exit(timeout_ms);
  }

  // local: the client's own address, another of 127.0.0.0/8 for a client on another
  // machine.
  std::unique_ptr<ZoneClient> client(const std::string &local = "127.0.0.1") const {
    return std::make_unique<ZoneClient>("127.0.0.1", port_, local);
  }

  // A client logged in as a zone (new or known), or null.
  std::unique_ptr<ZoneClient> zone(uint32_t serverid, const std::string &password = "zonepw") {
    auto z = client();
    int code = z->login_zone(serverid, password, "zone" + std::to_string(serverid), WAIT_MS);
    if (code != bproto::LOGIN_OK && code != bproto::LOGIN_NEW) return nullptr;
    return z;
  }

  long rss_kb() const { return proc_status_kb(proc->pid(), "VmRSS:"); }
  long peak_rss_kb() const { return proc_status_kb(proc->pid(), "VmHWM:"); }

  // The first line of a sanitizer report on standard error, or "".
  std::string sanitizer_report() const {
    std::string err = proc->err();
    for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "WARNING: ThreadSanitizer", "runtime error:"}) {
      size_t at = err.find(mark);
      if (at == std::string::npos) continue;
      size_t start = err.rfind('\n', at);
      start = start == std::string::npos ? 0 : start + 1;
      return err.substr(start, err.find('\n', at) - start);
    }
    return "";
  }

  // Occurrences of text in standard output so far.
  int count(const std::string &text) const {
    std::string out = proc->out();
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
    return n;
  }

  // Waits until standard output holds text at least n times; false when the bound
  // against a hanging test passes first.
  bool wait_for_count(const std::string &text, int n, int timeout_ms = WAIT_MS) const {
    for (int waited = 0; count(text) < n; waited += 10) {
      if (waited >= timeout_ms) return false;
      usleep(10000);
    }
    return true;
  }

  int port() const { return port_; }

  // Whether the server runs, its first sanitizer report and its last lines of output.
  std::string report(int lines = 20) const {
    if (!proc) return "biller not started\n";
    std::string r = "biller " + std::to_string(proc->pid()) + " on port " + std::to_string(port_) +
                    ": " + proc->state() + "\n";
    std::string san = sanitizer_report();
    if (!san.empty()) r += "sanitizer: " + san + "\n";
    r += "last standard output:\n" + last_lines(proc->out(), lines) + "\n";
    r += "last standard error:\n" + last_lines(proc->err(), lines) + "\n";
    return r;
  }

  TempDir dir;
  std::unique_ptr<Process> proc;

 private:
  std::string sql_;
  int port_;
};

inline void ServerReport::OnTestPartResult(const ::testing::TestPartResult &r) {
  if (!r.failed()) return;
  std::lock_guard<std::mutex> g(mtx());
  if (reported_) return;
  reported_ = true;
  for (const BillerFixture *b : live()) printf("%s", b->report().c_str());
  fflush(stdout);
}

}  // namespace e2e
