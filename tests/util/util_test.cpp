/*
 * Pins the behaviour of the utility library: lists, hash table, blocking queue, ring, tree, clock,
 * allocation, strings, arena, text buffer and file mapping. Containers are filled with small
 * integers disguised as pointers, then read back into vectors and compared with exact contents,
 * including the order that callers may depend on. Several tests append once more after a removal
 * or a sort, because a stale tail shows only then. The clock tests move a process-wide offset and
 * have to put it back, and plain callbacks without a closure report through a global.
 */
#include "util/util.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

// The allocation-failure test needs the sanitizers' allocators to return null
// like the C library does instead of reporting the request.
extern "C" const char *__asan_default_options() {
  // The sanitizer's runtime looks this function up by its C name while starting, hence the exact
  // name and the C linkage.
  return "allocator_may_return_null=1";
}
extern "C" const char *__tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

// For lists whose data are C strings; the text is copied, so the result outlives the list.
std::vector<std::string> strings_of(LinkedList *lst) {
  std::vector<std::string> out;
  for (Link *l = LLGetHead(lst); l; l = l->next) out.push_back(static_cast<const char *>(l->data));
  return out;
}

std::vector<intptr_t> ints_of(LinkedList *lst) {
  std::vector<intptr_t> out;
  for (Link *l = LLGetHead(lst); l; l = l->next) out.push_back(reinterpret_cast<intptr_t>(l->data));
  return out;
}

// Stores a number as a pointer value that is compared but not dereferenced. Zero would equal
// nullptr, which some calls return for "nothing there", so the tests use other numbers where that
// matters.
void *iv(intptr_t v) {
  return reinterpret_cast<void *>(v);
}

// ---------------------------------------------------------------- linked list

TEST(LinkedList, RemoveFirstOnEmptyAndOnlyLink) {
  LinkedList l;
  LLInit(&l);
  EXPECT_EQ(LLRemoveFirst(&l), nullptr);
  EXPECT_TRUE(LLIsEmpty(&l));
  LLAddLast(&l, iv(1));
  // Taking the only link has to clear head and tail together; a tail left behind would receive the
  // next append.
  EXPECT_EQ(LLRemoveFirst(&l), iv(1));
  EXPECT_EQ(LLGetHead(&l), nullptr);
  EXPECT_EQ(LLGetTail(&l), nullptr);
  EXPECT_EQ(LLGetHead(nullptr), nullptr);
  EXPECT_EQ(LLGetTail(nullptr), nullptr);
}

// Of the two 1s in {1, 2, 1, 3} the first goes, which leaves {2, 1, 3}. The result is the number
// removed, 0 for a missing value, and a miss leaves the list as it was.
TEST(LinkedList, RemoveTakesOccurrenceNearestHead) {
  LinkedList l;
  LLInit(&l);
  for (intptr_t v : {1, 2, 1, 3}) LLAddLast(&l, iv(v));
  EXPECT_EQ(LLRemove(&l, iv(1)), 1);
  EXPECT_EQ(ints_of(&l), (std::vector<intptr_t>{2, 1, 3}));
  EXPECT_EQ(LLRemove(&l, iv(9)), 0);
  EXPECT_EQ(LLCount(&l), 3);
  EXPECT_TRUE(LLMember(&l, iv(3)));
  EXPECT_FALSE(LLMember(&l, iv(9)));
  LLEmpty(&l);
  EXPECT_TRUE(LLIsEmpty(&l));
}

TEST(LinkedList, RemovingTailKeepsAppendWorking) {
  LinkedList l;
  LLInit(&l);
  for (intptr_t v : {1, 2, 3}) LLAddLast(&l, iv(v));
  EXPECT_EQ(LLRemove(&l, iv(3)), 1);
  EXPECT_EQ(LLGetTail(&l)->data, iv(2));
  // Appending goes through the tail, so this fails if the removal left it on the old last link.
  LLAddLast(&l, iv(4));
  EXPECT_EQ(ints_of(&l), (std::vector<intptr_t>{1, 2, 4}));

  LLAddLast(&l, iv(7));
  LLAddFirst(&l, iv(7));
  // The list is now 7, 1, 2, 4, 7, so one call has to repair both ends.
  EXPECT_EQ(LLRemoveAll(&l, iv(7)), 2);
  EXPECT_EQ(LLGetTail(&l)->data, iv(4));
  LLAddLast(&l, iv(5));
  EXPECT_EQ(ints_of(&l), (std::vector<intptr_t>{1, 2, 4, 5}));

  EXPECT_EQ(LLRemoveAll(&l, iv(1)) + LLRemoveAll(&l, iv(2)) + LLRemoveAll(&l, iv(4)) +
                LLRemoveAll(&l, iv(5)),
            4);
  // Emptying by removal must reset the tail as LLRemoveFirst does, or the append below would not
  // become the head.
  EXPECT_EQ(LLGetTail(&l), nullptr);
  LLAddLast(&l, iv(6));
  EXPECT_EQ(LLGetHead(&l), LLGetTail(&l));
  LLEmpty(&l);
}

