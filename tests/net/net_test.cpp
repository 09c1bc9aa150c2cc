#include "tests/net/net_fixture.h"

namespace nettest {
namespace {

using ::testing::ElementsAre;

std::vector<int> arrived_lens;

void count_arrived(int, byte *, int len, sockaddr_in *) {
  std::lock_guard<std::mutex> g(seenmtx);
  arrived_lens.push_back(len);
}

byte claim_unhandled(int loc, byte *data, int len, sockaddr_in *sender) {
  record("unhandled", loc, data, len, sender);
  return 1;
}

// Answers with the packet it got, so the client sees what the handler saw.
byte echo_handler(int loc, byte *data, int len, sockaddr_in *sender) {
  record("echo", loc, data, len, sender);
  g_net->SendPacketToFrom(sender, loc, data, len);
  return 1;
}

// Flips every byte: enough to see where the socket layer applies the cipher.
void xor_init(int) {}
int xor_transform(const sockaddr_in *, byte *data, int len) {
  for (int i = 0; i < len; i++) data[i] ^= 0x5A;
  return len;
}
void xor_forget(const sockaddr_in *) {}
EncIface xorenc = {.head = INTERFACE_HEAD_INIT("enc-xortest", "enc-xortest"),
                   .ConnectionInit = xor_init,
                   .Encrypt = xor_transform,
                   .Decrypt = xor_transform,
                   .ForgetPeer = xor_forget};

std::vector<std::string> lines_with(const std::vector<std::string> &lines, const std::string &s) {
  std::vector<std::string> res;
  for (const auto &l : lines)
    if (l.find(s) != std::string::npos) res.push_back(l);
  return res;
}

TEST_F(NetTest, LocationsAreHandedOutFrom101) {
  EXPECT_EQ(net->CreateNewLocation(), 101);
  EXPECT_EQ(net->CreateNewLocation(), 102);
}

TEST_F(NetTest, ServerSocketReceivesFromAnySenderAndCanAnswerIt) {
  net->AddPacket(LOC_BILLING, 0x41, echo_handler);
  Client other(port);
  client->send(B({0x41, 1, 2}));
  other.send(B({0x41, 3}));
  EXPECT_THAT(client->barrier(), ElementsAre(B({0x41, 1, 2})));
  EXPECT_THAT(other.barrier(), ElementsAre(B({0x41, 3})));

  std::vector<Seen> got = seen_packets();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].loc, LOC_BILLING);
  EXPECT_EQ(got[0].sender.sin_port, client->addr().sin_port);
  EXPECT_EQ(got[0].sender.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(got[1].sender.sin_port, other.addr().sin_port);
}

TEST_F(NetTest, AllHandlersOfLocationAndTypeRunInRegistrationOrder) {
  int other = net->CreateNewLocation();
  net->CreateNewSocket(other, 1);
  net->AddPacket(LOC_BILLING, 0x41, rec_declines);
  net->AddPacket(other, 0x41, rec_b);
  net->AddPacket(LOC_BILLING, 0x42, rec_b);
  net->AddPacket(LOC_BILLING, 0x41, rec_a);
  client->send(B({0x41, 7}));
  client->barrier();

  std::vector<Seen> got = seen_packets();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].tag, "declines");
  EXPECT_EQ(got[1].tag, "a");
  EXPECT_EQ(got[1].data, B({0x41, 7}));
  // One handler claiming it is enough.
  EXPECT_TRUE(lines_with(logged(), "unhandled").empty());
}

TEST_F(NetTest, RemovePacketIgnoresTheLocation) {
  net->AddPacket(LOC_BILLING, 0x41, rec_a);
  net->AddPacket(LOC_BILLING, 0x41, rec_b);
  net->RemovePacket(55, 0x41, rec_a);
  client->send(B({0x41}));
  client->barrier();
  std::vector<Seen> got = seen_packets();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].tag, "b");
}

TEST_F(NetTest, UnclaimedPacketLogsOneWarning) {
  net->AddPacket(LOC_BILLING, 0x7F, rec_declines);
  client->send(B({0x7F, 1}));
  client->barrier();
  EXPECT_THAT(lines_with(logged(), "<net>"),
              ElementsAre("BW <net> unhandled packet type on 3: 7f"));
}

TEST_F(NetTest, UnhandledPacketCallbackClaimsThePacket) {
  mm->RegCallback(CB_UNHANDLEDPACKET, reinterpret_cast<void *>(claim_unhandled));
  client->send(B({0x7F, 1}));
  client->barrier();
  mm->UnregCallback(CB_UNHANDLEDPACKET, reinterpret_cast<void *>(claim_unhandled));
  EXPECT_THAT(seen_data("unhandled"), ElementsAre(B({0x7F, 1})));
  EXPECT_TRUE(lines_with(logged(), "<net>").empty());
}

