// The zones' packet cipher: a key exchange in core packets, then a chained XOR over
// 32-bit words with a table generated from the exchanged key.
#include <pthread.h>
#include <string.h>

#include "config/config.h"
#include "net/net.h"

#define TABLEENTRIES 260
#define TABLEWORDS (TABLEENTRIES / 2)
// No key: nothing is transformed.
#define KEY_OFF (-1)
// Sent by ConnectionInit unless "Encryption":"ClientKey" says otherwise.
#define DEFAULT_CLIENTKEY 0x5B1F2E47

static ModmanIface *mm;
static NetIface *net;

// Encrypt runs on every sending thread, Decrypt on the receive thread; both read
// the key state and each may change it.
static pthread_mutex_t keymtx = PTHREAD_MUTEX_INITIALIZER;
static struct {
  int32_t key;
  uint16_t table[TABLEENTRIES];
} st;
static int32_t clientkey;

static void ConnectionInit(int loc);
static int Encrypt(byte *data, int len);
static int Decrypt(byte *data, int len);

static EncIface encint = {
    INTERFACE_HEAD_INIT("enc-zun", "enc-zun"),
    ConnectionInit,
    Encrypt,
    Decrypt,
};

// The missing bytes of a last partial word read as zero.
static uint32_t load_word(const byte *p, int avail) {
  uint32_t w = 0;
  for (int i = 0; i < 4 && i < avail; i++) w |= static_cast<uint32_t>(p[i]) << (8 * i);
  return w;
}

static void store_word(byte *p, int avail, uint32_t w) {
  for (int i = 0; i < 4 && i < avail; i++) p[i] = static_cast<byte>(w >> (8 * i));
}

// Packets longer than the table covers reuse it from its start, so every byte past
// the clear header is transformed and both directions stay inverse.
static uint32_t table_word(int j) {
  j %= TABLEWORDS;
  return static_cast<uint32_t>(st.table[2 * j]) | static_cast<uint32_t>(st.table[2 * j + 1]) << 16;
}

static void do_init(int32_t key) {
  st.key = key;
  if (key == 0) return;
  int32_t s = key;
  for (int i = 0; i < TABLEENTRIES; i++) {
    // Schrage's method for the minimal-standard generator; only a negative first
    // key reaches the floor correction.
    int64_t t = (static_cast<int64_t>(s) * 2202930015LL) >> 48;
    if (t < 0) t -= 1;
    uint32_t next = static_cast<uint32_t>(s % 127773) * 16807u -
                    static_cast<uint32_t>(static_cast<int32_t>(t)) * 2836u + 123u;
    s = static_cast<int32_t>(next);
    if (s <= 0) s = static_cast<int32_t>(static_cast<uint32_t>(s) + 2147483647u);
    st.table[i] = static_cast<uint16_t>(s & 0xFFFF);
  }
}

static int data_offset(const byte *data) {
  return data[0] == 0x00 ? 2 : 1;
}

static void do_enc(byte *data, int len) {
  uint32_t k = static_cast<uint32_t>(st.key);
  if (k == 0) return;
  for (int pos = data_offset(data), j = 0; pos < len; pos += 4, j++) {
    uint32_t w = load_word(data + pos, len - pos);
    k = k ^ table_word(j) ^ w;
    store_word(data + pos, len - pos, k);
  }
}

static void do_dec(byte *data, int len) {
  uint32_t k = static_cast<uint32_t>(st.key);
  if (k == 0) return;
  for (int pos = data_offset(data), j = 0; pos < len; pos += 4, j++) {
    uint32_t c = load_word(data + pos, len - pos);
    store_word(data + pos, len - pos, k ^ table_word(j) ^ c);
    k = c;
  }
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

static int Encrypt(byte *data, int len) {
  if (len < 1) return len;
  pthread_mutex_lock(&keymtx);
  if (len >= 2 && data[0] == 0x00 && data[1] == 0x01) {
    if (len >= 6) st.key = get_i32(data + 2);
  } else if (st.key != KEY_OFF) {
    do_enc(data, len);
  }
  pthread_mutex_unlock(&keymtx);
  return len;
}

static int Decrypt(byte *data, int len) {
  if (len < 1) return len;
  pthread_mutex_lock(&keymtx);
  if (len >= 2 && data[0] == 0x00 && data[1] == 0x02) {
    // A key response too short to carry a key changes nothing.
    if (len >= 6) {
      int32_t r = get_i32(data + 2);
      if (r == st.key)
        st.key = KEY_OFF;
      else
        do_init(r);
    }
  } else if (st.key != KEY_OFF) {
    do_dec(data, len);
  }
  pthread_mutex_unlock(&keymtx);
  return len;
}

static int32_t read_clientkey() {
  ConfigIface *cfg = GetIface<ConfigIface>(mm, I_CONFIG);
  if (!cfg) return DEFAULT_CLIENTKEY;
  int32_t key = cfg->GetInt(GLOBAL, "Encryption", "ClientKey", DEFAULT_CLIENTKEY);
  mm->ReleaseInterface(cfg);
  return key;
}

EXPORT int MM_enc_zun(ModmanIface *mm_, int action) {
  if (action == MODACT_LOAD) {
    mm = mm_;
    net = GetIface<NetIface>(mm, I_NET);
    if (!net) return 1;
    clientkey = read_clientkey();
    pthread_mutex_lock(&keymtx);
    memset(&st, 0, sizeof(st));
    st.key = KEY_OFF;
    pthread_mutex_unlock(&keymtx);
    net->RegisterEncryption(&encint);
    mm->RegInterface(&encint);
    return 0;
  } else if (action == MODACT_UNLOAD) {
    if (mm->UnregInterface(&encint)) return 1;
    net->RegisterEncryption(nullptr);
    pthread_mutex_lock(&keymtx);
    memset(&st, 0, sizeof(st));
    st.key = KEY_OFF;
    pthread_mutex_unlock(&keymtx);
    mm->ReleaseInterface(net);
    return 0;
  }
  return 1;
}