// Covers both ends and the middle. On the empty list, inserting after a null link creates the
// first one; inserting before a null link appends, which is how 5 ends up last.
TEST(LinkedList, InsertAfterAndBefore) {
  LinkedList *l = LLAlloc();
  LLInsertAfter(l, nullptr, iv(2));
  LLInsertBefore(l, LLGetHead(l), iv(1));
  EXPECT_EQ(LLGetHead(l)->data, iv(1));
  EXPECT_EQ(LLGetTail(l)->data, iv(2));
  LLInsertAfter(l, LLGetTail(l), iv(4));
  EXPECT_EQ(LLGetTail(l)->data, iv(4));
  LLInsertBefore(l, LLGetTail(l), iv(3));
  EXPECT_EQ(LLGetTail(l)->data, iv(4));
  LLInsertBefore(l, nullptr, iv(5));
  LLInsertAfter(l, LLGetHead(l), iv(15));
  EXPECT_EQ(ints_of(l), (std::vector<intptr_t>{1, 15, 2, 3, 4, 5}));
  EXPECT_EQ(LLGetTail(l)->data, iv(5));
  LLFree(l);
}

TEST(LinkedList, SortStrings) {
  LinkedList l;
  LLInit(&l);
  // An empty list must come through the sort with both ends still null.
  LLSort(&l, LLSort_StringCompare);
  EXPECT_EQ(LLGetHead(&l), nullptr);
  EXPECT_EQ(LLGetTail(&l), nullptr);
  const char *in[] = {"b", "a", "c", "B", "ab"};
  for (const char *s : in) LLAddLast(&l, s);
  LLSort(&l, LLSort_StringCompare);
  // The order is by byte value, so "B" (0x42) comes before "a" (0x61), and a prefix such as "a"
  // before "ab".
  EXPECT_EQ(strings_of(&l), (std::vector<std::string>{"B", "a", "ab", "b", "c"}));
  // The sort relinks the list; this append lands last only if the tail was updated too.
  LLAddLast(&l, "z");
  EXPECT_EQ(strings_of(&l).back(), "z");
  EXPECT_EQ(LLCount(&l), 6);
  LLEmpty(&l);
}

// The comparison sees only key; seq tells apart items that compare equal.
struct Item {
  int key;
  int seq;
};

// A strict less-than, not a three-way result: equal keys give 0 in both directions.
int item_lt(const void *a, const void *b) {
  return static_cast<const Item *>(a)->key < static_cast<const Item *>(b)->key;
}

// Equal elements come out in reverse order of insertion, so a stable sort would fail here. For n =
// 3 the wanted sequence is 100, 2, 1, 0, 101; the two outer items have a smaller and a larger key
// and show that sorting took place.
TEST(LinkedList, SortReversesEqualElements) {
  for (int n : {2, 3, 5, 8}) {
    std::vector<Item> items;
    for (int i = 0; i < n; i++) items.push_back({0, i});
    items.push_back({-1, 100});
    items.push_back({1, 101});
    LinkedList l;
    LLInit(&l);
    for (Item &it : items) LLAddLast(&l, &it);
    LLSort(&l, item_lt);
    std::vector<int> seqs;
    for (Link *k = LLGetHead(&l); k; k = k->next) seqs.push_back(static_cast<Item *>(k->data)->seq);
    std::vector<int> want{100};
    for (int i = n - 1; i >= 0; i--) want.push_back(i);
    want.push_back(101);
    EXPECT_EQ(seqs, want) << n;
    EXPECT_EQ(static_cast<Item *>(LLGetTail(&l)->data)->seq, 101);
    LLEmpty(&l);
  }
}

TEST(LinkedList, SortByPointerValueAndTail) {
  LinkedList l;
  LLInit(&l);
  for (intptr_t v : {5, 3, 9, 1, 7, 3}) LLAddLast(&l, iv(v));
  // With no comparison function the pointer values themselves are ordered.
  LLSort(&l, nullptr);
  EXPECT_EQ(ints_of(&l), (std::vector<intptr_t>{1, 3, 3, 5, 7, 9}));
  EXPECT_EQ(LLGetTail(&l)->data, iv(9));
  // The last link must end the list; a leftover next pointer would send a walk back into it.
  EXPECT_EQ(LLGetTail(&l)->next, nullptr);
  LLAddLast(&l, iv(2));
  EXPECT_EQ(ints_of(&l).back(), 2);
  LLEmpty(&l);
}

// The enumeration callback gets no closure, so it finds its vector here. It points at a local of
// the running test and must be set before enumerating.
std::vector<intptr_t> *enum_seen;
void record(const void *d) {
  enum_seen->push_back(reinterpret_cast<intptr_t>(d));
}

TEST(LinkedList, EnumVisitsHeadToTail) {
  LinkedList l;
  LLInit(&l);
  for (intptr_t v : {4, 2, 8}) LLAddLast(&l, iv(v));
  std::vector<intptr_t> seen;
  enum_seen = &seen;
  LLEnum(&l, record);
  // Both enumeration calls must visit the same links in the same order, so the sequence appears
  // twice.
  LLEnumNC(&l, record);
  EXPECT_EQ(seen, (std::vector<intptr_t>{4, 2, 8, 4, 2, 8}));
  LLEmpty(&l);
}

// ----------------------------------------------------------------- hash table

