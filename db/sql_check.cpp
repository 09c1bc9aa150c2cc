// The check of the sql module for `biller --check` (core/check.h): one connection to each
// node of SQL:HostName with the settings of [SQL], as the module's connections make
// them, closed at once. A value the module cannot use is config_check's finding.
#include <mysql.h>
#include <stdlib.h>

#include <mutex>

#include "config/config.h"
#include "config/settings.h"
#include "core/check.h"

// As the module's own connections: a server that does not answer fails the check in
// seconds.
#define CHECK_CONNECT_TIMEOUT 5

static ModmanIface *mm;
static ConfigIface *cfg;

static void Run(CheckFindingFunc finding) {
  const char *h = cfg->GetStr(GLOBAL, "SQL", "HostName");
  const char *u = cfg->GetStr(GLOBAL, "SQL", "UserName");
  const char *p = cfg->GetStr(GLOBAL, "SQL", "Password");
  const char *d = cfg->GetStr(GLOBAL, "SQL", "DataBase");
  const char *portsetting = cfg->GetStr(GLOBAL, "SQL", "Port");
  char why[128];
  if (!h || !u || !p || !d || SettingProblem(FindSetting("SQL", "HostName"), h, why, sizeof why) ||
      SettingProblem(FindSetting("SQL", "Password"), p, why, sizeof why) ||
      (portsetting && SettingProblem(FindSetting("SQL", "Port"), portsetting, why, sizeof why)))
    return;
  unsigned port = static_cast<unsigned>(cfg->GetInt(GLOBAL, "SQL", "Port", 0));
  static std::once_flag libinit;
  std::call_once(libinit, [] { mysql_library_init(0, nullptr, nullptr); });
  char file[260];
  GlobalConfPath(file, sizeof file);
  for (const HostEntry &e : SplitHosts(h)) {
    unsigned np = e.port ? static_cast<unsigned>(e.port) : port;
    MYSQL *m = mysql_init(nullptr);
    if (!m) return;
    unsigned int t = CHECK_CONNECT_TIMEOUT;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &t);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "ascii");
    if (!mysql_real_connect(m, e.host.c_str(), u, p, d, np, nullptr, 0)) {
      const char *envport = getenv("MYSQL_TCP_PORT");
      unsigned shown = np ? np : envport ? static_cast<unsigned>(atoi(envport)) : MYSQL_PORT;
      CheckFindingf(finding, file, "SQL", "HostName",
                    "can't connect to the database %s at %s:%u as %s: %s", d, e.host.c_str(), shown,
                    u, mysql_error(m));
    }
    mysql_close(m);
  }
}

static CheckIface checkint = {
    .head = INTERFACE_HEAD_INIT(I_CHECK, "sql_check"),
    .Run = Run,
};

MODULE_NEEDS(sql_check, {I_CONFIG, &cfg});

static int load() {
  if (!GetNeeds(mm, needs_sql_check)) return 1;
  mm->RegInterface(&checkint);
  return 0;
}

static int unload() {
  if (mm->UnregInterface(&checkint)) return 1;
  ReleaseNeeds(mm, needs_sql_check);
  return 0;
}

EXPORT int MM_sql_check(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
