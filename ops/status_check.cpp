// The check of the metrics module for `biller --check` (core/check.h): the HTTP address of
// Metrics:Listen, bound as the module binds it and let go, and the token that an address
// other than a loopback one needs. A value the module cannot use is config_check's
// finding.
#include <arpa/inet.h>
#include <string.h>

#include "config/settings.h"
#include "core/check.h"
#include "net/try_bind.h"
#include "ops/status_internal.h"

namespace metricsmod {

static ModmanIface *checkmm;
static ConfigIface *checkcfg;

static void Run(CheckFindingFunc finding) {
  const KnownSetting *s = FindSetting("Metrics", "Listen");
  const char *listen = checkcfg->GetStr(GLOBAL, "Metrics", "Listen");
  if (!listen) listen = s->fallback;
  char why[128], file[260];
  GlobalConfPath(file, sizeof file);
  sockaddr_in a;
  if (SettingProblem(s, listen, why, sizeof why) || !parse_listen(listen, &a)) return;
  const char *tok = checkcfg->GetStr(GLOBAL, "Metrics", "Token");
  if ((ntohl(a.sin_addr.s_addr) >> 24) != 127 && (!tok || !*tok))
    CheckFindingf(finding, file, "Metrics", "Token",
                  "missing: the metrics module does not load with Listen %s, not a loopback "
                  "address, without it",
                  listen);
  if (int err = TryBind(SOCK_STREAM, a))
    CheckFindingf(finding, file, "Metrics", "Listen", "can't listen on %s: %s", listen,
                  strerror(err));
}

static CheckIface checkint = {
    .head = INTERFACE_HEAD_INIT(I_CHECK, "metrics_check"),
    .Run = Run,
};

}  // namespace metricsmod

// Outside the namespace, so that the table has the plain name its entry's lookup uses.
MODULE_NEEDS(metrics_check, {I_CONFIG, &metricsmod::checkcfg});

namespace metricsmod {

static int load() {
  if (!GetNeeds(checkmm, needs_metrics_check)) return 1;
  checkmm->RegInterface(&checkint);
  return 0;
}

static int unload() {
  if (checkmm->UnregInterface(&checkint)) return 1;
  ReleaseNeeds(checkmm, needs_metrics_check);
  return 0;
}

}  // namespace metricsmod

EXPORT int MM_metrics_check(ModmanIface *mm_, int action) {
  return ModuleEntry(metricsmod::checkmm, mm_, action, metricsmod::load, metricsmod::unload);
}
