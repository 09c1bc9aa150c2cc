// The player registry.
#include "registry/player.h"

#include <stddef.h>
#include <string.h>

#include <vector>

#include "registry/idmap.h"
#include "util/util.h"

static_assert(offsetof(Player, pid) == 0, "the shared registry code reads the identifier there");

static ModmanIface *mm;
static Registry reg;

static uint64_t name_key(const void *rec) {
  const Player *p = static_cast<const Player *>(rec);
  return fold_hash(p->name, sizeof(p->name));
}

static int name_match(const void *rec, const void *query) {
  const Player *p = static_cast<const Player *>(rec);
  return field_equal_nocase(p->name, sizeof(p->name), static_cast<const char *>(query));
}

// Keyed by the folded name, which the case change at login leaves alone.
static KeyIndex byname(name_key, false);

// A search by part of a name reads every stored name, and the records lie far apart (each
// is followed by its data area), so the names are also kept folded, side by side in list
// order, in blocks that are the slices of a search. About 44 bytes per stored player.
#define NAMES_PER_BLOCK 4096
#define NAME_SIZE sizeof(Player::name)

struct NameBlock {
  // One row more than is used: a search reads one byte past the row it looks at.
  char names[NAMES_PER_BLOCK + 1][NAME_SIZE];
  // The characters each name holds, as sig_of gives them: a text with one that a name
  // lacks is not in it, and most names are passed over on these four bytes.
  uint32_t sigs[NAMES_PER_BLOCK];
  Player *recs[NAMES_PER_BLOCK];
};

// A bit for each character the n bytes hold, by its five low bits.
static uint32_t sig_of(const char *text, size_t n) {
  uint32_t sig = 0;
  for (size_t i = 0; i < n; i++) sig |= 1u << (static_cast<unsigned char>(text[i]) & 31);
  return sig;
}

// Kept like the name index: caught up with appended links when used (a slice at a time,
// since that reads the records), built afresh once the list lost one. Only under the
// registry lock.
class NameTable {
 public:
  // Appends at most most links; whether the table then holds the whole list.
  bool sync(Registry *r, size_t most) REQUIRES(r->plock) {
    Link *head = LLGetHead(r->list);
    if (r->removals != removals_ || head != first_) {
      clear();
      builds_++;
    }
    removals_ = r->removals;
    first_ = head;
    Link *l = last_ ? last_->next : head;
    for (; l && most > 0; l = l->next, most--) {
      append(static_cast<Player *>(l->data));
      last_ = l;
    }
    return !l;
  }

  void clear() {
    for (NameBlock *b : blocks_) afree(b);
    blocks_.clear();
    blocks_.shrink_to_fit();
    used_ = 0;
    first_ = last_ = nullptr;
  }

  size_t size() const { return used_; }
  // Moves whenever the table starts afresh.
  uint64_t builds() const { return builds_; }
  // NAME_SIZE bytes, NUL-padded; a full name has no terminator.
  const char *name(size_t i) const {
    return blocks_[i / NAMES_PER_BLOCK]->names[i % NAMES_PER_BLOCK];
  }
  uint32_t sig(size_t i) const { return blocks_[i / NAMES_PER_BLOCK]->sigs[i % NAMES_PER_BLOCK]; }
  Player *rec(size_t i) const { return blocks_[i / NAMES_PER_BLOCK]->recs[i % NAMES_PER_BLOCK]; }

 private:
  void append(Player *p) {
    size_t row = used_ % NAMES_PER_BLOCK;
    if (row == 0) {
      NameBlock *b = static_cast<NameBlock *>(amalloc(sizeof(NameBlock)));
      memset(b->names[NAMES_PER_BLOCK], 0, NAME_SIZE);
      blocks_.push_back(b);
    }
    NameBlock *b = blocks_.back();
    char *out = b->names[row];
    size_t i = 0;
    for (; i < NAME_SIZE && p->name[i]; i++) out[i] = AsciiLower(p->name[i]);
    memset(out + i, 0, NAME_SIZE - i);
    b->sigs[row] = sig_of(out, i);
    b->recs[row] = p;
    used_++;
  }

