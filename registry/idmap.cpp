#include "registry/idmap.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <chrono>
#include <iterator>
#include <thread>

#include "config/config.h"
#include "util/mutex.h"
#include "util/sanitizer.h"
#include "util/util.h"

#define INITIAL_MAP 256
#define REUSE_DELAY 10

static RecHeader *header_of(void *rec) {
  return static_cast<RecHeader *>(rec) - 1;
}

// Records' blocks come from chunks of up to CHUNK_PAGES huge pages, aligned to them and
// advised as such; a registry's first chunk is one huge page, so a small one takes
// little memory.
#define HUGE_PAGE ((size_t)2 << 20)
#define CHUNK_PAGES 16

// Memory of whole huge pages (bytes a multiple of one), aligned to them. From the allocator rather
// than mmap, so that a leak checker scans the records in it for the pointers they hold.
static void *huge_alloc(size_t bytes) {
  void *p = aligned_alloc(HUGE_PAGE, bytes);
  if (!p) Error(EXIT_OUT_OF_MEMORY, "malloc error: requested %zu bytes\n", bytes);
  madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

struct ChunkHead {
  void *next;
  size_t bytes;
};

// A freed block is poisoned under AddressSanitizer, so a record used after its free is
// still reported although the block stays in the registry's chunk.
#ifdef BILLER_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#define POISON_BLOCK(b, n) ASAN_POISON_MEMORY_REGION(b, n)
#define UNPOISON_BLOCK(b, n) ASAN_UNPOISON_MEMORY_REGION(b, n)
#else
#define POISON_BLOCK(b, n) ((void)(b), (void)(n))
#define UNPOISON_BLOCK(b, n) ((void)(b), (void)(n))
#endif

static void *take_block(Registry *reg) REQUIRES(reg->plock) {
  if (void *b = reg->freeblock) {
    UNPOISON_BLOCK(b, reg->blocksize);
    reg->freeblock = *static_cast<void **>(b);
    return b;
  }
  if (reg->chunkend - reg->nextblock < static_cast<ptrdiff_t>(reg->blocksize)) {
    // Each chunk twice the last, up to CHUNK_PAGES huge pages, and at least one block.
    size_t last = reg->chunks ? static_cast<ChunkHead *>(reg->chunks)->bytes : HUGE_PAGE / 2;
    size_t bytes = last * 2 < HUGE_PAGE * CHUNK_PAGES ? last * 2 : HUGE_PAGE * CHUNK_PAGES;
    size_t need = (sizeof(ChunkHead) + 63 + reg->blocksize + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    if (bytes < need) bytes = need;
    char *c = static_cast<char *>(huge_alloc(bytes));
    *reinterpret_cast<ChunkHead *>(c) = {reg->chunks, bytes};
    reg->chunks = c;
    reg->nextblock = c + 64;
    reg->chunkend = c + bytes;
  }
  void *b = reg->nextblock;
  reg->nextblock += reg->blocksize;
  return b;
}

static void free_chunks(Registry *reg) REQUIRES(reg->plock) {
  while (void *c = reg->chunks) {
    ChunkHead h = *static_cast<ChunkHead *>(c);
    UNPOISON_BLOCK(c, h.bytes);
    free(c);
    reg->chunks = h.next;
  }
  reg->freeblock = nullptr;
  reg->nextblock = reg->chunkend = nullptr;
}

static void reset_free(Registry *reg) REQUIRES(reg->plock) {
  reg->freed.clear();
  reg->unused.clear();
  reg->unused.push_back({0, 0, INITIAL_MAP});
  reg->seq = 0;
}

void reg_init(Registry *reg, ModmanIface *mm, LinkedList *list, size_t recsize,
              const char *spacekey, void (*init)(void *rec)) {
  reg->mm = mm;
  reg->list = list;
  reg->recsize = recsize;
  reg->init = init;

  {
    MutexLock bg(reg->blockmtx);
    LLInit(&reg->blocks);
  }
  {
    RecursiveMutexLock g(reg->plock);
    reg->mapsize = INITIAL_MAP;
    reg->map = static_cast<IdEntry *>(amalloc(sizeof(IdEntry) * INITIAL_MAP));
    reset_free(reg);

    LLInit(list);
    reg->markfirst = reg->marklast = nullptr;
    reg->nextorder = 1;
    reg->listedcount = 0;
    memset(reg->recent, 0, sizeof(reg->recent));
    reg->recentpos = 0;
    memset(reg->index, 0, sizeof(reg->index));
    reg->removals = 0;
    reg->freeblock = reg->chunks = nullptr;
    reg->nextblock = reg->chunkend = nullptr;
  }
  reg->space = 4000;
  ConfigIface *cfg = GetIface<ConfigIface>(mm, I_CONFIG);
  if (cfg) {
    reg->space = cfg->GetInt(GLOBAL, "General", spacekey, 4000);
    mm->ReleaseInterface(cfg);
  }
  if (reg->space < 0) reg->space = 0;
  // Whole cache lines, so that no two records share one.
  reg->blocksize =
      (sizeof(RecHeader) + recsize + static_cast<size_t>(reg->space) + 63) & ~size_t{63};

  reg->dummykey = reg_alloc_data(reg, 4);
  reg->magickey = reg_alloc_data(reg, 4);
}

void reg_deinit(Registry *reg) {
  reg_free_data(reg, reg->dummykey);
  reg_free_data(reg, reg->magickey);
  void *b;
  {
    MutexLock bg(reg->blockmtx);
    while ((b = LLRemoveFirst(&reg->blocks))) afree(b);
  }
  RecursiveMutexLock g(reg->plock);
  afree(reg->map);
  reg->map = nullptr;
  reg->freed.clear();
  reg->unused.clear();
  reg->unused.shrink_to_fit();
  LLEmpty(reg->list);
  free_chunks(reg);
  reg->markfirst = reg->marklast = nullptr;
  reg->listedcount = 0;
  for (KeyIndex *ix : reg->index)
    if (ix) ix->clear();
  reg->removals++;
}

void reg_lock(Registry *reg) {
  if (reg->plock.try_lock()) return;
  reg->waiting.fetch_add(1, std::memory_order_relaxed);
  reg->plock.lock();
  reg->waiting.fetch_sub(1, std::memory_order_relaxed);
  reg->waited.fetch_add(1, std::memory_order_relaxed);
}

void reg_unlock(Registry *reg) {
  reg->plock.unlock();
}

void reg_yield(Registry *reg) {
  uint64_t seen = reg->waited.load(std::memory_order_relaxed);
  reg->plock.unlock();
  if (reg->waiting.load(std::memory_order_relaxed) > 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (reg->waited.load(std::memory_order_relaxed) == seen &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }
  reg->plock.lock();
}

// Every hold of plock goes through reg_lock, so that a thread blocked on it is counted and
// reg_yield lets it in.
class SCOPED_CAPABILITY RegHold {
 public:
  explicit RegHold(Registry *reg) ACQUIRE(reg->plock) : reg_(reg) { reg_lock(reg_); }
  ~RegHold() RELEASE() { release(); }
  RegHold(const RegHold &) = delete;
  RegHold &operator=(const RegHold &) = delete;
  // What it holds is decided at run time (reg_), which the analysis cannot follow.
  void release() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (reg_) reg_unlock(reg_);
    reg_ = nullptr;
  }

 private:
  Registry *reg_;
};

static char *data_area(Registry *reg, void *rec) {
  return static_cast<char *>(rec) + reg->recsize;
}

// Drops the room a vector of freed identifiers keeps beyond its size.
static void fit(FreedSecond &v) {
  FreedSecond(v.begin(), v.end()).swap(v);
}

// The first usable entry of the free list is the nearer to its head of the next
// identifier of the nearest run and the nearest freed identifier whose time has come.
// While the wall clock never steps back, reuse times fall with depth, so the freed
// identifiers in ascending (reuse time, sequence) lie as in the list from its tail.
// After a step back they come in that order, which may differ from the list's.
static int take_free(Registry *reg, time_t now) REQUIRES(reg->plock) {
  auto after = reg->freed.upper_bound(now);
  bool havefreed = after != reg->freed.begin();
  // A never-used entry counts as free since time 0.
  bool haverun = !reg->unused.empty() && now >= 0;

  if (havefreed && (!haverun || std::prev(after)->second.back().seq > reg->unused.back().seq)) {
    FreedSecond &due = std::prev(after)->second;
    int id = due.back().id;
    due.pop_back();
    if (due.empty())
      reg->freed.erase(std::prev(after));
    else if (due.size() * 4 <= due.capacity())
      fit(due);
    return id;
  }
  if (!haverun) {
    int old = reg->mapsize;
    // Zeroed by amalloc, whose large blocks are fresh pages: the new half takes memory
    // only as its identifiers are handed out, where clearing it would take it all now.
    IdEntry *map = static_cast<IdEntry *>(amalloc(sizeof(IdEntry) * static_cast<size_t>(old) * 2));
    memcpy(map, reg->map, sizeof(IdEntry) * static_cast<size_t>(old));
    afree(reg->map);
    reg->map = map;
    reg->mapsize = old * 2;
    reg->unused.push_back({++reg->seq, old, old * 2});
  }
  UnusedRun &run = reg->unused.back();
  int id = run.next++;
  if (run.next == run.end) reg->unused.pop_back();
  return id;
}

void *reg_new(Registry *reg) {
  RegHold g(reg);
  int id = take_free(reg, current_time());

  char *block = static_cast<char *>(take_block(reg));
  memset(block, 0, reg->blocksize);
  void *rec = block + sizeof(RecHeader);
  // A data area too small for the own blocks has no magic block.
  if (reg->magickey >= 0) {
    uint32_t magic = MODMAN_MAGIC;
    memcpy(data_area(reg, rec) + reg->magickey, &magic, sizeof(magic));
  }
  reg->map[id].rec = rec;

  REC_ID(rec) = id;
  reg->init(rec);
  return rec;
}

// Other modules append to the list directly, so this runs before a record's mark is
// read. Between removals, which reset it, the list only grows at its ends.
static void mark_listed(Registry *reg) REQUIRES(reg->plock) {
  Link *head = LLGetHead(reg->list);
  if (head != reg->markfirst) reg->marklast = nullptr;
  reg->markfirst = head;
  for (Link *l = reg->marklast ? reg->marklast->next : head; l; l = l->next) {
    RecHeader *h = header_of(l->data);
    h->listed = true;
    if (!h->order) {
      h->order = reg->nextorder++;
      reg->listedcount++;
      if (reg->onlisted) reg->onlisted(l->data);
    }
    reg->marklast = l;
  }
}

void reg_free(Registry *reg, void *rec) {
  RegHold g(reg);
  mark_listed(reg);
  // Candidates, freed at every login, are never listed and skip the walk.
  if (header_of(rec)->listed && LLRemove(reg->list, rec)) {
    reg->listedcount--;
    reg->markfirst = reg->marklast = nullptr;
    reg->removals++;
    for (KeyIndex *ix : reg->index)
      if (ix) ix->invalidate();
  }
  int id = REC_ID(rec);
  reg->map[id].rec = nullptr;
  auto [second, fresh] = reg->freed.try_emplace(current_time() + REUSE_DELAY);
  second->second.push_back({++reg->seq, id});
  // The second before a new latest one is pushed to no more (unless the clock steps
  // back), so it gives up the room its vector kept for growing.
  if (fresh && std::next(second) == reg->freed.end() && second != reg->freed.begin())
    fit(std::prev(second)->second);
  for (void *&r : reg->recent)
    if (r == rec) r = nullptr;
  *reinterpret_cast<void **>(header_of(rec)) = reg->freeblock;
  reg->freeblock = header_of(rec);
  POISON_BLOCK(header_of(rec), reg->blocksize);
}

void *reg_find_id(Registry *reg, int id) {
  RegHold g(reg);
  void *rec = id >= 0 && id < reg->mapsize ? reg->map[id].rec : nullptr;
  if (rec) reg_note(reg, rec);
  return rec;
}

uint64_t reg_order(Registry *reg, void *rec) {
  RegHold g(reg);
  mark_listed(reg);
  return header_of(rec)->listed ? header_of(rec)->order : 0;
}

size_t reg_count(Registry *reg) {
  RegHold g(reg);
  mark_listed(reg);
  return reg->listedcount;
}

void reg_note(Registry *reg, void *rec) REQUIRES(reg->plock) {
  void *old = reg->recent[reg->recentpos];
  if (old)
    for (KeyIndex *ix : reg->index)
      if (ix) ix->check(old);
  reg->recent[reg->recentpos] = rec;
  reg->recentpos = (reg->recentpos + 1) % REG_RECENT;
}

int reg_alloc_data(Registry *reg, int length) EXCLUDES(reg->plock) {
  if (length <= 0) return -1;
  long long need = ((long long)length + 3) & ~3LL;
  MutexLock g(reg->blockmtx);

  long long end = 0;
  Link *before = nullptr;
  Link *l;
  for (l = LLGetHead(&reg->blocks); l; l = l->next) {
    DataBlock *b = static_cast<DataBlock *>(l->data);
    if (b->offset - end >= need) break;
    end = b->offset + b->length;
    before = l;
  }
  if (!l && reg->space - end < need) return -1;

  DataBlock *nb = static_cast<DataBlock *>(amalloc(sizeof(DataBlock)));
  nb->offset = (int)end;
  nb->length = (int)need;
  if (before)
    LLInsertAfter(&reg->blocks, before, nb);
  else
    LLAddFirst(&reg->blocks, nb);

  // Candidates are zeroed too: one that is admitted later must not carry bytes a
  // freed block left behind.
  RegHold pg(reg);
  for (int i = 0; i < reg->mapsize; i++)
    if (reg->map[i].rec)
      memset(data_area(reg, reg->map[i].rec) + nb->offset, 0, static_cast<size_t>(nb->length));
  return nb->offset;
}

void reg_free_data(Registry *reg, int offset) {
  MutexLock g(reg->blockmtx);
  for (Link *l = LLGetHead(&reg->blocks); l; l = l->next) {
    DataBlock *b = static_cast<DataBlock *>(l->data);
    if (b->offset == offset) {
      LLRemove(&reg->blocks, b);
      afree(b);
      break;
    }
  }
}

static unsigned char fold(unsigned char c) {
  return static_cast<unsigned char>(AsciiLower(static_cast<char>(c)));
}

uint64_t fold_hash(const char *text, size_t size) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < size && text[i]; i++) {
    h ^= fold(static_cast<unsigned char>(text[i]));
    h *= 0x100000001b3ULL;
  }
  return h;
}