TEST_F(NetTest, ZeroLengthDatagramIsNeverDispatched) {
  {
    std::lock_guard<std::mutex> g(seenmtx);
    arrived_lens.clear();
  }
  mm->RegCallback(CB_PACKETARRIVED, reinterpret_cast<void *>(count_arrived));
  client->send({});
  client->barrier();
  mm->UnregCallback(CB_PACKETARRIVED, reinterpret_cast<void *>(count_arrived));
  std::lock_guard<std::mutex> g(seenmtx);
  EXPECT_THAT(arrived_lens, ElementsAre(1));
}

TEST_F(NetTest, DatagramsOver1024BytesAreDiscarded) {
  net->AddPacket(LOC_BILLING, 0x41, rec_a);
  for (size_t len : {1025u, 1024u, 4000u, 2u}) {
    Bytes b(len, 0x41);
    b.back() = 0x99;
    client->send(b);
  }
  client->barrier();
  std::vector<Bytes> got = seen_data("a");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 1024u);
  EXPECT_EQ(got[0].back(), 0x99);
  EXPECT_EQ(got[1], B({0x41, 0x99}));
}

std::mutex gatemtx;
std::condition_variable gatecv;
bool gate_open;

// Holds the receive thread on the first packet until the whole burst is queued.
byte gated(int loc, byte *data, int len, sockaddr_in *sender) {
  std::unique_lock<std::mutex> g(gatemtx);
  gatecv.wait_for(g, std::chrono::seconds(SAFETY_SECONDS), [] { return gate_open; });
  g.unlock();
  return rec_a(loc, data, len, sender);
}

