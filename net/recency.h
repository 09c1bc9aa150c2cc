// Records in the order of their last use, for tables that drop the one idle longest.
// T has the members T *newer, *older. No lock of its own: the table's lock covers it.
#pragma once

#include "net/net.h"

template <typename T>
struct RecencyList {
  T *newest = nullptr;
  T *oldest = nullptr;

  void unlink(T *x) {
    (x->newer ? x->newer->older : newest) = x->older;
    (x->older ? x->older->newer : oldest) = x->newer;
    x->newer = x->older = nullptr;
  }

  // x is in no list.
  void push(T *x) {
    x->newer = nullptr;
    x->older = newest;
    if (newest) newest->newer = x;
    newest = x;
    if (!oldest) oldest = x;
  }

  void touch(T *x) {
    if (x == newest) return;
    unlink(x);
    push(x);
  }
};

// A per-peer table's records in two lists: the logged-in zones' (trusted peers), never
// dropped for room, and the strangers', at most a bound of them, which make room only
// among themselves. Otherwise anyone could push a zone's key or half-joined packet out
// by sending from enough addresses. T also has the members bool trusted and
// sockaddr_in addr.
//
// Trust is asked of the socket layer when a record is made and again when a stranger's
// record comes up to be dropped, rather than told at each login: a zone sets up its key
// before its login is decided, so its record starts as a stranger's and moves across
// before anything could drop it.
template <typename T>
struct PeerTable {
  RecencyList<T> trusted, strangers;
  int strangercount = 0;

  // x is in neither list.
  void push(T *x, bool trust) {
    x->trusted = trust;
    if (trust) {
      trusted.push(x);
    } else {
      strangers.push(x);
      strangercount++;
    }
  }

  void unlink(T *x) {
    if (x->trusted) {
      trusted.unlink(x);
    } else {
      strangers.unlink(x);
      strangercount--;
    }
  }

  void touch(T *x) { (x->trusted ? trusted : strangers).touch(x); }

  // Before a record of a is pushed: sets *trust, and returns the record the caller drops
  // first, the stranger idle longest when a is a stranger and bound strangers have records
  // (else null). Asks net with the table's lock held.
  T *room_for(const sockaddr_in *a, int bound, NetIface *net, bool *trust) {
    *trust = net->IsTrusted(a);
    while (!*trust && strangercount >= bound) {
      T *o = strangers.oldest;
      if (!net->IsTrusted(&o->addr)) return o;
      unlink(o);
      push(o, true);
    }
    return nullptr;
  }

  T *any() const { return trusted.oldest ? trusted.oldest : strangers.oldest; }
};
