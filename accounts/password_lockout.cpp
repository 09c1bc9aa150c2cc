// The password module's lockout: the wrong passwords counted by name and by address, and
// the logins refused while a count is over its bound.
#include <string>

#include "accounts/password_internal.h"
#include "util/mutex.h"

namespace passwordmod {

// --------------------------------------------------------------- lockout

// The counters live in mtx; the names are folded so that "Bob" and "bob" count as one.
// A zone that does not know its players' addresses sends 0, which is nobody's address:
// counting it would lock all of them out together.
bool zone_locked_out(Check *c) {
  if (!byzoneaddrs.enabled()) return false;
  bool locked;
  {
    MutexLock g(mtx);
    locked = byzoneaddrs.locked(std::to_string(c->zcand->addr.sin_addr.s_addr), current_ticks());
    if (locked) refusedzones.pending++;
  }
  // A guesser sends them as fast as it can: one line per 10 s.
  if (locked)
    log_count(&refusedzones,
              "<password> %d zone logins refused as banned: too many failed zone logins from "
              "their addresses (Security:MaxFailedZoneLogins)");
  return locked;
}

bool locked_out(Check *c) {
  if (c->zone) return zone_locked_out(c);
  if (!bynames.enabled() && !byaddrs.enabled()) return false;
  std::string addr = std::to_string(c->pcand->ip);
  int now = current_ticks();
  bool name, ip;
  {
    MutexLock g(mtx);
    name = bynames.locked(c->key, now);
    ip = c->pcand->ip && byaddrs.locked(addr, now);
  }
  if (!name && !ip) return false;
  char buf[16];
  lm->Log(L_MALICIOUS, "<password> player [%s] from %s is locked out (too many failed logins %s)",
          FieldText(c->pcand->name).s, address(c->pcand->ip, buf),
          name ? "for the name" : "from the address");
  return true;
}

// Wrong zone passwords count against the source IP only: the ServerID is the real zone's,
// which a stranger must not be able to lock out.
static void count_zone_verdict(Check *c, int verdict) {
  if (verdict != PW_NOMATCH || !byzoneaddrs.enabled()) return;
  bool reached;
  {
    MutexLock g(mtx);
    reached = byzoneaddrs.failed(std::to_string(c->zcand->addr.sin_addr.s_addr), current_ticks());
  }
  char buf[16];
  if (reached)
    lm->Log(L_MALICIOUS, "<password> zone logins from %s reached the failed login limit",
            address(c->zcand->addr.sin_addr.s_addr, buf));
}

void count_verdict(Check *c, int verdict) {
  if (c->zone) {
    count_zone_verdict(c, verdict);
    return;
  }
  if (!bynames.enabled() && !byaddrs.enabled()) return;
  int now = current_ticks();
  bool name = false, ip = false;
  {
    MutexLock g(mtx);
    if (verdict == PW_MATCH) {
      bynames.succeeded(c->key);
    } else if (verdict == PW_NOMATCH) {
      name = bynames.failed(c->key, now);
      ip = c->pcand->ip && byaddrs.failed(std::to_string(c->pcand->ip), now);
    }
  }
  char buf[16];
  if (name || ip)
    lm->Log(L_MALICIOUS, "<password> player [%s] from %s reached the failed login limit %s",
            FieldText(c->pcand->name).s, address(c->pcand->ip, buf),
            name ? "for the name" : "from the address");
}

}  // namespace passwordmod
