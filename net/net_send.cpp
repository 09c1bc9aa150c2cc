// The sending thread, and the batches that leave on it or on the thread that queued them.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>

#include "net/net_internal.h"

using namespace netmod;

// Outside sendmtx. Each datagram is tried once, as a sendto of its own would be; one that
// fails is reported and the rest go on. A full send buffer is waited for instead.
static void transmit(mmsghdr *msgs, const int *socks, int n) {
  int i = 0, stalls = 0;
  while (i < n) {
    // One call per run of datagrams for the same socket.
    int run = 1;
    while (i + run < n && socks[i + run] == socks[i]) run++;
    int sent = sendmmsg(socks[i], &msgs[i], static_cast<unsigned>(run), 0);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) &&
        stalls < MAXSTALLS) {
      pollfd p = {socks[i], POLLOUT, 0};
      poll(&p, 1, STALLMILLIS);
      stalls++;
      continue;
    }
    if (sent <= 0) {
      printerror("send failed");
      sent = 1;
    }
    stalls = 0;
    i += sent;
  }
}

static void fill_message(mmsghdr *m, iovec *iov, const sockaddr_in *dest, const byte *data,
                         int len) {
  *iov = {const_cast<byte *>(data), static_cast<size_t>(len)};
  memset(m, 0, sizeof *m);
  m->msg_hdr.msg_name = const_cast<sockaddr_in *>(dest);
  m->msg_hdr.msg_namelen = sizeof *dest;
  m->msg_hdr.msg_iov = iov;
  m->msg_hdr.msg_iovlen = 1;
}

void netmod::want_sender() {
  if (sendwanted) return;
  sendwanted = true;
  sendwork->notify_one();
}

// After a send: the sending thread may have waited for it to end.
static void hand_over() REQUIRES(sendmtx) {
  if (waitingtotal == 0 && !sendstop) return;
  if (waitingtotal > 0) sendwanted = true;
  sendwork->notify_one();
}

// One datagram of a batch: in a block, or a copy still to be made from one.
struct Taken {
  SendQueue *q;
  byte *record;
  int size;
  const byte *data;
  int len;
  const byte *patch;
  int patchoff;
  int patchlen;
};

// Under sendmtx: up to BATCH datagrams, taken from the queues in their turns.
static int take_batch(Taken *taken, int *socks) REQUIRES(sendmtx) {
  int n = 0;
  while (n < BATCH && turnhead) {
    SendQueue *q = turnhead;
    turnhead = q->nextturn;
    if (!turnhead) turntail = nullptr;
    q->inturn = false;
    Block *b = q->cur;
    int pos = q->curpos;
    for (int turn = 0; turn < TURN && n < BATCH && q->waiting > 0; turn++) {
      while (pos == b->used) {
        b = b->next;
        pos = 0;
      }
      byte *record = b->data + pos;
      uint16_t l;
      memcpy(&l, record, sizeof l);
      Taken &t = taken[n];
      t.q = q;
      t.record = record;
      if (l == COPIESMARK) {
        Copies c;
        memcpy(&c, record + 2, sizeof c);
        t.data = record + 2 + sizeof c;
        t.len = c.len;
        t.patch = t.data + c.len + static_cast<ptrdiff_t>(c.taken) * c.patchlen;
        t.patchoff = c.patchoff;
        t.patchlen = c.patchlen;
        t.size = copies_size(c);
        if (++c.taken == c.count) pos += t.size;
        memcpy(record + 2, &c, sizeof c);
      } else {
        t.data = record + 2;
        t.len = l;
        t.patch = nullptr;
        t.size = 2 + l;
        pos += t.size;
      }
      socks[n++] = q->sock;
      q->waiting--;
      q->taken++;
    }
    q->cur = b;
    q->curpos = pos;
    if (q->waiting > 0) take_turn(q);
  }
  return n;
}

// Outside sendmtx: the copies are made, each enciphered for its destination, and the
// batch goes out.
static void send_taken(const Taken *taken, const int *socks, int n) {
  mmsghdr msgs[BATCH];
  iovec iov[BATCH];
  byte made[BATCH][MAXPACKET];
  EncIface *cipher = enc.load();
  for (int i = 0; i < n; i++) {
    const Taken &t = taken[i];
    const byte *data = t.data;
    if (t.patch) {
      memcpy(made[i], t.data, static_cast<size_t>(t.len));
      memcpy(made[i] + t.patchoff, t.patch, static_cast<size_t>(t.patchlen));
      if (cipher) cipher->Encrypt(&t.q->dest, made[i], t.len);
      data = made[i];
    }
    fill_message(&msgs[i], &iov[i], &t.q->dest, data, t.len);
  }
  transmit(msgs, socks, n);
}

// Under sendmtx again: the datagrams sent are counted off their queues, and the blocks
// they emptied are released.
static void settle_batch(const Taken *taken, int n) REQUIRES(sendmtx) {
  // Copies sent, counted off their senders' in runs of one sender.
  uint64_t origin = 0;
  long run = 0;
  for (int i = 0; i < n; i++) {
    const Taken &t = taken[i];
    SendQueue *q = t.q;
    Block *b = q->head;
    t.q->taken--;
    t.q->sent++;
    if (t.patch) {
      Copies c;
      memcpy(&c, t.record + 2, sizeof c);
      if (run > 0 && c.origin != origin) {
        count_sent_copies(origin, run);
        run = 0;
      }
      origin = c.origin;
      run++;
      bool last = ++c.sent == c.count;
      memcpy(t.record + 2, &c, sizeof c);
      if (!last) continue;
    }
    b->read += t.size;
    if (b->read == b->used) {
      q->head = b->next;
      if (!q->head) q->tail = nullptr;
      if (q->cur == b) {
        q->cur = b->next;
        q->curpos = 0;
      }
      release_block(q, b);
    }
  }
  if (run > 0) count_sent_copies(origin, run);
}

