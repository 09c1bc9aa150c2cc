// The core protocol: connection, acknowledgement, time sync, and the unwrapping of
// reliable packets, clusters, streams and chunks.
#include <stdio.h>
#include <string.h>

#include "core/logman.h"
#include "net/core.h"

// Bound of a reassembled stream or chunked packet; nothing a zone sends comes close.
#define MAXASSEMBLED 65536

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

struct Chunk {
  int len;
  byte data[];
};

static ModmanIface *mm;
static LogmanIface *lm;
static NetIface *net;

// Used only on the receive thread.
static uint32_t lastsync;
static byte *streamdata;
static byte *placeholder;
static int streamsize;
static int maxstreamsize;
static LinkedList chunks;
static int chunksum;
static int chunksnum;

static void UseCoreProtocol(int loc);
static void StopUsingCoreProtocol(int loc);

static CoreIface coreint = {
    INTERFACE_HEAD_INIT(I_CORE, "core"),
    UseCoreProtocol,
    StopUsingCoreProtocol,
};

static void end_stream() {
  afree(streamdata);
  streamdata = placeholder = nullptr;
  streamsize = maxstreamsize = 0;
}

static void drop_chunks() {
  LLEnum(&chunks, afree);
  LLEmpty(&chunks);
  chunksum = chunksnum = 0;
}

static void reply(int loc, sockaddr_in *sender, byte *pkt, int len) {
  net->SendPacketToFrom(sender, loc, pkt, len);
}

static void handle_stream(int loc, byte *data, int len, sockaddr_in *sender) {
  uint32_t total = get_u32(data + 2);
  int piece = len - 6;

  if (!streamdata) {
    if (total > MAXASSEMBLED) {
      lm->Log(L_WARN, "<core> stream of %u bytes on %u refused: more than %u", total, loc,
              MAXASSEMBLED);
      return;
    }
    maxstreamsize = static_cast<int>(total);
    streamsize = 0;
    streamdata = placeholder = static_cast<byte *>(amalloc(total));
  }

  if (streamsize + piece > maxstreamsize) {
    printf("too much stream data sent\n");
    fflush(stdout);
  } else {
    memcpy(placeholder, data + 6, static_cast<size_t>(piece));
    placeholder += piece;
    streamsize += piece;
  }

  if (static_cast<uint32_t>(streamsize) >= total) {
    // Detached before dispatch: the joined packet may itself carry stream packets.
    byte *joined = streamdata;
    int size = streamsize;
    streamdata = placeholder = nullptr;
    streamsize = maxstreamsize = 0;
    net->ReceivePacket(loc, joined, size, sender);
    afree(joined);
  }
}

static void handle_chunk(int loc, byte *data, int len, sockaddr_in *sender) {
  if (chunksum + len > MAXASSEMBLED) {
    lm->Log(L_WARN, "<core> chunked packet on %u refused: more than %u bytes", loc, MAXASSEMBLED);
    drop_chunks();
    return;
  }
  Chunk *c = static_cast<Chunk *>(amalloc(sizeof(Chunk) + static_cast<size_t>(len)));
  c->len = len;
  memcpy(c->data, data, static_cast<size_t>(len));
  LLAddLast(&chunks, c);
  chunksum += len;
  chunksnum++;
  if (data[1] != CORE_LASTCHUNK) return;

  int size = chunksum - 2 * chunksnum;
  byte *joined = static_cast<byte *>(amalloc(static_cast<size_t>(size)));
  byte *p = joined;
  for (Link *l = LLGetHead(&chunks); l; l = l->next) {
    Chunk *ch = static_cast<Chunk *>(l->data);
    memcpy(p, ch->data + 2, static_cast<size_t>(ch->len - 2));
    p += ch->len - 2;
  }
  drop_chunks();
  net->ReceivePacket(loc, joined, size, sender);
  afree(joined);
}

static void handle_cluster(int loc, byte *data, int len, sockaddr_in *sender) {
  if (len < 3) {
    lm->Log(L_MALICIOUS, "<core> got cluster packet on %u but is too small %u < %u", loc, len, 3);
    return;
  }
  for (int pos = 2; pos < len;) {
    int n = data[pos];
    if (pos + 1 + n > len) {
      lm->Log(L_MALICIOUS, "<core> cluster item on %u runs past the end of the packet", loc);
      return;
    }
    net->ReceivePacket(loc, data + pos + 1, n, sender);
    pos += n + 1;
  }
}

