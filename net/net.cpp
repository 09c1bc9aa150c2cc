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
#include <unordered_map>
#include <unordered_set>

#include "config/config.h"
#include "core/logman.h"
#include "net/net_internal.h"
#include "util/metrics.h"
#include "util/mutex.h"

using namespace netmod;

// Sockets are created, given an endpoint and then bound or connected, each step finding its record
// by location number. One thread polls the watched sockets and drains them; ReceivePacket decrypts
// a datagram, picks the handlers for its location and first byte, and falls back to the
// unhandled-packet callbacks. A handler may call ReceivePacket again for a message inside the
// datagram, which is then not decrypted a second time. Outgoing packets go through queues emptied
// by a second thread. Loading builds all state before starting the threads, and unloading joins
// both before freeing it.
#define MAXTYPES 256
// The capacity of the socket set the receive thread waits on.
#define MAXWATCHED 64
// The longest poll sleeps in milliseconds, so a stop is noticed within about a second even without
// a wake-up.
#define WAITMILLIS 1000
// Handlers for one location and type are few; more than this spill to the heap.
#define FEWHANDLERS 16

// One socket under its location. With server nonzero the endpoint is the local address to bind;
// otherwise it is the remote one to connect to. SendPacket also takes it as its destination. sock
// is negative when socket() failed; the record is listed all the same.
struct SocketRecord {
  int location;
  int sock;
  sockaddr_in endpoint;
  byte server;
};

// One registration: func runs for messages on the location whose first byte, after decryption,
// equals type.
struct PacketHandler {
  int location;
  byte type;
  PacketFunc func;
};

// What the receive thread needs of a socket, kept apart from SocketRecord so that the whole set
// can be copied with one memcpy under the lock.
struct Watched {
  int sock;
  int location;
};

static ModmanIface *mm;

// The send lock is taken inside any of these, never the reverse.
static Mutex locmtx ACQUIRED_BEFORE(sendmtx);
static Mutex socketmtx ACQUIRED_BEFORE(sendmtx);
static Mutex packetmtx ACQUIRED_BEFORE(sendmtx);

// The last location number handed out.
static int extralocs GUARDED_BY(locmtx);
static LinkedList socketlist GUARDED_BY(socketmtx);
// The first cleancount entries are in use. Sockets are only appended while the module is loaded,
// so an entry never moves.
static Watched cleanfds[MAXWATCHED] GUARDED_BY(socketmtx);
static int cleancount GUARDED_BY(socketmtx);
static LinkedList packethandlers GUARDED_BY(packetmtx);
// Logged-in zones, by PeerId; under trustmtx, which is held with no other lock taken
// inside it (the cipher and the core protocol ask IsTrusted under their tables' locks).
static Mutex trustmtx ACQUIRED_BEFORE(sendmtx);
static std::unordered_set<uint64_t> *trusted GUARDED_BY(trustmtx) PT_GUARDED_BY(trustmtx);

static pthread_t thd;
// Wakes the receive thread for a stop or a newly watched socket.
static int wakefd = -1;

static int CreateNewLocation();
static void CreateNewSocket(int loc, byte server);
static void CreateNewEndpoint(int loc, const char *address, int port);
static int ConnectToLocation(int loc);
static void SetLocationEndpoint(int loc, const sockaddr_in *address);
static void AddPacket(int loc, byte type, PacketFunc func);
static void RemovePacket(int loc, byte type, PacketFunc func);
static void SendPacket(int loc, byte *data, int len);
static void RegisterEncryption(EncIface *cipher);
static void TrustPeer(int loc, const sockaddr_in *peer);
static int IsTrusted(const sockaddr_in *peer);
static void ForgetPeer(int loc, const sockaddr_in *peer);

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

// Returns the first record of that location, or null. Its fields may change once socketmtx is
// released, so callers copy out what they need before unlocking and afterwards only test the
// pointer for null.
static SocketRecord *find_socket(int loc) REQUIRES(socketmtx) {
  for (Link *l = LLGetHead(&socketlist); l; l = l->next) {
    SocketRecord *s = static_cast<SocketRecord *>(l->data);
    if (s->location == loc) return s;
  }
  return nullptr;
}

// Adds 1 to the eventfd's counter, which makes poll return. Several wake-ups before the thread
// reads the counter merge into one, which suffices because it rereads the stop flag and the whole
// watch list each round.
static void wake_receiver() {
  uint64_t one = 1;
  ssize_t r = write(wakefd, &one, sizeof(one));
  (void)r;
}

