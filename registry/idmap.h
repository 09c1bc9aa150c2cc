// The mechanism the player and zone registries share: the identifier map with its
// delayed reuse, the per-record data blocks, the registry lock, and the lazy indexes
// behind the lookups by name and address. Internal to playerdata and zonedata.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "core/module.h"
#include "util/mutex.h"

// Standard containers allocate through amalloc, so exhaustion ends the server with
// status 5 like every other allocation.
template <typename T>
struct AAlloc {
  using value_type = T;
  AAlloc() = default;
  template <typename U>
  AAlloc(const AAlloc<U> &) {}
  // NOLINTNEXTLINE(bugprone-sizeof-expression): T is a pointer for a hash map's buckets
  T *allocate(size_t n) { return static_cast<T *>(amalloc(n * sizeof(T))); }
  void deallocate(T *p, size_t) { afree(p); }
  template <typename U>
  bool operator==(const AAlloc<U> &) const {
    return true;
  }
};

struct IdEntry {
  // Null while the identifier is free.
  void *rec;
};

// The free list, from its head, holds freed identifiers, each pushed at the head, and
// runs of never-used ones, each inserted at the head when the map grows. Every push and
// every run takes the next sequence number, so the list runs in descending sequence.
struct FreedId {
  uint64_t seq;
  int id;
};

typedef std::vector<FreedId, AAlloc<FreedId>> FreedSecond;

struct UnusedRun {
  uint64_t seq;
  // The run's first identifier not yet handed out, and its end.
  int next;
  int end;
};

// Allocated in front of every record, so that freeing a candidate needs no walk of the
// list to learn that it is not there.
struct alignas(max_align_t) RecHeader {
  // Set once the record was seen in the list; only reg_free takes a record out.
  bool listed;
  // Given with the mark, from a count that only grows: the list is appended to at its
  // end only, so these grow along it, and a removal leaves the others' as they are.
  uint64_t order;
};

struct DataBlock {
  int offset;
  int length;
};

#define REG_RECENT 16
#define REG_INDEXES 2

class KeyIndex;

struct Registry {
  ModmanIface *mm;
  // The interface's list of stored records.
  LinkedList *list;
  // Size of the fixed record; the data area follows it.
  size_t recsize;
  int space;
  // Sets the fields a new record starts with other than its identifier; runs under plock.
  void (*init)(void *rec);

  // Recursive: the interfaces' callers hold Lock around calls of slots that take it too
  // (a lookup, a count), and billing calls the record events under it, whose handlers do
  // the same.
  RecursiveMutex plock;
  // Threads blocked in reg_lock, and how many times one got plock after blocking: the
  // mutex lets a releasing thread take it straight back ahead of them, which reg_yield
  // avoids by waiting for the second count to move.
  std::atomic<int> waiting{0};
  std::atomic<uint64_t> waited{0};
  // Taken before plock, never after it.
  Mutex blockmtx ACQUIRED_BEFORE(plock);

  IdEntry *map GUARDED_BY(plock);
  int mapsize GUARDED_BY(plock);
  // The freed identifiers by the wall-clock second from which each may be handed out
  // again, each second's in ascending sequence, none empty: a push takes the greatest
  // sequence number yet, so it lands at the end of its second. A busy server frees an
  // identifier at every login and keeps ten seconds of them waiting, so they are held
  // 16 bytes apiece rather than in a tree node each.
  std::map<time_t, FreedSecond, std::less<time_t>, AAlloc<std::pair<const time_t, FreedSecond>>>
      freed GUARDED_BY(plock);
  // In ascending sequence, none used up; identifiers come only from the last one.
  std::vector<UnusedRun, AAlloc<UnusedRun>> unused GUARDED_BY(plock);
  uint64_t seq GUARDED_BY(plock);
  // The stretch of the list whose records are marked listed, from its head.
  Link *markfirst GUARDED_BY(plock);
  Link *marklast GUARDED_BY(plock);
  // The order the next record marked listed is given; 0 is no record's.
  uint64_t nextorder GUARDED_BY(plock);
  // The records given an order and not removed: those in the list once it is marked.
  size_t listedcount GUARDED_BY(plock);
  // Of DataBlock, in ascending offset order.
  LinkedList blocks GUARDED_BY(blockmtx);
  int dummykey;
  int magickey;