  std::vector<NameBlock *, AAlloc<NameBlock *>> blocks_;
  size_t used_ = 0;
  Link *first_ = nullptr;
  Link *last_ = nullptr;
  uint64_t removals_ = 0;
  uint64_t builds_ = 0;
};

static NameTable names;

static Player *NewPlayer();
static void FreePlayer(Player *p);
static void KickPlayer(Player *p);
static Player *FindPlayerByName(const char *name);
static Player *FindPlayerByPID(int pid);
static int AllocatePlayerData(int bytes);
static void FreePlayerData(int offset);
static void Lock();
static void Unlock();
static void YieldLock();
static Player *FindPlayerByPart(const char *text);
static uint64_t ListOrder(Player *p);
static size_t StoredCount();
static void TakeSaveList(std::vector<Player *> *into);

static PlayerIface pdint = {
    .head = INTERFACE_HEAD_INIT(I_PLAYER, "player"),
    .NewPlayer = NewPlayer,
    .FreePlayer = FreePlayer,
    .KickPlayer = KickPlayer,
    .FindPlayerByName = FindPlayerByName,
    .FindPlayerByPID = FindPlayerByPID,
    .AllocatePlayerData = AllocatePlayerData,
    .FreePlayerData = FreePlayerData,
    .Lock = Lock,
    .Unlock = Unlock,
    .YieldLock = YieldLock,
    .playerlist = {nullptr, nullptr},
    .FindPlayerByPart = FindPlayerByPart,
    .ListOrder = ListOrder,
    .StoredCount = StoredCount,
    .TakeSaveList = TakeSaveList,
};

// Under the registry lock: the records a periodic save looks at (ListForSave).
static std::vector<Player *> savelist;

static void init_player(void *rec) {
  Player *p = static_cast<Player *>(rec);
  p->created = current_ticks();
  // Never written: the saves write it until its row is known to hold it.
  p->changes = 1;
  LLInit(&p->links);
}

static Player *NewPlayer() {
  Player *p = static_cast<Player *>(reg_new(&reg));
  DoCallbacks<PlayerPointerFunc>(mm, CB_PLAYERPOINTER, p, 1);
  return p;
}

static void FreePlayer(Player *p) {
  DoCallbacks<PlayerPointerFunc>(mm, CB_PLAYERPOINTER, p, 0);
  // Only a stored record is ever listed, and stored records are freed only as the
  // registry goes: candidates cost no lock here, and this walk is rare.
  if (p->listed) {
    reg_lock(&reg);
    std::erase(savelist, p);
    reg_unlock(&reg);
  }
  reg_free(&reg, p);
}

void ListForSave(Player *p) {
  p->listed = 1;
  savelist.push_back(p);
}

// A record stored with changes not yet written (a new player's) or online, from the walk
// that every candidate's free makes over the records appended since the last one.
static void on_listed(void *rec) {
  Player *p = static_cast<Player *>(rec);
  if (!p->listed && (p->changes != p->written || p->connected)) ListForSave(p);
}

static void TakeSaveList(std::vector<Player *> *into) {
  // Records are appended to playerlist by its users directly: those not yet seen are
  // looked at first (on_listed), mostly none, as a login's candidate has been freed since.
  reg_count(&reg);
  into->swap(savelist);
}

static void KickPlayer(Player *) {
  reg_lock(&reg);
  reg_unlock(&reg);
}

static Player *FindPlayerByName(const char *name) {
  reg_lock(&reg);
  void *p = byname.find(&reg, fold_hash(name, strlen(name)), name_match, name);
  reg_unlock(&reg);
  return static_cast<Player *>(p);
}

static Player *FindPlayerByPID(int pid) {
  return static_cast<Player *>(reg_find_id(&reg, pid));
}

static int AllocatePlayerData(int bytes) {
  return reg_alloc_data(&reg, bytes);
}

static void FreePlayerData(int offset) {
  reg_free_data(&reg, offset);
}

static void Lock() ACQUIRE(reg.plock) {
  reg_lock(&reg);
}

