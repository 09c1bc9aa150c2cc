// The check of the billing module for `biller --check` (core/check.h): the zones' UDP
// port of Listen:ServersIP and Listen:ServersPort, bound as net binds it at the start
// and let go. A value the module cannot use is config_check's finding; this one says
// only whether the port can be had (in use by another server, an address this machine
// does not have, a port below 1024 without the capability).
#include <arpa/inet.h>
#include <string.h>

#include "config/config.h"
#include "config/settings.h"
#include "core/check.h"
#include "net/try_bind.h"

static ModmanIface *mm;
static ConfigIface *cfg;

static void Run(CheckFindingFunc finding) {
  const char *port = cfg->GetStr(GLOBAL, "Listen", "ServersPort");
  const char *ip = cfg->GetStr(GLOBAL, "Listen", "ServersIP");
  char why[128];
  if (port && SettingProblem(FindSetting("Listen", "ServersPort"), port, why, sizeof why)) return;
  if (ip && SettingProblem(FindSetting("Listen", "ServersIP"), ip, why, sizeof why)) return;
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(cfg->GetInt(GLOBAL, "Listen", "ServersPort", 9001)));
  a.sin_addr.s_addr = ip ? inet_addr(ip) : htonl(INADDR_ANY);
  if (int err = TryBind(SOCK_DGRAM, a)) {
    char where[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, where, sizeof where);
    char file[260];
    GlobalConfPath(file, sizeof file);
    CheckFindingf(finding, file, "Listen", "ServersPort",
                  "can't bind the zones' UDP port %s:%u: %s", where, ntohs(a.sin_port),
                  strerror(err));
  }
}

static CheckIface checkint = {
    .head = INTERFACE_HEAD_INIT(I_CHECK, "billing_check"),
    .Run = Run,
};

MODULE_NEEDS(billing_check, {I_CONFIG, &cfg});

static int load() {
  if (!GetNeeds(mm, needs_billing_check)) return 1;
  mm->RegInterface(&checkint);
  return 0;
}

static int unload() {
  if (mm->UnregInterface(&checkint)) return 1;
  ReleaseNeeds(mm, needs_billing_check);
  return 0;
}

EXPORT int MM_billing_check(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
