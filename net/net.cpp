// UDP sockets named by locations, the receive thread, and dispatch by first byte.
#include "net/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "config/config.h"
#include "core/logman.h"
#include "util/metrics.h"

#define MAXTYPES 256
#define MAXPACKET 1024
// The capacity of the socket set the receive thread waits on.
#define MAXWATCHED 64
#define WAITMILLIS 1000
// Handlers for one location and type are few; more than this spill to the heap.
#define FEWHANDLERS 16

struct SocketRecord {
  int location;
  int sock;
  sockaddr_in endpoint;
  byte server;
};

struct PacketHandler {
  int location;
  byte type;
  PacketFunc func;
};

struct Watched {
  int sock;
  int location;
};

static ModmanIface *mm;
static LogmanIface *lm;

static std::mutex locmtx;
static std::mutex socketmtx;
static std::mutex packetmtx;

static int extralocs;
static LinkedList socketlist;
static Watched cleanfds[MAXWATCHED];
static int cleancount;
static LinkedList packethandlers;
static std::atomic<EncIface *> enc;
// Logged-in zones, by PeerId; under trustmtx, which is held with no other lock taken
// inside it (the cipher and the core protocol ask IsTrusted under their tables' locks).
static std::mutex trustmtx;
static std::unordered_set<uint64_t> *trusted;

static pthread_t thd;
static std::atomic<bool> stopping;
// Wakes the receive thread for a stop or a newly watched socket.
static int wakefd = -1;

// Inner packets the core layer unwraps re-enter ReceivePacket on the same thread;
// they were deciphered with the datagram that carried them.
static thread_local int dispatchdepth;

// Every datagram waits in a queue of its own destination (socket and address) until it
// is handed to the kernel, so that a fan-out of hundreds of thousands of datagrams to one
// zone costs the thread that makes it only the copies, and a datagram to another zone
// waits behind a few of its datagrams at most: the queues holding datagrams take turns,
// each giving up to TURN datagrams to a batch of up to BATCH, which goes out with one
// sendmmsg per socket. A queue's datagrams leave in the order they were queued, from
// whichever thread.
//
// Small answers cost no thread switch: a send while nothing waits and nothing is being
// sent goes straight out, and what a dispatch queued goes out on its own thread when the
// dispatch ends, unless it filled a batch; then the sending thread takes over.
//
// Copies (a chat line's or a squad message's datagrams, SendCopies) wait in a second queue
// of their destination, which takes its turns beside the first: an answer, an
// acknowledgement or a login response is never queued behind a fan-out, so neither it nor
// the dispatch waiting for it to leave waits for the fan-out's sends. Copies are never
// waited for: those of a message whose sender (the address whose datagram is being
// dispatched) has MaxQueuedCopies copies queued, or that would take the copies' bytes
// beyond MAXQUEUEDBYTES, are dropped, all of that message's together, and counted.
#define BATCH 64
#define TURN 8
// Queued datagrams are packed, each after its length, into blocks of this size; a
// datagram that does not fit an empty one gets a block of its own.
#define BLOCKDATA (16384 - 32)
// The blocks the queues hold at most, in bytes, the direct datagrams' and the copies' each:
// twice a chat line to 2,000 players who list its channel 125 times each (256 bytes a
// datagram). A thread that would queue more direct datagrams waits until the sending thread
// has made room: answers are slowed, never dropped.
#define MAXQUEUEDBYTES (128 << 20)
// Copies one sender may have queued before the copies of its next message are dropped,
// unless "Net":"MaxQueuedCopies" says otherwise (0: no bound but MAXQUEUEDBYTES): about a
// quarter of a second of the sending thread's work, and room for the largest fan-out
// above.
#define DEFAULT_QUEUEDCOPIES 262144
// Dropped fan-outs are logged at most this often.
#define DROPLOGMILLIS 10000
// Emptied blocks kept for reuse.
#define SPAREBLOCKS 64
// Queues of destinations with nothing waiting are dropped once the queues number this
// many, or twice as many as the last sweep left, so answers to many strangers do not pile
// up.
#define SWEEPQUEUES 1024
// A socket whose send buffer stays full is waited for at most this many times, in steps
// of STALLMILLIS, before its datagram is given up as a failed send.
#define MAXSTALLS 20
#define STALLMILLIS 50
// The largest IPv4 UDP payload.
#define MAXDATAGRAM 65507

struct Block {
  Block *next;
  byte *data;
  int size;
  // Bytes written, and bytes handed to the kernel.
  int used;
  int read;
};

