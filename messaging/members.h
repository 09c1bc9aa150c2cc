// Who a chat channel or a squad reaches: for each name, ASCII case-folded, the players
// that hold it and are reached, in the order a walk of the player list meets them (their
// ListOrder), so that a line costs its receivers and not the stored records. Each module
// keeps one under the player registry lock.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "billing/player.h"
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

class MemberIndex {
 public:
  // Adding a player twice under one name keeps one entry.
  void add(const MemberKey &k, uint64_t order, Player *p) {
    std::vector<Member> &v = names_[k];
    auto at = lower(v, order);
    if (at == v.end() || at->order != order) v.insert(at, {order, p});
  }
  void remove(const MemberKey &k, uint64_t order) {
    auto it = names_.find(k);
    if (it == names_.end()) return;
    auto at = lower(it->second, order);
    if (at != it->second.end() && at->order == order) it->second.erase(at);
    if (it->second.empty()) names_.erase(it);
  }
  // In list order; null when nobody holds the name.
  const std::vector<Member> *find(const MemberKey &k) const {
    auto it = names_.find(k);
    return it == names_.end() ? nullptr : &it->second;
  }
  void clear() { names_.clear(); }

 private:
  static std::vector<Member>::iterator lower(std::vector<Member> &v, uint64_t order) {
    return std::lower_bound(v.begin(), v.end(), order,
                            [](const Member &m, uint64_t o) { return m.order < o; });
  }

  std::unordered_map<MemberKey, std::vector<Member>, MemberKeyHash> names_;
};

// Whether text reaches p: it has a link. The registry lock is held.
inline bool reached(Player *p) {
  return LLGetHead(&p->links) != nullptr;
}
