// The billing module's zone links (which player each zone reaches under which cid) and
// the index of connected zones by address.
#include <algorithm>
#include <atomic>
#include <vector>

#include "billing/billing_internal.h"
#include "registry/events.h"
#include "util/metrics.h"

using namespace billingmod;

// ------------------------------------------------------------------ links

Player *billingmod::getplayerbycid(Zone *z, int cid) {
  auto zl = zonelinks.find(z);
  if (zl == zonelinks.end()) return nullptr;
  auto it = zl->second.bycid.find(cid);
  return it == zl->second.bycid.end() ? nullptr : it->second->player;
}

size_t billingmod::zone_link_count(const Zone *z) {
  auto zl = zonelinks.find(z);
  return zl == zonelinks.end() ? 0 : zl->second.live;
}

// A zone's count of online players is read without any lock (the status page, at any
// size); it changes with the links, under the player registry lock.
static void count_online(Zone *z, int delta) {
  std::atomic_ref<int>(z->online).fetch_add(delta, std::memory_order_relaxed);
}

// Walks the player's own links only, newest first: the zone's newest one is seldom
// far down, and a player that is not on yet has none.
static bool holds_link_on(Player *p, const Zone *z) {
  for (Link *l = LLGetHead(&p->links); l; l = l->next)
    if (static_cast<PlayerLink *>(l->data)->zone == z) return true;
  return false;
}

// Link lists change under the player registry lock, so that readers on other threads
// can hold it to see them whole.
void billingmod::add_link(Player *p, int cid) {
  if (!holds_link_on(p, p->zone)) count_online(p->zone, 1);
  PlayerLink *pl = static_cast<PlayerLink *>(amalloc(sizeof(PlayerLink)));
  pl->zone = p->zone;
  pl->player = p;
  pl->cid = cid;
  LLAddFirst(&p->links, pl);
  LLAddFirst(&p->zone->links, pl);
  ZoneLinks &zl = zonelinks[p->zone];
  auto [newest, fresh] = zl.bycid.try_emplace(cid, pl);
  if (!fresh) {
    zl.older.emplace(pl, newest->second);
    newest->second = pl;
  }
  zl.live++;
  if (!p->connected) {
    metrics::add(metrics::traffic.players_online, 1);
    p->connected = 1;
    DoCallbacks<PlayerReachFunc>(mm, CB_PLAYERREACH, p, 1);
  }
}

static void unindex_link(ZoneLinks &zl, PlayerLink *pl) {
  auto newest = zl.bycid.find(pl->cid);
  PlayerLink *next = nullptr;
  auto below = zl.older.find(pl);
  if (below != zl.older.end()) {
    next = below->second;
    zl.older.erase(below);
  }
  if (newest->second == pl) {
    if (next)
      newest->second = next;
    else
      zl.bycid.erase(newest);
  } else {
    // The walk down the cid's chain is as long as the links sharing the cid.
    auto above = zl.older.find(newest->second);
    while (above->second != pl) above = zl.older.find(above->second);
    if (next)
      above->second = next;
    else
      zl.older.erase(above);
  }
  zl.live--;
  zl.released++;
  pl->player = nullptr;
}

// Drops the released links from the zone's list once they are the greater part, so
// that the list stays within twice the live links.
static bool drop_released(void *data, void *) {
  PlayerLink *pl = static_cast<PlayerLink *>(data);
  if (pl->player) return false;
  afree(pl);
  return true;
}

void billingmod::compact_zone_links(Zone *z, ZoneLinks &zl) {
  if (zl.released <= zl.live + 32) return;
  LLRemoveIf(&z->links, drop_released, nullptr);
  zl.released = 0;
}

struct Release {
  Zone *zone;
  ZoneLinks *zl;
  bool any;
};

static bool release_if_on(void *data, void *clos) {
  PlayerLink *pl = static_cast<PlayerLink *>(data);
  Release *r = static_cast<Release *>(clos);
  if (pl->zone != r->zone) return false;
  unindex_link(*r->zl, pl);
  r->any = true;
  return true;
}

