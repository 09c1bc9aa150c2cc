// The containers of util.h: lists, hash tables, the blocking queue, the intrusive
// circular list and the randomized tree.
#include <stdlib.h>
#include <string.h>

#include <condition_variable>

#include "util/mutex.h"
#include "util/util.h"

// ---------------------------------------------------------------- linked list

static Link *ll_link(const void *data, Link *next) {
  Link *l = static_cast<Link *>(amalloc(sizeof(Link)));
  l->data = const_cast<void *>(data);
  l->next = next;
  return l;
}

void LLInit(LinkedList *lst) {
  lst->start = lst->end = nullptr;
}

LinkedList *LLAlloc() {
  // Nothing sets start and end here, so an empty list depends on amalloc returning zeroed memory.
  return static_cast<LinkedList *>(amalloc(sizeof(LinkedList)));
}

void LLEmpty(LinkedList *lst) {
  Link *l = lst->start;
  while (l) {
    Link *next = l->next;
    afree(l);
    l = next;
  }
  LLInit(lst);
}

void LLFree(LinkedList *lst) {
  if (!lst) return;
  LLEmpty(lst);
  afree(lst);
}

void LLAddLast(LinkedList *lst, const void *data) {
  Link *l = ll_link(data, nullptr);
  if (lst->end)
    lst->end->next = l;
  else
    lst->start = l;
  lst->end = l;
}

void LLAddFirst(LinkedList *lst, const void *data) {
  lst->start = ll_link(data, lst->start);
  if (!lst->end) lst->end = lst->start;
}

void LLInsertAfter(LinkedList *lst, Link *link, const void *data) {
  if (!link) {
    LLAddLast(lst, data);
    return;
  }
  link->next = ll_link(data, link->next);
  if (lst->end == link) lst->end = link->next;
}

// Links point forward only, so the predecessor has to be searched for from the head. A null link
// means the end of the list.
void LLInsertBefore(LinkedList *lst, Link *link, const void *data) {
  if (!link) {
    LLAddLast(lst, data);
    return;
  }
  if (lst->start == link) {
    LLAddFirst(lst, data);
    return;
  }
  for (Link *prev = lst->start; prev; prev = prev->next) {
    if (prev->next == link) {
      prev->next = ll_link(data, link);
      return;
    }
  }
  // A link that is not in the list: keep the data rather than lose it.
  LLAddLast(lst, data);
}

// Unlinks l, which follows prev (null when l is the head), and frees it.
static void ll_unlink(LinkedList *lst, Link *prev, Link *l) {
  if (prev)
    prev->next = l->next;
  else
    lst->start = l->next;
  // Removing the tail makes prev the new tail; with a single link prev is null, so start and end
  // both become null.
  if (lst->end == l) lst->end = prev;
  afree(l);
}

int LLRemove(LinkedList *lst, const void *data) {
  for (Link *prev = nullptr, *l = lst->start; l; prev = l, l = l->next) {
    if (l->data == data) {
      ll_unlink(lst, prev, l);
      return 1;
    }
  }
  return 0;
}

int LLRemoveIf(LinkedList *lst, bool (*drop)(void *data, void *clos), void *clos) {
  int removed = 0;
  Link *prev = nullptr, *l = lst->start;
  while (l) {
    // ll_unlink frees l, so its successor is taken first. After a removal prev stays put, since it
    // now precedes next. drop must not change the list itself.
    Link *next = l->next;
    if (drop(l->data, clos)) {
      ll_unlink(lst, prev, l);
      removed++;
    } else {
      prev = l;
    }
    l = next;
  }
  return removed;
}

static bool holds(void *data, void *clos) {
  return data == clos;
}

int LLRemoveAll(LinkedList *lst, const void *data) {
  return LLRemoveIf(lst, holds, const_cast<void *>(data));
}