int field_equal_nocase(const char *field, size_t size, const char *text) {
  size_t i;
  for (i = 0; i < size && field[i]; i++)
    if (fold(static_cast<unsigned char>(field[i])) != fold(static_cast<unsigned char>(text[i])))
      return 0;
  return text[i] == '\0';
}

static size_t slot_of(uint64_t key) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  return (size_t)key;
}

// A lookup touches one slot at random; in a large table with small pages nearly every
// lookup would also miss the TLB, so large tables ask for huge pages.
static void *table_alloc(size_t bytes) {
  if (bytes < HUGE_PAGE) return amalloc(bytes);
  // bytes is a power of two, so a multiple of the alignment.
  void *p = huge_alloc(bytes);
  memset(p, 0, bytes);
  return p;
}

static void table_free(void *p, size_t bytes) {
  if (bytes < HUGE_PAGE)
    afree(p);
  else
    free(p);
}

void KeyIndex::clear() {
  if (slots_) table_free(slots_, sizeof(Slot) * (mask_ + 1));
  slots_ = nullptr;
  mask_ = 0;
  used_ = 0;
  keys_.clear();
  first_ = last_ = nullptr;
  stale_ = false;
}

void KeyIndex::check(const void *rec) {
  if (!watch_ || stale_) return;
  auto k = keys_.find(rec);
  if (k != keys_.end() && k->second != key_(rec)) stale_ = true;
}