static void Unlock() RELEASE(reg.plock) {
  reg_unlock(&reg);
}

static void YieldLock() REQUIRES(reg.plock) {
  reg_yield(&reg);
}

static uint64_t ListOrder(Player *p) {
  return reg_order(&reg, p);
}

static size_t StoredCount() {
  return reg_count(&reg);
}

// Eight bytes of a row, the first in the lowest bits.
static uint64_t load8(const char *at) {
  uint64_t w;
  memcpy(&w, at, sizeof w);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

#define LOW7 0x7f7f7f7f7f7f7f7fULL

// The high bit of every byte of w that equals c; no other bit.
static uint64_t equal_bytes(uint64_t w, unsigned char c) {
  uint64_t t = w ^ (0x0101010101010101ULL * c);
  return ~(((t & LOW7) + LOW7) | t | LOW7);
}

// Where the folded text of n bytes (1 to NAME_SIZE) first occurs in a row, or -1. Eight
// positions at a time are filtered by the text's first two bytes.
static int first_at(const char *row, const char *text, size_t n) {
  size_t last = NAME_SIZE - n;
  unsigned char c0 = static_cast<unsigned char>(text[0]);
  unsigned char c1 = static_cast<unsigned char>(text[n > 1 ? 1 : 0]);
  for (size_t k = 0; k <= last; k += 8) {
    uint64_t hits = equal_bytes(load8(row + k), c0);
    if (n > 1 && hits) hits &= equal_bytes(load8(row + k + 1), c1);
    for (; hits; hits &= hits - 1) {
      size_t at = k + static_cast<size_t>(__builtin_ctzll(hits)) / 8;
      if (at > last) return -1;
      if (memcmp(row + at, text, n) == 0) return static_cast<int>(at);
    }
  }
  return -1;
}

static Player *FindPlayerByPart(const char *text) REQUIRES(reg.plock) {
  size_t n = strlen(text);
  if (n > NAME_SIZE) return nullptr;
  char folded[NAME_SIZE];
  for (size_t i = 0; i < n; i++) folded[i] = AsciiLower(text[i]);
  uint32_t need = sig_of(folded, n);

  // The name index answers an exact name at once. With no stored player of that name at
  // all, nothing beats the first one holding the text at its start, so the walk ends there.
  Player *same = FindPlayerByName(text);
  if (same && same->zone) return same;
  bool front_wins = !same;

  // A record may be freed while the lock is handed on: the walk then starts again with
  // the table.
  for (;;) {
    bool whole = names.sync(&reg, NAMES_PER_BLOCK);
    uint64_t built = names.builds();
    Player *best = nullptr;
    int bestat = 0;
    size_t i = 0;
    for (;;) {
      size_t end = (i / NAMES_PER_BLOCK + 1) * NAMES_PER_BLOCK;
      if (end > names.size()) end = names.size();
      for (; i < end; i++) {
        if ((names.sig(i) & need) != need) continue;
        const char *row = names.name(i);
        int at = n ? first_at(row, folded, n) : 0;
        if (at < 0) continue;
        Player *x = names.rec(i);
        if (!x->zone) continue;
        if (at == 0 && (n == NAME_SIZE || row[n] == '\0')) return x;
        // The empty text is in every name but the empty one, which it equals.
        if (!best || at < bestat) {
          best = x;
          bestat = at;
          if (at == 0 && front_wins) return x;
        }
      }
      if (i == names.size() && whole) return best;
      reg_yield(&reg);
      whole = names.sync(&reg, NAMES_PER_BLOCK);
      if (names.builds() != built) break;
    }
  }
}

static int load() {
  reg_init(&reg, mm, &pdint.playerlist, sizeof(Player), "PerPlayerBytes", init_player);
  reg.index[0] = &byname;
  reg.onlisted = on_listed;
  mm->RegInterface(&pdint);
  return 0;
}

static int unload() {
  if (mm->UnregInterface(&pdint)) return 1;
  reg_deinit(&reg);
  names.clear();
  savelist.clear();
  return 0;
}

EXPORT int MM_playerdata(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