TEST(Hash, KeyHash) {
  EXPECT_EQ(hash_string("abc"), 0x562E2CB8u);
  EXPECT_EQ(hash_string("ABC"), 0x562E2CB8u);
  // The hash of an empty key is the bare starting value, which the computation below starts from
  // as well.
  EXPECT_EQ(hash_string(""), 0xF0E1D2u);
  // Bytes from 0x80 up are widened with their sign.
  uint32_t h = 0xF0E1D2;
  // One round for byte 0xC9: widened with its sign it is 0xFFFFFFC9, and setting bit 0x20 to fold
  // case gives 0xFFFFFFE9.
  h ^= (h << 7) + (h >> 2) + 0xFFFFFFE9u;
  EXPECT_EQ(hash_string("\xC9"), h);
  // Folding by that bit also maps "@" (0x40) to "`" (0x60), so the two share a hash.
  EXPECT_EQ(hash_string("@"), hash_string("`"));
}

TEST(Hash, CaseInsensitiveKeysButNotFoldedPunctuation) {
  HashTable *h = HashAlloc();
  int a = 1, b = 2;
  HashAdd(h, "key", &a);
  EXPECT_EQ(HashGetOne(h, "KEY"), &a);
  HashAdd(h, "@", &b);
  // The equal hash brings both keys into one bucket; the key comparison still has to tell them
  // apart.
  EXPECT_EQ(HashGetOne(h, "`"), nullptr);
  EXPECT_EQ(HashGetOne(h, "@"), &b);
  EXPECT_EQ(HashGetOne(h, "missing"), nullptr);
  HashFree(h);
}

// The bucket count is bucketsm1 + 1 and the limit is 75 percent: 16 buckets hold 12 entries, so
// the 13th doubles them, and 32 hold 24, so the 25th does.
TEST(Hash, GrowsAtThirteenthKeyAndShrinksAtFive) {
  HashTable *h = HashAlloc();
  EXPECT_EQ(h->bucketsm1, 15);
  EXPECT_EQ(h->maxload, 75);
  std::vector<std::string> keys;
  for (int i = 0; i < 25; i++) keys.push_back("k" + std::to_string(i));
  for (size_t i = 0; i < 12; i++) HashAdd(h, keys[i].c_str(), nullptr);
  EXPECT_EQ(h->bucketsm1, 15);
  HashAdd(h, keys[12].c_str(), nullptr);
  EXPECT_EQ(h->bucketsm1, 31);
  for (size_t i = 13; i < 24; i++) HashAdd(h, keys[i].c_str(), nullptr);
  EXPECT_EQ(h->bucketsm1, 31);
  // Adding at the front has to trigger growth just as HashAdd does.
  HashAddFront(h, keys[24].c_str(), nullptr);
  EXPECT_EQ(h->bucketsm1, 63);
  EXPECT_EQ(h->ents, 25);
  // Keys go in reverse order, so after removing number i exactly i entries are left, and i serves
  // as the count below.
  for (int i = 24; i >= 0; i--) {
    HashRemove(h, keys[static_cast<size_t>(i)].c_str(), nullptr);
    // 64 buckets halve below 12 entries, 32 buckets at 5.
    int want = i > 11 ? 63 : i > 5 ? 31 : 15;
    EXPECT_EQ(h->bucketsm1, want) << i;
  }
  EXPECT_EQ(h->ents, 0);
  HashFree(h);
}

// HashAdd puts a value behind those of the same key and HashAddFront before them, so {1, 2, 3}
// reads back as {3, 2, 1} in the second case.
TEST(Hash, ValueOrderOfAddAndAddFront) {
  HashTable h;
  HashInit(&h);
  for (intptr_t v : {1, 2, 3}) HashAdd(&h, "cb", iv(v));
  for (intptr_t v : {1, 2, 3}) HashAddFront(&h, "IF", iv(v));
  LinkedList l;
  LLInit(&l);
  HashGetAppend(&h, "CB", &l);
  EXPECT_EQ(ints_of(&l), (std::vector<intptr_t>{1, 2, 3}));
  // HashGet returns a new list which the caller frees, whereas HashGetAppend adds to a list the
  // caller already has.
  LinkedList *f = HashGet(&h, "if");
  EXPECT_EQ(ints_of(f), (std::vector<intptr_t>{3, 2, 1}));
  LLFree(f);
  EXPECT_EQ(HashGetOne(&h, "cb"), iv(1));
  EXPECT_EQ(HashGetOne(&h, "if"), iv(3));

  // Growing must keep the order of each key's values.
  for (int i = 0; i < 40; i++) HashAdd(&h, ("x" + std::to_string(i)).c_str(), nullptr);
  EXPECT_GT(h.bucketsm1, 15);
  // HashGetAppend does not clear its target, so the earlier values have to go first.
  LLEmpty(&l);
  HashGetAppend(&h, "cb", &l);
  EXPECT_EQ(ints_of(&l), (std::vector<intptr_t>{1, 2, 3}));
  LLEmpty(&l);
  HashGetAppend(&h, "if", &l);
  EXPECT_EQ(ints_of(&l), (std::vector<intptr_t>{3, 2, 1}));
  LLEmpty(&l);
  HashDeinit(&h);
}