TEST_F(NetTest, BurstIsDispatchedCompletelyInArrivalOrder) {
  const int n = 150;
  gate_open = false;
  net->AddPacket(LOC_BILLING, 0x41, gated);
  for (int i = 0; i < n; i++) client->send(B({0x41, i & 0xFF, i >> 8}));
  {
    std::lock_guard<std::mutex> g(gatemtx);
    gate_open = true;
  }
  gatecv.notify_all();
  client->barrier();

  std::vector<Bytes> got = seen_data("a");
  ASSERT_EQ(got.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    EXPECT_EQ(got[static_cast<size_t>(i)], B({0x41, i & 0xFF, i >> 8})) << i;
}

// A burst far larger than the kernel's default buffer waits there while the receive
// thread is busy; raising the buffer past the system's limit needs root.
TEST_F(NetTest, LargeBurstWaitsInTheKernelWhileTheReceiverIsBusy) {
  if (geteuid() != 0)
    GTEST_SKIP() << "the receive buffer can grow past the system limit only as root";
  const int n = 1500;
  gate_open = false;
  net->AddPacket(LOC_BILLING, 0x41, gated);
  Bytes big(600, 0x41);
  for (int i = 0; i < n; i++) {
    big[1] = static_cast<byte>(i & 0xFF);
    big[2] = static_cast<byte>(i >> 8);
    client->send(big);
  }
  {
    std::lock_guard<std::mutex> g(gatemtx);
    gate_open = true;
  }
  gatecv.notify_all();
  client->barrier();
  EXPECT_EQ(seen_data("a").size(), static_cast<size_t>(n));
}

TEST_F(NetTest, CipherEnciphersTheCallersBufferAndDeciphersBeforeHandlers) {
  {
    std::lock_guard<std::mutex> g(seenmtx);
    arrived_lens.clear();
  }
  net->AddPacket(LOC_BILLING, 0x41, rec_a);
  mm->RegCallback(CB_PACKETARRIVED, reinterpret_cast<void *>(count_arrived));
  net->RegisterEncryption(&xorenc);

  Bytes out = B({0x10, 0x20});
  sockaddr_in dest = client->addr();
  EXPECT_EQ(net->SendPacketToFrom(&dest, LOC_BILLING, out.data(), 2), 1);
  EXPECT_EQ(out, B({0x10 ^ 0x5A, 0x20 ^ 0x5A}));
  EXPECT_EQ(client->receive(), out);

  client->send(B({0x41 ^ 0x5A, 0x01 ^ 0x5A}));
  client->send(B({BARRIER ^ 0x5A}));
  EXPECT_EQ(client->receive(), B({BARRIER ^ 0x5A})) << "the answer is enciphered too";
  net->RegisterEncryption(nullptr);
  mm->UnregCallback(CB_PACKETARRIVED, reinterpret_cast<void *>(count_arrived));
  EXPECT_THAT(seen_data("a"), ElementsAre(B({0x41, 0x01})));
}

TEST_F(NetTest, PacketArrivedSeesThePacketBeforeDeciphering) {
  struct Raw {
    static void fn(int loc, byte *data, int len, sockaddr_in *sender) {
      record("raw", loc, data, len, sender);
    }
  };
  mm->RegCallback(CB_PACKETARRIVED, reinterpret_cast<void *>(Raw::fn));
  net->AddPacket(LOC_BILLING, 0x41, rec_a);
  net->RegisterEncryption(&xorenc);
  client->send(B({0x41 ^ 0x5A, 0x33}));
  client->send(B({BARRIER ^ 0x5A}));
  EXPECT_EQ(client->receive(), B({BARRIER ^ 0x5A})) << "the answer is enciphered too";
  net->RegisterEncryption(nullptr);
  mm->UnregCallback(CB_PACKETARRIVED, reinterpret_cast<void *>(Raw::fn));
  EXPECT_EQ(seen_data("raw").front(), B({0x41 ^ 0x5A, 0x33}));
  EXPECT_THAT(seen_data("a"), ElementsAre(B({0x41, 0x33 ^ 0x5A})));
}

TEST_F(NetTest, OperationsOnAMissingLocationLogErrors) {
  byte pkt[2] = {0x41, 0x01};
  sockaddr_in dest = client->addr();
  EXPECT_EQ(net->SendPacketToFrom(&dest, 9, pkt, 2), 0);
  net->SendPacket(9, pkt, 2);
  net->CreateNewEndpoint(9, "127.0.0.1", 1);
  EXPECT_EQ(net->ConnectToLocation(9), 0);
  net->SetLocationEndpoint(9, &dest);
  net->AddPacket(9, 0x41, rec_a);
  net->ReceivePacket(9, pkt, 2, &dest);

  EXPECT_THAT(logged(), ElementsAre("BE <net> cant send to nonexistent socket at loc 9",
                                    "BE <net> cant send to nonexistent socket at loc 9",
                                    "BE <net> cant create endpoint on nonexistent socket at loc 9",
                                    "BE <net> cant connect to nonexistent socket at loc 9",
                                    "BE <net> cant set endpoint on nonexistent socket at loc 9",
                                    "BE <net> cant receive on nonexistent socket at loc 9"));
  EXPECT_TRUE(client->barrier().empty());
  EXPECT_TRUE(seen_packets().empty());
}

TEST_F(NetTest, BindFailureIsReportedWithTheSocketError) {
  net->CreateNewSocket(4, 1);
  net->CreateNewEndpoint(4, "127.0.0.1", port);
  EXPECT_EQ(net->ConnectToLocation(4), 0);
  std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("BW <net> can't bind socket #", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "BW bind failed: (#10048) Address already in use");
}

TEST_F(NetTest, ClientSocketSendsToItsEndpoint) {
  int loc = net->CreateNewLocation();
  net->CreateNewSocket(loc, 0);
  sockaddr_in dest = client->addr();
  net->SetLocationEndpoint(loc, &dest);
  EXPECT_EQ(net->ConnectToLocation(loc), 1);
  Bytes pkt = B({0x41, 0x42});
  net->SendPacket(loc, pkt.data(), 2);
  EXPECT_EQ(client->receive(), pkt);
}

TEST_F(NetTest, ASocketPastTheWatchLimitIsRefusedInsteadOfLeftUnread) {
  // Location 3 is the first watched socket.
  for (int i = 1; i < 64; i++) net->CreateNewSocket(net->CreateNewLocation(), 1);
  EXPECT_TRUE(lines_with(logged(), "<net>").empty()) << "64 sockets are watched";

  int extra = net->CreateNewLocation();
  net->CreateNewSocket(extra, 1);
  Bytes pkt = B({0x41, 0x02});
  sockaddr_in dest = client->addr();
  EXPECT_EQ(net->SendPacketToFrom(&dest, extra, pkt.data(), 2), 0);
  char refused[96], nosocket[64];
  snprintf(refused, sizeof refused,
           "BE <net> socket at loc %d refused: the receive thread watches 64 already", extra);
  snprintf(nosocket, sizeof nosocket, "BE <net> cant send to nonexistent socket at loc %d", extra);
  EXPECT_THAT(logged(), ElementsAre(refused, nosocket));
  EXPECT_TRUE(client->barrier().empty()) << "the watched sockets still work";
}

TEST(SocketErrorDescTest, KnownCodesHaveTheirTextOthersDoNot) {
  EXPECT_STREQ(SocketErrorDesc(10035), "Operation would block");
  EXPECT_STREQ(SocketErrorDesc(11004), "No Data");
  EXPECT_STREQ(SocketErrorDesc(10072), "Not a WinSock error");
  EXPECT_STREQ(SocketErrorDesc(0), "Not a WinSock error");
}

}  // namespace
}  // namespace nettest