void *LLRemoveFirst(LinkedList *lst) {
  Link *l = lst->start;
  if (!l) return nullptr;
  void *data = l->data;
  ll_unlink(lst, nullptr, l);
  return data;
}

Link *LLGetHead(LinkedList *lst) {
  return lst ? lst->start : nullptr;
}

Link *LLGetTail(LinkedList *lst) {
  return lst ? lst->end : nullptr;
}

int LLIsEmpty(LinkedList *lst) {
  return lst->start == nullptr;
}

int LLCount(LinkedList *lst) {
  int n = 0;
  for (Link *l = lst->start; l; l = l->next) n++;
  return n;
}

int LLMember(LinkedList *lst, const void *data) {
  for (Link *l = lst->start; l; l = l->next)
    if (l->data == data) return 1;
  return 0;
}

void LLEnum(LinkedList *lst, void (*func)(const void *data)) {
  // The next link is read after func returns, so func must not remove the current one.
  for (Link *l = lst->start; l; l = l->next) func(l->data);
}

void LLEnumNC(LinkedList *lst, void (*func)(const void *data)) {
  LLEnum(lst, func);
}

static int ll_ptr_lt(const void *a, const void *b) {
  return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
}

// Sorts by relinking, without allocating. slow moves one link while fast moves two, so slow stops
// at the end of the first half: five links split into three and two, two into one and one.
static Link *ll_merge_sort(Link *head, int (*lt)(const void *, const void *)) {
  if (!head || !head->next) return head;
  Link *slow = head, *fast = head;
  while (fast->next && fast->next->next) {
    slow = slow->next;
    fast = fast->next->next;
  }
  Link *b = slow->next;
  slow->next = nullptr;
  Link *a = ll_merge_sort(head, lt);
  b = ll_merge_sort(b, lt);

  Link *merged = nullptr, **tail = &merged;
  while (a && b) {
    // Ties go to the second half, which reverses runs of equal elements.
    if (lt(a->data, b->data)) {
      *tail = a;
      a = a->next;
    } else {
      *tail = b;
      b = b->next;
    }
    tail = &(*tail)->next;
  }
  *tail = a ? a : b;
  return merged;
}

// lt returns nonzero when a belongs before b; a null lt orders by address. The merge does not
// track the tail, so end is found again by walking the sorted list.
void LLSort(LinkedList *lst, int (*lt)(const void *a, const void *b)) {
  lst->start = ll_merge_sort(lst->start, lt ? lt : ll_ptr_lt);
  Link *l = lst->start;
  while (l && l->next) l = l->next;
  lst->end = l;
}

int LLSort_StringCompare(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) < 0;
}

// ----------------------------------------------------------------- hash table

struct HashEntry {
  // The key shares the entry's allocation, so one afree releases both. The value p is not freed
  // with them.
  HashEntry *next;
  void *p;
  char key[];
};

enum { HASH_INITIAL_BUCKETS = 16, HASH_MAX_LOAD = 75 };

// Setting bit 0x20 makes upper and lower case letters hash alike, which lookups need: keys that
// key_equal calls equal must land in the same bucket.
uint32_t hash_string(const char *key) {
  uint32_t h = 0xF0E1D2;
  // Bytes of 0x80 and above are widened with their sign, as the hash always did: bucket
  // order, and with it every HashEnum and HashGetKeys walk, follows the hash.
  for (const unsigned char *s = reinterpret_cast<const unsigned char *>(key); *s; s++) {
    uint32_t c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s | 0x20)));
    h ^= (h << 7) + (h >> 2) + c;
  }
  return h;
}

// ASCII only, independent of the locale.
static int key_equal(const char *a, const char *b) {
  for (;; a++, b++) {
    char ca = AsciiLower(*a), cb = AsciiLower(*b);
    if (ca != cb) return 0;
    if (!ca) return 1;
  }
}

HashTable *HashAlloc() {
  HashTable *h = static_cast<HashTable *>(amalloc(sizeof(HashTable)));
  HashInit(h);
  return h;
}

