// What the files of the password module share: the interfaces it holds, its settings, the
// checks and their queues, the lockout counters, and the functions each file calls of
// another. password.cpp holds the helpers and the entry, password_lockout.cpp the lockout,
// password_checks.cpp the checks and the interface's functions, password_pool.cpp the
// hashing threads. Private to the module; no other module includes it.
//
// The variables are inline, one definition for the four files, and everything sits in a
// namespace of its own: the executable exports its symbols to library modules, which must
// not meet names as plain as these.
#pragma once

#include <sodium.h>

#include <condition_variable>
#include <deque>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "accounts/bans.h"
#include "accounts/lockout.h"
#include "accounts/password.h"
#include "config/config.h"
#include "core/logman.h"
#include "db/sql.h"
#include "util/flood.h"
#include "util/mutex.h"

// Typed passwords come in a field of this size.
#define TYPED_LEN 32

namespace passwordmod {

inline ModmanIface *mm;
inline LogmanIface *lm;
inline ConfigIface *cfg;
inline PlayerIface *pd;
inline ZoneIface *zd;
inline SqlIface *sql;
inline BansIface *bans;

// Settings, fixed at load.
inline bool hashing;
inline unsigned long long opslimit;
inline size_t memlimit;
inline int nthreads;
// Bounds on the checks held: player logins in all, zone logins in all and per ServerID.
inline long maxhashes, maxzonechecks, maxzonechecksper;
// The key of the verifiers of typed passwords; made at load, never stored.
inline unsigned char memokey[crypto_generichash_KEYBYTES];

// A record's verifier of the last password that checked out, in its data area. Read and
// written under mtx.
struct Memo {
  unsigned char digest[crypto_generichash_BYTES];
  unsigned char set;
};
inline int pmemo = -1, zmemo = -1;

enum Op { OP_NONE, OP_VERIFY, OP_REWRITE, OP_NEW, OP_HASH };

struct Check {
  bool zone;
  Player *pcand;
  Zone *zcand;
  int cid;
  int admit;
  PlayerVerdictFunc pdone;
  ZoneVerdictFunc zdone;
  HashDoneFunc hdone;
  void *clos;
  std::string key;
  // Whose turn at the pool it takes (see origin_of), and whether it counts as held.
  uint64_t origin;
  bool held;
  // A zone login from the IP the stored zone last logged in from.
  bool trusted;
  int answers;
  Op op;
  Player *p;
  Zone *z;
  // The stored value as it was read, and a new hash to store.
  char stored[crypto_pwhash_STRBYTES];
  char fresh[crypto_pwhash_STRBYTES];
  char typed[TYPED_LEN + 1];
};

// mtx guards the per-key queues, the pool's queue, the memos and the lockout counters.
// A leaf lock: nothing else is taken while it is held.
inline Mutex mtx;
inline std::condition_variable work;
inline bool stopping GUARDED_BY(mtx);
inline std::vector<std::thread> pool;

// The jobs for the pool of one origin, and the checks of it held.
struct Origin {
  std::deque<Check *> jobs;
  size_t held = 0;
  // In turns.
  bool queued = false;
};
inline std::unordered_map<uint64_t, Origin> origins GUARDED_BY(mtx);
// The origins with jobs, each once, in the order they take their next turn.
inline std::deque<uint64_t> turns GUARDED_BY(mtx);
inline size_t njobs GUARDED_BY(mtx);

// A key's check under way (null while it is being delivered, when nothing may join it
// any more), with the checks that came in meanwhile.
struct KeyQueue {
  Check *head = nullptr;
  std::deque<Check *> waiting;
};
inline std::unordered_map<std::string, KeyQueue> busy GUARDED_BY(mtx);
// Checks held: player logins, zone logins.
inline size_t heldplayers GUARDED_BY(mtx), heldzones GUARDED_BY(mtx);
// Their counters are under mtx; enabled() reads the bound, set before any check runs.
inline Lockout bynames, byaddrs, byzoneaddrs;
inline int lockwindow;

// What the bounds turned away, and the locked-out zone logins refused, each logged in
// one line per 10 s; under mtx.
inline DropCount droppedhashes GUARDED_BY(mtx), droppedzones GUARDED_BY(mtx),
    refusedzones GUARDED_BY(mtx);

// password.cpp: the helpers.
std::string player_key(const char *name);
std::string zone_key(uint32_t serverid);
bool is_hash(const char *stored);
bool memo_matches(Check *c);
void remember(Check *c);
void Forget(Player *p);
char *cand_password(Check *c);
const char *address(uint32_t ip, char (&buf)[16]);
uint64_t origin_of(Check *c);
void log_count(DropCount *dc, const char *fmt) EXCLUDES(mtx);

// password_lockout.cpp.
bool zone_locked_out(Check *c);
bool locked_out(Check *c);
void count_verdict(Check *c, int verdict);

// password_checks.cpp: the checks and their queues; the interface's functions.
Check *next_job() REQUIRES(mtx);
void wipe(Check *c);
void finish(Check *c, int verdict);
void CheckPlayer(Player *cand, int cid, int admit, int answers, PlayerVerdictFunc done);
void CheckZone(Zone *cand, int admit, ZoneVerdictFunc done);
int AbsorbPlayer(const Player *probe, int cid);
int PlayerPending(const char *name);
int ZonePending(uint32_t serverid);
int Hashing();
void Hash(const char *typed, HashDoneFunc done, void *clos);

// password_pool.cpp: the hashing threads.
void worker();
void drop(Check *c);

}  // namespace passwordmod