// Output goes to the player's zone under the cid of its first link, so the zone must
// follow the link that is left first; otherwise text would go out under another
// zone's cid. One walk of the player's links, however many of them z holds.
void billingmod::release_player_links(Player *p, Zone *z) {
  Release r = {z, &zonelinks[z], false};
  LLRemoveIf(&p->links, release_if_on, &r);
  if (r.any) count_online(z, -1);
  Link *head = LLGetHead(&p->links);
  if (head) {
    p->zone = static_cast<PlayerLink *>(head->data)->zone;
  } else {
    // Nothing reaches the player any more: it is nowhere, for ?find and every sender.
    p->zone = nullptr;
    if (p->connected) {
      metrics::add(metrics::traffic.players_online, -1);
      p->connected = 0;
      DoCallbacks<PlayerReachFunc>(mm, CB_PLAYERREACH, p, 0);
    }
  }
}

// The zone's connection has ended or been replaced: its players are no longer reached
// through it.
void billingmod::drop_zone_links(Zone *z) {
  pd->Lock();
  for (Link *l = LLGetHead(&z->links); l; l = l->next) {
    PlayerLink *pl = static_cast<PlayerLink *>(l->data);
    if (pl->player) release_player_links(pl->player, z);
  }
  for (Link *l = LLGetHead(&z->links); l; l = l->next) afree(l->data);
  LLEmpty(&z->links);
  zonelinks.erase(z);
  pd->Unlock();
}

// ---------------------------------------------------------------- senders

static uint64_t list_position(const Zone *z) REQUIRES(bmtx) {
  if (LLGetHead(&zd->zonelist) != order_first) {
    zone_order.clear();
    order_first = LLGetHead(&zd->zonelist);
    order_last = nullptr;
  }
  for (Link *l = order_last ? order_last->next : order_first; l; l = l->next) {
    zone_order.emplace(static_cast<Zone *>(l->data), zone_order.size());
    order_last = l;
  }
  auto it = zone_order.find(z);
  return it == zone_order.end() ? UINT64_MAX : it->second;
}

// z->connected is about to be set, at z->addr; under the zone registry lock.
void billingmod::mark_connected(Zone *z) {
  std::vector<Zone *> &v = connected_at[addr_key(&z->addr)];
  if (std::find(v.begin(), v.end(), z) == v.end()) v.push_back(z);
}

// z->connected is about to be cleared, or z->addr to change; under the zone registry lock.
void billingmod::mark_unconnected(Zone *z) {
  auto it = connected_at.find(addr_key(&z->addr));
  if (it == connected_at.end()) return;
  auto at = std::find(it->second.begin(), it->second.end(), z);
  if (at != it->second.end()) it->second.erase(at);
  if (it->second.empty()) connected_at.erase(it);
}

// z has just been marked unconnected at addr: the peer there is forgotten once no other
// connected zone shares it (one socket may serve several ServerIDs).
void billingmod::forget_peer_if_alone(const sockaddr_in *addr) {
  if (!connected_at.count(addr_key(addr))) net->ForgetPeer(LOC_BILLING, addr);
}

// The connected zone at sender, or with any set the first stored one there. With heard
// set, what arrived counts as the last contact (which Net:ZoneTimeout measures: any
// message, not the pings alone) of every connected zone at sender, in the same hold of
// the registry lock: zones that share a socket live and die with its process.
Zone *billingmod::zone_at(const sockaddr_in *sender, bool any, bool heard) {
  Zone *found = nullptr;
  zd->Lock();
  auto it = connected_at.find(addr_key(sender));
  if (it != connected_at.end()) {
    found = it->second.front();
    for (size_t i = 1; i < it->second.size(); i++)
      if (list_position(it->second[i]) < list_position(found)) found = it->second[i];
    if (heard) {
      int now = current_ticks();
      for (Zone *z : it->second) z->lastcontact = now;
    }
  }
  zd->Unlock();
  return found || !any ? found : zd->FindZoneByWI(sender);
}