void HashInit(HashTable *h) {
  // bucketsm1 is the bucket count less one and serves as a mask on the hash, so the count must
  // stay a power of two.
  h->bucketsm1 = HASH_INITIAL_BUCKETS - 1;
  h->ents = 0;
  h->maxload = HASH_MAX_LOAD;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the buckets are an array of pointers
  h->lists = static_cast<HashEntry **>(amalloc(HASH_INITIAL_BUCKETS * sizeof(HashEntry *)));
}

void HashDeinit(HashTable *h) {
  if (!h->lists) return;
  for (int i = 0; i <= h->bucketsm1; i++) {
    HashEntry *e = h->lists[i];
    while (e) {
      HashEntry *next = e->next;
      afree(e);
      e = next;
    }
  }
  afree(h->lists);
  h->lists = nullptr;
  h->ents = 0;
}

void HashFree(HashTable *h) {
  if (!h) return;
  HashDeinit(h);
  afree(h);
}

// Doubles or halves the table, one step per call. At a maxload of 75, 12 entries in 16 buckets
// give 75 and stay, while 13 give 81 and grow it to 32. With 32 buckets the lower bound is 75 / 4
// = 18: 6 entries give 18 and stay, 5 give 15 and shrink it to 16.
static void hash_resize(HashTable *h) {
  int buckets = h->bucketsm1 + 1;
  int load = static_cast<int>(static_cast<long long>(h->ents) * 100 / buckets);
  int newm1;
  if (load > h->maxload)
    newm1 = h->bucketsm1 * 2 + 1;
  else if (load < h->maxload / 4 && h->bucketsm1 > HASH_INITIAL_BUCKETS - 1)
    newm1 = (h->bucketsm1 - 1) / 2;
  else
    return;

  HashEntry **lists =
      // NOLINTNEXTLINE(bugprone-sizeof-expression): the buckets are an array of pointers
      static_cast<HashEntry **>(amalloc(static_cast<size_t>(newm1 + 1) * sizeof(HashEntry *)));
  for (int i = 0; i <= h->bucketsm1; i++) {
    HashEntry *e = h->lists[i];
    while (e) {
      HashEntry *next = e->next;
      // Entries do not store their hash, so it is computed again. lists[b] is read before it is
      // first written, so the new array must start zeroed.
      uint32_t b = hash_string(e->key) & static_cast<uint32_t>(newm1);
      e->next = lists[b];
      lists[b] = e;
      e = next;
    }
  }
  // The pushes above reversed every chain; turning them back keeps the order of values.
  for (int i = 0; i <= newm1; i++) {
    HashEntry *rev = nullptr, *e = lists[i];
    while (e) {
      HashEntry *next = e->next;
      e->next = rev;
      rev = e;
      e = next;
    }
    lists[i] = rev;
  }
  afree(h->lists);
  h->lists = lists;
  h->bucketsm1 = newm1;
}

// next is left unset: HashAdd puts the entry at the end of a chain and relies on zeroed memory to
// terminate it.
static HashEntry *hash_entry(const char *key, const void *data) {
  size_t len = strlen(key);
  HashEntry *e = static_cast<HashEntry *>(amalloc(sizeof(HashEntry) + len + 1));
  e->p = const_cast<void *>(data);
  memcpy(e->key, key, len + 1);
  return e;
}

static HashEntry **hash_bucket(HashTable *h, const char *key) {
  return &h->lists[hash_string(key) & static_cast<uint32_t>(h->bucketsm1)];
}

// Appends to the chain, so values added this way under one key keep their order. The resize comes
// last because it may free the array that link points into.
void HashAdd(HashTable *h, const char *key, const void *data) {
  HashEntry **link = hash_bucket(h, key);
  while (*link) link = &(*link)->next;
  *link = hash_entry(key, data);
  h->ents++;
  hash_resize(h);
}

