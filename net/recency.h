// Records in the order of their last use, for tables that drop the one idle longest.
// T has the members T *newer, *older. No lock of its own: the table's lock covers it.
#pragma once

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