// Called with no batch out; sends one and returns with the lock held again.
void netmod::send_batch() {
  Taken taken[BATCH];
  int socks[BATCH];
  int n = take_batch(taken, socks);
  waitingtotal -= n;
  sending = true;
  // The blocks stay put while their datagrams are out: only this batch frees them, and
  // other threads only write past their used marks.
  sendmtx.unlock();
  send_taken(taken, socks, n);
  sendmtx.lock();
  sending = false;
  settle_batch(taken, n);
  sendroom->notify_all();
  hand_over();
}
static void send_datagram(int sock, sockaddr_in *dest, const byte *data, int len)
    EXCLUDES(sendmtx) {
  UniqueLock lk(sendmtx);
  if (dispatchdepth == 0 && waitingtotal == 0 && !sending) {
    sending = true;
    lk.unlock();
    mmsghdr m;
    iovec iov;
    fill_message(&m, &iov, dest, data, len);
    transmit(&m, &sock, 1);
    lk.lock();
    sending = false;
    hand_over();
  } else {
    queue_datagram(lk, sock, dest, data, len);
    if (dispatchdepth == 0 || waitingtotal >= BATCH) want_sender();
  }
}

// Whether every datagram of the dispatch's tickets has left.
static bool tickets_done() REQUIRES(sendmtx) {
  for (int i = 0; i < ticketcount; i++) {
    const auto *map = tickets[i].copies ? copyqueues : queues;
    auto it = map->find(tickets[i].key);
    // A queue is dropped only once it is empty; one made since is another's.
    if (it != map->end() && it->second->made == tickets[i].made &&
        it->second->sent < tickets[i].sent)
      return false;
  }
  return true;
}

// The end of an outermost dispatch: what it queued has left when it returns (as a
// sender of a few datagrams would expect), unless that was a fan-out of more than a
// batch, which the sending thread goes on with. While the sending thread is busy, the
// wait is for the queues' turns, not for the datagrams queued before.
// What was queued to a peer leaves before its state is forgotten: copies are enciphered
// as they leave, with the peer's key. Call with sendmtx held.
void netmod::wait_sent_to(UniqueLock &lk, uint64_t id) {
  for (;;) {
    bool pending = false;
    for (const auto *map : {queues, copyqueues})
      for (const auto &kv : *map)
        if (kv.first >> 16 == id && kv.second->sent < kv.second->queued) pending = true;
    if (!pending || !sendrunning) return;
    want_sender();
    lk.wait(*sendroom);
  }
}

// What the dispatches since the last call queued leaves, as at the end of one dispatch.
static void settle_dispatches(UniqueLock &lk) REQUIRES(sendmtx) {
  int mine = queuedhere;
  queuedhere = 0;
  if (mine > 0 && mine <= BATCH) {
    if (!sending && !sendwanted && waitingtotal <= BATCH) {
      send_batch();
    } else {
      want_sender();
      while (sendrunning && !tickets_done()) lk.wait(*sendroom);
    }
  } else if (waitingtotal > 0 && !sending && !sendwanted) {
    if (waitingtotal <= BATCH)
      send_batch();
    else
      want_sender();
  }
  ticketcount = 0;
  // A zone that logged off within this datagram (say, amid a cluster of reliable packets)
  // gets every answer to it before its next datagram is read as a stranger's, so that
  // one is answered within its own cost.
  for (int i = 0; i < forgottencount; i++) wait_sent_to(lk, forgotten[i]);
  forgottencount = 0;
}

// Within a batch of datagrams read together, answers wait for the batch's end to leave in
// as few calls as the queues allow, unless the dispatch forgot a peer or the batch's
// answers would no longer fit one batch of sends beside the next dispatch's.
void netmod::dispatch_done() {
  UniqueLock lk(sendmtx);
  if (inbatch && forgottencount == 0 && queuedhere <= BATCH / 2) return;
  settle_dispatches(lk);
}

void netmod::batch_done() {
  UniqueLock lk(sendmtx);
  settle_dispatches(lk);
}

void *netmod::SendThread(void *) {
  UniqueLock lk(sendmtx);
  for (;;) {
    if (waitingtotal > 0 && !sending && (sendwanted || sendstop)) {
      send_batch();
      continue;
    }
    if (waitingtotal == 0) {
      sendwanted = false;
      if (sendstop && !sending) break;
    }
    lk.wait(*sendwork);
  }
  return nullptr;
}

int netmod::SendPacketToFrom(sockaddr_in *dest, int loc, byte *data, int len) {
  int sock;
  if (!socket_of(loc, &sock)) return 0;

  if (dispatchdepth > 0 && budget.limited && PeerId(dest) == budget.peer) {
    if (len + DATAGRAM_OVERHEAD > budget.left) {
      if (!budget.withheld) {
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &dest->sin_addr, ip, sizeof ip);
        lm->Log(L_MALICIOUS,
                "<net> answers to %s:%u withheld: more than the datagram it sent on %u", ip,
                (unsigned)ntohs(dest->sin_port), (unsigned)loc);
      }
      budget.withheld = true;
      return 1;
    }
    budget.left -= len + DATAGRAM_OVERHEAD;
  }

  EncIface *cipher = enc.load();
  if (cipher) cipher->Encrypt(dest, data, len);
  if (len >= 0 && len <= MAXDATAGRAM) {
    send_datagram(sock, dest, data, len);
  } else if (sendto(sock, data, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr *>(dest),
                    sizeof(*dest)) < 0) {
    printerror("send failed");
  }
  return 1;
}