struct SendQueue {
  int sock;
  // The destination's queue of copies, not of direct datagrams.
  bool copies;
  sockaddr_in dest;
  Block *head, *tail;
  // Where the first datagram not yet in a batch is (or will be written).
  Block *cur;
  int curpos;
  // Datagrams not yet in a batch, and those in the batch being sent.
  int waiting;
  int taken;
  // Datagrams ever queued here and ever sent from here.
  uint64_t queued;
  uint64_t sent;
  // In the turn list, which holds every queue with datagrams waiting.
  bool inturn;
  SendQueue *nextturn;
};

// Guards everything below. Taken inside any other lock of this module and of its callers;
// nothing is locked while it is held, and no system call is made with it held.
static std::mutex sendmtx;
// The sending thread waits on sendwork for work or the stop, other threads on sendroom for
// room in the queues. Made at load and deleted at unload: a process that ends without
// unloading the module must not wait at exit, in their destructors, for the sending thread
// that still waits on one.
static std::condition_variable *sendwork, *sendroom;
static std::unordered_map<uint64_t, SendQueue *> *queues, *copyqueues;
static size_t sweepat, copysweepat;
static SendQueue *turnhead, *turntail;
static Block *spare;
static int sparecount;
static long queuedbytes, copybytes;
static int waitingtotal;
// Copies queued and not yet sent, by the PeerId of the sender whose message queued them (0
// outside a dispatch); a sender with none has no entry.
static std::unordered_map<uint64_t, long> *queuedcopies;
static long maxcopies;
// Fan-outs dropped since the last log line, the sender of the latest, and when the last
// line was logged.
static long droppedfanouts;
static uint64_t droppedfrom;
static bool droppedbybytes;
static int64_t droplogged_ns;
// Whether the copies of the message being handled on this thread are queued (1) or
// dropped (-1), once its first copies or its CopiesRoom decided it; 0 before.
static thread_local int verdict;
// What the dispatch on this thread queued: how many datagrams, and where, with the count
// its queue will have sent once they have all left (the last per queue, at most BATCH).
struct Ticket {
  uint64_t key;
  bool copies;
  uint64_t sent;
};
static thread_local int queuedhere;
static thread_local int ticketcount;
static thread_local Ticket tickets[BATCH];
// The peers forgotten during the dispatch on this thread (a few at the most: a zone's
// logoff, or its login from another address).
#define MAXFORGOTTEN 8
static thread_local int forgottencount;
static thread_local uint64_t forgotten[MAXFORGOTTEN];
// A batch (or a single datagram) is being sent outside the lock; only one at a time, so
// that nothing overtakes what was queued before it.
static bool sending;
// The sending thread serves the queues until they are empty.
static bool sendwanted;
static bool sendstop;
static bool sendrunning;
static pthread_t sendthd;

// What may still be sent back to the sender of the datagram being dispatched on this
// thread. A spoofed sender address would otherwise turn small datagrams into large
// answers to a victim; logged-in zones are not limited. Datagrams count with their IPv4
// and UDP headers, so many small answers cost what they cost on the wire.
#define DATAGRAM_OVERHEAD 28
struct ReplyBudget {
  bool limited;
  bool withheld;
  uint64_t peer;
  int left;
};
static thread_local ReplyBudget budget;

static int CreateNewLocation();
static void CreateNewSocket(int loc, byte server);
static void CreateNewEndpoint(int loc, const char *address, int port);
static int ConnectToLocation(int loc);
static void SetLocationEndpoint(int loc, const sockaddr_in *address);
static void AddPacket(int loc, byte type, PacketFunc func);
static void RemovePacket(int loc, byte type, PacketFunc func);
static void SendPacket(int loc, byte *data, int len);
static void ReceivePacket(int loc, byte *data, int len, sockaddr_in *sender);
static int SendPacketToFrom(sockaddr_in *dest, int loc, byte *data, int len);
static void RegisterEncryption(EncIface *cipher);
static void TrustPeer(int loc, const sockaddr_in *peer);
static int IsTrusted(const sockaddr_in *peer);
static void ForgetPeer(int loc, const sockaddr_in *peer);
static void SendCopies(sockaddr_in *dest, int loc, const byte *data, int len, int patchoff,
                       int patchlen, const byte *patches, int count);
static int CopiesRoom();

