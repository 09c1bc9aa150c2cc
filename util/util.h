// Containers and small helpers shared by every module and by library modules.
// None of the containers locks, except MPQueue; none owns the pointers it holds.
// What is marked "for library modules" no server code calls: it is kept, and tested,
// because library modules resolve it against the executable when they are opened, so
// removing it would break them at load time.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "util/exit_status.h"

// ---------------------------------------------------------------- linked list

struct Link {
  Link *next;
  void *data;
};

struct LinkedList {
  Link *start;
  Link *end;
};

void LLInit(LinkedList *lst);
// For library modules, as are LLInsertBefore, LLMember and LLEnumNC.
LinkedList *LLAlloc();
void LLEmpty(LinkedList *lst);
void LLFree(LinkedList *lst);
void LLAddLast(LinkedList *lst, const void *data);
void LLAddFirst(LinkedList *lst, const void *data);
// A null link appends.
void LLInsertAfter(LinkedList *lst, Link *link, const void *data);
void LLInsertBefore(LinkedList *lst, Link *link, const void *data);
// Removes the link nearest the head holding data; 1 if one was removed.
int LLRemove(LinkedList *lst, const void *data);
int LLRemoveAll(LinkedList *lst, const void *data);
// Removes, in one walk from the head, every link whose data drop accepts; drop may
// free the data it accepts. Returns how many were removed.
int LLRemoveIf(LinkedList *lst, bool (*drop)(void *data, void *clos), void *clos);
void *LLRemoveFirst(LinkedList *lst);
Link *LLGetHead(LinkedList *lst);
Link *LLGetTail(LinkedList *lst);
int LLIsEmpty(LinkedList *lst);
int LLCount(LinkedList *lst);
int LLMember(LinkedList *lst, const void *data);
// The function may free what it is handed but must not remove it from the list.
void LLEnum(LinkedList *lst, void (*func)(const void *data));
void LLEnumNC(LinkedList *lst, void (*func)(const void *data));
// lt(a, b) is nonzero when a must come before b; null orders by pointer value.
// Not stable: equal elements come out in reverse order.
void LLSort(LinkedList *lst, int (*lt)(const void *a, const void *b));
int LLSort_StringCompare(const void *a, const void *b);

// ----------------------------------------------------------------- hash table

struct HashEntry;

struct HashTable {
  int bucketsm1;
  int ents;
  int maxload;
  HashEntry **lists;
};

// The case-insensitive key hash every table uses (abc gives 0x562E2CB8).
uint32_t hash_string(const char *key);

HashTable *HashAlloc();
void HashInit(HashTable *h);
void HashDeinit(HashTable *h);
void HashFree(HashTable *h);
void HashAdd(HashTable *h, const char *key, const void *data);
void HashAddFront(HashTable *h, const char *key, const void *data);
void HashReplace(HashTable *h, const char *key, const void *data);
void HashRemove(HashTable *h, const char *key, const void *data);
void *HashGetOne(HashTable *h, const char *key);
void HashGetAppend(HashTable *h, const char *key, LinkedList *res);
// For library modules, as is HashGetKeys.
LinkedList *HashGet(HashTable *h, const char *key);
// A nonzero result of func removes that entry; the table may resize afterwards.
void HashEnum(HashTable *h, int (*func)(const char *key, void *val, void *clos), void *clos);
int hash_enum_afree(const char *key, void *val, void *clos);
// The key strings belong to the table.
LinkedList *HashGetKeys(HashTable *h);

// ------------------------------------------------------------- blocking queue

struct MPSync;

// The lock and the signal live apart from the queue, made by MPInit and freed by
// MPDestroy only: a process may end without a destroy, its consumers still waiting.
struct MPQueue {
  LinkedList list;
  MPSync *sync;
};

void MPInit(MPQueue *q);
void MPDestroy(MPQueue *q);
void MPAdd(MPQueue *q, void *data);
// Waits while the queue is empty. A null item is a valid item.
void *MPRemove(MPQueue *q);
void *MPTryRemove(MPQueue *q);
// For library modules.
void MPClear(MPQueue *q);
void MPClearOne(MPQueue *q, void *data);

// ------------------------------------------------------ intrusive circular list
// For library modules.

struct DQNode {
  DQNode *prev;
  DQNode *next;
};

void DQInit(DQNode *node);
void DQAdd(DQNode *head, DQNode *node);
void DQRemove(DQNode *node);
int DQCount(DQNode *head);

// ------------------------------------------------------------ randomized tree
// For library modules.

