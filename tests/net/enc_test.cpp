#include <math.h>

#include <random>

#include "config/config.h"
#include "tests/net/net_fixture.h"

namespace nettest {
namespace {

using ::testing::ElementsAre;

// The generator computed directly in 64-bit arithmetic: for a non-negative s the
// quotient is plain division and the step is 16807 s mod (2^31 - 1) written as
// 16807 s - (2^31 - 1) (s / 127773); a negative first key takes the floored
// quotient less one.
std::vector<uint16_t> reference_table(int32_t key) {
  std::vector<uint16_t> table;
  int64_t s = key;
  // 260 values of 16 bits make the 130 words of 32 bits that the cipher steps through.
  for (int i = 0; i < 260; i++) {
    int64_t x;
    if (s >= 0) {
      // For key 1 the quotient is 0, so the first value is 16807 + 123 = 16930.
      x = 16807 * s - 2147483647LL * (s / 127773) + 123;
    } else {
      // 2202930015 / 2^48 is very nearly 1 / 127773. For s = -1 the floor is -1 and q is -2, so x
      // = -16807 + 5672 + 123 = -11012, which the correction below turns into 2147472635.
      int64_t q = static_cast<int64_t>(
                      floorl(static_cast<long double>(s) * 2202930015.0L / 281474976710656.0L)) -
                  1;
      x = (s % 127773) * 16807 - q * 2836 + 123;
    }
    int32_t w = static_cast<int32_t>(static_cast<uint32_t>(x & 0xFFFFFFFF));
    // The addition is done unsigned because signed overflow is undefined.
    if (w <= 0) w = static_cast<int32_t>(static_cast<uint32_t>(w) + 2147483647u);
    s = w;
    // Only the low 16 bits go into the table; the next step continues from the full value.
    table.push_back(static_cast<uint16_t>(w & 0xFFFF));
  }
  return table;
}

uint32_t word_at(const Bytes &b, size_t at) {
  return get_u32(b.data() + at);
}

// The key follows the type lowest byte first: 0x12345678 is sent as 78 56 34 12.
Bytes key_response(uint32_t key) {
  return B(
      {0x00, 0x02, int(key & 0xFF), int(key >> 8 & 0xFF), int(key >> 16 & 0xFF), int(key >> 24)});
}

Bytes random_bytes(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (byte &x : b) x = static_cast<byte>(rng());
  return b;
}

// Takes the address in host order, so 0x7F000001 is 127.0.0.1.
sockaddr_in peer_at(uint32_t ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(ip);
  return a;
}

// The peer the single-peer tests speak to.
const sockaddr_in zone_a = peer_at(0x7F000001, 7001);

// Knows a single setting and returns the caller's default for anything else. The value 0x01020304
// has four different bytes, so a wrong byte order would show.
int fake_getint(ConfigHandle ch, const char *section, const char *key, int def) {
  if (ch == GLOBAL && !strcasecmp(section, "Encryption") && !strcasecmp(key, "ClientKey"))
    return 0x01020304;
  return def;
}

// Only GetInt is filled in; a cipher module that called another function of this interface would
// crash the test.
ConfigIface fakecfg = {
    .head = INTERFACE_HEAD_INIT(I_CONFIG, "config-file"),
    .GetStr = nullptr,
    .GetInt = fake_getint,
    .SetStr = nullptr,
    .SetInt = nullptr,
    .OpenConfigFile = nullptr,
    .CloseConfigFile = nullptr,
    .ReloadConfigFile = nullptr,
    .AddRef = nullptr,
    .FlushDirtyValues = nullptr,
    .CheckModifiedFiles = nullptr,
    .ForceReload = nullptr,
};

class EncTest : public NetTest {
 protected:
  EncIface *load_cipher(const char *module, const char *id) {
    load(module);
    return iface<EncIface>(id);
  }

  typedef int (*Transform)(const sockaddr_in *, byte *, int);

