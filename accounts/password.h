// Password checks for the logins: plain or Argon2id hashes, verified on a pool of threads
// of its own, with the lockout after repeated wrong passwords and the bans of the
// records.
#pragma once

#include <algorithm>

#include <sodium.h>
#include <string.h>

#include "registry/zone.h"

#define I_PASSWORD "password"

// What a check found; the billing service decides the login from it.
enum {
  // The typed password is the stored record's.
  PW_MATCH = 0,
  PW_NOMATCH = 1,
  // No stored record; with hashing on, an admitted candidate's password is its hash now.
  PW_NOSTORED = 2,
  // The name or the address is locked out, or the record (or the new one the candidate
  // would become) is banned: answer banned. The line naming the reason has been logged.
  PW_REFUSED = 3,
  // The module is unloading: discard the candidate without an answer.
  PW_DROPPED = 4,
};

// Called once per check, under no lock of this module, on the thread that asked or on a
// pool thread. The candidate's typed password has been wiped unless it was PW_NOSTORED.
// answers: the copies of the answer the login is owed (those it was asked with, one more
// for every repetition absorbed meanwhile).
typedef void (*PlayerVerdictFunc)(Player *cand, int cid, int verdict, int answers);
typedef void (*ZoneVerdictFunc)(Zone *cand, int verdict);
// hash is null when hashing failed; it lives for the call only. On a pool thread.
typedef void (*HashDoneFunc)(const char *hash, void *clos);

struct PasswordIface {
  InterfaceHead head;
  // Checks cand's typed password against the stored record of its name. Checks of one
  // name are decided in the order they were asked for. admit: a candidate without a
  // stored record would be admitted as new (its password then becomes a hash). answers:
  // the copies of the answer it is owed so far (at least 1). A check that would wait
  // beyond Security:MaxPendingHashes (or its zone's share of them) is PW_DROPPED,
  // counted. Any thread; takes the player registry lock and the module's own locks only.
  void (*CheckPlayer)(Player *cand, int cid, int admit, int answers, PlayerVerdictFunc done);
  // The same for a zone login, by ServerID; its own lockout is per source IP, and its
  // checks that would wait beyond Security:MaxPendingZoneChecks (in all, or
  // ...PerServerID for one ServerID) are PW_DROPPED, counted. One from the IP the stored
  // zone last logged in from is never dropped and is decided before the others of its
  // ServerID that wait.
  void (*CheckZone)(Zone *cand, int admit, ZoneVerdictFunc done);
  // 1 when probe (a login on the caller's stack: its zone and typed password) with cid
  // repeats a player check that has not been decided: that check then owes one answer
  // more and probe needs no record. Otherwise 0. Any thread.
  int (*AbsorbPlayer)(const Player *probe, int cid);
  // 1 while a check of cand's name has not been decided: a later login of the name waits
  // for it instead of loading the record again. Any thread.
  int (*PlayerPending)(const char *name);
  // The same for a zone login by ServerID. Any thread.
  int (*ZonePending)(uint32_t serverid);
  // 1 when passwords are written as hashes; then Hash gives the string to store.
  int (*Hashing)();
  // Hashes typed on the pool and calls done there; with null at once when Hashing() is
  // 0, and from the unloading thread when the module unloads first.
  void (*Hash)(const char *typed, HashDoneFunc done, void *clos);
  // Forgets p's verifier of the last password that checked out: call once p's stored
  // password has changed, so that the old one no longer passes without a check. Any
  // thread; takes the module's lock.
  void (*Forget)(Player *p);
};

// Equality of two NUL-padded secret fields in time that depends on the fields' sizes
// only, not on where they differ.
template <size_t N, size_t M>
inline bool secret_equal(const char (&a)[N], const char (&b)[M]) {
  constexpr size_t n = std::max(N, M);
  unsigned char x[n] = {}, y[n] = {};
  memcpy(x, a, N);
  memcpy(y, b, M);
  bool same = sodium_memcmp(x, y, n) == 0;
  sodium_memzero(x, n);
  sodium_memzero(y, n);
  return same;
}
