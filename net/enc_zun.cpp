// The zones' packet cipher: a key exchange in core packets, then a chained XOR over
// 32-bit words with a table generated from the exchanged key. Every peer address has
// a key state of its own, so one sender's key response changes nobody else's.
#include <arpa/inet.h>
#include <string.h>

#include <unordered_map>

#include "config/config.h"
#include "core/logman.h"
#include "net/net.h"
#include "net/recency.h"
#include "net/zun_cipher.h"
#include "util/mutex.h"

// No key: nothing is transformed.
#define KEY_OFF (-1)
// Sent by ConnectionInit unless "Encryption":"ClientKey" says otherwise.
#define DEFAULT_CLIENTKEY 0x5B1F2E47
// Peers that are not logged-in zones with a key state at most; a key response from one
// more drops the state of the one of them idle longest. About half a kilobyte each.
#define MAXPEERS 1024

struct Peer {
  uint64_t id;
  sockaddr_in addr;
  // Most recently used first, in the list of its kind (see PeerTable).
  Peer *newer, *older;
  bool trusted;
  zun::Key k;
};

static ModmanIface *mm;
static NetIface *net;
static LogmanIface *lm;
static ConfigIface *cfg;

// Encrypt runs on every sending thread, Decrypt on the receive thread, ForgetPeer on
// whichever thread sees a zone go; all of them read or change the peer table. net's
// trust lock is taken inside it, to tell zones from strangers.
static Mutex keymtx;
static std::unordered_map<uint64_t, Peer *> *peers GUARDED_BY(keymtx) PT_GUARDED_BY(keymtx);
static PeerTable<Peer> table GUARDED_BY(keymtx);
static int32_t clientkey;

static void ConnectionInit(int loc);
static int Encrypt(const sockaddr_in *peer, byte *data, int len);
static int Decrypt(const sockaddr_in *peer, byte *data, int len);
static void ForgetPeer(const sockaddr_in *peer);

static EncIface encint = {
    .head = INTERFACE_HEAD_INIT("enc-zun", "enc-zun"),
    .ConnectionInit = ConnectionInit,
    .Encrypt = Encrypt,
    .Decrypt = Decrypt,
    .ForgetPeer = ForgetPeer,
};

// Call with keymtx held, as for every helper below.
// Null once the module unloaded, for a transform that fetched the cipher before that.
static Peer *find_peer(const sockaddr_in *a) REQUIRES(keymtx) {
  if (!peers) return nullptr;
  auto it = peers->find(PeerId(a));
  return it == peers->end() ? nullptr : it->second;
}

static void drop_peer(Peer *p) REQUIRES(keymtx) {
  table.unlink(p);
  peers->erase(p->id);
  afree(p);
}

static Peer *add_peer(const sockaddr_in *a) REQUIRES(keymtx) {
  bool trusted;
  if (Peer *o = table.room_for(a, MAXPEERS, net, &trusted)) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &o->addr.sin_addr, ip, sizeof ip);
    lm->Log(L_WARN, "<enc-zun> key state of %s:%u dropped: more than %d peers", ip,
            (unsigned)ntohs(o->addr.sin_port), MAXPEERS);
    drop_peer(o);
  }
  Peer *p = static_cast<Peer *>(amalloc(sizeof(Peer)));
  p->id = PeerId(a);
  p->addr = *a;
  p->k.key = KEY_OFF;
  (*peers)[p->id] = p;
  table.push(p, trusted);
  return p;
}

static void drop_all() REQUIRES(keymtx) {
  while (Peer *p = table.any()) drop_peer(p);
}

static void ConnectionInit(int loc) {
  uint32_t key = static_cast<uint32_t>(clientkey);
  byte pkt[8] = {0x00,
                 0x01,
                 static_cast<byte>(key),
                 static_cast<byte>(key >> 8),
                 static_cast<byte>(key >> 16),
                 static_cast<byte>(key >> 24),
                 0x01,
                 0x00};
  net->SendPacket(loc, pkt, sizeof(pkt));
}

static int Encrypt(const sockaddr_in *peer, byte *data, int len) {
  if (len < 1) return len;
  MutexLock g(keymtx);
  Peer *p = find_peer(peer);
  if (len >= 2 && data[0] == 0x00 && data[1] == 0x01) {
    if (len >= 6) {
      if (!p && peers) p = add_peer(peer);
      if (p) {
        p->k.key = get_i32(data + 2);
        table.touch(p);
      }
    }
  } else if (p && p->k.key != KEY_OFF) {
    zun::encipher(p->k, data, len);
    table.touch(p);
  }
  return len;
}

static int Decrypt(const sockaddr_in *peer, byte *data, int len) {
  if (len < 1) return len;
  MutexLock g(keymtx);
  Peer *p = find_peer(peer);
  if (len >= 2 && data[0] == 0x00 && data[1] == 0x02) {
    // A key response too short to carry a key changes nothing.
    if (len >= 6) {
      int32_t r = get_i32(data + 2);
      // The current key switches the peer off, and so do the keys that transform
      // nothing: the peer is plain, like one that never sent a key response.
      if (r == (p ? p->k.key : KEY_OFF) || r == 0 || r == KEY_OFF) {
        if (p) drop_peer(p);
      } else if (p || peers) {
        if (!p) p = add_peer(peer);
        zun::prepare(p->k, r);
        table.touch(p);
      }
    }
  } else if (p && p->k.key != KEY_OFF) {
    zun::decipher(p->k, data, len);
    table.touch(p);
  }
  return len;
}

static void ForgetPeer(const sockaddr_in *peer) {
  MutexLock g(keymtx);
  Peer *p = find_peer(peer);
  if (p) drop_peer(p);
}

static int32_t read_clientkey() {
  if (!cfg) return DEFAULT_CLIENTKEY;
  int32_t key = cfg->GetInt(GLOBAL, "Encryption", "ClientKey", DEFAULT_CLIENTKEY);
  return key;
}

MODULE_NEEDS(enc_zun, {I_NET, &net}, {I_LOGMAN, &lm}, {I_CONFIG, &cfg, true});

static int load() {
  if (!GetNeeds(mm, needs_enc_zun)) return 1;
  clientkey = read_clientkey();
  {
    MutexLock g(keymtx);
    peers = new std::unordered_map<uint64_t, Peer *>;
    table = {};
  }
  net->RegisterEncryption(&encint);
  mm->RegInterface(&encint);
  return 0;
}

static int unload() {
  if (mm->UnregInterface(&encint)) return 1;
  net->RegisterEncryption(nullptr);
  {
    MutexLock g(keymtx);
    drop_all();
    delete peers;
    peers = nullptr;
  }
  ReleaseNeeds(mm, needs_enc_zun);
  return 0;
}

EXPORT int MM_enc_zun(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