void HashAddFront(HashTable *h, const char *key, const void *data) {
  HashEntry **link = hash_bucket(h, key);
  HashEntry *e = hash_entry(key, data);
  e->next = *link;
  *link = e;
  h->ents++;
  hash_resize(h);
}

// Changes only the first entry of the key: further duplicates stay, and the entry keeps the
// spelling of its old key.
void HashReplace(HashTable *h, const char *key, const void *data) {
  for (HashEntry *e = *hash_bucket(h, key); e; e = e->next) {
    if (key_equal(e->key, key)) {
      e->p = const_cast<void *>(data);
      return;
    }
  }
  HashAdd(h, key, data);
}

void HashRemove(HashTable *h, const char *key, const void *data) {
  for (HashEntry **link = hash_bucket(h, key); *link; link = &(*link)->next) {
    HashEntry *e = *link;
    if (e->p == data && key_equal(e->key, key)) {
      *link = e->next;
      afree(e);
      h->ents--;
      // link may point into a freed array after this, so the loop must not go on.
      hash_resize(h);
      return;
    }
  }
}

void *HashGetOne(HashTable *h, const char *key) {
  for (HashEntry *e = *hash_bucket(h, key); e; e = e->next)
    if (key_equal(e->key, key)) return e->p;
  return nullptr;
}

void HashGetAppend(HashTable *h, const char *key, LinkedList *res) {
  for (HashEntry *e = *hash_bucket(h, key); e; e = e->next)
    if (key_equal(e->key, key)) LLAddLast(res, e->p);
}

LinkedList *HashGet(HashTable *h, const char *key) {
  LinkedList *res = LLAlloc();
  HashGetAppend(h, key, res);
  return res;
}

// A nonzero return from func removes the entry, though not its value. func must not add or remove
// entries itself, since a resize would free the array being walked; for the same reason the resize
// here waits until the walk is over.
void HashEnum(HashTable *h, int (*func)(const char *key, void *val, void *clos), void *clos) {
  for (int i = 0; i <= h->bucketsm1; i++) {
    HashEntry **link = &h->lists[i];
    while (*link) {
      HashEntry *e = *link;
      if (func(e->key, e->p, clos)) {
        *link = e->next;
        afree(e);
        h->ents--;
      } else {
        link = &e->next;
      }
    }
  }
  hash_resize(h);
}

int hash_enum_afree(const char *, void *val, void *) {
  // Returning 0 keeps the entries, which now hold freed pointers, so the table should be emptied
  // next.
  afree(val);
  return 0;
}

// Lists a key once however many values it has. The strings belong to the entries: the caller frees
// the list but not the keys.
LinkedList *HashGetKeys(HashTable *h) {
  LinkedList *res = LLAlloc();
  for (int i = 0; i <= h->bucketsm1; i++) {
    for (HashEntry *e = h->lists[i]; e; e = e->next) {
      // Keys of equal hash share a bucket, so only earlier entries of this chain can match.
      uint32_t hv = hash_string(e->key);
      HashEntry *o = h->lists[i];
      while (o != e && hash_string(o->key) != hv) o = o->next;
      if (o == e) LLAddLast(res, e->key);
    }
  }
  return res;
}

// ------------------------------------------------------------- blocking queue

struct MPSync {
  Mutex mtx;
  std::condition_variable cond;
};

void MPInit(MPQueue *q) {
  LLInit(&q->list);
  q->sync = new MPSync;
}

// Takes no lock, so no other thread may still use the queue or wait in MPRemove. Items left in it
// are not freed.
void MPDestroy(MPQueue *q) {
  LLEmpty(&q->list);
  delete q->sync;
  q->sync = nullptr;
}

void MPAdd(MPQueue *q, void *data) {
  MutexLock g(q->sync->mtx);
  LLAddLast(&q->list, data);
  q->sync->cond.notify_one();
}

