// The core protocol: connection, acknowledgement, time sync, and the unwrapping of
// reliable packets, clusters, streams and chunks.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <unordered_map>

#include "config/config.h"
#include "core/logman.h"
#include "net/proto_core.h"
#include "net/recency.h"
#include "util/mutex.h"

// Bound of a reassembled stream or chunked packet; nothing a zone sends comes close.
#define MAXASSEMBLED 65536
// Senders that are not logged-in zones with a stream or chunk collection open at most,
// unless "Net":"ReassemblySenders" says otherwise; one more drops the packet of the one
// of them that added to it longest ago.
#define DEFAULT_SENDERS 64

enum : byte {
  CORE_LOGIN = 0x01,
  CORE_KEYRESPONSE = 0x02,
  CORE_RELIABLE = 0x03,
  CORE_ACK = 0x04,
  CORE_SYNC = 0x05,
  CORE_SYNCRESPONSE = 0x06,
  CORE_DISCONNECT = 0x07,
  CORE_CHUNK = 0x08,
  CORE_LASTCHUNK = 0x09,
  CORE_STREAM = 0x0A,
  CORE_STREAMCANCEL = 0x0B,
  CORE_STREAMCANCELACK = 0x0C,
  CORE_CLUSTER = 0x0E,
};

// One sender's open stream and chunk collection. A sender has one while either is
// open, so senders cannot add to, cancel or complete each other's packets.
struct Assembly {
  uint64_t id;
  sockaddr_in addr;
  // Most recently added to first, in the list of its kind (see PeerTable).
  Assembly *newer, *older;
  bool trusted;
  byte *stream;
  int streamsize;
  int maxstreamsize;
  // The pieces of the chunks, without their headers.
  byte *chunkdata;
  int chunkcap;
  // The lengths of the chunk packets with their headers, and their count.
  int chunksum;
  int chunksnum;
};

static ModmanIface *mm;
static LogmanIface *lm;
static ConfigIface *cfg;
static NetIface *net;

// Used only on the receive thread.
static uint32_t lastsync;

// The sender table; the receive thread and a zone's disconnect on any thread change it.
// Never held while a packet is dispatched; net's trust lock is taken inside it.
static Mutex asmmtx;
static std::unordered_map<uint64_t, Assembly *> *assemblies GUARDED_BY(asmmtx)
    PT_GUARDED_BY(asmmtx);
static PeerTable<Assembly> table GUARDED_BY(asmmtx);
static int maxsenders GUARDED_BY(asmmtx);

// Packets inside the datagram being unwrapped on this thread, around the one at hand.
static thread_local int nesting;

static void UseCoreProtocol(int loc);
static void StopUsingCoreProtocol(int loc);

static CoreIface coreint = {
    .head = INTERFACE_HEAD_INIT(I_CORE, "core"),
    .UseCoreProtocol = UseCoreProtocol,
    .StopUsingCoreProtocol = StopUsingCoreProtocol,
};

// Call with asmmtx held, as for every helper down to drop_all.
static void free_assembly(Assembly *a) REQUIRES(asmmtx) {
  table.unlink(a);
  assemblies->erase(a->id);
  afree(a->stream);
  afree(a->chunkdata);
  afree(a);
}

static Assembly *find_assembly(const sockaddr_in *sender) REQUIRES(asmmtx) {
  auto it = assemblies->find(PeerId(sender));
  return it == assemblies->end() ? nullptr : it->second;
}

static Assembly *get_assembly(int loc, const sockaddr_in *sender) REQUIRES(asmmtx) {
  Assembly *a = find_assembly(sender);
  if (a) {
    table.touch(a);
    return a;
  }
  bool trusted;
  if (Assembly *o = table.room_for(sender, maxsenders, net, &trusted)) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &o->addr.sin_addr, ip, sizeof ip);
    lm->Log(L_WARN, "<core> packet in pieces from %s:%u on %u dropped: more than %d senders", ip,
            (unsigned)ntohs(o->addr.sin_port), loc, maxsenders);
    free_assembly(o);
  }
  a = static_cast<Assembly *>(amalloc(sizeof(Assembly)));
  a->id = PeerId(sender);
  a->addr = *sender;
  (*assemblies)[a->id] = a;
  table.push(a, trusted);
  return a;
}

// Frees the sender's entry once nothing of it is open.
static void release_if_idle(Assembly *a) REQUIRES(asmmtx) {
  if (!a->stream && !a->chunksnum) free_assembly(a);
}

static void end_stream(Assembly *a) REQUIRES(asmmtx) {
  afree(a->stream);
  a->stream = nullptr;
  a->streamsize = a->maxstreamsize = 0;
}

static void drop_chunks(Assembly *a) REQUIRES(asmmtx) {
  afree(a->chunkdata);
  a->chunkdata = nullptr;
  a->chunkcap = a->chunksum = a->chunksnum = 0;
}

static void drop_all() REQUIRES(asmmtx) {
  while (Assembly *a = table.any()) free_assembly(a);
}

static void peergone(int, const sockaddr_in *peer) {
  MutexLock g(asmmtx);
  Assembly *a = assemblies ? find_assembly(peer) : nullptr;
  if (a) free_assembly(a);
}

