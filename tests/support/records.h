// Stored records as the database's loader makes them: filled in, then added to their
// registry's list under its lock.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>

#include "registry/player.h"
#include "registry/zone.h"

// Fills a NUL-padded record or message field; a text as long as the field fills it.
inline void set_field(char *f, size_t n, const std::string &s) {
  memset(f, 0, n);
  memcpy(f, s.data(), s.size() < n ? s.size() : n);
}

inline Zone *store_zone(ZoneIface *zd, uint32_t serverid, const std::string &name,
                        const std::string &password, bool banned = false) {
  Zone *z = zd->NewZone();
  set_field(z->name, sizeof z->name, name);
  set_field(z->password, sizeof z->password, password);
  z->serverid = serverid;
  z->banned = banned;
  zd->Lock();
  LLAddLast(&zd->zonelist, z);
  zd->Unlock();
  return z;
}

inline Player *store_player(PlayerIface *pd, const std::string &name, const std::string &password,
                            bool banned = false) {
  Player *p = pd->NewPlayer();
  set_field(p->name, sizeof p->name, name);
  set_field(p->password, sizeof p->password, password);
  p->banned = banned;
  pd->Lock();
  LLAddLast(&pd->playerlist, p);
  pd->Unlock();
  return p;
}
