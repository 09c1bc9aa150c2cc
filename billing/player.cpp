// The player registry.
#include "billing/player.h"

#include <stddef.h>
#include <string.h>

#include "billing/idmap.h"

static_assert(offsetof(Player, pid) == 0, "the shared registry code reads the identifier there");

static ModmanIface *mm;
static Registry reg;

// Must give the same hash for a stored name as FindPlayerByName gives for its query, though this
// one passes the whole field's size and the other only strlen.
static uint64_t name_key(const void *rec) {
  const Player *p = static_cast<const Player *>(rec);
  return fold_hash(p->name, sizeof(p->name));
}

// Compares the names themselves, ignoring case, because different names can share a hash.
static int name_match(const void *rec, const void *query) {
  const Player *p = static_cast<const Player *>(rec);
  return field_equal_nocase(p->name, sizeof(p->name), static_cast<const char *>(query));
}

// Keyed by the folded name, which the case change at login leaves alone.
static KeyIndex byname(name_key, false);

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
};

static void init_player(void *rec) {
  Player *p = static_cast<Player *>(rec);
  p->created = current_ticks();
  LLInit(&p->links);
}

static Player *NewPlayer() {
  Player *p = static_cast<Player *>(reg_new(&reg));
  DoCallbacks<PlayerPointerFunc>(mm, CB_PLAYERPOINTER, p, 1);
  return p;
}

static void FreePlayer(Player *p) {
  // Runs before the record is released: the billing module's playerpointer looks up a pending load
  // by this address, which a later NewPlayer could be given again.
  DoCallbacks<PlayerPointerFunc>(mm, CB_PLAYERPOINTER, p, 0);
  reg_free(&reg, p);
}

static void KickPlayer(Player *) {
  reg_lock(&reg);
  reg_unlock(&reg);
}

// Case does not matter: "Bob" finds a player stored as "bob". The lock covers only the search, so
// the caller must itself keep the record from being freed while it uses the result.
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

// Held by playerverdict while it changes a stored player or appends to playerlist.
static void Lock() {
  reg_lock(&reg);
}

static void Unlock() {
  reg_unlock(&reg);
}

static void YieldLock() {
  reg_yield(&reg);
}

EXPORT int MM_playerdata(ModmanIface *mm_, int action) {
  if (action == MODACT_LOAD) {
    mm = mm_;
    // The registry is given the address of the list inside pdint, so it and the interface's users
    // share one playerlist.
    reg_init(&reg, mm, &pdint.playerlist, sizeof(Player), "PerPlayerBytes", init_player);
    // Set before RegInterface, after which other modules can call FindPlayerByName.
    reg.index[0] = &byname;
    mm->RegInterface(&pdint);
    return 0;
  }
  if (action == MODACT_UNLOAD) {
    // A refusal fails the unload and leaves the registry intact for those still using the
    // interface.
    if (mm->UnregInterface(&pdint)) return 1;
    reg_deinit(&reg);
    return 0;
  }
  return 1;
}
