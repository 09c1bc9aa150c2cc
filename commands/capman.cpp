/*
 * Answers capability questions through groups: a player's group name is kept in its per-player
 * data, and a capability is held when groupdef.conf has that key in the group's section. The group
 * is loaded from staff.conf at login, can be changed by the group functions afterwards, and
 * becomes "none" at logoff. Questions by name skip the per-player data and read the group from
 * staff.conf directly. A player's group is reached through the offset in pdkey, so load obtains
 * that before it registers the callback and the interfaces.
 */
#include "commands/capman.h"

#include <sodium.h>
#include <stdio.h>
#include <string.h>

#include "config/config.h"
#include "core/logman.h"
#include "registry/events.h"

struct PlayerGroup {
  char group[32];
  // Where group came from, one of GROUP_SOURCE_*; RemoveGroup rewrites staff.conf only when this
  // says permanent.
  int source;
};

static ModmanIface *mm;
static LogmanIface *lm;
static ConfigIface *cfg;
static PlayerIface *pd;
static int pdkey = -1;
static ConfigHandle groupdef;
static ConfigHandle staff_conf;

static int HasCapability(Player *p, const char *cap);
static int HasCapabilityByName(const char *name, const char *cap);
static int HigherThan(Player *a, Player *b);
static const char *GetGroup(Player *p);
static void SetPermGroup(Player *p, const char *group, int global, const char *info);
static void SetTempGroup(Player *p, const char *group);
static void RemoveGroup(Player *p, const char *info);
static int CheckGroupPassword(const char *group, const char *pw);

static CapmanIface capint = {
    .head = INTERFACE_HEAD_INIT(I_CAPMAN, "capman-groups"),
    .HasCapability = HasCapability,
    .HasCapabilityByName = HasCapabilityByName,
    .HigherThan = HigherThan,
};

static GroupmanIface grpint = {
    .head = INTERFACE_HEAD_INIT(I_GROUPMAN, "groupman"),
    .GetGroup = GetGroup,
    .SetPermGroup = SetPermGroup,
    .SetTempGroup = SetTempGroup,
    .RemoveGroup = RemoveGroup,
    .CheckGroupPassword = CheckGroupPassword,
};

static PlayerGroup *group_of(Player *p) {
  return static_cast<PlayerGroup *>(PPDATA(p, pdkey));
}

// The name field is full without a terminator at 32 characters.
static void name_of(Player *p, char name[33]) {
  size_t n = strnlen(p->name, sizeof p->name);
  memcpy(name, p->name, n);
  name[n] = 0;
}

// A null handle behaves like a file without the key: no groupdef.conf means no capabilities, and
// no staff.conf means "default" for a player who logs in.
static const char *lookup(ConfigHandle ch, const char *section, const char *key) {
  return ch ? cfg->GetStr(ch, section, key) : nullptr;
}

static void update_group(Player *p) {
  PlayerGroup *pg = group_of(p);
  char name[33];
  name_of(p, name);
  const char *g = lookup(staff_conf, "Global", name);
  if (g) {
    astrncpy(pg->group, g, sizeof pg->group);
    pg->source = GROUP_SOURCE_PERMANENT;
    lm->Log(L_DRIVEL, "<capman> %s assigned to group '%s'", name, pg->group);
  } else {
    astrncpy(pg->group, "default", sizeof pg->group);
    pg->source = GROUP_SOURCE_DEFAULT;
  }
}

static void paction(Player *p, int action) {
  if (!p) return;
  // Logoff changes only the group's text and leaves source alone; the next login sets both again.
  // Other actions change nothing.
  if (action == ACTION_LOGIN)
    update_group(p);
  else if (action == ACTION_LOGOFF)
    astrncpy(group_of(p)->group, "none", sizeof group_of(p)->group);
}

static int HasCapability(Player *p, const char *cap) {
  if (!p || !cap) return 0;
  // The key's presence counts, not its value: one set to 0 grants the capability as well.
  return lookup(groupdef, group_of(p)->group, cap) != nullptr;
}

static int HasCapabilityByName(const char *name, const char *cap) {
  if (!name || !cap) return 0;
  const char *grp = lookup(staff_conf, "Global", name);
  if (!grp) grp = "default";
  return lookup(groupdef, grp, cap) != nullptr;
}

