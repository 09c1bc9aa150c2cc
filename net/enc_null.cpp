// The cipher that changes nothing.
#include "net/net.h"

// Stands in as net's cipher without touching a byte, so packets go out and are read as they are,
// with no key or peer state kept.
static ModmanIface *mm;
static NetIface *net;

static void ConnectionInit(int loc);
static int Encrypt(const sockaddr_in *peer, byte *data, int len);
static int Decrypt(const sockaddr_in *peer, byte *data, int len);
static void ForgetPeer(const sockaddr_in *peer);

static EncIface encint = {
    .head = INTERFACE_HEAD_INIT("enc-null", "enc-null"),
    .ConnectionInit = ConnectionInit,
    .Encrypt = Encrypt,
    .Decrypt = Decrypt,
    .ForgetPeer = ForgetPeer,
};

static void ConnectionInit(int loc) {
  // The layout enc_zun's ConnectionInit sends, with its four key bytes at offsets 2 to 5 all zero.
  byte pkt[8] = {0x00, 0x01, 0, 0, 0, 0, 0x01, 0x00};
  net->SendPacket(loc, pkt, sizeof(pkt));
}

static int Encrypt(const sockaddr_in *, byte *, int len) {
  return len;
}

static int Decrypt(const sockaddr_in *, byte *, int len) {
  return len;
}

// No state to drop.
static void ForgetPeer(const sockaddr_in *) {}

MODULE_NEEDS(enc_null, {I_NET, &net});

static int load() {
  if (!GetNeeds(mm, needs_enc_null)) return 1;
  net->RegisterEncryption(&encint);
  mm->RegInterface(&encint);
  return 0;
}

static int unload() {
  // A refused withdrawal leaves the cipher registered with net and the module loaded.
  if (mm->UnregInterface(&encint)) return 1;
  net->RegisterEncryption(nullptr);
  ReleaseNeeds(mm, needs_enc_null);
  return 0;
}

EXPORT int MM_enc_null(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