static NetIface netint = {
    .head = INTERFACE_HEAD_INIT(I_NET, "net"),
    .CreateNewLocation = CreateNewLocation,
    .CreateNewSocket = CreateNewSocket,
    .CreateNewEndpoint = CreateNewEndpoint,
    .ConnectToLocation = ConnectToLocation,
    .SetLocationEndpoint = SetLocationEndpoint,
    .AddPacket = AddPacket,
    .RemovePacket = RemovePacket,
    .SendPacket = SendPacket,
    .ReceivePacket = ReceivePacket,
    .SendPacketToFrom = SendPacketToFrom,
    .RegisterEncryption = RegisterEncryption,
    .TrustPeer = TrustPeer,
    .IsTrusted = IsTrusted,
    .ForgetPeer = ForgetPeer,
    .SendCopies = SendCopies,
    .CopiesRoom = CopiesRoom,
};

// A socket failure is reported by its socket-error number and that number's text, the
// same on every platform the server runs on, so operators' log watchers and their notes
// on causes hold everywhere: on Linux errno is translated into that number (errnocodes
// below) instead of being shown through strerror, and a number with no text here is
// reported as "Not a WinSock error".
struct ErrorText {
  int code;
  const char *text;
};

static const ErrorText errortexts[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references: can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NTFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network sub-system is unusable"},
    {10092, "WinSock DLL cannot support this application"},
    {10093, "WinSock not initialized"},
    {11001, "Host not found"},
    {11002, "Non-authoritative host not found"},
    {11003, "Non-recoverable error"},
    {11004, "No Data"},
};

// errno values and the socket-error codes the report names them by. Codes without
// a counterpart here are reported as the errno itself.
static const int errnocodes[][2] = {
    {EINTR, 10004},         {EBADF, 10009},           {EACCES, 10013},          {EPERM, 10013},
    {EFAULT, 10014},        {EINVAL, 10022},          {EMFILE, 10024},          {ENFILE, 10024},
    {EAGAIN, 10035},        {EWOULDBLOCK, 10035},     {EINPROGRESS, 10036},     {EALREADY, 10037},
    {ENOTSOCK, 10038},      {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},   {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},
    {ENOTSUP, 10045},       {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},        {ENETUNREACH, 10051},     {ENETRESET, 10052},
    {ECONNABORTED, 10053},  {ECONNRESET, 10054},      {ENOBUFS, 10055},         {ENOMEM, 10055},
    {EISCONN, 10056},       {ENOTCONN, 10057},        {ESHUTDOWN, 10058},       {EPIPE, 10058},
    {ETOOMANYREFS, 10059},  {ETIMEDOUT, 10060},       {ECONNREFUSED, 10061},    {ELOOP, 10062},
    {ENAMETOOLONG, 10063},  {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},
    {EUSERS, 10068},        {EDQUOT, 10069},          {ESTALE, 10070},          {EREMOTE, 10071},
};

const char *SocketErrorDesc(int code) {
  for (const ErrorText &e : errortexts)
    if (e.code == code) return e.text;
  return "Not a WinSock error";
}

static int socket_error_code(int err) {
  for (const auto &e : errnocodes)
    if (e[0] == err) return e[1];
  return err;
}

static void printerror(const char *text) {
  int code = socket_error_code(errno);
  lm->Log(L_WARN, "%s: (#%u) %s", text, (unsigned)code, SocketErrorDesc(code));
}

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

// The helpers below run under sendmtx.

static uint64_t queue_key(int sock, const sockaddr_in *dest) {
  return PeerId(dest) << 16 | (static_cast<uint64_t>(static_cast<unsigned>(sock)) & 0xFFFF);
}

static long &lane_bytes(const SendQueue *q) {
  return q->copies ? copybytes : queuedbytes;
}

static Block *new_block(const SendQueue *q, int need) {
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
  return b;
}

static void release_block(const SendQueue *q, Block *b) {
  lane_bytes(q) -= b->size;
  if (b->size == BLOCKDATA && sparecount < SPAREBLOCKS) {
    b->next = spare;
    spare = b;
    sparecount++;
  } else {
    afree(b);
  }
}

static SendQueue *queue_for(int sock, const sockaddr_in *dest, bool copies) {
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
  map.emplace(key, q);
  return q;
}

static void want_sender() {
  if (sendwanted) return;
  sendwanted = true;
  sendwork->notify_one();
}

// After a send: the sending thread may have waited for it to end.
static void hand_over() {
  if (waitingtotal == 0 && !sendstop) return;
  if (waitingtotal > 0) sendwanted = true;
  sendwork->notify_one();
}

