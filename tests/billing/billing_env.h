// The billing module on its real stack (net, core protocol, configuration, registries,
// text, capabilities, commands), with the stand-in for the database
// (tests/support/stand_in_db.h) and a test module that records every message callback
// among its events.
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
#include "tests/support/log_capture.h"
#include "tests/support/stand_in_db.h"
#include "tests/support/temp_dir.h"
#include "tools/zoneclient.h"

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
  std::unique_ptr<LogCapture> log_;
};
