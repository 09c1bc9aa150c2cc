// What the files of the data_sql module share: the interfaces its statements and results
// use, the keys of the statements, the inserts waiting to be written, and the state of the
// two saves. data_sql.cpp holds the loads, the inserts and the entry, data_sql_save.cpp the
// statements of a save and the periodic save in batches, data_sql_final.cpp the final save
// at unload. Private to the module; no other module includes it.
//
// The variables are inline, one definition for the three files, and everything sits in a
// namespace of its own: the executable exports its symbols to library modules, which must
// not meet names as plain as these.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <condition_variable>
#include <vector>

#include "core/logman.h"
#include "db/sql.h"
#include "registry/events.h"
#include "util/mutex.h"
#include "util/util.h"

// Records in one statement: at most a few hundred bytes each, far below max_allowed_packet.
#define SAVE_ROWS 200

namespace data_sql_internal {

inline LogmanIface *lm;
inline SqlIface *sql;
inline ZoneIface *zd;
inline PlayerIface *pd;

// The keys of the statements about one record: the sql module runs those of one key in
// the order they were queued, so a load, the insert its login queues and the later
// saves never overtake one another. A user's key is the name as Users.Name compares it
// (ASCII letters folded, nothing else): "Bob" and "bob" are one key.
struct ZoneKey {
  explicit ZoneKey(uint32_t serverid) { snprintf(s, sizeof s, "z%u", serverid); }
  char s[16];
};

struct UserKey {
  explicit UserKey(const char *name) {
    size_t i = 0;
    s[i++] = 'u';
    for (; *name && i < sizeof s - 1; name++) s[i++] = AsciiLower(*name);
    s[i] = '\0';
  }
  char s[sizeof(Player::name) + 2];
};

// The arguments of an insert, kept until it has run. An insert that found the database
// gone (the zone or user was already admitted) is queued again after the next statement
// that succeeds, and before every save; an insert whose reply was lost after it ran
// fails again on the unique key, so no row is doubled.
struct creation {
  bool zone;
  char name[sizeof(Zone::name) + 1];
  char password[sizeof(Zone::password) + 1];
  char squad[sizeof(Player::squad) + 1];
  int serverid, scoreid, groupid, ip, machineid, timezone;
};

// The users of one multi-row save, with the changes each was written with.
struct user_batch {
  int n;
  Player *p[SAVE_ROWS];
  uint16_t changes[SAVE_ROWS];
};

// A statement of the final save at unload: an insert (c), or the save of stored records
// (z or b; records stay until the registries unload, after the sql module).
struct final_write {
  creation *c;
  Zone *z;
  user_batch *b;
};

// Lock order: retrymtx, then logman's queue.
inline Mutex retrymtx;
inline std::vector<creation *> retries GUARDED_BY(retrymtx);
// Inserts queued and not answered yet.
inline int inflight GUARDED_BY(retrymtx);
// The final save, under retrymtx. Once active, an insert that finds the database gone
// joins it instead of waiting in retries; once closed, its time is up and whatever fails
// is named and given up.
struct final_state {
  std::condition_variable cv;
  bool active, closed;
  int outstanding;                    // queued and not answered, inflight among them
  bool written;                       // a statement got through since the unload last looked
  bool progress;                      // the same, for the time limit
  unsigned players;                   // player records written
  std::vector<final_write *> failed;  // found the database gone, in the order they answered
};
inline final_state fin GUARDED_BY(retrymtx);

// The client library's numbers for a connection that is gone or could not be made:
// CR_CONNECTION_ERROR, CR_CONN_HOST_ERROR, CR_SERVER_GONE_ERROR, CR_SERVER_LOST.
inline bool connection_error(int err) {
  return err == 2002 || err == 2003 || err == 2006 || err == 2013;
}

// The periodic save in batches (data_sql_save.cpp); load and unload start and stop it.
inline Mutex savemtx;
struct save_state {
  bool running;
  bool stopped;
  bool players;  // zones are done, players are being saved
  Link *next;    // of the zones; stored records are never removed while the server runs
  // The registry's save list, taken when the players' turn comes (under pd's lock), and
  // how far the save has come in it.
  std::vector<Player *> list;
  size_t at;
  int inflight;  // statements of the current batch not yet done
  unsigned zones, saved;
  bool failed;  // a statement of this save failed
};
inline save_state save GUARDED_BY(savemtx);

// ------------------------------------------------------------------ loads and inserts
// (data_sql.cpp)

void load_started();
void load_finished();
void queue_retries();
void queue_creation(creation *c, query_callback cb, void *clos);

// ------------------------------------------------------------------ saves
// (data_sql_save.cpp)

void queue_zone_save(Zone *z, query_callback cb, void *clos = nullptr);
user_batch *collect_users(Link **next);
void queue_user_batch(const user_batch *b, query_callback cb, void *clos);
void mark_written(int err, const user_batch *b);
void log_saved(unsigned zones, unsigned players);
int autosave(void *);

// ------------------------------------------------------------------ final save
// (data_sql_final.cpp)

void flush_unwritten() EXCLUDES(retrymtx);
void name_unwritten(const final_write *w) REQUIRES(retrymtx);
final_write *new_write(creation *c, Zone *z, user_batch *b);
void final_save(int timeout) EXCLUDES(retrymtx);

}  // namespace data_sql_internal