// Last in the turn list.
static void take_turn(SendQueue *q) {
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
static byte *queue_room(std::unique_lock<std::mutex> &lk, int sock, const sockaddr_in *dest,
                        int need, int datagrams, bool copies) {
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
    sendroom->wait(lk);
  }
  Block *b = q->tail;
  byte *at = b->data + b->used;
  b->used += need;
  q->waiting += datagrams;
  if (dispatchdepth > 0) {
    uint64_t key = queue_key(sock, dest);
    int i = 0;
    while (i < ticketcount && (tickets[i].key != key || tickets[i].copies != copies)) i++;
    // A dispatch waits for its copies only when nothing but its own was queued ahead of
    // them: a fan-out queued before never holds up the next message.
    if (!copies || q->sent == q->queued || (i < ticketcount && tickets[i].sent == q->queued)) {
      queuedhere += datagrams;
      if (queuedhere <= BATCH) {
        if (i == ticketcount) ticketcount++;
        tickets[i] = {key, copies, q->queued + static_cast<uint64_t>(datagrams)};
      }
    }
  }
  q->queued += static_cast<uint64_t>(datagrams);
  waitingtotal += datagrams;
  if (!q->inturn) take_turn(q);
  return at;
}

// A queued datagram is its length and its bytes. Copies of one datagram are the mark,
// a Copies, the datagram and each copy's patch; they are made when their turn comes.
#define COPIESMARK 0xFFFF
struct Copies {
  int len;
  int patchoff;
  int patchlen;
  int count;
  // Copies taken into batches, and copies sent.
  int taken;
  int sent;
  // The key of queuedcopies that they count under.
  uint64_t origin;
};

static int copies_size(const Copies &c) {
  return 2 + static_cast<int>(sizeof c) + c.len + c.count * c.patchlen;
}

static void queue_datagram(std::unique_lock<std::mutex> &lk, int sock, const sockaddr_in *dest,
                           const byte *data, int len) {
  byte *at = queue_room(lk, sock, dest, len + 2, 1, false);
  uint16_t l = static_cast<uint16_t>(len);
  memcpy(at, &l, sizeof l);
  if (len > 0) memcpy(at + 2, data, static_cast<size_t>(len));
}