TEST(Hash, ReplaceAndRemove) {
  HashTable *h = HashAlloc();
  HashAdd(h, "k", iv(1));
  HashAdd(h, "k", iv(2));
  // Only the first value of the key is replaced: {1, 2} becomes {9, 2}. For an unknown key the
  // call adds an entry.
  HashReplace(h, "K", iv(9));
  LinkedList *l = HashGet(h, "k");
  EXPECT_EQ(ints_of(l), (std::vector<intptr_t>{9, 2}));
  LLFree(l);
  HashReplace(h, "new", iv(5));
  EXPECT_EQ(HashGetOne(h, "new"), iv(5));
  EXPECT_EQ(h->ents, 3);

  // A removal needs key and value to match. The value 1 was replaced by 9, and the next call has
  // the wrong key, so neither changes the count.
  HashRemove(h, "k", iv(1));
  EXPECT_EQ(h->ents, 3);
  HashRemove(h, "other", iv(2));
  EXPECT_EQ(h->ents, 3);
  HashRemove(h, "K", iv(2));
  EXPECT_EQ(h->ents, 2);
  EXPECT_EQ(HashGetOne(h, "k"), iv(9));
  HashFree(h);
}

// A nonzero result asks HashEnum to remove the entry; the closure counts the calls.
int remove_all(const char *, void *, void *clos) {
  ++*static_cast<int *>(clos);
  return 1;
}

int remove_odd(const char *, void *val, void *) {
  return reinterpret_cast<intptr_t>(val) & 1;
}

// Entries are removed while being enumerated, without skipping others: of 40, the 20 odd ones go
// and the second pass is called for the 20 left. That pass empties the table but halves it once
// only, from 64 buckets to 32.
TEST(Hash, EnumRemovesAndResizesOnce) {
  HashTable *h = HashAlloc();
  for (int i = 0; i < 40; i++) HashAdd(h, ("k" + std::to_string(i)).c_str(), iv(i));
  EXPECT_EQ(h->bucketsm1, 63);
  HashEnum(h, remove_odd, nullptr);
  EXPECT_EQ(h->ents, 20);
  EXPECT_EQ(HashGetOne(h, "k3"), nullptr);
  EXPECT_EQ(HashGetOne(h, "k4"), iv(4));
  int calls = 0;
  HashEnum(h, remove_all, &calls);
  EXPECT_EQ(calls, 20);
  EXPECT_EQ(h->ents, 0);
  EXPECT_EQ(h->bucketsm1, 31);
  HashFree(h);

  // A table of the starting size does not shrink further, even when empty.
  h = HashAlloc();
  HashAdd(h, "a", nullptr);
  HashEnum(h, remove_all, &calls);
  EXPECT_EQ(h->bucketsm1, 15);
  EXPECT_EQ(h->ents, 0);
  HashFree(h);
}

// What hash_enum_afree is handed, each value as its key and text, before it frees it;
// that it frees them is the leak check's to see.
struct Freed {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<int> returns;
};

int record_then_afree(const char *key, void *val, void *clos) {
  Freed *f = static_cast<Freed *>(clos);
  // Key and text are copied first because the value's memory is gone after the next line.
  f->values.emplace_back(key, static_cast<const char *>(val));
  f->returns.push_back(hash_enum_afree(key, val, nullptr));
  return f->returns.back();
}

TEST(Hash, EnumAfreeFreesValues) {
  HashTable *h = HashAlloc();
  // Values handed to hash_enum_afree have to come from the library's own allocation calls, so
  // string literals would not do.
  HashAdd(h, "a", astrdup("one"));
  HashAdd(h, "a", astrdup("two"));
  // amalloc's block is zeroed: an empty text.
  HashAdd(h, "b", amalloc(10));
  Freed f;
  HashEnum(h, record_then_afree, &f);
  // Enumeration follows the buckets, so the entries are sorted before comparing.
  std::sort(f.values.begin(), f.values.end());
  EXPECT_EQ(f.values, (std::vector<std::pair<std::string, std::string>>{
                          {"a", "one"}, {"a", "two"}, {"b", ""}}));
  // Each entry stays: the table is the caller's to free.
  EXPECT_EQ(f.returns, std::vector<int>(3, 0));
  EXPECT_EQ(h->ents, 3);
  HashFree(h);
}

TEST(Hash, KeysAreDistinct) {
  HashTable *h = HashAlloc();
  HashAdd(h, "one", nullptr);
  HashAdd(h, "ONE", nullptr);
  HashAdd(h, "two", nullptr);
  HashAdd(h, "@", nullptr);
  HashAdd(h, "`", nullptr);  // same hash as "@": listed once
  LinkedList *keys = HashGetKeys(h);
  std::vector<std::string> got = strings_of(keys);
  std::sort(got.begin(), got.end());
  // "ONE" is the same key as "one", and the listed spelling is that of the entry added first.
  EXPECT_EQ(got, (std::vector<std::string>{"@", "one", "two"}));
  LLFree(keys);
  HashFree(h);
}

// ------------------------------------------------------------- blocking queue

TEST(MPQueue, BlockedConsumerWakes) {
  // A null pointer is a valid item, so MPRemove has to wait on the queue's fill state, not on the
  // item being nonzero.
  for (bool null_item : {false, true}) {
    MPQueue q;
    MPInit(&q);
    int item = 7;
    void *want = null_item ? nullptr : &item;
    // Starts as a value that neither case expects, so a result that was not stored is noticed.
    void *got = iv(1);
    // The consumer may or may not be waiting when the item is added; both orders have to deliver
    // it. The join makes reading got free of a race.
    std::thread consumer([&] { got = MPRemove(&q); });
    MPAdd(&q, want);
    consumer.join();
    EXPECT_EQ(got, want);
    EXPECT_EQ(MPTryRemove(&q), nullptr);
    MPDestroy(&q);
  }
}