// Groups have no built-in order: with b in "mod", a needs "higher_than_mod" in its own group's
// section. The prefix of 12 characters, a group of up to 31 and the terminator take at most 44 of
// the 48 bytes.
static int HigherThan(Player *a, Player *b) {
  if (!a || !b) return 0;
  char cap[48];
  snprintf(cap, sizeof cap, "higher_than_%s", group_of(b)->group);
  return HasCapability(a, cap);
}

static const char *GetGroup(Player *p) {
  return group_of(p)->group;
}

static void SetPermGroup(Player *p, const char *group, int global, const char *info) {
  if (!p || !group) return;
  PlayerGroup *pg = group_of(p);
  astrncpy(pg->group, group, sizeof pg->group);
  if (global) {
    if (staff_conf) {
      char name[33];
      name_of(p, name);
      // The file gets the group uncut; update_group cuts it at the next login just as it was cut
      // above.
      cfg->SetStr(staff_conf, "Global", name, group, info, 1);
    }
    pg->source = GROUP_SOURCE_PERMANENT;
  }
}

static void SetTempGroup(Player *p, const char *group) {
  if (!p || !group) return;
  PlayerGroup *pg = group_of(p);
  astrncpy(pg->group, group, sizeof pg->group);
  // Keeps RemoveGroup from touching staff.conf, whose stored group returns at the next login.
  pg->source = GROUP_SOURCE_TEMPORARY;
}

static void RemoveGroup(Player *p, const char *info) {
  if (!p) return;
  PlayerGroup *pg = group_of(p);
  astrncpy(pg->group, "default", sizeof pg->group);
  if (pg->source == GROUP_SOURCE_PERMANENT && staff_conf) {
    char name[33];
    name_of(p, name);
    // Overwritten rather than deleted, so the change is written back to the file.
    cfg->SetStr(staff_conf, "Global", name, "default", info, 1);
  }
}

static int CheckGroupPassword(const char *group, const char *pw) {
  if (!group || !pw) return 0;
  const char *v = lookup(staff_conf, "GroupPasswords", group);
  if (!v) return 0;
  // In time that depends on the lengths only, not on where the texts differ.
  size_t n = strlen(v);
  // The length test comes first because sodium_memcmp reads n bytes of both texts, which a shorter
  // pw does not have.
  return n == strlen(pw) && sodium_memcmp(v, pw, n) == 0;
}

MODULE_NEEDS(capman, {I_LOGMAN, &lm}, {I_CONFIG, &cfg}, {I_PLAYER, &pd});

static void release_all() {
  ReleaseNeeds(mm, needs_capman);
  pd = nullptr;
  cfg = nullptr;
  lm = nullptr;
}

static int load() {
  if (!GetNeeds(mm, needs_capman)) return 1;
  pdkey = pd->AllocatePlayerData(sizeof(PlayerGroup));
  if (pdkey == -1) {
    release_all();
    return 1;
  }
  mm->RegCallback(CB_PLAYERACTION, reinterpret_cast<void *>(paction));
  groupdef = cfg->OpenConfigFile(nullptr, "groupdef.conf", nullptr, nullptr);
  staff_conf = cfg->OpenConfigFile(nullptr, "staff.conf", nullptr, nullptr);
  mm->RegInterface(&capint);
  mm->RegInterface(&grpint);
  return 0;
}

static int unload() {
  // A nonzero result refuses the unload while the files, the callback and the player data are
  // still in place.
  if (mm->UnregInterface(&capint)) return 1;
  if (mm->UnregInterface(&grpint)) return 1;
  if (staff_conf) cfg->CloseConfigFile(staff_conf);
  if (groupdef) cfg->CloseConfigFile(groupdef);
  staff_conf = nullptr;
  groupdef = nullptr;
  // Must come before the data is freed, since paction writes through pdkey at login and logoff.
  mm->UnregCallback(CB_PLAYERACTION, reinterpret_cast<void *>(paction));
  pd->FreePlayerData(pdkey);
  pdkey = -1;
  release_all();
  return 0;
}

EXPORT int MM_capman(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