static int CreateNewLocation() {
  MutexLock g(locmtx);
  // Loading sets the counter to 100, so the first call returns 101 and the next 102; numbers are
  // not reused until the module is loaded again.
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
    // The socket must not block: the receive thread serves all sockets in turn, and a blocking
    // read on an empty one would hold up the rest.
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
  UniqueLock g(socketmtx);
  // The capacity test and the append share one hold of the lock, so two callers cannot take the
  // same slot. With 63 sockets watched the next one gets slot 63; the one after that is refused.
  if (s->sock >= 0 && cleancount < MAXWATCHED) {
    cleanfds[cleancount++] = {s->sock, loc};
    watched = true;
  } else if (s->sock >= 0) {
    // A socket nobody reads would swallow what is sent to it without a trace.
    refused = true;
  }
  if (!refused) LLAddLast(&socketlist, s);
  g.unlock();
  // Without this the thread would go on polling its old copy of the set until a datagram or the
  // timeout ended the wait.
  if (watched) wake_receiver();
  if (refused) {
    lm->Log(L_ERROR, "<net> socket at loc %u refused: the receive thread watches %d already", loc,
            MAXWATCHED);
    // The refused record was never listed, so no other thread can hold it and it is freed without
    // the lock.
    close(s->sock);
    afree(s);
  }
}

static void CreateNewEndpoint(int loc, const char *address, int port) {
  UniqueLock g(socketmtx);
  SocketRecord *s = find_socket(loc);
  if (s) {
    memset(&s->endpoint, 0, sizeof(s->endpoint));
    s->endpoint.sin_family = AF_INET;
    s->endpoint.sin_port = htons(static_cast<uint16_t>(port));
    // A null address means every local interface, which is of use to a server socket.
    s->endpoint.sin_addr.s_addr = address ? inet_addr(address) : htonl(INADDR_ANY);
  }
  g.unlock();
  if (!s) lm->Log(L_ERROR, "<net> cant create endpoint on nonexistent socket at loc %u", loc);
}