// Null serves as the stop sign here, one for each consumer, since a consumer takes one and
// returns. The expected total is 4 * 500 * 501 / 2 = 501000, so a lost or doubled item changes it.
TEST(MPQueue, ManyProducersAndConsumers) {
  MPQueue q;
  MPInit(&q);
  const int producers = 4, per = 500, consumers = 3;
  std::vector<long> sums(consumers, 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < consumers; c++)
    threads.emplace_back([&, c] {
      for (;;) {
        void *v = MPRemove(&q);
        if (!v) return;
        // Each consumer adds to its own slot, and the vector is not resized meanwhile, so the sums
        // need no lock.
        sums[static_cast<size_t>(c)] += reinterpret_cast<intptr_t>(v);
      }
    });
  std::vector<std::thread> prod;
  for (int p = 0; p < producers; p++)
    prod.emplace_back([&] {
      for (int i = 1; i <= per; i++) MPAdd(&q, iv(i));
    });
  // Producers must be done before the stop signs go in, or a consumer could leave with items still
  // to come.
  for (auto &t : prod) t.join();
  for (int c = 0; c < consumers; c++) MPAdd(&q, nullptr);
  for (auto &t : threads) t.join();
  long total = 0;
  for (long s : sums) total += s;
  EXPECT_EQ(total, static_cast<long>(producers) * per * (per + 1) / 2);
  MPDestroy(&q);
}

TEST(MPQueue, ClearAndClearOne) {
  MPQueue q;
  MPInit(&q);
  for (intptr_t v : {1, 2, 1, 3}) MPAdd(&q, iv(v));
  // Despite the call's name, both items equal to 1 go, and the rest keep their order.
  MPClearOne(&q, iv(1));
  EXPECT_EQ(MPTryRemove(&q), iv(2));
  EXPECT_EQ(MPTryRemove(&q), iv(3));
  EXPECT_EQ(MPTryRemove(&q), nullptr);
  MPAdd(&q, iv(4));
  MPAdd(&q, iv(5));
  MPClear(&q);
  EXPECT_EQ(MPTryRemove(&q), nullptr);
  // Leaves an item behind, so the queue is destroyed while not empty.
  MPAdd(&q, iv(6));
  MPDestroy(&q);
}

// ------------------------------------------------------ intrusive circular list

TEST(DQ, AddRemoveCount) {
  // The head is a node of the ring but holds no item, so it is not counted. New nodes go in just
  // before it, which makes them last: head.prev is the newest.
  DQNode head, a, b, c;
  DQInit(&head);
  EXPECT_EQ(DQCount(&head), 0);
  DQAdd(&head, &a);
  DQAdd(&head, &b);
  DQAdd(&head, &c);
  EXPECT_EQ(DQCount(&head), 3);
  EXPECT_EQ(head.next, &a);
  EXPECT_EQ(head.prev, &c);
  DQRemove(&b);
  EXPECT_EQ(a.next, &c);
  EXPECT_EQ(c.prev, &a);
  // A removed node points at itself in both directions and keeps no link into the ring.
  EXPECT_EQ(b.next, &b);
  EXPECT_EQ(b.prev, &b);
  EXPECT_EQ(DQCount(&head), 2);
}

// ------------------------------------------------------------ randomized tree

struct Rec {
  // Must stay the first member: the tests cast a TrNode pointer back to Rec, and free the block
  // through it.
  TrNode node;
  int value;
};

void collect_keys(TrNode *n, void *clos) {
  static_cast<std::vector<int> *>(clos)->push_back(n->key);
}

// Checks the search order and the priority order. Rotations may move a node
// with an equal key to the right of another, so equal keys may sit on both sides.
void check_tree(TrNode *n, long lo, long hi) {
  if (!n) return;
  EXPECT_GE(n->key, lo);
  EXPECT_LE(n->key, hi);
  if (n->left) {
    // A smaller priority sits nearer the root; equal ones are allowed.
    EXPECT_LE(n->priority, n->left->priority);
  }
  if (n->right) {
    EXPECT_LE(n->priority, n->right->priority);
  }
  // The node's key becomes the upper bound on the left and the lower bound on the right, both
  // inclusive, so a misplaced key is found at any depth below.
  check_tree(n->left, lo, n->key);
  check_tree(n->right, n->key, hi);
}