static void reply(int loc, sockaddr_in *sender, byte *pkt, int len) {
  net->SendPacketToFrom(sender, loc, pkt, len);
}

static void dispatch_inner(int loc, byte *data, int len, sockaddr_in *sender) {
  nesting++;
  net->ReceivePacket(loc, data, len, sender);
  nesting--;
}

// A packet may lie inside at most this many others; every real zone stays within
// it. Deeper nesting only recurses: a chunk collection of last chunks would nest
// itself until the stack ran out, and each level may hold a joined packet.
#define MAXNESTING 4

static bool may_unwrap(int loc, int len) {
  if (nesting < MAXNESTING) return true;
  lm->Log(L_MALICIOUS, "<core> packet of %d bytes on %u dropped: nested more than %d deep", len,
          loc, MAXNESTING);
  return false;
}

static void handle_stream(int loc, byte *data, int len, sockaddr_in *sender) {
  uint32_t total = get_u32(data + 2);
  int piece = len - 6;

  UniqueLock g(asmmtx);
  Assembly *a = find_assembly(sender);
  if (!a || !a->stream) {
    if (total > MAXASSEMBLED) {
      g.unlock();
      lm->Log(L_WARN, "<core> stream of %u bytes on %u refused: more than %u", total, loc,
              MAXASSEMBLED);
      return;
    }
    a = get_assembly(loc, sender);
    a->maxstreamsize = static_cast<int>(total);
    a->streamsize = 0;
    a->stream = static_cast<byte *>(amalloc(total ? total : 1));
  } else {
    table.touch(a);
  }

  bool toomuch = a->streamsize + piece > a->maxstreamsize;
  if (!toomuch) {
    memcpy(a->stream + a->streamsize, data + 6, static_cast<size_t>(piece));
    a->streamsize += piece;
  }

  byte *joined = nullptr;
  int size = 0;
  if (static_cast<uint32_t>(a->streamsize) >= total) {
    // Detached before dispatch: the joined packet may itself carry stream packets.
    joined = a->stream;
    size = a->streamsize;
    a->stream = nullptr;
    a->streamsize = a->maxstreamsize = 0;
    release_if_idle(a);
  }
  g.unlock();

  if (toomuch) {
    printf("too much stream data sent\n");
    fflush(stdout);
  }
  if (joined) {
    dispatch_inner(loc, joined, size, sender);
    afree(joined);
  }
}

static byte handle_chunk(int loc, byte *data, int len, sockaddr_in *sender) {
  UniqueLock g(asmmtx);
  Assembly *a = find_assembly(sender);
  if ((a ? a->chunksum : 0) + len > MAXASSEMBLED) {
    if (a) {
      drop_chunks(a);
      release_if_idle(a);
    }
    g.unlock();
    lm->Log(L_WARN, "<core> chunked packet on %u refused: more than %u bytes", loc, MAXASSEMBLED);
    return 1;
  }
  a = get_assembly(loc, sender);
  int have = a->chunksum - 2 * a->chunksnum;
  int piece = len - 2;
  if (have + piece > a->chunkcap) {
    int cap = a->chunkcap ? a->chunkcap : 256;
    while (cap < have + piece) cap *= 2;
    a->chunkdata = static_cast<byte *>(arealloc(a->chunkdata, static_cast<size_t>(cap)));
    a->chunkcap = cap;
  }
  if (piece > 0) memcpy(a->chunkdata + have, data + 2, static_cast<size_t>(piece));
  a->chunksum += len;
  a->chunksnum++;

  byte *joined = nullptr;
  int size = have + piece;
  if (data[1] == CORE_LASTCHUNK) {
    joined = a->chunkdata ? a->chunkdata : static_cast<byte *>(amalloc(1));
    a->chunkdata = nullptr;
    drop_chunks(a);
    release_if_idle(a);
  }
  g.unlock();

  if (joined) {
    dispatch_inner(loc, joined, size, sender);
    afree(joined);
  }
  return 1;
}

static byte handle_cluster(int loc, byte *data, int len, sockaddr_in *sender) {
  if (len < 3) {
    lm->Log(L_MALICIOUS, "<core> got cluster packet on %u but is too small %u < %u", loc, len, 3);
    return 1;
  }
  for (int pos = 2; pos < len;) {
    int n = data[pos];
    if (pos + 1 + n > len) {
      lm->Log(L_MALICIOUS, "<core> cluster item on %u runs past the end of the packet", loc);
      return 1;
    }
    dispatch_inner(loc, data + pos + 1, n, sender);
    pos += n + 1;
  }
  return 1;
}

static byte login_request(int loc, byte *data, int len, sockaddr_in *sender) {
  if (len < 8) {
    // This line and the stream cancel's go to standard output as written, "recieved" and
    // "nonexistant" included, as they always have: operators' scripts watch for them there.
    printf("CoreLoginRequest packet recieved on %u but is too small %u < %u\n", loc, len, 8);
    fflush(stdout);
    return 0;
  }
  byte pkt[6] = {0x00, CORE_KEYRESPONSE, data[2], data[3], data[4], data[5]};
  reply(loc, sender, pkt, sizeof(pkt));
  return 1;
}