static int ConnectToLocation(int loc) {
  UniqueLock g(socketmtx);
  SocketRecord *s = find_socket(loc);
  SocketRecord copy;
  // The copy lets bind, connect and the logging run without socketmtx, which the receive thread
  // and senders need.
  if (s) copy = *s;
  g.unlock();
  if (!s) {
    lm->Log(L_ERROR, "<net> cant connect to nonexistent socket at loc %u", loc);
    return 0;
  }

  const sockaddr *ep = reinterpret_cast<const sockaddr *>(&copy.endpoint);
  if (copy.server) {
    if (bind(copy.sock, ep, sizeof(copy.endpoint)) < 0) {
      // Logging may change errno, so the value is saved at once and put back for printerror, then
      // again for the caller.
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
  UniqueLock g(socketmtx);
  SocketRecord *s = find_socket(loc);
  if (s) memcpy(&s->endpoint, address, sizeof(s->endpoint));
  g.unlock();
  if (!s) lm->Log(L_ERROR, "<net> cant set endpoint on nonexistent socket at loc %u", loc);
}

// Duplicates are not looked for: a function added twice for the same location and type runs twice
// per message.
static void AddPacket(int loc, byte type, PacketFunc func) {
  PacketHandler *h = static_cast<PacketHandler *>(amalloc(sizeof(PacketHandler)));
  h->location = loc;
  h->type = type;
  h->func = func;
  MutexLock g(packetmtx);
  LLAddLast(&packethandlers, h);
}

static void RemovePacket(int, byte type, PacketFunc func) {
  PacketHandler *found = nullptr;
  UniqueLock g(packetmtx);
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

// Sends to the endpoint stored for the location. The address is copied under the lock and the lock
// released first, since SendPacketToFrom may look the socket up itself.
static void SendPacket(int loc, byte *data, int len) {
  UniqueLock g(socketmtx);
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
bool netmod::socket_of(int loc, int *sock) {
  UniqueLock g(socketmtx);
  SocketRecord *s = find_socket(loc);
  if (s) *sock = s->sock;
  g.unlock();
  if (!s) lm->Log(L_ERROR, "<net> cant send to nonexistent socket at loc %u", loc);
  return s != nullptr;
}

// Runs once per datagram and once more for each message a handler passes back in. dispatchdepth
// tells the two apart: 0 on entry means a datagram straight from a socket. An empty message is
// ignored, so reading data[0] is valid below.
void netmod::ReceivePacket(int loc, byte *data, int len, sockaddr_in *sender) {
  if (len < 1) return;
  // Each message decides anew whether its copies are queued.
  verdict = 0;

  UniqueLock sg(socketmtx);
  bool known = find_socket(loc) != nullptr;
  sg.unlock();
  if (!known) {
    lm->Log(L_ERROR, "<net> cant receive on nonexistent socket at loc %u", loc);
    return;
  }

  // These callbacks come before decryption, so for an outer datagram they see the bytes as they
  // arrived.
  DoCallbacks<PacketArrivedFunc>(mm, CB_PACKETARRIVED, loc, data, len, sender);

  // Set up once per outer datagram and shared by the messages nested in it. A 100-byte datagram
  // starts with 100 plus DATAGRAM_OVERHEAD left, and the limit applies only to a peer that is not
  // in the trusted set.
  if (dispatchdepth == 0) {
    budget.peer = PeerId(sender);
    budget.left = len + DATAGRAM_OVERHEAD;
    budget.withheld = false;
    {
      MutexLock g(trustmtx);
      budget.limited = trusted->count(budget.peer) == 0;
    }
    // Decryption works in place, so it must come before the type byte is read. Nested messages are
    // already plain, and a second pass would garble them.
    EncIface *cipher = enc.load();
    if (cipher) cipher->Decrypt(sender, data, len);
  }

  byte type = data[0];
  PacketFunc few[FEWHANDLERS];
  PacketFunc *funcs = few;
  int count = 0;
  UniqueLock pg(packetmtx);
  for (Link *l = LLGetHead(&packethandlers); l; l = l->next) {
    PacketHandler *h = static_cast<PacketHandler *>(l->data);
    if (h->location != loc || h->type != type) continue;
    if (count == FEWHANDLERS && funcs == few) {
      // The seventeenth match moves the list to the heap. The count of all registered handlers
      // bounds the matches, and it cannot change while packetmtx is held, so one allocation is
      // enough.
      funcs = static_cast<PacketFunc *>(
          amalloc(sizeof(PacketFunc) * static_cast<size_t>(LLCount(&packethandlers))));
      memcpy(funcs, few, sizeof(few));
    }
    // The function pointer is copied rather than the record, because RemovePacket may free the
    // record while the handlers run. A handler removed by then still gets this message.
    funcs[count++] = h->func;
  }
  pg.unlock();

  // Handlers run outside packetmtx: they may add or remove handlers.
  dispatchdepth++;
  byte handled = 0;
  // Every matching handler runs, even after one has accepted the message; the fallback callbacks
  // below stop at the first that accepts it.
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
  // Only the outermost message ends the dispatch, after all nested ones have returned.
  if (dispatchdepth == 0) dispatch_done();

  // Short billing messages and unknown types end here too.
  if (!handled) {
    metrics::count(metrics::traffic.datagrams_malformed);
    lm->Log(L_WARN, "<net> unhandled packet type on %u: %02x", loc, type);
  }
}

static void RegisterEncryption(EncIface *cipher) {
  // The pointer is atomic, so packet paths read it without a lock. Null means packets pass
  // unchanged.
  enc.store(cipher);
}

static void TrustPeer(int, const sockaddr_in *peer) {
  MutexLock g(trustmtx);
  trusted->insert(PeerId(peer));
}

static int IsTrusted(const sockaddr_in *peer) {
  MutexLock g(trustmtx);
  return trusted->count(PeerId(peer)) != 0;
}

// Clears what is kept about a peer, step by step: sends, trust, cipher state, then the listeners.
// Each lock is released before the next step, so the cipher can take its own lock and the
// callbacks run with none of these held.
static void ForgetPeer(int loc, const sockaddr_in *peer) {
  {
    UniqueLock lk(sendmtx);
    wait_sent_to(lk, PeerId(peer));
    if (dispatchdepth > 0 && forgottencount < MAXFORGOTTEN)
      forgotten[forgottencount++] = PeerId(peer);
  }
  {
    MutexLock g(trustmtx);
    trusted->erase(PeerId(peer));
  }
  EncIface *cipher = enc.load();
  if (cipher) cipher->ForgetPeer(peer);
  DoCallbacks<PeerGoneFunc>(mm, CB_PEERGONE, loc, peer);
}

static void *ReceiveThread(void *) {
  pollfd fds[MAXWATCHED + 1];
  Watched watched[MAXWATCHED];
  while (!stopping.load()) {
    int count;
    {
      // Polling a private copy keeps socketmtx free during the wait, so sockets can be added
      // meanwhile.
      MutexLock g(socketmtx);
      count = cleancount;
      memcpy(watched, cleanfds, sizeof(Watched) * static_cast<size_t>(count));
    }

    fds[0] = {wakefd, POLLIN, 0};
    for (int i = 0; i < count; i++) fds[i + 1] = {watched[i].sock, POLLIN, 0};
    // A timeout or an interrupted poll only starts the next round, which checks the stop flag and
    // takes a fresh copy of the set.
    if (poll(fds, static_cast<nfds_t>(count) + 1, WAITMILLIS) <= 0) continue;

    if (fds[0].revents) {
      uint64_t v;
      // Reading resets the counter to zero; left unread, it would make every later poll return at
      // once.
      ssize_t r = read(wakefd, &v, sizeof(v));
      (void)r;
    }
    // The log lines of the datagrams at hand are taken when the socket runs dry, many
    // at a time, not each with a wake-up of the logging thread.
    if (lm->Hold) lm->Hold(1);
    // POLLERR counts as well, since a pending socket error keeps poll returning at once until a
    // call on the socket collects it.
    for (int i = 0; i < count && !stopping.load(); i++)
      if (fds[i + 1].revents & (POLLIN | POLLERR))
        drain_socket(watched[i].sock, watched[i].location);
    if (lm->Hold) lm->Hold(0);
  }
  drop_receive_buffers();
  return nullptr;
}

static void free_queues() {
  MutexLock g(sendmtx);
  for (auto *map : {queues, copyqueues}) {
    for (auto &e : *map) {
      SendQueue *q = e.second;
      while (q->head) {
        Block *b = q->head;
        // The successor is taken before the block is released, as the block may not be read
        // afterwards.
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

// The threads have stopped: the locks are taken only for the analysis.
static void free_state() {
  {
    MutexLock g(socketmtx);
    for (Link *l = LLGetHead(&socketlist); l; l = l->next) {
      SocketRecord *s = static_cast<SocketRecord *>(l->data);
      if (s->sock >= 0) close(s->sock);
      afree(s);
    }
    LLEmpty(&socketlist);
    cleancount = 0;
  }
  {
    MutexLock g(packetmtx);
    LLEnum(&packethandlers, afree);
    LLEmpty(&packethandlers);
  }
  MutexLock g(trustmtx);
  delete trusted;
  trusted = nullptr;
}

static long read_maxcopies() {
  // The configuration is optional and held only for this read. A missing module gives the default,
  // and a negative setting such as -5 counts as 0.
  ConfigIface *cfg = GetIface<ConfigIface>(mm, I_CONFIG);
  if (!cfg) return DEFAULT_QUEUEDCOPIES;
  int n = cfg->GetInt(GLOBAL, "Net", "MaxQueuedCopies", DEFAULT_QUEUEDCOPIES);
  mm->ReleaseInterface(cfg);
  return n < 0 ? 0 : n;
}

MODULE_NEEDS(net, {I_LOGMAN, &lm});

static int load() {
  if (!GetNeeds(mm, needs_net)) return 1;
  enc.store(nullptr);
  {
    MutexLock g(locmtx);
    extralocs = 100;
  }
  {
    MutexLock g(socketmtx);
    LLInit(&socketlist);
    cleancount = 0;
  }
  {
    MutexLock g(packetmtx);
    LLInit(&packethandlers);
  }
  {
    MutexLock g(trustmtx);
    trusted = new std::unordered_set<uint64_t>;
  }
  stopping.store(false);
  wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakefd < 0) Error(EXIT_OUT_OF_MEMORY, "can't create the receive thread's wake-up descriptor");
  // Read before sendmtx is taken, so no configuration call runs under the send lock.
  long copies = read_maxcopies();
  {
    MutexLock g(sendmtx);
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
  // Published last, so whoever obtains the interface finds the sockets' lists, the queues and both
  // threads ready.
  mm->RegInterface(&netint);
  return 0;
}

static int unload() {
  // If the interface cannot be withdrawn, the unload stops here with everything still running.
  if (mm->UnregInterface(&netint)) return 1;
  stopping.store(true);
  wake_receiver();
  // The receive thread ends first because its handlers may still send; the send thread is told to
  // stop only when no handler can run any more.
  pthread_join(thd, nullptr);
  // What is queued still leaves before the sockets close.
  {
    MutexLock g(sendmtx);
    sendstop = true;
    sendwork->notify_one();
  }
  pthread_join(sendthd, nullptr);
  {
    MutexLock g(sendmtx);
    sendrunning = false;
  }
  close(wakefd);
  wakefd = -1;
  // Nothing can reach the sockets once the interface is withdrawn; a later load
  // starts with an empty list instead of shadowing its locations with stale ones.
  free_state();
  free_queues();
  ReleaseNeeds(mm, needs_net);
  return 0;
}

EXPORT int MM_net(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
