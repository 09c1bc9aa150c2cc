// The billing module on its real stack (net, core protocol, configuration, registries,
// text, capabilities, commands), with a test module standing in for the database:
// it answers "loadzone" and "loadplayer" from rows the test sets, at once or when the
// test releases them, and records every action and message callback.
#pragma once

#include <string.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "billing/billing.h"
#include "commands/cmdman.h"
#include "config/config.h"
#include "core/module.h"
#include "net/net.h"
#include "proto/text.h"
#include "tests/support/temp_dir.h"
#include "tools/zoneclient.h"

// Fills a NUL-padded record or message field; a text as long as the field fills it.
inline void set_field(char *f, size_t n, const std::string &s) {
  memset(f, 0, n);
  memcpy(f, s.data(), s.size() < n ? s.size() : n);
}

struct TestRow {
  std::string name;
  std::string password;
  bool banned = false;
};

// What the test module shares with the test thread; every field under mtx.
struct TestDb {
  std::mutex mtx;
  std::condition_variable cv;
  // Keys: lower-case player names, ServerIDs.
  std::map<std::string, TestRow> users;
  std::map<uint32_t, TestRow> zones;
  // Held loads are completed by ReleaseLoads (on the caller's thread) or failed.
  bool hold = false;
  struct Held {
    Zone *zone;
    Player *player;
    int cid;
    ZoneLoadDoneFunc zdone;
    PlayerLoadDoneFunc pdone;
  };
  std::deque<Held> held;
  int zoneloads = 0;
  int playerloads = 0;
  // The found flag every completion passes.
  int found = 1;
  // "zone <serverid> <action>", "player <name> <action>", "privmsg [<zone name>] ...", ...
  std::vector<std::string> events;
};

extern TestDb *testdb;

class BillingEnv {
 public:
  // Loads the stack; the configuration folder is shared by every environment of the
  // process and holds conf/global.conf with the port, and conf/groupdef.conf.
  BillingEnv();
  ~BillingEnv();

  static int port();

  ModmanIface *mm = nullptr;
  PlayerIface *pd = nullptr;
  ZoneIface *zd = nullptr;
  ConfigIface *cfg = nullptr;
  bool ok = false;

  std::unique_ptr<ZoneClient> client(const std::string &local = "127.0.0.1");

  // Lines logged since the previous call, up to a marker sent through c (which the
  // server handles after everything c sent before).
  std::vector<std::string> lines(ZoneClient &c);
  std::vector<std::string> billing_lines(ZoneClient &c);
  // Every datagram the server sent to c before it answered a sync request sent now.
  std::vector<std::vector<unsigned char>> until_sync(ZoneClient &c);

  // Completes (or, with fail, discards as a failed load) every held load; waits until
  // n loads are held first.
  void release_loads(size_t n, bool fail = false);
  void wait_held(size_t n);
  std::vector<std::string> events();
  void clear_events();

  // Snapshot of a stored player under the registry lock.
  struct PlayerState {
    bool found = false;
    std::string name;
    int connected = 0;
    int links = 0;
    int copies = 0;
  };
  PlayerState player(const std::string &name);

 private:
  std::vector<std::string> loaded_;
  size_t logpos_ = 0;
};
