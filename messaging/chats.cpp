// Chat channels: each player's list of channel names, and the relay of a line to every
// other player whose list holds the channel, numbered by the receiver's own list. The
// players a line reaches are indexed by channel, so that it costs them and not the stored
// records.
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <vector>

#include "billing/billing.h"
#include "commands/cmdman.h"
#include "core/logman.h"
#include "proto/text.h"
#include "registry/members.h"
#include "registry/player.h"
#include "util/metrics.h"

// An entry counts by its first 31 characters.
#define ENTRY_SIZE 32

struct ChatList {
  // Names separated by ','; at most 249 characters and always terminated.
  char list[250];
  // Whether the list's channels hold the player in the index (under its ListOrder,
  // which stays the same while it is stored).
  bool indexed;
};

static ModmanIface *mm;
static LogmanIface *lm;
static PlayerIface *pd;
static CmdmanIface *cmd;
static TextIface *text;

static int pdkey;
// Under the registry lock: channel -> the reached players whose lists hold it.
static MemberIndex listeners;

static const char chat_help[] = "Args: none\nSets chats.\n";

static ChatList *chat_list(Player *p) {
  return static_cast<ChatList *>(PPDATA(p, pdkey));
}

// The n-th entry of the list, or false when the list has none there. Entries are
// counted between commas, so an empty list or two adjacent commas hold empty entries.
static bool nth_entry(const char *list, long n, char *entry) {
  if (n <= 0) return false;
  const char *s = list;
  for (long i = 1; s; i++) {
    s = delimcpy(entry, s, ENTRY_SIZE, ',');
    if (i == n) return true;
  }
  return false;
}

// Every non-empty entry of the list, as a key.
template <typename Fn>
static void each_entry(const char *list, Fn fn) {
  for (const char *s = list; s;) {
    char entry[ENTRY_SIZE];
    s = delimcpy(entry, s, sizeof entry, ',');
    MemberKey k(entry, sizeof entry);
    if (!k.empty()) fn(k);
  }
}

// Both under the registry lock. Only a stored player that is reached is indexed.
static void index_player(Player *p) {
  ChatList *cl = chat_list(p);
  if (cl->indexed || !reached(p)) return;
  uint64_t order = pd->ListOrder(p);
  if (!order) return;
  each_entry(cl->list, [&](const MemberKey &k) { listeners.add(k, order, p); });
  cl->indexed = true;
}

static void unindex_player(Player *p) {
  ChatList *cl = chat_list(p);
  if (!cl->indexed) return;
  uint64_t order = pd->ListOrder(p);
  each_entry(cl->list, [&](const MemberKey &k) { listeners.remove(k, order); });
  cl->indexed = false;
}

typedef ReachFollower<index_player, unindex_player> follower;

static void chat_line(Player *p, const char *channel, const char *line) {
  if (!p || !channel || !line) return;
  metrics::count(metrics::traffic.chat_lines);

  char name[ENTRY_SIZE];
  // An empty name would match every empty entry of other lists; it names no channel.
  if (!nth_entry(chat_list(p)->list, strtol(channel, nullptr, 10), name) || !name[0]) return;
  // A zone whose earlier lines still wait to go out loses this one before its receivers
  // are sought: a flood then costs the receive thread next to nothing.
  if (!text->FanoutRoom()) return;

  pd->Lock();
  // Formatted once for every receiver, into as much as text formats a line into.
  char said[4096];
  snprintf(said, sizeof said, "%.*s> %s", static_cast<int>(sizeof p->name), p->name, line);
  std::vector<ChatTarget> targets;
  const std::vector<Member> *members = listeners.find(MemberKey(name, sizeof name));
  for (size_t i = 0; members && i < members->size(); i++) {
    Player *q = (*members)[i].p;
    if (q == p) continue;
    const char *s = chat_list(q)->list;
    for (int pos = 1; s; pos++) {
      char entry[ENTRY_SIZE];
      s = delimcpy(entry, s, sizeof entry, ',');
      if (strcasecmp(entry, name) == 0) targets.push_back({q, pos});
    }
  }
  text->SendChats(targets.data(), static_cast<int>(targets.size()), said);
  pd->Unlock();
}

static void Cchat(Player *p, const char *, const char *params) {
  ChatList *cl = chat_list(p);
  if (params[0]) {
    pd->Lock();
    unindex_player(p);
    astrncpy(cl->list, params, sizeof cl->list);
    index_player(p);
    pd->Unlock();
    text->SendCommandResponse(p, "Chats set to: %s", params);
  } else {
    text->SendCommandResponse(p, "Chats: %s", cl->list);
  }
}

MODULE_NEEDS(chats, {I_LOGMAN, &lm}, {I_PLAYER, &pd}, {I_CMDMAN, &cmd}, {I_TEXT, &text});

static void release_all() {
  ReleaseNeeds(mm, needs_chats);
}

static int load() {
  if (!GetNeeds(mm, needs_chats)) return 1;
  pdkey = pd->AllocatePlayerData(sizeof(ChatList));
  if (pdkey == -1) {
    release_all();
    return 1;
  }
  cmd->AddCommand("chat", Cchat, chat_help);
  // Every list starts empty, so nobody is to be indexed yet.
  follower::start(mm, pd, false);
  mm->RegCallback(CB_CHATMSG, reinterpret_cast<void *>(chat_line));
  return 0;
}

static int unload() {
  mm->UnregCallback(CB_CHATMSG, reinterpret_cast<void *>(chat_line));
  follower::stop(mm);
  cmd->RemoveCommand("chat", Cchat);
  pd->Lock();
  listeners.clear();
  pd->Unlock();
  pd->FreePlayerData(pdkey);
  release_all();
  return 0;
}

EXPORT int MM_chats(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