static byte key_response(int loc, byte *, int, sockaddr_in *) {
  DoCallbacks<ConnectionReadyFunc>(mm, CB_CONNECTIONREADY, loc);
  return 1;
}

static byte reliable(int loc, byte *data, int len, sockaddr_in *sender) {
  if (len < 6) {
    lm->Log(L_MALICIOUS, "<core> got reliable packet on %u but is too small %u < %u", loc, len, 6);
    return 1;
  }
  byte pkt[6] = {0x00, CORE_ACK, data[2], data[3], data[4], data[5]};
  reply(loc, sender, pkt, sizeof(pkt));
  dispatch_inner(loc, data + 6, len - 6, sender);
  return 1;
}

static byte time_sync(int loc, byte *, int, sockaddr_in *sender) {
  uint32_t now = static_cast<uint32_t>(current_ticks()) / 10;
  byte pkt[10] = {0x00, CORE_SYNCRESPONSE};
  put_u32(pkt + 2, now - lastsync);
  put_u32(pkt + 6, now);
  lastsync = now;
  reply(loc, sender, pkt, sizeof(pkt));
  return 1;
}

static byte disconnect(int loc, byte *, int, sockaddr_in *sender) {
  DoCallbacks<DisconnectFunc>(mm, CB_DISCONNECT, loc, sender);
  return 1;
}

static byte stream(int loc, byte *data, int len, sockaddr_in *sender) {
  if (len < 6) {
    lm->Log(L_MALICIOUS, "<core> got stream packet on %u but is too small %u < %u", loc, len, 6);
    return 1;
  }
  handle_stream(loc, data, len, sender);
  return 1;
}

static byte stream_cancel(int loc, byte *, int, sockaddr_in *sender) {
  UniqueLock g(asmmtx);
  Assembly *a = find_assembly(sender);
  bool open = a && a->stream;
  if (open) {
    end_stream(a);
    release_if_idle(a);
  }
  g.unlock();
  // On standard output and misspelt, as the login request's line.
  if (!open) {
    printf("stream cancel packet recieved for nonexistant stream\n");
    fflush(stdout);
  }
  byte pkt[2] = {0x00, CORE_STREAMCANCELACK};
  reply(loc, sender, pkt, sizeof(pkt));
  return 1;
}

// Every core packet type, and whether it carries others, which may_unwrap bounds
// before anything else is read of it.
struct CoreRule {
  byte type;
  bool wraps;
  byte (*handle)(int loc, byte *data, int len, sockaddr_in *sender);
};

static const CoreRule corerules[] = {
    {CORE_LOGIN, false, login_request},        {CORE_KEYRESPONSE, false, key_response},
    {CORE_RELIABLE, true, reliable},           {CORE_SYNC, false, time_sync},
    {CORE_DISCONNECT, false, disconnect},      {CORE_CHUNK, true, handle_chunk},
    {CORE_LASTCHUNK, true, handle_chunk},      {CORE_STREAM, true, stream},
    {CORE_STREAMCANCEL, false, stream_cancel}, {CORE_CLUSTER, true, handle_cluster},
};

static byte packethandler(int loc, byte *data, int len, sockaddr_in *sender) {
  if (len <= 1) return 0;
  for (const CoreRule &r : corerules) {
    if (r.type != data[1]) continue;
    if (r.wraps && !may_unwrap(loc, len)) return 1;
    return r.handle(loc, data, len, sender);
  }
  lm->Log(L_WARN, "<core> unhandled core packet type on %u: %02x", loc, data[1]);
  return 0;
}

static void UseCoreProtocol(int loc) {
  net->AddPacket(loc, 0x00, packethandler);
}

static void StopUsingCoreProtocol(int loc) {
  net->RemovePacket(loc, 0x00, packethandler);
}

static int read_maxsenders() {
  if (!cfg) return DEFAULT_SENDERS;
  int n = cfg->GetInt(GLOBAL, "Net", "ReassemblySenders", DEFAULT_SENDERS);
  return n < 1 ? 1 : n;
}

MODULE_NEEDS(proto_core, {I_LOGMAN, &lm}, {I_NET, &net}, {I_CONFIG, &cfg, true});

static int load() {
  if (!GetNeeds(mm, needs_proto_core)) return 1;
  lastsync = 0;
  int senders = read_maxsenders();
  {
    MutexLock g(asmmtx);
    maxsenders = senders;
    assemblies = new std::unordered_map<uint64_t, Assembly *>;
    table = {};
  }
  mm->RegCallback(CB_PEERGONE, reinterpret_cast<void *>(peergone));
  mm->RegInterface(&coreint);
  return 0;
}

static int unload() {
  if (mm->UnregInterface(&coreint)) return 1;
  mm->UnregCallback(CB_PEERGONE, reinterpret_cast<void *>(peergone));
  {
    MutexLock g(asmmtx);
    drop_all();
    delete assemblies;
    assemblies = nullptr;
  }
  ReleaseNeeds(mm, needs_proto_core);
  return 0;
}

EXPORT int MM_proto_core(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
