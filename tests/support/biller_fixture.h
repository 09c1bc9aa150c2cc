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

#include <memory>
#include <string>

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

class BillerFixture {
 public:
  // sql: the [SQL] section, by default that of the shared private MariaDB.
  explicit BillerFixture(std::string sql = "") : sql_(std::move(sql)), port_(free_udp_port()) {
    dir.write("conf/modules.conf", modules_conf);
    dir.write("conf/groupdef.conf", player_groupdef);
    dir.write("conf/staff.conf", "[Global]\n");
    write_conf("[Security]\nAllowAllZones = 1\n");
  }

  ~BillerFixture() {
    if (proc && !proc->exited()) stop();
  }

  // global.conf: the database, the listening port and extra.
  void write_conf(const std::string &extra) {
    dir.write("conf/global.conf", (sql_.empty() ? db().sql_settings() : sql_) +
                                      "\n[Listen]\nServersPort = " + std::to_string(port_) +
                                      "\nServersIP = 127.0.0.1\n" + extra);
  }

  // Starts the server; true once it listens and has connected to the database.
  bool start() {
    proc = std::make_unique<Process>(BILLER_BINARY, dir.path());
    return proc->wait_for_output("<billing> Listening for servers on port", WAIT_MS) &&
           proc->wait_for_output("BI <sql> connected", WAIT_MS);
  }

  // SIGTERM, as an operator's stop; returns the exit status (1 for an orderly stop).
  int stop(int timeout_ms = WAIT_MS * 2) {
    proc->send_signal(SIGTERM);
    return proc->wait_exit(timeout_ms);
  }

  std::unique_ptr<ZoneClient> client() const {
    return std::make_unique<ZoneClient>("127.0.0.1", port_);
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

  int port() const { return port_; }

  TempDir dir;
  std::unique_ptr<Process> proc;

 private:
  std::string sql_;
  int port_;
};

}  // namespace e2e
