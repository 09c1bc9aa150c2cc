// Who a chat channel or a squad reaches: for each name, ASCII case-folded, the players
// that hold it and are reached, in the order a walk of the player list meets them (their
// ListOrder), so that a line costs its receivers and not the stored records. Each module
// keeps its indexes under the player registry lock, and ReachFollower keeps them in step
// with the players' links.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "registry/events.h"
#include "registry/player.h"
#include "util/util.h"

// A name as a key: at most 31 characters, folded, NUL-padded.
struct MemberKey {
  char s[32];

  // The first n characters of text (fewer at a NUL); empty() when there are none.
  MemberKey(const char *text, size_t n) {
    memset(s, 0, sizeof s);
    for (size_t i = 0; i < n && i < sizeof s - 1 && text[i]; i++) s[i] = AsciiLower(text[i]);
  }
  bool empty() const { return !s[0]; }
  bool operator==(const MemberKey &o) const { return memcmp(s, o.s, sizeof s) == 0; }
};

struct MemberKeyHash {
  size_t operator()(const MemberKey &k) const {
    uint64_t h = 14695981039346656037ULL;
    for (size_t i = 0; i < sizeof k.s && k.s[i]; i++)
      h = (h ^ static_cast<unsigned char>(k.s[i])) * 1099511628211ULL;
    return static_cast<size_t>(h);
  }
};

struct Member {
  uint64_t order;
  Player *p;
};

// Players in list order. Adding one twice keeps one entry.
class OrderedPlayers {
 public:
  void add(uint64_t order, Player *p) {
    auto at = lower(order);
    if (at == v_.end() || at->order != order) v_.insert(at, {order, p});
  }
  void remove(uint64_t order) {
    auto at = lower(order);
    if (at != v_.end() && at->order == order) v_.erase(at);
  }
  const std::vector<Member> &all() const { return v_; }
  void clear() { v_.clear(); }

 private:
  std::vector<Member>::iterator lower(uint64_t order) {
    return std::lower_bound(v_.begin(), v_.end(), order,
                            [](const Member &m, uint64_t o) { return m.order < o; });
  }

  std::vector<Member> v_;
};

class MemberIndex {
 public:
  void add(const MemberKey &k, uint64_t order, Player *p) { names_[k].add(order, p); }
  void remove(const MemberKey &k, uint64_t order) {
    auto it = names_.find(k);
    if (it == names_.end()) return;
    it->second.remove(order);
    if (it->second.all().empty()) names_.erase(it);
  }
  // In list order; null when nobody holds the name.
  const std::vector<Member> *find(const MemberKey &k) const {
    auto it = names_.find(k);
    return it == names_.end() ? nullptr : &it->second.all();
  }
  void clear() { names_.clear(); }

 private:
  std::unordered_map<MemberKey, OrderedPlayers, MemberKeyHash> names_;
};

// Whether text reaches p: it has a link. The registry lock is held.
inline bool reached(Player *p) {
  return LLGetHead(&p->links) != nullptr;
}

// Calls a module's Index when a player is reached and Unindex when it is no more, both
// under the registry lock: at "playerreach", and at the login action too, for a login
// that links a player without it (Index must do nothing for a player indexed already);
// Unindex also before a record is freed.
template <void (*Index)(Player *), void (*Unindex)(Player *)>
class ReachFollower {
 public:
  // With walk, the players reached already are indexed in the same hold of the lock that
  // the callback is registered in, so that none is missed or seen twice.
  static void start(ModmanIface *mm, PlayerIface *pd, bool walk) {
    pd_ = pd;
    pd->Lock();
    mm->RegCallback(CB_PLAYERREACH, reinterpret_cast<void *>(reach));
    for (Link *l = walk ? LLGetHead(&pd->playerlist) : nullptr; l; l = l->next)
      Index(static_cast<Player *>(l->data));
    pd->Unlock();
    mm->RegCallback(CB_PLAYERACTION, reinterpret_cast<void *>(action));
    mm->RegCallback(CB_PLAYERPOINTER, reinterpret_cast<void *>(pointer));
  }
  static void stop(ModmanIface *mm) {
    mm->UnregCallback(CB_PLAYERPOINTER, reinterpret_cast<void *>(pointer));
    mm->UnregCallback(CB_PLAYERACTION, reinterpret_cast<void *>(action));
    mm->UnregCallback(CB_PLAYERREACH, reinterpret_cast<void *>(reach));
  }

 private:
  static void reach(Player *p, int reached) {
    if (reached)
      Index(p);
    else
      Unindex(p);
  }
  static void action(Player *p, int act) {
    if (!p || act != ACTION_LOGIN) return;
    pd_->Lock();
    Index(p);
    pd_->Unlock();
  }
  // The caller of FreePlayer holds the record alone, so its links do not change while
  // they are read here; one without a link is in no index. Every login frees its
  // candidate, which never had one: it does not take the lock for each follower.
  static void pointer(Player *p, int isnew) {
    if (isnew || !reached(p)) return;
    pd_->Lock();
    Unindex(p);
    pd_->Unlock();
  }

  static inline PlayerIface *pd_ = nullptr;
};
