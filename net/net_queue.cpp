// The send queues: a queue per destination for direct datagrams and one for copies, their
// blocks, their turns, and what may still be queued.
#include <arpa/inet.h>
#include <string.h>

#include "net/net_internal.h"
#include "util/metrics.h"

using namespace netmod;

// The helpers below run under sendmtx.

static uint64_t queue_key(int sock, const sockaddr_in *dest) {
  return PeerId(dest) << 16 | (static_cast<uint64_t>(static_cast<unsigned>(sock)) & 0xFFFF);
}

static long &lane_bytes(const SendQueue *q) REQUIRES(sendmtx) {
  return q->copies ? copybytes : queuedbytes;
}

static Block *new_block(const SendQueue *q, int need) REQUIRES(sendmtx) {
  Block *b;
  if (need <= BLOCKDATA && spare) {
    b = spare;
    spare = b->next;
    sparecount--;
  } else {
    int size = need > BLOCKDATA ? need : BLOCKDATA;
    // Not zeroed: only what is written is read.
    b = static_cast<Block *>(arealloc(nullptr, sizeof(Block) + static_cast<size_t>(size)));
    b->data = reinterpret_cast<byte *>(b + 1);
    b->size = size;
  }
  b->next = nullptr;
  b->used = b->read = 0;
  lane_bytes(q) += b->size;
  metrics::add(metrics::queues.send_bytes, b->size);
  return b;
}

void netmod::release_block(const SendQueue *q, Block *b) {
  lane_bytes(q) -= b->size;
  metrics::add(metrics::queues.send_bytes, -b->size);
  if (b->size == BLOCKDATA && sparecount < SPAREBLOCKS) {
    b->next = spare;
    spare = b;
    sparecount++;
  } else {
    afree(b);
  }
}

static SendQueue *queue_for(int sock, const sockaddr_in *dest, bool copies) REQUIRES(sendmtx) {
  std::unordered_map<uint64_t, SendQueue *> &map = copies ? *copyqueues : *queues;
  size_t &at = copies ? copysweepat : sweepat;
  uint64_t key = queue_key(sock, dest);
  auto it = map.find(key);
  if (it != map.end()) return it->second;
  if (map.size() >= at) {
    for (auto i = map.begin(); i != map.end();) {
      if (!i->second->head) {
        afree(i->second);
        i = map.erase(i);
      } else {
        ++i;
      }
    }
    at = map.size() * 2 > SWEEPQUEUES ? map.size() * 2 : SWEEPQUEUES;
  }
  SendQueue *q = static_cast<SendQueue *>(amalloc(sizeof(SendQueue)));
  memset(q, 0, sizeof *q);
  q->sock = sock;
  q->dest = *dest;
  q->copies = copies;
  q->made = ++queuesmade;
  map.emplace(key, q);
  return q;
}

// Last in the turn list.
void netmod::take_turn(SendQueue *q) {
  q->inturn = true;
  q->nextturn = nullptr;
  if (turntail)
    turntail->nextturn = q;
  else
    turnhead = q;
  turntail = q;
}

// Room for need bytes at the end of the destination's queue (of copies, or of direct
// datagrams), which then holds datagrams more; the caller fills it before it lets the lock
// go. Only a direct datagram waits for room: the caller of copies has checked their bytes.
static byte *queue_room(UniqueLock &lk, int sock, const sockaddr_in *dest, int need, int datagrams,
                        bool copies) REQUIRES(sendmtx) {
  SendQueue *q;
  for (;;) {
    // Looked up again after a wait: an empty queue may have been swept meanwhile.
    q = queue_for(sock, dest, copies);
    if (q->tail && q->tail->size - q->tail->used >= need) break;
    int size = need > BLOCKDATA ? need : BLOCKDATA;
    if (copies || queuedbytes == 0 || queuedbytes + size <= MAXQUEUEDBYTES || !sendrunning) {
      Block *b = new_block(q, need);
      if (q->tail)
        q->tail->next = b;
      else
        q->head = b;
      q->tail = b;
      if (!q->cur) {
        q->cur = b;
        q->curpos = 0;
      }
      break;
    }
    want_sender();
    lk.wait(*sendroom);
  }
  Block *b = q->tail;
  byte *at = b->data + b->used;
  b->used += need;
  q->waiting += datagrams;
  if (dispatchdepth > 0) {
    uint64_t key = queue_key(sock, dest);
    int i = 0;
    while (i < ticketcount && (tickets[i].key != key || tickets[i].copies != copies)) i++;
    bool mine = i < ticketcount && tickets[i].made == q->made;
    // A dispatch waits for its copies only when nothing but its own was queued ahead of
    // them: a fan-out queued before never holds up the next message.
    if (!copies || q->sent == q->queued || (mine && tickets[i].sent == q->queued)) {
      queuedhere += datagrams;
      if (queuedhere <= BATCH) {
        if (i == ticketcount) ticketcount++;
        tickets[i] = {key, copies, q->made, q->queued + static_cast<uint64_t>(datagrams)};
      }
    }
  }
  q->queued += static_cast<uint64_t>(datagrams);
  waitingtotal += datagrams;
  if (!q->inturn) take_turn(q);
  return at;
}

void netmod::queue_datagram(UniqueLock &lk, int sock, const sockaddr_in *dest, const byte *data,
                            int len) {
  byte *at = queue_room(lk, sock, dest, len + 2, 1, false);
  uint16_t l = static_cast<uint16_t>(len);
  memcpy(at, &l, sizeof l);
  if (len > 0) memcpy(at + 2, data, static_cast<size_t>(len));
}