  // Works on a heap buffer of exactly the packet's length, so the address sanitizer can notice an
  // access past the end. The transform must return the length it was given; the changed bytes come
  // back as a new value, and the caller's packet stays as it was.
  static Bytes apply(Transform fn, Bytes b, const sockaddr_in &peer = zone_a) {
    int len = static_cast<int>(b.size());
    byte *buf = new byte[b.size() ? b.size() : 1];
    memcpy(buf, b.data(), b.size());
    EXPECT_EQ(fn(&peer, buf, len), len);
    memcpy(b.data(), buf, b.size());
    delete[] buf;
    return b;
  }

  // Decrypt is the side that sees a peer's key response, so passing one through it sets the key as
  // real traffic would. Sending a peer its current key again turns its cipher off.
  static void set_key(EncIface *enc, uint32_t key, const sockaddr_in &peer = zone_a) {
    Bytes resp = key_response(key);
    EXPECT_EQ(apply(enc->Decrypt, resp, peer), resp) << "a key response stays in clear";
  }
};

TEST_F(EncTest, KeyTableMatchesTheGeneratorForEveryKindOfKey) {
  EncIface *enc = load_cipher("enc_zun", "enc-zun");
  ASSERT_NE(enc, nullptr);
  // No key equals the one before it, since a repeated key would switch the cipher off. The first
  // four are negative as signed numbers and so take the other branch of the generator.
  for (uint32_t key : {0xDEADBEEFu, 0x80000000u, 0x80000001u, 0xFFFFFFFEu, 0x12345678u, 1u}) {
    SCOPED_TRACE(key);
    set_key(enc, key);
    // Zero data turns each cipher word into the running XOR of the table words.
    Bytes zeros(2 + 4 * 260, 0);
    zeros[1] = 0x03;
    Bytes out = apply(enc->Encrypt, zeros);
    std::vector<uint16_t> ref = reference_table(static_cast<int32_t>(key));
    uint32_t prev = key;
    for (int j = 0; j < 260; j++) {
      uint32_t w = word_at(out, 2 + 4 * static_cast<size_t>(j));
      // The table starts over after 130 words, so 260 words pass through it twice: word 131 uses
      // entries 2 and 3 again, the lower half first.
      size_t r = 2 * static_cast<size_t>(j % 130);
      uint32_t tw = static_cast<uint32_t>(ref[r]) | static_cast<uint32_t>(ref[r + 1]) << 16;
      // Each cipher word is data XOR table word XOR the previous cipher word, and the chain starts
      // from the key. With zero data, XOR with the previous word leaves the table word.
      ASSERT_EQ(w ^ prev, tw) << "word " << j;
      prev = w;
    }
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x03);
  }
}

TEST_F(EncTest, DecipherRestoresEveryLengthInBothFramings) {
  EncIface *enc = load_cipher("enc_zun", "enc-zun");
  ASSERT_NE(enc, nullptr);
  set_key(enc, 0xC0FFEE11u);
  std::mt19937 rng(7);
  for (byte first : {byte{0x00}, byte{0x41}}) {
    SCOPED_TRACE(static_cast<int>(first));
    Bytes full = random_bytes(rng, 1024);
    full[0] = first;
    // The second byte is a core type here and must not be left to chance: 02 would be read as a
    // key response and change the key.
    if (first == 0x00) full[1] = 0x03;
    size_t clear = first == 0x00 ? 2 : 1;
    Bytes fullcipher = apply(enc->Encrypt, full);
    EXPECT_NE(fullcipher, full);
    for (size_t len = 1; len <= 1024; len++) {
      Bytes plain(full.data(), full.data() + len);
      Bytes cipher = apply(enc->Encrypt, plain);
      // The chain runs forward only, so a shorter packet must encipher to the start of the longest
      // one, including lengths that end inside a 32-bit word.
      ASSERT_TRUE(std::equal(cipher.begin(), cipher.end(), fullcipher.begin())) << len;
      ASSERT_TRUE(std::equal(cipher.data(), cipher.data() + std::min(clear, len), plain.data()))
          << len;
      ASSERT_EQ(apply(enc->Decrypt, cipher), plain) << len;
    }
  }
}

TEST_F(EncTest, NothingIsTransformedOffOrWithKeyZero) {
  EncIface *enc = load_cipher("enc_zun", "enc-zun");
  ASSERT_NE(enc, nullptr);
  std::mt19937 rng(3);
  Bytes billing = random_bytes(rng, 100);
  billing[0] = 0x41;
  Bytes core = random_bytes(rng, 100);
  core[0] = 0x00;
  core[1] = 0x03;

  auto unchanged = [&](const char *state) {
    SCOPED_TRACE(state);
    for (const Bytes &b : {billing, core}) {
      EXPECT_EQ(apply(enc->Encrypt, b), b);
      EXPECT_EQ(apply(enc->Decrypt, b), b);
    }
  };
  unchanged("after load");
  set_key(enc, 0x12345678u);
  // Shows that the cipher was on before the repeated key turns it off.
  EXPECT_NE(apply(enc->Encrypt, billing), billing);
  set_key(enc, 0x12345678u);
  unchanged("after the current key came back");
  set_key(enc, 0);
  unchanged("pass-through");
  // Pass-through is not final: a new nonzero key switches the cipher on again.
  set_key(enc, 0x0BADF00Du);
  EXPECT_NE(apply(enc->Encrypt, core), core);
}

TEST_F(EncTest, EncNullChangesNothingOnTheWire) {
  ASSERT_NE(load_cipher("enc_null", "enc-null"), nullptr);
  net->AddPacket(LOC_BILLING, 0x41, rec_a);
  Bytes pkt = B({0x41, 0x00, 0x01, 0x02, 0x03, 0x04});
  Bytes buf = pkt;
  sockaddr_in dest = client->addr();
  net->SendPacketToFrom(&dest, LOC_BILLING, buf.data(), static_cast<int>(buf.size()));
  // Sending enciphers in the caller's buffer, so the buffer must be compared as well as what the
  // client receives.
  EXPECT_EQ(buf, pkt);
  EXPECT_EQ(client->receive(), pkt);
  client->send(pkt);
  client->barrier();
  EXPECT_THAT(seen_data("a"), ElementsAre(pkt));
}

// The table is still zero after load, so a requested key shows in the cipher text
// of a zero billing message as the key itself.
TEST_F(EncTest, EncZunLoadedAfterEncNullIsTheRegisteredCipher) {
  ASSERT_NE(load_cipher("enc_null", "enc-null"), nullptr);
  // The order matters: net has to use the cipher that was registered last.
  ASSERT_NE(load_cipher("enc_zun", "enc-zun"), nullptr);
  sockaddr_in dest = client->addr();
  Bytes login = B({0x00, 0x01, 0x44, 0x33, 0x22, 0x11, 0x01, 0x00});
  Bytes buf = login;
  net->SendPacketToFrom(&dest, LOC_BILLING, buf.data(), 8);
  EXPECT_EQ(buf, login) << "a login request goes out in clear";
  Bytes msg = B({0x41, 0, 0, 0, 0});
  net->SendPacketToFrom(&dest, LOC_BILLING, msg.data(), 5);
  EXPECT_EQ(msg, B({0x41, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(client->receive(), login);
  EXPECT_EQ(client->receive(), msg);
}

struct InitCase {
  bool config;
  Bytes key;
};

TEST_F(EncTest, ConnectionInitSendsTheClientKeyToTheEndpoint) {
  const InitCase cases[] = {
      {false, B({0x47, 0x2E, 0x1F, 0x5B})},
      {true, B({0x04, 0x03, 0x02, 0x01})},
  };
  int loc = net->CreateNewLocation();
  net->CreateNewSocket(loc, 0);
  sockaddr_in dest = client->addr();
  net->SetLocationEndpoint(loc, &dest);
  for (const InitCase &c : cases) {
    SCOPED_TRACE(c.config);
    // The config is registered before the module loads and withdrawn after it unloads, so that
    // nothing refers to it when UnregInterface has to return 0.
    if (c.config) mm->RegInterface(&fakecfg);
    load("enc_zun");
    // Taken with GetIface and released by hand, because the module does not unload while a
    // reference is held and the loop loads it again.
    EncIface *enc = GetIface<EncIface>(mm, "enc-zun");
    ASSERT_NE(enc, nullptr);
    enc->ConnectionInit(loc);
    EXPECT_EQ(client->receive(),
              B({0x00, 0x01, c.key[0], c.key[1], c.key[2], c.key[3], 0x01, 0x00}));
    Bytes msg = B({0x41, 0, 0, 0, 0});
    // The table is still zero, so zero data shows the requested key itself, and only for the
    // endpoint.
    EXPECT_EQ(apply(enc->Encrypt, msg, dest), B({0x41, c.key[0], c.key[1], c.key[2], c.key[3]}));
    EXPECT_EQ(apply(enc->Encrypt, msg), msg) << "the key was requested from the endpoint only";
    mm->ReleaseInterface(enc);
    EXPECT_EQ(mm->UnloadModule("enc_zun"), 0);
    if (c.config) {
      EXPECT_EQ(mm->UnregInterface(&fakecfg), 0);
    }
  }
}

TEST_F(EncTest, EncNullConnectionInitSendsKeyZero) {
  EncIface *enc = load_cipher("enc_null", "enc-null");
  ASSERT_NE(enc, nullptr);
  int loc = net->CreateNewLocation();
  net->CreateNewSocket(loc, 0);
  sockaddr_in dest = client->addr();
  net->SetLocationEndpoint(loc, &dest);
  enc->ConnectionInit(loc);
  EXPECT_EQ(client->receive(), B({0x00, 0x01, 0, 0, 0, 0, 0x01, 0x00}));
}

TEST_F(EncTest, UnloadingTheCipherLeavesDataInClear) {
  load("enc_zun");
  EncIface *enc = GetIface<EncIface>(mm, "enc-zun");
  ASSERT_NE(enc, nullptr);
  set_key(enc, 0x12345678u);
  // The unload returns 1 while this test holds its reference and 0 once that is released. Sending
  // then works without a cipher and leaves the buffer as it was.
  EXPECT_EQ(mm->UnloadModule("enc_zun"), 1) << "refused while referenced";
  mm->ReleaseInterface(enc);
  EXPECT_EQ(mm->UnloadModule("enc_zun"), 0);
  Bytes msg = B({0x41, 1, 2, 3, 4});
  Bytes buf = msg;
  sockaddr_in dest = client->addr();
  net->SendPacketToFrom(&dest, LOC_BILLING, buf.data(), 5);
  EXPECT_EQ(buf, msg);
}

TEST_F(EncTest, EveryPeerHasAKeyStateOfItsOwn) {
  EncIface *enc = load_cipher("enc_zun", "enc-zun");
  ASSERT_NE(enc, nullptr);
  // One peer shares only the address with zone_a and the other only the port, so a lookup that
  // ignored either would confuse them.
  const sockaddr_in same_ip = peer_at(0x7F000001, 7002), other_ip = peer_at(0x7F000002, 7001);
  Bytes msg = B({0x41, 1, 2, 3, 4, 5, 6, 7, 8});
  set_key(enc, 0x12345678u);
  Bytes a_cipher = apply(enc->Encrypt, msg);
  ASSERT_NE(a_cipher, msg);
  for (const sockaddr_in &p : {same_ip, other_ip}) {
    EXPECT_EQ(apply(enc->Encrypt, msg, p), msg) << "a peer that sent no key response is plain";
    EXPECT_EQ(apply(enc->Decrypt, msg, p), msg);
  }

  // Another peer's key response, even one carrying the same key, leaves zone_a's state.
  set_key(enc, 0x12345678u, other_ip);
  // With shared state, the repeated key for other_ip would have turned zone_a off, and this one
  // would have replaced its key.
  set_key(enc, 0x0BADF00Du, same_ip);
  EXPECT_EQ(apply(enc->Encrypt, msg), a_cipher);
  EXPECT_EQ(apply(enc->Decrypt, a_cipher), msg);
  EXPECT_EQ(apply(enc->Encrypt, msg, other_ip), a_cipher) << "the same key, the same table";
  EXPECT_NE(apply(enc->Encrypt, msg, same_ip), a_cipher);

  enc->ForgetPeer(&zone_a);
  EXPECT_EQ(apply(enc->Encrypt, msg), msg) << "a forgotten peer is plain";
  EXPECT_EQ(apply(enc->Encrypt, msg, other_ip), a_cipher) << "the others keep theirs";
}

TEST_F(EncTest, ThePeerIdleLongestIsDroppedBeyondTheBound) {
  EncIface *enc = load_cipher("enc_zun", "enc-zun");
  ASSERT_NE(enc, nullptr);
  const int bound = 1024;
  Bytes msg = B({0x41, 1, 2, 3, 4});
  for (int i = 0; i < bound; i++)
    set_key(enc, 0x1000u + static_cast<uint32_t>(i),
            peer_at(0x0A000000u + static_cast<uint32_t>(i), 1000));
  // The first peer is used again, so the second is the one idle longest.
  const sockaddr_in first = peer_at(0x0A000000u, 1000), second = peer_at(0x0A000001u, 1000),
                    third = peer_at(0x0A000002u, 1000);
  // Enciphering counts as use, so this call moves the first peer to the recent end of the table.
  Bytes first_cipher = apply(enc->Encrypt, msg, first);
  ASSERT_NE(first_cipher, msg);
  EXPECT_THAT(logged(), ::testing::IsEmpty()) << "no line before the table is full";

  set_key(enc, 0x77777777u, peer_at(0x0B000000u, 1000));
  EXPECT_THAT(logged(), ElementsAre("BW <enc-zun> key state of 10.0.0.1:1000 dropped: more than "
                                    "1024 peers"));
  EXPECT_EQ(apply(enc->Encrypt, msg, second), msg);
  EXPECT_EQ(apply(enc->Encrypt, msg, first), first_cipher);
  // One newcomer costs one peer, and enciphering for the dropped peer above did not push out the
  // next.
  EXPECT_NE(apply(enc->Encrypt, msg, third), msg);
}

TEST_F(EncTest, ZonesKeysOutlastAnyNumberOfStrangersAndTheStrangersShareTheBound) {
  EncIface *enc = load_cipher("enc_zun", "enc-zun");
  ASSERT_NE(enc, nullptr);
  // One zone sets its key up before its login, as the stranger it then was; the other
  // after it. A zone that went is a stranger again.
  const sockaddr_in early = peer_at(0x0C000001u, 1000), late = peer_at(0x0C000002u, 1000),
                    gone = peer_at(0x0C000003u, 1000);
  set_key(enc, 0x12345678u, early);
  for (const sockaddr_in &z : {early, late, gone}) net->TrustPeer(LOC_BILLING, &z);
  net->ForgetPeer(LOC_BILLING, &gone);
  set_key(enc, 0x12345678u, late);
  set_key(enc, 0x12345678u, gone);
  const int strangers = 1100;
  for (int i = 0; i < strangers; i++)
    set_key(enc, 0x1000u + static_cast<uint32_t>(i),
            peer_at(0x0A000000u + static_cast<uint32_t>(i), 1000));

  std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), static_cast<size_t>(strangers + 1 - 1024))
      << "1024 strangers are kept, the zones beside them";
  EXPECT_EQ(lines[0], "BW <enc-zun> key state of 12.0.0.3:1000 dropped: more than 1024 peers");
  EXPECT_EQ(lines[1], "BW <enc-zun> key state of 10.0.0.0:1000 dropped: more than 1024 peers");
  Bytes msg = B({0x41, 1, 2, 3, 4});
  Bytes cipher = apply(enc->Encrypt, msg, early);
  EXPECT_NE(cipher, msg);
  EXPECT_EQ(apply(enc->Encrypt, msg, late), cipher) << "the same key, the same table";
  EXPECT_EQ(apply(enc->Encrypt, msg, gone), msg);
}

}  // namespace
}  // namespace nettest