static void count_sent_copies(uint64_t origin, long n) {
  auto it = queuedcopies->find(origin);
  if (it == queuedcopies->end()) return;
  it->second -= n;
  if (it->second <= 0) queuedcopies->erase(it);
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

// Called with no batch out; sends one and returns with the lock held again.
static void send_batch(std::unique_lock<std::mutex> &lk) {
  mmsghdr msgs[BATCH];
  iovec iov[BATCH];
  int socks[BATCH];
  Taken taken[BATCH];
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
  waitingtotal -= n;
  sending = true;
  // The blocks stay put while their datagrams are out: only this batch frees them, and
  // other threads only write past their used marks.
  lk.unlock();
  byte made[BATCH][MAXPACKET];
  EncIface *cipher = enc.load();
  for (int i = 0; i < n; i++) {
    Taken &t = taken[i];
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
  lk.lock();
  sending = false;
  // Copies sent, counted off their senders' in runs of one sender.
  uint64_t origin = 0;
  long run = 0;
  for (int i = 0; i < n; i++) {
    Taken &t = taken[i];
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
  sendroom->notify_all();
  hand_over();
}

static void send_datagram(int sock, sockaddr_in *dest, const byte *data, int len) {
  std::unique_lock<std::mutex> lk(sendmtx);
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
static bool tickets_done() {
  for (int i = 0; i < ticketcount; i++) {
    const auto *map = tickets[i].copies ? copyqueues : queues;
    auto it = map->find(tickets[i].key);
    // A queue is dropped only once it is empty.
    if (it != map->end() && it->second->sent < tickets[i].sent) return false;
  }
  return true;
}

// The end of an outermost dispatch: what it queued has left when it returns (as a
// sender of a few datagrams would expect), unless that was a fan-out of more than a
// batch, which the sending thread goes on with. While the sending thread is busy, the
// wait is for the queues' turns, not for the datagrams queued before.
// What was queued to a peer leaves before its state is forgotten: copies are enciphered
// as they leave, with the peer's key. Call with sendmtx held.
static void wait_sent_to(std::unique_lock<std::mutex> &lk, uint64_t id) {
  for (;;) {
    bool pending = false;
    for (const auto *map : {queues, copyqueues})
      for (const auto &kv : *map)
        if (kv.first >> 16 == id && kv.second->sent < kv.second->queued) pending = true;
    if (!pending || !sendrunning) return;
    want_sender();
    sendroom->wait(lk);
  }
}

static void dispatch_done() {
  std::unique_lock<std::mutex> lk(sendmtx);
  int mine = queuedhere;
  queuedhere = 0;
  if (mine > 0 && mine <= BATCH) {
    if (!sending && !sendwanted && waitingtotal <= BATCH) {
      send_batch(lk);
    } else {
      want_sender();
      while (sendrunning && !tickets_done()) sendroom->wait(lk);
    }
  } else if (waitingtotal > 0 && !sending && !sendwanted) {
    if (waitingtotal <= BATCH)
      send_batch(lk);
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

static void *SendThread(void *) {
  std::unique_lock<std::mutex> lk(sendmtx);
  for (;;) {
    if (waitingtotal > 0 && !sending && (sendwanted || sendstop)) {
      send_batch(lk);
      continue;
    }
    if (waitingtotal == 0) {
      sendwanted = false;
      if (sendstop && !sending) break;
    }
    sendwork->wait(lk);
  }
  return nullptr;
}

// Call with socketmtx held.
static SocketRecord *find_socket(int loc) {
  for (Link *l = LLGetHead(&socketlist); l; l = l->next) {
    SocketRecord *s = static_cast<SocketRecord *>(l->data);
    if (s->location == loc) return s;
  }
  return nullptr;
}

static void wake_receiver() {
  uint64_t one = 1;
  ssize_t r = write(wakefd, &one, sizeof(one));
  (void)r;
}

static int CreateNewLocation() {
  std::lock_guard<std::mutex> g(locmtx);
  return ++extralocs;
}

#define RECEIVE_BUFFER (4 << 20)

static void CreateNewSocket(int loc, byte server) {
  SocketRecord *s = static_cast<SocketRecord *>(amalloc(sizeof(SocketRecord)));
  s->location = loc;
  s->server = server;
  s->sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (s->sock < 0) {
    lm->Log(L_WARN, "CreateNewSocket socket() failed");
  } else {
    int flags = fcntl(s->sock, F_GETFL, 0);
    if (flags < 0 || fcntl(s->sock, F_SETFL, flags | O_NONBLOCK) < 0)
      printerror("CreateNewSocket fcntl(O_NONBLOCK) failed");
    // Datagrams from every zone wait in the kernel while the receive thread handles one;
    // the default buffer (about 200 KB) overflows at a few hundred and drops logins.
    // Without the right to exceed the system's limit the kernel caps the plain request.
    int rcvbuf = RECEIVE_BUFFER;
    if (setsockopt(s->sock, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) < 0)
      setsockopt(s->sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }

  bool watched = false, refused = false;
  std::unique_lock<std::mutex> g(socketmtx);
  if (s->sock >= 0 && cleancount < MAXWATCHED) {
    cleanfds[cleancount++] = {s->sock, loc};
    watched = true;
  } else if (s->sock >= 0) {
    // A socket nobody reads would swallow what is sent to it without a trace.
    refused = true;
  }
  if (!refused) LLAddLast(&socketlist, s);
  g.unlock();
  if (watched) wake_receiver();
  if (refused) {
    lm->Log(L_ERROR, "<net> socket at loc %u refused: the receive thread watches %d already", loc,
            MAXWATCHED);
    close(s->sock);
    afree(s);
  }
}

static void CreateNewEndpoint(int loc, const char *address, int port) {
  std::unique_lock<std::mutex> g(socketmtx);
  SocketRecord *s = find_socket(loc);
  if (s) {
    memset(&s->endpoint, 0, sizeof(s->endpoint));
    s->endpoint.sin_family = AF_INET;
    s->endpoint.sin_port = htons(static_cast<uint16_t>(port));
    s->endpoint.sin_addr.s_addr = address ? inet_addr(address) : htonl(INADDR_ANY);
  }
  g.unlock();
  if (!s) lm->Log(L_ERROR, "<net> cant create endpoint on nonexistent socket at loc %u", loc);
}

static int ConnectToLocation(int loc) {
  std::unique_lock<std::mutex> g(socketmtx);
  SocketRecord *s = find_socket(loc);
  SocketRecord copy;
  if (s) copy = *s;
  g.unlock();
  if (!s) {
    lm->Log(L_ERROR, "<net> cant connect to nonexistent socket at loc %u", loc);
    return 0;
  }

  const sockaddr *ep = reinterpret_cast<const sockaddr *>(&copy.endpoint);
  if (copy.server) {
    if (bind(copy.sock, ep, sizeof(copy.endpoint)) < 0) {
      int err = errno;
      lm->Log(L_WARN, "<net> can't bind socket #%u", (unsigned)copy.sock);
      errno = err;
      printerror("bind failed");
      errno = err;
      return 0;
    }
  } else if (connect(copy.sock, ep, sizeof(copy.endpoint)) < 0) {
    int err = errno;
    lm->Log(L_WARN, "ConnectToSocket connect() failed on %u", (unsigned)loc);
    errno = err;
    printerror("connect failed");
  }
  return 1;
}

static void SetLocationEndpoint(int loc, const sockaddr_in *address) {
  std::unique_lock<std::mutex> g(socketmtx);
  SocketRecord *s = find_socket(loc);
  if (s) memcpy(&s->endpoint, address, sizeof(s->endpoint));
  g.unlock();
  if (!s) lm->Log(L_ERROR, "<net> cant set endpoint on nonexistent socket at loc %u", loc);
}

static void AddPacket(int loc, byte type, PacketFunc func) {
  PacketHandler *h = static_cast<PacketHandler *>(amalloc(sizeof(PacketHandler)));
  h->location = loc;
  h->type = type;
  h->func = func;
  std::lock_guard<std::mutex> g(packetmtx);
  LLAddLast(&packethandlers, h);
}

static void RemovePacket(int, byte type, PacketFunc func) {
  PacketHandler *found = nullptr;
  std::unique_lock<std::mutex> g(packetmtx);
  for (Link *l = LLGetHead(&packethandlers); l; l = l->next) {
    PacketHandler *h = static_cast<PacketHandler *>(l->data);
    if (h->type == type && h->func == func) {
      found = h;
      break;
    }
  }
  if (found) LLRemove(&packethandlers, found);
  g.unlock();
  afree(found);
}

static void SendPacket(int loc, byte *data, int len) {
  std::unique_lock<std::mutex> g(socketmtx);
  SocketRecord *s = find_socket(loc);
  sockaddr_in dest;
  if (s) dest = s->endpoint;
  g.unlock();
  if (!s) {
    lm->Log(L_ERROR, "<net> cant send to nonexistent socket at loc %u", loc);
    return;
  }
  SendPacketToFrom(&dest, loc, data, len);
}

// Whether loc has a socket record (logged when not), and its descriptor.
static bool socket_of(int loc, int *sock) {
  std::unique_lock<std::mutex> g(socketmtx);
  SocketRecord *s = find_socket(loc);
  if (s) *sock = s->sock;
  g.unlock();
  if (!s) lm->Log(L_ERROR, "<net> cant send to nonexistent socket at loc %u", loc);
  return s != nullptr;
}

static int SendPacketToFrom(sockaddr_in *dest, int loc, byte *data, int len) {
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

// The sender whose message queues copies now: the datagram's being dispatched on this
// thread, or 0 for every other sender together.
static uint64_t copyorigin() {
  return dispatchdepth > 0 ? budget.peer : 0;
}

// Whether copies of need bytes are queued: once per message (per call outside a dispatch)
// by what its sender has queued, and for each later call of the message by the bytes. A
// dropped message is counted once, and logged at most every DROPLOGMILLIS, outside the lock.
static bool copies_welcome(std::unique_lock<std::mutex> &lk, long need) {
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
  lk.unlock();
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
  lk.lock();
  return false;
}

static int CopiesRoom() {
  std::unique_lock<std::mutex> lk(sendmtx);
  return copies_welcome(lk, 0) ? 1 : 0;
}

static void SendCopies(sockaddr_in *dest, int loc, const byte *data, int len, int patchoff,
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
  std::unique_lock<std::mutex> lk(sendmtx);
  if (!copies_welcome(lk, need + BLOCKDATA)) return;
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
    send_batch(lk);
  else if (dispatchdepth == 0 || waitingtotal >= BATCH)
    want_sender();
}

static void ReceivePacket(int loc, byte *data, int len, sockaddr_in *sender) {
  if (len < 1) return;
  // Each message decides anew whether its copies are queued.
  verdict = 0;

  std::unique_lock<std::mutex> sg(socketmtx);
  bool known = find_socket(loc) != nullptr;
  sg.unlock();
  if (!known) {
    lm->Log(L_ERROR, "<net> cant receive on nonexistent socket at loc %u", loc);
    return;
  }

  DoCallbacks<PacketArrivedFunc>(mm, CB_PACKETARRIVED, loc, data, len, sender);

  if (dispatchdepth == 0) {
    budget.peer = PeerId(sender);
    budget.left = len + DATAGRAM_OVERHEAD;
    budget.withheld = false;
    {
      std::lock_guard<std::mutex> g(trustmtx);
      budget.limited = trusted->count(budget.peer) == 0;
    }
    EncIface *cipher = enc.load();
    if (cipher) cipher->Decrypt(sender, data, len);
  }

  byte type = data[0];
  PacketFunc few[FEWHANDLERS];
  PacketFunc *funcs = few;
  int count = 0;
  std::unique_lock<std::mutex> pg(packetmtx);
  for (Link *l = LLGetHead(&packethandlers); l; l = l->next) {
    PacketHandler *h = static_cast<PacketHandler *>(l->data);
    if (h->location != loc || h->type != type) continue;
    if (count == FEWHANDLERS && funcs == few) {
      funcs = static_cast<PacketFunc *>(
          amalloc(sizeof(PacketFunc) * static_cast<size_t>(LLCount(&packethandlers))));
      memcpy(funcs, few, sizeof(few));
    }
    funcs[count++] = h->func;
  }
  pg.unlock();

  // Handlers run outside packetmtx: they may add or remove handlers.
  dispatchdepth++;
  byte handled = 0;
  for (int i = 0; i < count; i++)
    if (funcs[i](loc, data, len, sender)) handled = 1;
  if (funcs != few) afree(funcs);

  if (!handled) {
    LinkedList lst;
    mm->LookupCallback(CB_UNHANDLEDPACKET, &lst);
    for (Link *l = LLGetHead(&lst); l && !handled; l = l->next)
      handled = reinterpret_cast<UnhandledPacketFunc>(l->data)(loc, data, len, sender);
    mm->FreeLookupResult(&lst);
  }
  dispatchdepth--;
  if (dispatchdepth == 0) dispatch_done();

  // Short billing messages and unknown types end here too.
  if (!handled) {
    metrics::count(metrics::traffic.datagrams_malformed);
    lm->Log(L_WARN, "<net> unhandled packet type on %u: %02x", loc, type);
  }
}

static void RegisterEncryption(EncIface *cipher) {
  enc.store(cipher);
}

static void TrustPeer(int, const sockaddr_in *peer) {
  std::lock_guard<std::mutex> g(trustmtx);
  trusted->insert(PeerId(peer));
}

static int IsTrusted(const sockaddr_in *peer) {
  std::lock_guard<std::mutex> g(trustmtx);
  return trusted->count(PeerId(peer)) != 0;
}

static void ForgetPeer(int loc, const sockaddr_in *peer) {
  {
    std::unique_lock<std::mutex> lk(sendmtx);
    wait_sent_to(lk, PeerId(peer));
    if (dispatchdepth > 0 && forgottencount < MAXFORGOTTEN)
      forgotten[forgottencount++] = PeerId(peer);
  }
  {
    std::lock_guard<std::mutex> g(trustmtx);
    trusted->erase(PeerId(peer));
  }
  EncIface *cipher = enc.load();
  if (cipher) cipher->ForgetPeer(peer);
  DoCallbacks<PeerGoneFunc>(mm, CB_PEERGONE, loc, peer);
}

// Reads every datagram waiting on the socket, in arrival order.
static void drain_socket(int sock, int loc) {
  byte buf[MAXPACKET];
  while (!stopping.load()) {
    sockaddr_in sender;
    socklen_t senderlen = sizeof(sender);
    memset(buf, 0, sizeof(buf));
    memset(&sender, 0, sizeof(sender));
    // MSG_TRUNC reports a longer datagram's real length, so it can be discarded
    // instead of dispatched cut.
    ssize_t n = recvfrom(sock, buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr *>(&sender), &senderlen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n > MAXPACKET) {
      metrics::count(metrics::traffic.datagrams_malformed);
      continue;
    }
    ReceivePacket(loc, buf, static_cast<int>(n), &sender);
  }
}

static void *ReceiveThread(void *) {
  pollfd fds[MAXWATCHED + 1];
  Watched watched[MAXWATCHED];
  while (!stopping.load()) {
    int count;
    {
      std::lock_guard<std::mutex> g(socketmtx);
      count = cleancount;
      memcpy(watched, cleanfds, sizeof(Watched) * static_cast<size_t>(count));
    }

    fds[0] = {wakefd, POLLIN, 0};
    for (int i = 0; i < count; i++) fds[i + 1] = {watched[i].sock, POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(count) + 1, WAITMILLIS) <= 0) continue;

    if (fds[0].revents) {
      uint64_t v;
      ssize_t r = read(wakefd, &v, sizeof(v));
      (void)r;
    }
    // The log lines of the datagrams at hand are taken when the socket runs dry, many
    // at a time, not each with a wake-up of the logging thread.
    if (lm->Hold) lm->Hold(1);
    for (int i = 0; i < count && !stopping.load(); i++)
      if (fds[i + 1].revents & (POLLIN | POLLERR))
        drain_socket(watched[i].sock, watched[i].location);
    if (lm->Hold) lm->Hold(0);
  }
  return nullptr;
}

static void free_queues() {
  std::lock_guard<std::mutex> g(sendmtx);
  for (auto *map : {queues, copyqueues}) {
    for (auto &e : *map) {
      SendQueue *q = e.second;
      while (q->head) {
        Block *b = q->head;
        q->head = b->next;
        release_block(q, b);
      }
      afree(q);
    }
    delete map;
  }
  queues = copyqueues = nullptr;
  delete queuedcopies;
  queuedcopies = nullptr;
  while (spare) {
    Block *b = spare;
    spare = b->next;
    afree(b);
  }
  sparecount = 0;
  turnhead = turntail = nullptr;
  waitingtotal = 0;
  delete sendwork;
  delete sendroom;
  sendwork = sendroom = nullptr;
}

static void free_state() {
  for (Link *l = LLGetHead(&socketlist); l; l = l->next) {
    SocketRecord *s = static_cast<SocketRecord *>(l->data);
    if (s->sock >= 0) close(s->sock);
    afree(s);
  }
  LLEmpty(&socketlist);
  LLEnum(&packethandlers, afree);
  LLEmpty(&packethandlers);
  cleancount = 0;
  std::lock_guard<std::mutex> g(trustmtx);
  delete trusted;
  trusted = nullptr;
}

static long read_maxcopies() {
  ConfigIface *cfg = GetIface<ConfigIface>(mm, I_CONFIG);
  if (!cfg) return DEFAULT_QUEUEDCOPIES;
  int n = cfg->GetInt(GLOBAL, "Net", "MaxQueuedCopies", DEFAULT_QUEUEDCOPIES);
  mm->ReleaseInterface(cfg);
  return n < 0 ? 0 : n;
}

EXPORT int MM_net(ModmanIface *mm_, int action) {
  if (action == MODACT_LOAD) {
    mm = mm_;
    lm = GetIface<LogmanIface>(mm, I_LOGMAN);
    if (!lm) return 1;
    enc.store(nullptr);
    extralocs = 100;
    LLInit(&socketlist);
    LLInit(&packethandlers);
    cleancount = 0;
    {
      std::lock_guard<std::mutex> g(trustmtx);
      trusted = new std::unordered_set<uint64_t>;
    }
    stopping.store(false);
    wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakefd < 0)
      Error(EXIT_OUT_OF_MEMORY, "can't create the receive thread's wake-up descriptor");
    long copies = read_maxcopies();
    {
      std::lock_guard<std::mutex> g(sendmtx);
      sendwork = new std::condition_variable;
      sendroom = new std::condition_variable;
      queues = new std::unordered_map<uint64_t, SendQueue *>;
      copyqueues = new std::unordered_map<uint64_t, SendQueue *>;
      queuedcopies = new std::unordered_map<uint64_t, long>;
      sweepat = copysweepat = SWEEPQUEUES;
      queuedbytes = copybytes = 0;
      maxcopies = copies;
      droppedfanouts = 0;
      droplogged_ns = 0;
      sending = sendwanted = sendstop = false;
      sendrunning = true;
    }
    if (pthread_create(&sendthd, nullptr, SendThread, nullptr))
      Error(EXIT_OUT_OF_MEMORY, "can't create send thread");
    if (pthread_create(&thd, nullptr, ReceiveThread, nullptr))
      Error(EXIT_OUT_OF_MEMORY, "can't create receive thread");
    mm->RegInterface(&netint);
    return 0;
  } else if (action == MODACT_UNLOAD) {
    if (mm->UnregInterface(&netint)) return 1;
    stopping.store(true);
    wake_receiver();
    pthread_join(thd, nullptr);
    // What is queued still leaves before the sockets close.
    {
      std::lock_guard<std::mutex> g(sendmtx);
      sendstop = true;
      sendwork->notify_one();
    }
    pthread_join(sendthd, nullptr);
    {
      std::lock_guard<std::mutex> g(sendmtx);
      sendrunning = false;
    }
    close(wakefd);
    wakefd = -1;
    // Nothing can reach the sockets once the interface is withdrawn; a later load
    // starts with an empty list instead of shadowing its locations with stale ones.
    free_state();
    free_queues();
    mm->ReleaseInterface(lm);
    return 0;
  }
  return 1;
}