void netmod::count_sent_copies(uint64_t origin, long n) {
  auto it = queuedcopies->find(origin);
  if (it == queuedcopies->end()) return;
  it->second -= n;
  if (it->second <= 0) queuedcopies->erase(it);
}

// The sender whose message queues copies now: the datagram's being dispatched on this
// thread, or 0 for every other sender together.
static uint64_t copyorigin() REQUIRES(sendmtx) {
  return dispatchdepth > 0 ? budget.peer : 0;
}

// Whether copies of need bytes are queued: once per message (per call outside a dispatch)
// by what its sender has queued, and for each later call of the message by the bytes. A
// dropped message is counted once, and logged at most every DROPLOGMILLIS, outside the lock.
static bool copies_welcome(long need) REQUIRES(sendmtx) {
  bool decided = dispatchdepth > 0 && verdict != 0;
  if (decided && verdict < 0) return false;
  uint64_t origin = copyorigin();
  bool bybytes = copybytes + need > MAXQUEUEDBYTES;
  bool welcome = !bybytes;
  if (welcome && !decided && maxcopies > 0) {
    auto it = queuedcopies->find(origin);
    welcome = it == queuedcopies->end() || it->second < maxcopies;
  }
  if (dispatchdepth > 0) verdict = welcome ? 1 : -1;
  if (welcome) return true;
  metrics::count(metrics::drops.fanouts);
  droppedfanouts++;
  droppedfrom = origin;
  droppedbybytes = bybytes;
  int64_t now = metrics::now_ns();
  if (droplogged_ns != 0 && now - droplogged_ns < static_cast<int64_t>(DROPLOGMILLIS) * 1000000)
    return false;
  long n = droppedfanouts;
  bool bytes = droppedbybytes;
  in_addr ipaddr = {static_cast<in_addr_t>(droppedfrom >> 16)};
  unsigned port = ntohs(static_cast<uint16_t>(droppedfrom & 0xFFFF));
  long bound = maxcopies;
  droppedfanouts = 0;
  droplogged_ns = now;
  sendmtx.unlock();
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &ipaddr, ip, sizeof ip);
  if (bytes)
    lm->Log(L_WARN,
            "<net> %ld fan-outs dropped, the latest from %s:%u: the queued copies hold %d MiB", n,
            ip, port, MAXQUEUEDBYTES >> 20);
  else
    lm->Log(L_WARN,
            "<net> %ld fan-outs dropped, the latest from %s:%u: its sender had Net:MaxQueuedCopies "
            "(%ld) copies queued",
            n, ip, port, bound);
  sendmtx.lock();
  return false;
}

int netmod::CopiesRoom() {
  MutexLock g(sendmtx);
  return copies_welcome(0) ? 1 : 0;
}

void netmod::SendCopies(sockaddr_in *dest, int loc, const byte *data, int len, int patchoff,
                        int patchlen, const byte *patches, int count) {
  if (count <= 0) return;
  int sock;
  if (!socket_of(loc, &sock)) return;
  if (len < 1 || len > MAXPACKET || patchoff < 0 || patchlen < 0 || patchoff > len - patchlen) {
    lm->Log(L_ERROR, "<net> copies of %d bytes with %d at %d refused on %u", len, patchlen,
            patchoff, (unsigned)loc);
    return;
  }
  if (dispatchdepth > 0 && budget.limited && PeerId(dest) == budget.peer) {
    // Answers to a stranger are counted one by one against what it sent.
    byte copy[MAXPACKET];
    for (int i = 0; i < count; i++) {
      memcpy(copy, data, static_cast<size_t>(len));
      memcpy(copy + patchoff, patches + static_cast<size_t>(i) * static_cast<size_t>(patchlen),
             static_cast<size_t>(patchlen));
      SendPacketToFrom(dest, loc, copy, len);
    }
    return;
  }
  // Each record fits a block.
  int per = patchlen ? (BLOCKDATA - 2 - static_cast<int>(sizeof(Copies)) - len) / patchlen : count;
  int records = (count + per - 1) / per;
  long need = static_cast<long>(records) * (2 + static_cast<long>(sizeof(Copies)) + len) +
              static_cast<long>(count) * patchlen;
  UniqueLock lk(sendmtx);
  if (!copies_welcome(need + BLOCKDATA)) return;
  (*queuedcopies)[copyorigin()] += count;
  for (int first = 0; first < count; first += per) {
    Copies c = {len, patchoff, patchlen,    count - first < per ? count - first : per,
                0,   0,        copyorigin()};
    byte *at = queue_room(lk, sock, dest, copies_size(c), c.count, true);
    uint16_t mark = COPIESMARK;
    memcpy(at, &mark, sizeof mark);
    memcpy(at + 2, &c, sizeof c);
    memcpy(at + 2 + sizeof c, data, static_cast<size_t>(len));
    memcpy(at + 2 + sizeof c + len,
           patches + static_cast<size_t>(first) * static_cast<size_t>(patchlen),
           static_cast<size_t>(c.count) * static_cast<size_t>(patchlen));
  }
  // Outside a dispatch a few copies go out at once, as a single datagram would.
  if (dispatchdepth == 0 && !sending && !sendwanted && waitingtotal <= BATCH)
    send_batch();
  else if (dispatchdepth == 0 || waitingtotal >= BATCH)
    want_sender();
}