void *MPRemove(MPQueue *q) {
  UniqueLock g(q->sync->mtx);
  // The condition is tested again after a wake-up, which may be spurious or come after MPTryRemove
  // has taken the item.
  g.wait(q->sync->cond, [q] { return !LLIsEmpty(&q->list); });
  return LLRemoveFirst(&q->list);
}

void *MPTryRemove(MPQueue *q) {
  MutexLock g(q->sync->mtx);
  return LLRemoveFirst(&q->list);
}

void MPClear(MPQueue *q) {
  MutexLock g(q->sync->mtx);
  LLEmpty(&q->list);
}

// Removes every link that holds data, not just one.
void MPClearOne(MPQueue *q, void *data) {
  MutexLock g(q->sync->mtx);
  LLRemoveAll(&q->list, data);
}

// ------------------------------------------------------ intrusive circular list

void DQInit(DQNode *node) {
  // A node linked to itself is an empty ring, or a node that is in no ring.
  node->prev = node->next = node;
}

// Adds at the tail, which is head->prev, so that pointer must be used before the last line
// overwrites it. In an empty ring it is head itself, and no special case is needed.
void DQAdd(DQNode *head, DQNode *node) {
  node->prev = head->prev;
  node->next = head;
  head->prev->next = node;
  head->prev = node;
}

void DQRemove(DQNode *node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  DQInit(node);
}

int DQCount(DQNode *head) {
  int n = 0;
  for (DQNode *d = head->next; d != head; d = d->next) n++;
  return n;
}

// ------------------------------------------------------------ randomized tree

static void tr_rotate_left(TrNode **link) {
  TrNode *n = *link, *r = n->right;
  n->right = r->left;
  r->left = n;
  *link = r;
}

static void tr_rotate_right(TrNode **link) {
  TrNode *n = *link, *l = n->left;
  n->left = l->right;
  l->right = n;
  *link = l;
}

TrNode *TrGet(TrNode *root, int key) {
  while (root && root->key != key) root = root->key < key ? root->right : root->left;
  return root;
}

// Keeps keys in search order and the lowest priority on top; the random priorities keep the tree
// shallow on average. The node goes in as a leaf, then rises on the way back through the recursion
// while its priority is lower: a child with 20 is rotated above a parent with 50. Equal keys are
// accepted and go left.
void TrPut(TrNode **root, TrNode *node) {
  TrNode *cur = *root;
  if (!cur) {
    node->priority = rand();
    node->left = node->right = nullptr;
    *root = node;
  } else if (cur->key < node->key) {
    TrPut(&cur->right, node);
    if (cur->priority > cur->right->priority) tr_rotate_left(root);
  } else {
    TrPut(&cur->left, node);
    if (cur->priority > cur->left->priority) tr_rotate_right(root);
  }
}

// Takes out the topmost node with this key and returns it without freeing it, or null when there
// is none. The node is rotated down until it is a leaf and can be cut off.
TrNode *TrRemove(TrNode **root, int key) {
  TrNode **link = root;
  while (*link && (*link)->key != key) link = (*link)->key < key ? &(*link)->right : &(*link)->left;
  TrNode *node = *link;
  if (!node) return nullptr;
  for (;;) {
    if (!node->left && !node->right) {
      *link = nullptr;
      return node;
    }
    // The only child comes up, or the one with the lower priority, so the remaining nodes keep
    // their priority order.
    bool left_up = !node->right || (node->left && node->left->priority <= node->right->priority);
    if (left_up) {
      tr_rotate_right(link);
      link = &(*link)->right;
    } else {
      tr_rotate_left(link);
      link = &(*link)->left;
    }
  }
}

void TrEnum(TrNode *root, void (*func)(TrNode *node, void *clos), void *clos) {
  while (root) {
    TrEnum(root->left, func, clos);
    // Saved first because func may free the node, as tr_enum_afree does.
    TrNode *right = root->right;
    func(root, clos);
    root = right;
  }
}

void tr_enum_afree(TrNode *node, void *) {
  afree(node);
}
