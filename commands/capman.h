// Capabilities and staff groups: may this player do this thing?
#pragma once

#include "registry/player.h"

#define I_CAPMAN "capman"
#define I_GROUPMAN "groupman"

enum {
  GROUP_SOURCE_DEFAULT = 0,
  GROUP_SOURCE_PERMANENT = 1,
  GROUP_SOURCE_TEMPORARY = 2,
};

// Neither interface takes a lock of its own: a player's group is read and written
// unlocked, so calls about one player must not race each other or its login.
struct CapmanIface {
  InterfaceHead head;
  // groupdef.conf is read on every call, so a reload takes effect at once.
  // 1 when the section of the player's current group holds the key cap; 0 for a null
  // argument or without groupdef.conf.
  int (*HasCapability)(Player *p, const char *cap);
  // The same for the group staff.conf stores for that name ("default" when none),
  // whatever group the player holds now.
  int (*HasCapabilityByName)(const char *name, const char *cap);
  // 1 when a holds "higher_than_" followed by b's current group; 0 for a null argument.
  int (*HigherThan)(Player *a, Player *b);
};

struct GroupmanIface {
  InterfaceHead head;
  // p must not be null. Points into the player's record; valid while the player exists,
  // and changes with the group: "none" after logoff, empty before the first login.
  const char *(*GetGroup)(Player *p);
  // The group is copied (cut to 31 characters). A nonzero global also stores it in
  // staff.conf, with info as the comment, and makes it the permanent group; with 0 only
  // the group in memory changes. Null p or group does nothing.
  void (*SetPermGroup)(Player *p, const char *group, int global, const char *info);
  // Lasts until the player's next login. Null p or group does nothing.
  void (*SetTempGroup)(Player *p, const char *group);
  // Back to "default"; a permanent group is overwritten with "default" in staff.conf,
  // with info as the comment. Null p does nothing.
  void (*RemoveGroup)(Player *p, const char *info);
  // 1 when staff.conf's GroupPasswords gives pw for the group, compared exactly; else 0.
  int (*CheckGroupPassword)(const char *group, const char *pw);
};