void KeyIndex::put(uint64_t key, void *rec) {
  size_t i = slot_of(key) & mask_;
  while (slots_[i].rec) i = (i + 1) & mask_;
  slots_[i].key = key;
  slots_[i].rec = rec;
  used_++;
  if (watch_) keys_[rec] = key;
}

// Puts the indexed links again, in list order, into a table twice the size.
void KeyIndex::grow(Registry *reg) {
  size_t size = slots_ ? (mask_ + 1) * 2 : 64;
  if (slots_) table_free(slots_, sizeof(Slot) * (mask_ + 1));
  slots_ = static_cast<Slot *>(table_alloc(sizeof(Slot) * size));
  mask_ = size - 1;
  used_ = 0;
  for (Link *l = last_ ? LLGetHead(reg->list) : nullptr; l; l = l->next) {
    put(key_(l->data), l->data);
    if (l == last_) break;
  }
}

void KeyIndex::sync(Registry *reg) {
  if (watch_)
    for (void *r : reg->recent)
      if (r) check(r);
  if (stale_ || first_ != LLGetHead(reg->list)) clear();

  first_ = LLGetHead(reg->list);
  for (Link *l = last_ ? last_->next : first_; l; l = l->next) {
    if (!slots_ || (used_ + 1) * 2 > mask_ + 1) grow(reg);
    put(key_(l->data), l->data);
    last_ = l;
  }
}

void *KeyIndex::find(Registry *reg, uint64_t qkey, MatchFunc match, const void *query) {
  sync(reg);

  void *found = nullptr;
  if (slots_) {
    for (size_t i = slot_of(qkey) & mask_; slots_[i].rec; i = (i + 1) & mask_) {
      if (slots_[i].key != qkey) continue;
      if (match(slots_[i].rec, query)) {
        found = slots_[i].rec;
        break;
      }
      // Moved away from this key: where to is unknown, so index afresh next time.
      if (key_(slots_[i].rec) != qkey) stale_ = true;
    }
  }

  if (!found && watch_) {
    for (Link *l = LLGetHead(reg->list); l && !found; l = l->next)
      if (match(l->data, query)) found = l->data;
    if (found) stale_ = true;
  }

  if (found) reg_note(reg, found);
  return found;
}