struct TrNode {
  TrNode *left;
  TrNode *right;
  int priority;
  int key;
};

TrNode *TrGet(TrNode *root, int key);
void TrPut(TrNode **root, TrNode *node);
TrNode *TrRemove(TrNode **root, int key);
// Ascending key order; func may free the node it is handed.
void TrEnum(TrNode *root, void (*func)(TrNode *node, void *clos), void *clos);
void tr_enum_afree(TrNode *node, void *clos);

// ---------------------------------------------------------------------- time

// Hundredths of a second from a monotonic clock, kept to 31 bits. Compare two
// tick values only through TICK_DIFF.
int current_ticks();
// For library modules.
int current_millis();
// Wall clock in seconds since the epoch.
time_t current_time();
void fullsleep(int millis);

#define TICK_MASK 0x7FFFFFFF
// (a - b) taken in 31 bits and read as a signed 31-bit number.
#define TICK_DIFF(a, b) ((int)((unsigned)(((unsigned)(a) - (unsigned)(b)) << 1)) >> 1)
#define TICK_MAKE(a) ((int)((unsigned)(a)&TICK_MASK))

// The one seam through which tests move the clocks: both offsets are added to
// what the system clocks say, for every thread at once. Each call adds to its
// offset; the millisecond one moves current_ticks and current_millis, the
// second one moves current_time.
void clock_shift_millis(long long millis);
void clock_shift_seconds(long long seconds);

// ------------------------------------------------------ memory, fatal errors

// Never return null: exhaustion ends the process with status 5. amalloc's block is
// zero-filled.
void *amalloc(size_t bytes);
void *arealloc(void *p, size_t bytes);
char *astrdup(const char *s);
void afree(const void *p);

// status: one of util/exit_status.h.
[[noreturn]] void Error(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// -------------------------------------------------------------------- strings

char *RemoveCRLF(char *str);
// ASCII letters in lower case, whatever the locale: the one folding of names, which
// the name indexes, the database's keys and every search by name must agree on.
inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// For library modules, as is wrap_text.
char *ToLowerStr(char *str);
int aatoi(const char *str);
// Copies at most n - 1 characters, zero-fills the rest and always terminates.
char *astrncpy(char *dest, const char *source, size_t n);

// A record's NUL-padded text field as a terminated string; a full field has none.
template <size_t N>
struct FieldText {
  explicit FieldText(const char (&field)[N]) {
    memcpy(s, field, N);
    s[N] = '\0';
  }
  char s[N + 1];
};
// Returns the position after the delimiter, or null when the source has none.
const char *delimcpy(char *dest, const char *source, size_t n, char delim);
// Next token into buf (at most buflen - 1 characters); 0 when none is left.
// Start a new text with *ptmp = nullptr.
int strsplit(const char *big, const char *delims, char *buf, int buflen, const char **ptmp);
// Case-insensitive search. Named apart from the C library's function of the
// same purpose, which differs on an empty haystack.
const char *astrcasestr(const char *haystack, const char *needle);
void wrap_text(const char *txt, int mlen, char delim, void (*cb)(const char *line, void *clos),
               void *clos);

// --------------------------------------------------------- little-endian fields

// Every integer on the wire is little-endian, whatever the host's order.
inline uint16_t get_u16(const unsigned char *p) {
  return (uint16_t)(p[0] | (p[1] << 8));
}
inline uint32_t get_u32(const unsigned char *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline int32_t get_i32(const unsigned char *p) {
  return (int32_t)get_u32(p);
}
inline void put_u16(unsigned char *p, uint16_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}
inline void put_u32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

// ------------------------------------------------------------- string arena

struct StringChunk;

StringChunk *SCAlloc();
// The copy never moves; null when the chain is null.
const char *SCAdd(StringChunk *chain, const char *str);
void SCFree(StringChunk *chain);

// ---------------------------------------------------------------- text buffer
// For library modules.

struct StringBuffer {
  char *start;
  char *end;
  unsigned alloc;
  char initial[128];
};

void SBInit(StringBuffer *sb);
void SBPrintf(StringBuffer *sb, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
const char *SBText(StringBuffer *sb, int offset);
void SBDestroy(StringBuffer *sb);

// ---------------------------------------------------------------- mapped file
// For library modules.

struct MappedFile {
  void *data;
  uint32_t len;
  uint32_t lastw;
  int file;
  int mapping;
};

MappedFile *MapFile(const char *name, int writable);
int UnmapFile(MappedFile *mf);
int MapFlush(MappedFile *mf);
