// Capabilities and staff groups: may this player do this thing?
#pragma once

#include "billing/player.h"

#define I_CAPMAN "capman"
#define I_GROUPMAN "groupman"

enum {
  GROUP_SOURCE_DEFAULT = 0,
  GROUP_SOURCE_PERMANENT = 1,
  GROUP_SOURCE_TEMPORARY = 2,
};

struct CapmanIface {
  InterfaceHead head;
  // groupdef.conf is read on every call, so a reload takes effect at once.
  int (*HasCapability)(Player *p, const char *cap);
  int (*HasCapabilityByName)(const char *name, const char *cap);
  int (*HigherThan)(Player *a, Player *b);
};

struct GroupmanIface {
  InterfaceHead head;
  // Points into the player's record; valid while the player exists.
  const char *(*GetGroup)(Player *p);
  // A nonzero global also stores the group in staff.conf, with info as the comment.
  void (*SetPermGroup)(Player *p, const char *group, int global, const char *info);
  // Lasts until the player's next login.
  void (*SetTempGroup)(Player *p, const char *group);
  void (*RemoveGroup)(Player *p, const char *info);
  int (*CheckGroupPassword)(const char *group, const char *pw);
};
