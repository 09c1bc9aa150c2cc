// The zone registry.
#include "registry/zone.h"

#include <stddef.h>
#include <string.h>

#include "registry/idmap.h"

// reg is shared code that works on untyped records, so the identifier must stay the first member
// of Zone.
static_assert(offsetof(Zone, zid) == 0, "the shared registry code reads the identifier there");

static ModmanIface *mm;
static Registry reg;

// The key is made from the case-folded name and bounded by the field's size, as a full field has
// no terminator. Two names that differ only in ASCII case must get the same key, or name_match
// would never be asked about them.
static uint64_t name_key(const void *rec) {
  const Zone *z = static_cast<const Zone *>(rec);
  return fold_hash(z->name, sizeof(z->name));
}

static int name_match(const void *rec, const void *query) {
  const Zone *z = static_cast<const Zone *>(rec);
  return field_equal_nocase(z->name, sizeof(z->name), static_cast<const char *>(query));
}

// Packs address and port into the low 48 bits, both in network byte order as stored: s_addr
// 0x0100007F with sin_port 0x1234 gives 0x0100007F1234. Different pairs therefore never share a
// key. The cast comes before the shift, which would otherwise lose the upper 16 bits of the
// address.
static uint64_t addr_key_of(const sockaddr_in *a) {
  return (uint64_t)a->sin_addr.s_addr << 16 | a->sin_port;
}

static uint64_t addr_key(const void *rec) {
  return addr_key_of(&static_cast<const Zone *>(rec)->addr);
}

static int addr_match(const void *rec, const void *query) {
  const sockaddr_in *a = &static_cast<const Zone *>(rec)->addr;
  const sockaddr_in *q = static_cast<const sockaddr_in *>(query);
  return a->sin_addr.s_addr == q->sin_addr.s_addr && a->sin_port == q->sin_port;
}

// A login gives a zone the name and address it brings, so both indexes watch.
static KeyIndex byname(name_key, true);
static KeyIndex byaddr(addr_key, true);

static Zone *NewZone();
static void FreeZone(Zone *z);
static void KickZone(Zone *z);
static Zone *FindZoneByName(const char *name);
static Zone *FindZoneByZID(int zid);
static Zone *FindZoneBySID(uint32_t serverid);
static Zone *FindZoneByWI(const sockaddr_in *addr);
static int AllocateZoneData(int bytes);
static void FreeZoneData(int offset);
static void Lock();
static void Unlock();

static ZoneIface zdint = {
    .head = INTERFACE_HEAD_INIT(I_ZONE, "zone"),
    .NewZone = NewZone,
    .FreeZone = FreeZone,
    .KickZone = KickZone,
    .FindZoneByName = FindZoneByName,
    .FindZoneByZID = FindZoneByZID,
    .FindZoneBySID = FindZoneBySID,
    .FindZoneByWI = FindZoneByWI,
    .AllocateZoneData = AllocateZoneData,
    .FreeZoneData = FreeZoneData,
    .Lock = Lock,
    .WriteLock = Lock,
    .Unlock = Unlock,
    .WriteUnlock = Unlock,
    .zonelist = {nullptr, nullptr},
};

// Sets what must not stay zero in a new record; load hands it to reg_init.
static void init_zone(void *rec) {
  Zone *z = static_cast<Zone *>(rec);
  z->created = current_ticks();
  LLInit(&z->links);
}

static Zone *NewZone() {
  Zone *z = static_cast<Zone *>(reg_new(&reg));
  DoCallbacks<ZonePointerFunc>(mm, CB_ZONEPOINTER, z, 1);
  return z;
}

static void FreeZone(Zone *z) {
  // Handlers run while the record and its data area still exist, so they can release what they
  // keep there.
  DoCallbacks<ZonePointerFunc>(mm, CB_ZONEPOINTER, z, 0);
  reg_free(&reg, z);
}

static void KickZone(Zone *) {
  reg_lock(&reg);
  reg_unlock(&reg);
}

// The name must be non-null and terminated, since strlen measures it. The lock is released before
// the return, so a caller that needs the record to stay holds Lock around both the call and the
// use; the lock is recursive.
static Zone *FindZoneByName(const char *name) {
  reg_lock(&reg);
  void *z = byname.find(&reg, fold_hash(name, strlen(name)), name_match, name);
  reg_unlock(&reg);
  return static_cast<Zone *>(z);
}

static Zone *FindZoneByZID(int zid) {
  return static_cast<Zone *>(reg_find_id(&reg, zid));
}

// Zones are few; a walk is enough.
static Zone *FindZoneBySID(uint32_t serverid) {
  Zone *found = nullptr;
  reg_lock(&reg);
  for (Link *l = LLGetHead(&zdint.zonelist); l && !found; l = l->next)
    if (static_cast<Zone *>(l->data)->serverid == serverid) found = static_cast<Zone *>(l->data);
  if (found) reg_note(&reg, found);
  reg_unlock(&reg);
  return found;
}

static Zone *FindZoneByWI(const sockaddr_in *addr) {
  reg_lock(&reg);
  void *z = byaddr.find(&reg, addr_key_of(addr), addr_match, addr);
  reg_unlock(&reg);
  return static_cast<Zone *>(z);
}

static int AllocateZoneData(int bytes) {
  return reg_alloc_data(&reg, bytes);
}

static void FreeZoneData(int offset) {
  reg_free_data(&reg, offset);
}

static void Lock() ACQUIRE(reg.plock) {
  reg_lock(&reg);
}

static void Unlock() RELEASE(reg.plock) {
  reg_unlock(&reg);
}

static int load() {
  reg_init(&reg, mm, &zdint.zonelist, sizeof(Zone), "PerZoneBytes", init_zone);
  // Both indexes are in place before the interface is registered, so no caller can look up a zone
  // without them.
  reg.index[0] = &byname;
  reg.index[1] = &byaddr;
  mm->RegInterface(&zdint);
  return 0;
}

static int unload() {
  // A refused unregistration leaves the registry whole, because its users may still call it; it is
  // torn down only once the interface is gone.
  if (mm->UnregInterface(&zdint)) return 1;
  reg_deinit(&reg);
  return 0;
}

EXPORT int MM_zonedata(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