TEST(Tree, OrderLookupAndRemoval) {
  TrNode *root = nullptr;
  std::vector<int> keys{5, 1, 3};
  for (int k : keys) {
    Rec *r = static_cast<Rec *>(amalloc(sizeof(Rec)));
    r->node.key = k;
    r->value = k * 10;
    TrPut(&root, &r->node);
  }
  std::vector<int> seen;
  // Enumeration is in key order, not in order of insertion.
  TrEnum(root, collect_keys, &seen);
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 5}));
  ASSERT_NE(TrGet(root, 3), nullptr);
  EXPECT_EQ(reinterpret_cast<Rec *>(TrGet(root, 3))->value, 30);
  EXPECT_EQ(TrGet(root, 4), nullptr);

  for (int i = 0; i < 200; i++) {
    Rec *r = static_cast<Rec *>(amalloc(sizeof(Rec)));
    // 37 and 50 have no common factor, so 200 steps give each key from 0 to 49 exactly four times.
    // Key 7 thus occurs four times, and key 3 five times with the one added earlier.
    r->node.key = (i * 37) % 50;
    TrPut(&root, &r->node);
  }
  check_tree(root, -1000, 1000);
  EXPECT_EQ(TrRemove(&root, 1000), nullptr);
  // Removes one node, not all with this key, and hands it to the caller to free.
  TrNode *n = TrRemove(&root, 3);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->key, 3);
  afree(n);
  check_tree(root, -1000, 1000);
  int removed = 0;
  while ((n = TrRemove(&root, 7))) {
    removed++;
    afree(n);
  }
  EXPECT_EQ(removed, 4);
  EXPECT_EQ(TrGet(root, 7), nullptr);
  check_tree(root, -1000, 1000);
  seen.clear();
  TrEnum(root, collect_keys, &seen);
  // 3 + 200 nodes were added, one with key 3 and four with key 7 were removed: 198 remain.
  EXPECT_EQ(seen.size(), 203u - 1 - 4);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Frees the nodes during the walk, so root must not be used afterwards.
  TrEnum(root, tr_enum_afree, nullptr);
}

// ---------------------------------------------------------------------- time

TEST(Clock, TicksAcrossTheWrap) {
  int t = current_ticks();
  // Put the tick count 50 ticks before the 31-bit wrap, then move on 1000 ms.
  long long to_edge = (static_cast<long long>(TICK_MASK) - t - 50) * 10;
  clock_shift_millis(to_edge);
  int before = current_ticks();
  EXPECT_GT(before, TICK_MASK - 100);
  clock_shift_millis(1000);
  int after = current_ticks();
  // Past the wrap the later count is the smaller number, so counts must be compared through
  // TICK_DIFF, which still gives at least the 100 ticks moved.
  EXPECT_LT(after, before);
  EXPECT_GE(TICK_DIFF(after, before), 100);
  EXPECT_LT(TICK_DIFF(before, after), 0);
  // Adding as unsigned avoids signed overflow near the top; TICK_MAKE brings the sum back into
  // range.
  EXPECT_EQ(TICK_DIFF(TICK_MAKE(static_cast<unsigned>(before) + 100), before), 100);
  // The shift holds for the whole process, so it is undone for later tests. The check allows 6000
  // ticks, one minute, for a slow run.
  clock_shift_millis(-to_edge - 1000);
  EXPECT_LT(TICK_DIFF(current_ticks(), t), 6000);
  EXPECT_GE(TICK_DIFF(current_ticks(), t), 0);
}

TEST(Clock, MillisAndWallSeconds) {
  int m = current_millis();
  EXPECT_GE(m, 0);
  clock_shift_millis(5000);
  EXPECT_GE(TICK_DIFF(current_millis(), m), 5000);
  // Takes back the shift before the wall clock is tested with its own, separate one.
  clock_shift_millis(-5000);
  time_t s = current_time();
  clock_shift_seconds(3600);
  EXPECT_GE(current_time() - s, 3600);
  clock_shift_seconds(-3600);
  EXPECT_LT(current_time() - s, 3600);
}

TEST(Clock, FullsleepSleeps) {
  int m = current_millis();
  fullsleep(20);
  // Only a lower bound is checked, since a sleep may last longer than asked.
  EXPECT_GE(TICK_DIFF(current_millis(), m), 20);
}

// ------------------------------------------------------ memory, fatal errors

TEST(Memory, ZeroFilledAndResized) {
  unsigned char *p = static_cast<unsigned char *>(amalloc(64));
  for (int i = 0; i < 64; i++) ASSERT_EQ(p[i], 0);
  memset(p, 'x', 64);
  // The block may move, so the old pointer is replaced; the first 64 bytes must come along.
  p = static_cast<unsigned char *>(arealloc(p, 4096));
  for (int i = 0; i < 64; i++) ASSERT_EQ(p[i], 'x');
  afree(p);
  afree(nullptr);
  EXPECT_EQ(astrdup(nullptr), nullptr);
  char *s = astrdup("copy");
  EXPECT_STREQ(s, "copy");
  afree(s);
}

TEST(MemoryDeathTest, ExhaustionEndsWithStatusFive) {
  // This style starts the child by running the program again, which suits a process where earlier
  // tests have used threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No allocator can meet half the address range. The failure ends the process, so callers of
  // amalloc and arealloc do not get null for it.
  EXPECT_EXIT(amalloc(SIZE_MAX / 2), testing::ExitedWithCode(5),
              "Unrecoverable error \\(5\\): malloc error: requested [0-9]+ bytes\n\n$");
  EXPECT_EXIT(
      {
        void *p = amalloc(16);
        arealloc(p, SIZE_MAX / 2);
      },
      testing::ExitedWithCode(5), "Unrecoverable error \\(5\\): realloc error: requested");
  EXPECT_EXIT(Error(4, "bad %s", "module"), testing::ExitedWithCode(4),
              "^Unrecoverable error \\(4\\): bad module\n$");
}

// -------------------------------------------------------------------- strings

