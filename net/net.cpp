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
#include <mutex>
#include <unordered_set>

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
// Logged-in zones, by PeerId; under trustmtx, which nests inside no other lock.
static std::mutex trustmtx;
static std::unordered_set<uint64_t> *trusted;

static pthread_t thd;
static std::atomic<bool> stopping;
// Wakes the receive thread for a stop or a newly watched socket.
static int wakefd = -1;

// Inner packets the core layer unwraps re-enter ReceivePacket on the same thread;
// they were deciphered with the datagram that carried them.
static thread_local int dispatchdepth;

// Datagrams sent while the receive thread dispatches one go out together, with one
// sendmmsg per batch, when the dispatch ends or once a batch is full: a fan-out to
// thousands of players then costs a system call per batch instead of one per datagram.
// Sends from other threads meanwhile join the same batch, so datagrams leave in the
// order in which they were sent.
#define BATCH 64

struct Outgoing {
  int sock;
  int len;
  sockaddr_in dest;
  byte data[MAXPACKET];
};

static std::mutex batchmtx;
// Under batchmtx: the threads inside a dispatch; datagrams are batched while any is.
static int dispatchers;
static int batched;
static Outgoing batch[BATCH];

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
    .ForgetPeer = ForgetPeer,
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

// Under batchmtx. Each datagram is tried once, as a sendto of its own would be; one that
// fails is reported and the rest go on.
static void flush_batch() {
  mmsghdr msgs[BATCH];
  iovec iov[BATCH];
  for (int i = 0; i < batched; i++) {
    iov[i] = {batch[i].data, static_cast<size_t>(batch[i].len)};
    memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_name = &batch[i].dest;
    msgs[i].msg_hdr.msg_namelen = sizeof batch[i].dest;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int i = 0;
  while (i < batched) {
    // One call per run of datagrams for the same socket.
    int n = 1;
    while (i + n < batched && batch[i + n].sock == batch[i].sock) n++;
    int sent = sendmmsg(batch[i].sock, &msgs[i], static_cast<unsigned>(n), 0);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      printerror("send failed");
      sent = 1;
    }
    i += sent;
  }
  batched = 0;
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

static int SendPacketToFrom(sockaddr_in *dest, int loc, byte *data, int len) {
  std::unique_lock<std::mutex> sg(socketmtx);
  SocketRecord *s = find_socket(loc);
  int sock = s ? s->sock : -1;
  sg.unlock();
  if (!s) {
    lm->Log(L_ERROR, "<net> cant send to nonexistent socket at loc %u", loc);
    return 0;
  }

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
  {
    std::lock_guard<std::mutex> g(batchmtx);
    if (dispatchers > 0 && len > 0 && len <= MAXPACKET) {
      Outgoing &o = batch[batched++];
      o.sock = sock;
      o.len = len;
      o.dest = *dest;
      memcpy(o.data, data, static_cast<size_t>(len));
      if (batched == BATCH) flush_batch();
      return 1;
    }
  }
  if (sendto(sock, data, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr *>(dest),
             sizeof(*dest)) < 0)
    printerror("send failed");
  return 1;
}

static void ReceivePacket(int loc, byte *data, int len, sockaddr_in *sender) {
  if (len < 1) return;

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
  if (dispatchdepth == 0) {
    std::lock_guard<std::mutex> g(batchmtx);
    dispatchers++;
  }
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
  if (dispatchdepth == 0) {
    std::lock_guard<std::mutex> g(batchmtx);
    flush_batch();
    dispatchers--;
  }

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

static void ForgetPeer(int loc, const sockaddr_in *peer) {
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
    for (int i = 0; i < count && !stopping.load(); i++)
      if (fds[i + 1].revents & (POLLIN | POLLERR))
        drain_socket(watched[i].sock, watched[i].location);
  }
  return nullptr;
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
    if (wakefd < 0) Error(5, "can't create the receive thread's wake-up descriptor");
    if (pthread_create(&thd, nullptr, ReceiveThread, nullptr))
      Error(5, "can't create receive thread");
    mm->RegInterface(&netint);
    return 0;
  } else if (action == MODACT_UNLOAD) {
    if (mm->UnregInterface(&netint)) return 1;
    stopping.store(true);
    wake_receiver();
    pthread_join(thd, nullptr);
    close(wakefd);
    wakefd = -1;
    // Nothing can reach the sockets once the interface is withdrawn; a later load
    // starts with an empty list instead of shadowing its locations with stale ones.
    free_state();
    mm->ReleaseInterface(lm);
    return 0;
  }
  return 1;
}