static byte packethandler(int loc, byte *data, int len, sockaddr_in *sender) {
  if (len <= 1) return 0;

  byte type = data[1];
  switch (type) {
    case CORE_LOGIN: {
      if (len < 8) {
        printf("CoreLoginRequest packet recieved on %u but is too small %u < %u\n", loc, len, 8);
        fflush(stdout);
        return 0;
      }
      byte pkt[6] = {0x00, CORE_KEYRESPONSE, data[2], data[3], data[4], data[5]};
      reply(loc, sender, pkt, sizeof(pkt));
      return 1;
    }
    case CORE_KEYRESPONSE:
      DoCallbacks<ConnectionReadyFunc>(mm, CB_CONNECTIONREADY, loc);
      return 1;
    case CORE_RELIABLE: {
      if (len < 6) {
        lm->Log(L_MALICIOUS, "<core> got reliable packet on %u but is too small %u < %u", loc, len,
                6);
        return 1;
      }
      byte pkt[6] = {0x00, CORE_ACK, data[2], data[3], data[4], data[5]};
      reply(loc, sender, pkt, sizeof(pkt));
      net->ReceivePacket(loc, data + 6, len - 6, sender);
      return 1;
    }
    case CORE_SYNC: {
      uint32_t now = static_cast<uint32_t>(current_ticks()) / 10;
      byte pkt[10] = {0x00, CORE_SYNCRESPONSE};
      put_u32(pkt + 2, now - lastsync);
      put_u32(pkt + 6, now);
      lastsync = now;
      reply(loc, sender, pkt, sizeof(pkt));
      return 1;
    }
    case CORE_DISCONNECT:
      DoCallbacks<DisconnectFunc>(mm, CB_DISCONNECT, loc, sender);
      return 1;
    case CORE_CHUNK:
    case CORE_LASTCHUNK:
      handle_chunk(loc, data, len, sender);
      return 1;
    case CORE_STREAM:
      if (len < 6) {
        lm->Log(L_MALICIOUS, "<core> got stream packet on %u but is too small %u < %u", loc, len,
                6);
        return 1;
      }
      handle_stream(loc, data, len, sender);
      return 1;
    case CORE_STREAMCANCEL: {
      if (streamdata) {
        end_stream();
      } else {
        printf("stream cancel packet recieved for nonexistant stream\n");
        fflush(stdout);
      }
      byte pkt[2] = {0x00, CORE_STREAMCANCELACK};
      reply(loc, sender, pkt, sizeof(pkt));
      return 1;
    }
    case CORE_CLUSTER:
      handle_cluster(loc, data, len, sender);
      return 1;
    default:
      lm->Log(L_WARN, "<core> unhandled core packet type on %u: %02x", loc, type);
      return 0;
  }
}

static void UseCoreProtocol(int loc) {
  net->AddPacket(loc, 0x00, packethandler);
}

static void StopUsingCoreProtocol(int loc) {
  net->RemovePacket(loc, 0x00, packethandler);
}

EXPORT int MM_proto_core(ModmanIface *mm_, int action) {
  if (action == MODACT_LOAD) {
    mm = mm_;
    lm = GetIface<LogmanIface>(mm, I_LOGMAN);
    net = GetIface<NetIface>(mm, I_NET);
    if (!lm || !net) {
      if (net) mm->ReleaseInterface(net);
      if (lm) mm->ReleaseInterface(lm);
      return 1;
    }
    lastsync = 0;
    streamdata = placeholder = nullptr;
    streamsize = maxstreamsize = 0;
    LLInit(&chunks);
    chunksum = chunksnum = 0;
    mm->RegInterface(&coreint);
    return 0;
  } else if (action == MODACT_UNLOAD) {
    if (mm->UnregInterface(&coreint)) return 1;
    end_stream();
    drop_chunks();
    mm->ReleaseInterface(net);
    mm->ReleaseInterface(lm);
    return 0;
  }
  return 1;
}