TEST(Strings, RemoveCRLFAndLower) {
  struct {
    const char *in, *out;
  } cases[] = {{"line\r\n", "line"}, {"a\rb\nc", "a"}, {"a\nb\rc", "a"}, {"plain", "plain"}};
  // The text is cut at the first CR or LF, whichever comes first, not only at a final pair. It
  // works in place, hence the writable copy.
  for (auto &c : cases) {
    char buf[32];
    strcpy(buf, c.in);
    EXPECT_STREQ(RemoveCRLF(buf), c.out) << c.in;
  }
  char buf[] = "MiXeD 1@Z\xC9";
  // Only ASCII letters change; 0xC9 stays, unlike in the hash, which folds that byte too.
  EXPECT_STREQ(ToLowerStr(buf), "mixed 1@z\xC9");
}

TEST(Strings, Aatoi) {
  EXPECT_EQ(aatoi(nullptr), 0);
  EXPECT_EQ(aatoi(""), 0);
  EXPECT_EQ(aatoi("x12"), 0);
  // Leading blanks are skipped and the number ends at the first other character; text with no
  // number gives 0.
  EXPECT_EQ(aatoi(" 42abc"), 42);
  EXPECT_EQ(aatoi("-17"), -17);
  EXPECT_EQ(aatoi("+8"), 8);
}

// The size includes the terminator, so 4 keeps three characters. A shorter text is padded with
// zeros up to the size, and the byte after it is untouched.
TEST(Strings, AstrncpyCutsAndZeroFills) {
  char buf[8];
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(astrncpy(buf, "abcdef", 4), buf);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], 'x');
  memset(buf, 'x', sizeof(buf));
  astrncpy(buf, "a", 4);
  EXPECT_EQ(memcmp(buf, "a\0\0\0", 4), 0);
  EXPECT_EQ(buf[4], 'x');
}

TEST(Strings, Delimcpy) {
  char buf[16];
  const char *src = "word:rest";
  EXPECT_EQ(delimcpy(buf, src, sizeof(buf), ':'), src + 5);
  EXPECT_STREQ(buf, "word");
  EXPECT_EQ(delimcpy(buf, "nocolon", sizeof(buf), ':'), nullptr);
  EXPECT_STREQ(buf, "nocolon");
  memset(buf, 'x', sizeof(buf));
  // The copy is cut to two characters, but the result still points behind the delimiter, so a
  // caller can go on with the next field. Null means no delimiter was found.
  EXPECT_EQ(delimcpy(buf, src, 3, ':'), src + 5);
  EXPECT_STREQ(buf, "wo");
  EXPECT_EQ(buf[3], 'x');
  const char *lead = ":x";
  EXPECT_EQ(delimcpy(buf, lead, sizeof(buf), ':'), lead + 1);
  EXPECT_STREQ(buf, "");
}

TEST(Strings, Strsplit) {
  const char *text = "  one two  three ";
  // The position between calls lives here. It must be null for a new text and is then left to
  // strsplit.
  const char *cur = nullptr;
  char buf[16];
  std::vector<std::string> got;
  while (strsplit(text, " ", buf, sizeof(buf), &cur)) got.push_back(buf);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  // Once used up, the same position keeps giving 0. Runs of separators, also at the ends, give no
  // empty tokens.
  EXPECT_EQ(strsplit(text, " ", buf, sizeof(buf), &cur), 0);

  cur = nullptr;
  EXPECT_EQ(strsplit(nullptr, " ", buf, sizeof(buf), &cur), 0);

  // Long tokens are cut to the buffer, the rest of the token is skipped.
  cur = nullptr;
  got.clear();
  char small[4];
  memset(small, 'x', sizeof(small));
  while (strsplit("abcdefg,hi", ",", small, sizeof(small), &cur)) got.push_back(small);
  // The buffer holds three characters, and "defg" is skipped rather than returned as a token of
  // its own.
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "hi"}));
  EXPECT_EQ(*cur, '\0');
}

TEST(Strings, Astrcasestr) {
  const char *hay = "hello world";
  EXPECT_EQ(astrcasestr(hay, "WORLD"), hay + 6);
  EXPECT_EQ(astrcasestr(hay, ""), hay);
  // An empty needle matches at the start of a text, but not in an empty one.
  EXPECT_EQ(astrcasestr("", ""), nullptr);
  EXPECT_EQ(astrcasestr("", "a"), nullptr);
  EXPECT_EQ(astrcasestr("ab", "abc"), nullptr);
  EXPECT_EQ(astrcasestr(hay, "xyz"), nullptr);
  const char *partial = "aaAB";
  // The search has to restart one character after each failed start: positions 0 and 1 match "a"
  // and then fail on "b".
  EXPECT_EQ(astrcasestr(partial, "ab"), partial + 2);
}

void add_line(const char *line, void *clos) {
  static_cast<std::vector<std::string> *>(clos)->push_back(line);
}

// Lines break at the delimiter, which is dropped there but kept within a line. A word too long for
// the limit is cut and its rest dropped: with limit 6, fifteen letters leave "abcde".
TEST(Strings, WrapText) {
  std::vector<std::string> lines;
  wrap_text("the quick brown fox jumps", 10, ' ', add_line, &lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"the quick", "brown fox", "jumps"}));

  lines.clear();
  wrap_text("abcdefghijklmno xy", 6, ' ', add_line, &lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"abcde", "xy"}));

  lines.clear();
  wrap_text("a,b,c", 3, ',', add_line, &lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"a,b", "c"}));

  lines.clear();
  wrap_text("", 10, ' ', add_line, &lines);
  EXPECT_TRUE(lines.empty());

  lines.clear();
  std::string longtext;
  for (int i = 0; i < 100; i++) longtext += "word ";
  wrap_text(longtext.c_str(), 1000, ' ', add_line, &lines);
  ASSERT_GE(lines.size(), 2u);
  // Lines are capped at 250 characters even when the caller allows 1000, so the 500 given need at
  // least two.
  for (auto &l : lines) EXPECT_LE(l.size(), 250u);
}

