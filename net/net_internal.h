// What the files of the net module share: the state of the send queues, what the receive
// thread keeps per dispatch, and the functions each side calls of the other. Private to
// the module; no other module includes it.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <unordered_map>

#include "core/logman.h"
#include "net/net.h"
#include "util/mutex.h"

#define MAXPACKET 1024

// Named rather than anonymous, since the files share it; it keeps these names apart from
// those the executable exports to library modules.
namespace netmod {

inline LogmanIface *lm;
inline std::atomic<EncIface *> enc;

// Set at unload: the receive thread stops reading.
inline std::atomic<bool> stopping;

// Inner packets the core layer unwraps re-enter ReceivePacket on the same thread;
// they were deciphered with the datagram that carried them.
inline thread_local int dispatchdepth;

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
// dispatch ends (on the receive thread, when the batch of datagrams read with it ends),
// unless it filled a batch; then the sending thread takes over.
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
  // Told apart from an earlier queue of the same destination, swept once empty, whose
  // counts a dispatch may still wait for.
  uint64_t made;
};

// Guards everything below. Taken inside any other lock of this module and of its callers;
// nothing is locked while it is held, and no system call is made with it held.
inline Mutex sendmtx;
// The sending thread waits on sendwork for work or the stop, other threads on sendroom for
// room in the queues. Made at load and deleted at unload: a process that ends without
// unloading the module must not wait at exit, in their destructors, for the sending thread
// that still waits on one.
inline std::condition_variable *sendwork GUARDED_BY(sendmtx), *sendroom GUARDED_BY(sendmtx);
inline std::unordered_map<uint64_t, SendQueue *> *queues GUARDED_BY(sendmtx) PT_GUARDED_BY(sendmtx),
    *copyqueues GUARDED_BY(sendmtx) PT_GUARDED_BY(sendmtx);
inline size_t sweepat GUARDED_BY(sendmtx), copysweepat GUARDED_BY(sendmtx);
inline uint64_t queuesmade GUARDED_BY(sendmtx);
inline SendQueue *turnhead GUARDED_BY(sendmtx), *turntail GUARDED_BY(sendmtx);
inline Block *spare GUARDED_BY(sendmtx);
inline int sparecount GUARDED_BY(sendmtx);
inline long queuedbytes GUARDED_BY(sendmtx), copybytes GUARDED_BY(sendmtx);
inline int waitingtotal GUARDED_BY(sendmtx);
// Copies queued and not yet sent, by the PeerId of the sender whose message queued them (0
// outside a dispatch); a sender with none has no entry.
inline std::unordered_map<uint64_t, long> *queuedcopies GUARDED_BY(sendmtx) PT_GUARDED_BY(sendmtx);
inline long maxcopies GUARDED_BY(sendmtx);
// Fan-outs dropped since the last log line, the sender of the latest, and when the last
// line was logged.
inline long droppedfanouts GUARDED_BY(sendmtx);
inline uint64_t droppedfrom GUARDED_BY(sendmtx);
inline bool droppedbybytes GUARDED_BY(sendmtx);
inline int64_t droplogged_ns GUARDED_BY(sendmtx);
// Whether the copies of the message being handled on this thread are queued (1) or
// dropped (-1), once its first copies or its CopiesRoom decided it; 0 before.
inline thread_local int verdict;
// What the dispatch on this thread queued: how many datagrams, and where, with the count
// its queue will have sent once they have all left (the last per queue, at most BATCH).
struct Ticket {
  uint64_t key;
  bool copies;
  uint64_t made;
  uint64_t sent;
};
inline thread_local int queuedhere;
// The receive thread is dispatching a batch of datagrams read together: what a dispatch
// queued may wait for the batch's end (batch_done) and leave with what the others queued.
inline thread_local bool inbatch;
inline thread_local int ticketcount;
inline thread_local Ticket tickets[BATCH];
// The peers forgotten during the dispatch on this thread (a few at the most: a zone's
// logoff, or its login from another address).
#define MAXFORGOTTEN 8
inline thread_local int forgottencount;
inline thread_local uint64_t forgotten[MAXFORGOTTEN];
// A batch (or a single datagram) is being sent outside the lock; only one at a time, so
// that nothing overtakes what was queued before it.
inline bool sending GUARDED_BY(sendmtx);
// The sending thread serves the queues until they are empty.
inline bool sendwanted GUARDED_BY(sendmtx);
inline bool sendstop GUARDED_BY(sendmtx);
inline bool sendrunning GUARDED_BY(sendmtx);
inline pthread_t sendthd;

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
inline thread_local ReplyBudget budget;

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

inline int copies_size(const Copies &c) {
  return 2 + static_cast<int>(sizeof c) + c.len + c.count * c.patchlen;
}

// net.cpp; socket_of takes socketmtx.
bool socket_of(int loc, int *sock);
void ReceivePacket(int loc, byte *data, int len, sockaddr_in *sender);

// net_receive.cpp; on the receive thread.
void drain_socket(int sock, int loc);
void drop_receive_buffers();

// net_errors.cpp; logs errno as its socket-error number and text.
void printerror(const char *text);

// net_queue.cpp; under sendmtx, but for the interface's CopiesRoom and SendCopies.
void release_block(const SendQueue *q, Block *b) REQUIRES(sendmtx);
void take_turn(SendQueue *q) REQUIRES(sendmtx);
void queue_datagram(UniqueLock &lk, int sock, const sockaddr_in *dest, const byte *data, int len)
    REQUIRES(sendmtx);
void count_sent_copies(uint64_t origin, long n) REQUIRES(sendmtx);
int CopiesRoom() EXCLUDES(sendmtx);
void SendCopies(sockaddr_in *dest, int loc, const byte *data, int len, int patchoff, int patchlen,
                const byte *patches, int count) EXCLUDES(sendmtx);

// net_send.cpp; want_sender, send_batch and wait_sent_to under sendmtx, the others take it.
void want_sender() REQUIRES(sendmtx);
void send_batch() REQUIRES(sendmtx);
void wait_sent_to(UniqueLock &lk, uint64_t id) REQUIRES(sendmtx);
void dispatch_done() EXCLUDES(sendmtx);
void batch_done() EXCLUDES(sendmtx);
void *SendThread(void *);
int SendPacketToFrom(sockaddr_in *dest, int loc, byte *data, int len) EXCLUDES(sendmtx);

}  // namespace netmod