  // Records lately handed out by lookups: callers change fields of exactly these (a
  // zone's name and address at login), so indexes whose keys may change check them at
  // every lookup and once more when they drop out.
  void *recent[REG_RECENT] GUARDED_BY(plock);
  unsigned recentpos GUARDED_BY(plock);
  // The records' blocks, all of one size (blocksize), carved from huge-page chunks: a
  // login touches one stored record at random, which in blocks of their own on small
  // pages misses the TLB nearly every time. Freed blocks are handed out again last
  // freed first, so a login's candidate, which lives for one message, takes back the
  // block the last one left, still in the cache; chunks are returned at reg_deinit only.
  size_t blocksize;
  void *freeblock GUARDED_BY(plock);
  // The chunks, each linked from its first bytes; the newest is carved from nextblock.
  void *chunks GUARDED_BY(plock);
  char *nextblock GUARDED_BY(plock);
  char *chunkend GUARDED_BY(plock);
  // The module's indexes over the list, told when the list loses a link.
  KeyIndex *index[REG_INDEXES];
  // Links the list has lost: other views of it start afresh when this moves.
  uint64_t removals GUARDED_BY(plock);
  // Null, or called under the lock for each record as it is first seen in the list.
  void (*onlisted)(void *rec);
};

// Every record starts with its identifier.
#define REC_ID(rec) (*static_cast<int *>(rec))

void reg_init(Registry *reg, ModmanIface *mm, LinkedList *list, size_t recsize,
              const char *spacekey, void (*init)(void *rec));
// Frees the map, the blocks and every listed record, and empties the list.
void reg_deinit(Registry *reg);

void reg_lock(Registry *reg) ACQUIRE(reg->plock);
void reg_unlock(Registry *reg) RELEASE(reg->plock);
// Releases the caller's only hold of plock, lets a thread waiting for it in first (for at
// most a millisecond), and takes it again.
void reg_yield(Registry *reg) REQUIRES(reg->plock);

// A new zero-filled record with its identifier set and init run; not listed.
void *reg_new(Registry *reg);
// Unlists the record, delays its identifier and frees it.
void reg_free(Registry *reg, void *rec);
void *reg_find_id(Registry *reg, int id);
// Takes plock. The record's order in the list (RecHeader::order), 0 when it is not listed.
uint64_t reg_order(Registry *reg, void *rec);
// Takes plock. The records in the list.
size_t reg_count(Registry *reg);
// Remembers a record handed out by a lookup; under plock.
void reg_note(Registry *reg, void *rec) REQUIRES(reg->plock);

int reg_alloc_data(Registry *reg, int length) EXCLUDES(reg->plock);
void reg_free_data(Registry *reg, int offset);

// Case-folded hash of a NUL-padded text field; a full field has no terminator.
uint64_t fold_hash(const char *text, size_t size);
// ASCII case-insensitive equality of a NUL-padded field of that size with a C string.
int field_equal_nocase(const char *field, size_t size, const char *text);

// An index from a key of the stored records to those holding it, in list order, kept
// for a list that is only appended to. It catches up with appended links at each
// lookup; a record found under a key it no longer has makes it rebuild.
class KeyIndex {
 public:
  typedef uint64_t (*KeyFunc)(const void *rec);
  typedef int (*MatchFunc)(const void *rec, const void *query);

  // A watching index is for keys that change to anything: it checks the recent
  // records and confirms misses by a walk. Otherwise only letter case may change.
  KeyIndex(KeyFunc key, bool watch) : key_(key), watch_(watch) {}

  // Under plock: the first listed record matching the query, as a walk of the list
  // would find it. qkey must be what key() gives for a matching record.
  void *find(Registry *reg, uint64_t qkey, MatchFunc match, const void *query) REQUIRES(reg->plock);
  // Under plock, when the list lost a link.
  void invalidate() { stale_ = true; }
  // Under plock: notices a record whose key changed since it was indexed.
  void check(const void *rec);
  void clear();

 private:
  struct Slot {
    uint64_t key;
    // Null for an empty slot.
    void *rec;
  };

  void sync(Registry *reg) REQUIRES(reg->plock);
  void put(uint64_t key, void *rec);
  void grow(Registry *reg) REQUIRES(reg->plock);

  KeyFunc key_;
  bool watch_;
  // Open addressing with linear probing and no deletions, so the records of one key
  // lie along its probe sequence in the order they were put.
  Slot *slots_ = nullptr;
  size_t mask_ = 0;
  size_t used_ = 0;
  // The key each indexed record had when it was indexed; kept when watching.
  std::unordered_map<const void *, uint64_t, std::hash<const void *>, std::equal_to<const void *>,
                     AAlloc<std::pair<const void *const, uint64_t>>>
      keys_;
  Link *first_ = nullptr;
  Link *last_ = nullptr;
  bool stale_ = false;
};