// ------------------------------------------------------------- string arena

TEST(StringChunk, BigStringOwnChunkThenSmallInFirst) {
  EXPECT_EQ(SCAdd(nullptr, "x"), nullptr);
  StringChunk *sc = SCAlloc();
  const char *a = SCAdd(sc, "first");
  std::string big(4000, 'b');
  // Too big for the first chunk, so it gets one of its own, while the first stays in use: "second"
  // follows "first" after its 5 characters and terminator.
  const char *b = SCAdd(sc, big.c_str());
  const char *c = SCAdd(sc, "second");
  EXPECT_STREQ(a, "first");
  EXPECT_EQ(std::string(b), big);
  EXPECT_EQ(c, a + 6);
  EXPECT_STREQ(c, "second");

  // Filling the first chunk sends the next string into a new chunk.
  std::string mid(3985, 'm');
  const char *d = SCAdd(sc, mid.c_str());
  EXPECT_EQ(d, c + 7);
  const char *e = SCAdd(sc, "after");
  EXPECT_TRUE(e < a || e >= a + 4000);
  EXPECT_STREQ(e, "after");
  const char *f = SCAdd(sc, "x");
  // The new chunk is now the one being filled, so small strings follow each other there.
  EXPECT_EQ(f, e + 6);
  // Strings already handed out keep their address and content when chunks are added.
  EXPECT_STREQ(a, "first");
  EXPECT_EQ(std::string(d), mid);
  SCFree(sc);
  SCFree(nullptr);
}

// ---------------------------------------------------------------- text buffer

TEST(StringBuffer, GrowsPastInlineArea) {
  StringBuffer sb;
  SBInit(&sb);
  EXPECT_STREQ(SBText(&sb, 0), "");
  SBPrintf(&sb, "%s", "abc");
  // Short text stays in the array inside the struct; only longer text moves to the heap.
  EXPECT_EQ(sb.start, sb.initial);
  std::string want = "abc";
  for (int i = 0; i < 60; i++) {
    SBPrintf(&sb, "-%d", i);
    want += "-" + std::to_string(i);
  }
  EXPECT_NE(sb.start, sb.initial);
  EXPECT_EQ(std::string(SBText(&sb, 0)), want);
  // The heap size is a multiple of 128, holds the text with its terminator, and stays under twice
  // that need.
  EXPECT_EQ(sb.alloc % 128, 0u);
  EXPECT_GE(sb.alloc, want.size() + 1);
  EXPECT_LT(sb.alloc, 2 * (want.size() + 1));
  EXPECT_EQ(std::string(SBText(&sb, 3)), want.substr(3));
  EXPECT_STREQ(SBText(&sb, static_cast<int>(want.size())), "");
  // An offset past the end gives an empty string instead of reading beyond the text.
  EXPECT_STREQ(SBText(&sb, 100000), "");
  SBDestroy(&sb);
  EXPECT_EQ(sb.start, nullptr);
  // The destroyed buffer is left with marker values, so SBInit has to run before it is used again.
  EXPECT_EQ(sb.alloc, ~0u);

  SBInit(&sb);
  std::string big(1000, 'q');
  SBPrintf(&sb, "%s", big.c_str());
  // 1000 characters and the terminator need 1001 bytes; seven blocks of 128 give 896, so eight are
  // taken.
  EXPECT_EQ(sb.alloc, 1024u);
  EXPECT_EQ(std::string(SBText(&sb, 0)), big);
  SBDestroy(&sb);
}

// ---------------------------------------------------------------- mapped file

TEST(MappedFile, MissingEmptyAndContent) {
  TempDir dir;
  EXPECT_EQ(MapFile((dir.path() + "/missing").c_str(), 0), nullptr);
  // An empty file gives null like a missing one, since a mapping cannot have length zero.
  EXPECT_EQ(MapFile(dir.write("empty", "").c_str(), 0), nullptr);

  std::string path = dir.write("data", "hello mapped");
  MappedFile *mf = MapFile(path.c_str(), 1);
  ASSERT_NE(mf, nullptr);
  EXPECT_EQ(mf->len, 12u);
  // The length is passed because mapped bytes have no terminator.
  EXPECT_EQ(std::string(static_cast<char *>(mf->data), mf->len), "hello mapped");
  EXPECT_NE(mf->lastw, 0u);
  // The second argument of 1 made the mapping writable, and writes to it reach the file itself.
  memcpy(mf->data, "HELLO", 5);
  // The two results differ in sense: flushing reports success with a nonzero value, unmapping with
  // zero.
  EXPECT_NE(MapFlush(mf), 0);
  EXPECT_EQ(UnmapFile(mf), 0);
  EXPECT_EQ(dir.read("data"), "HELLO mapped");

  mf = MapFile(path.c_str(), 0);
  ASSERT_NE(mf, nullptr);
  EXPECT_EQ(memcmp(mf->data, "HELLO", 5), 0);
  EXPECT_EQ(UnmapFile(mf), 0);
}

}  // namespace
