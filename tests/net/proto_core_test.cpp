/*
 * Exercises the handler for packets whose first byte is 00: logins, acknowledgements, clusters,
 * streams, chunks, time syncs and the limits on them. A test sends datagrams from a client socket,
 * or hands bytes straight to ReceivePacket, and the core unwraps them until the inner packets
 * reach the recorder rec_a, which files them under the tag "a". The tests then compare the
 * recorded packets, the answers that barrier() returns and the logged or printed lines. With a
 * socket, barrier() has to come before the records are read, since those packets are not handled
 * on the test thread.
 */
#include "net/proto_core.h"

#include "tests/net/net_fixture.h"

namespace nettest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Filled by the two callbacks below and emptied in SetUp, because globals outlive a single test.
// Hold seenmtx for each access, as the callbacks may run on another thread.
std::vector<std::pair<int, sockaddr_in>> disconnects;
std::vector<int> readies;

// Copies the address out of the pointer, so the record does not depend on how long the caller
// keeps the structure.
void on_disconnect(int loc, sockaddr_in *sender) {
  std::lock_guard<std::mutex> g(seenmtx);
  disconnects.push_back({loc, *sender});
}

void on_ready(int loc) {
  std::lock_guard<std::mutex> g(seenmtx);
  readies.push_back(loc);
}

// Lays out v least significant byte first, the order these packets use: u32(65537) gives 01 00 01
// 00.
Bytes u32(uint32_t v) {
  return B({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)});
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes &p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// Builds one stream packet: two type bytes, the total, then the piece. The total counts the
// payload of the whole stream without the six header bytes and is repeated in each piece, so
// stream(3, ...) with three bytes is complete in one packet.
Bytes stream(uint32_t total, const Bytes &piece) {
  return cat({B({0x00, 0x0A}), u32(total), piece});
}

uint32_t read_u32(const Bytes &b, size_t at) {
  return get_u32(b.data() + at);
}

class CoreTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    load("proto_core");
    core = iface<CoreIface>(I_CORE);
    ASSERT_NE(core, nullptr);
    core->UseCoreProtocol(LOC_BILLING);
    // One recorder takes three first bytes, so a test can tell inner packets apart by type and
    // still see them in a single ordered list.
    for (byte t : {byte{0x41}, byte{0xAA}, byte{0xCC}}) net->AddPacket(LOC_BILLING, t, rec_a);
    std::lock_guard<std::mutex> g(seenmtx);
    disconnects.clear();
    readies.clear();
  }

  // Dispatches a packet from the test thread in a buffer of exactly its size, so
  // the address sanitizer sees any read past its end.
  void dispatch(const Bytes &pkt) { dispatch_from(client->addr(), pkt); }

  // Lets a test pose as any sender without owning a socket. The packet has been dealt with when
  // ReceivePacket returns, so the results can be read without a barrier.
  void dispatch_from(sockaddr_in from, const Bytes &pkt) {
    byte *buf = new byte[pkt.size()];
    memcpy(buf, pkt.data(), pkt.size());
    net->ReceivePacket(LOC_BILLING, buf, static_cast<int>(pkt.size()), &from);
    delete[] buf;
  }

  static sockaddr_in stranger(int i) {
    sockaddr_in a = Client::loopback(20000 + i);
    a.sin_addr.s_addr = htonl(0x0A000000u + static_cast<uint32_t>(i));
    return a;
  }

  // The sender of every "a" packet so far, by port.
  static std::vector<int> senders_seen() {
    std::vector<int> ports;
    for (const Seen &x : seen_packets())
      if (x.tag == "a") ports.push_back(ntohs(x.sender.sin_port));
    return ports;
  }

  CoreIface *core = nullptr;
};

TEST_F(CoreTest, LoginRequestIsAnsweredWithTheKeyUnchanged) {
  client->send(B({0x00, 0x01, 0x11, 0x22, 0x33, 0xF4, 0x01, 0x00}));
  // The four key bytes come back as they were sent; the request's last two bytes, 01 00, are not
  // part of the answer.
  EXPECT_THAT(client->barrier(), ElementsAre(B({0x00, 0x02, 0x11, 0x22, 0x33, 0xF4})));
  EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(CoreTest, ShortLoginRequestOnlyPrintsAndIsNotHandled) {
  // Capturing has to start before the send and end after the barrier, or the line printed by the
  // handler could fall outside it.
  testing::internal::CaptureStdout();
  client->send(B({0x00, 0x01, 0x11, 0x22, 0x33, 0x44, 0x01}));
  EXPECT_THAT(client->barrier(), IsEmpty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "CoreLoginRequest packet recieved on 3 but is too small 7 < 8\n");
  // The core declines the short packet, so the net layer goes on to report type 00 as unhandled.
  EXPECT_THAT(logged(), ElementsAre("BW <net> unhandled packet type on 3: 00"));
}

// Copies are not filtered: the same number, 5, sent twice earns two acknowledgements and two
// dispatches. The acknowledgement repeats the four number bytes after 00 04.
TEST_F(CoreTest, ReliablePacketIsAcknowledgedAndDispatchedForEveryCopy) {
  Bytes rel = B({0x00, 0x03, 0x05, 0x00, 0x00, 0x00, 0x41, 0x61, 0x62});
  client->send(rel);
  client->send(rel);
  EXPECT_THAT(client->barrier(), ElementsAre(B({0x00, 0x04, 0x05, 0x00, 0x00, 0x00}),
                                             B({0x00, 0x04, 0x05, 0x00, 0x00, 0x00})));
  EXPECT_THAT(seen_data("a"), ElementsAre(B({0x41, 0x61, 0x62}), B({0x41, 0x61, 0x62})));
}

// Each item is preceded by one length byte: 02 covers AA BB, then 01 covers CC.
TEST_F(CoreTest, ClusterDispatchesEachItemInOrder) {
  client->send(B({0x00, 0x0E, 0x02, 0xAA, 0xBB, 0x01, 0xCC}));
  client->barrier();
  EXPECT_THAT(seen_data("a"), ElementsAre(B({0xAA, 0xBB}), B({0xCC})));
  EXPECT_THAT(logged(), IsEmpty());
}

// The length 08 covers a whole reliable packet: six header bytes and the inner 41 01. The item
// goes through the core again, which is why it is acknowledged, and the cluster then carries on
// with CC.
TEST_F(CoreTest, ReliablePacketInsideAClusterIsUnwrappedToo) {
  client->send(B({0x00, 0x0E, 0x08, 0x00, 0x03, 0x09, 0x00, 0x00, 0x00, 0x41, 0x01, 0x01, 0xCC}));
  EXPECT_THAT(client->barrier(), ElementsAre(B({0x00, 0x04, 0x09, 0x00, 0x00, 0x00})));
  EXPECT_THAT(seen_data("a"), ElementsAre(B({0x41, 0x01}), B({0xCC})));
}

// Pieces of 4, 4 and 2 bytes add up to the announced 10. Nothing may be dispatched at 8 of 10, and
// the next stream can announce another total only because completion ends the first.
TEST_F(CoreTest, StreamOfThreePiecesDispatchesOnePacketThenANewStreamStarts) {
  client->send(stream(10, B({0x41, 1, 2, 3})));
  client->send(stream(10, B({4, 5, 6, 7})));
  client->barrier();
  EXPECT_THAT(seen_data("a"), IsEmpty());

  client->send(stream(10, B({8, 9})));
  client->send(stream(3, B({0xCC, 0x10, 0x11})));
  client->barrier();
  EXPECT_THAT(seen_data("a"),
              ElementsAre(B({0x41, 1, 2, 3, 4, 5, 6, 7, 8, 9}), B({0xCC, 0x10, 0x11})));
}

// After 4 of 6 bytes, a piece of 3 would make 7. It is dropped whole rather than cut to fit, so
// the following piece of 2 still lands right behind the first four.
TEST_F(CoreTest, StreamPieceBeyondTheTotalIsDroppedAndTheStreamStillCompletes) {
  testing::internal::CaptureStdout();
  client->send(stream(6, B({0x41, 1, 2, 3})));
  client->send(stream(6, B({4, 5, 6})));
  client->send(stream(6, B({4, 5})));
  client->barrier();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "too much stream data sent\n");
  EXPECT_THAT(seen_data("a"), ElementsAre(B({0x41, 1, 2, 3, 4, 5})));
}

// 65537 is one byte over the limit. The refusal must leave no stream behind, or the two-byte
// stream after it would not complete by itself.
TEST_F(CoreTest, StreamAnnouncingMoreThan64KiBIsRefused) {
  client->send(stream(65537, B({0x41, 1})));
  client->send(stream(2, B({0x41, 2})));
  client->barrier();
  EXPECT_THAT(seen_data("a"), ElementsAre(B({0x41, 2})));
  EXPECT_THAT(logged(),
              ElementsAre("BW <core> stream of 65537 bytes on 3 refused: more than 65536"));
}

TEST_F(CoreTest, StreamOfExactly64KiBIsReassembled) {
  Bytes whole(65536);
  // The pattern repeats every 256 bytes while a piece is 1018 long, so each full piece starts at a
  // different point of it and two swapped pieces would show up in the comparison.
  for (size_t i = 0; i < whole.size(); i++) whole[i] = static_cast<byte>(i * 7 + 3);
  whole[0] = 0x41;
  // 1018 payload bytes and the 6-byte header make datagrams of 1024. The 65536 bytes go out as 64
  // such pieces and a last one of 384.
  for (size_t at = 0; at < whole.size(); at += 1018) {
    size_t n = std::min<size_t>(1018, whole.size() - at);
    client->send(stream(65536, Bytes(whole.data() + at, whole.data() + at + n)));
    // A barrier after the first piece and then after every sixteenth keeps the number of datagrams
    // waiting in the socket small; a lost one would leave the stream incomplete.
    if (at % (1018 * 16) == 0) client->barrier();
  }
  client->barrier();
  std::vector<Bytes> got = seen_data("a");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], whole);
}

TEST_F(CoreTest, StreamCarryingAStreamPacketIsDispatchedOnce) {
  // The completed stream is itself a stream packet announcing its own length.
  client->send(stream(8, cat({B({0x00, 0x0A}), u32(2), B({0x41, 0x05})})));
  client->send(stream(2, B({0x41, 0x06})));
  client->barrier();
  EXPECT_THAT(seen_data("a"), ElementsAre(B({0x41, 0x05}), B({0x41, 0x06})));
}

// The first cancel finds no stream and prints the line, the second ends one at 4 of 10 bytes and
// prints nothing, and both are answered with 00 0C. The two-byte stream then completes without any
// of the cancelled bytes.
TEST_F(CoreTest, StreamCancelEndsTheStreamAndIsAlwaysAcknowledged) {
  testing::internal::CaptureStdout();
  client->send(B({0x00, 0x0B}));
  client->send(stream(10, B({0x41, 1, 2, 3})));
  client->send(B({0x00, 0x0B}));
  client->send(stream(2, B({0x41, 9})));
  EXPECT_THAT(client->barrier(), ElementsAre(B({0x00, 0x0C}), B({0x00, 0x0C})));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "stream cancel packet recieved for nonexistant stream\n");
  EXPECT_THAT(seen_data("a"), ElementsAre(B({0x41, 9})));
}

// Type 08 adds to the collection and 09 adds its own bytes and closes it. A 09 with nothing
// collected before it is a whole packet, as the lone CC shows.
TEST_F(CoreTest, ChunksAreJoinedWithoutTheirHeadersAtTheLastChunk) {
  client->send(B({0x00, 0x08, 0x41, 0x01, 0x02}));
  client->send(B({0x00, 0x08, 0x03}));
  client->barrier();
  EXPECT_THAT(seen_data("a"), IsEmpty());
  client->send(B({0x00, 0x09, 0x04, 0x05}));
  client->send(B({0x00, 0x09, 0xCC}));
  client->barrier();
  EXPECT_THAT(seen_data("a"), ElementsAre(B({0x41, 1, 2, 3, 4, 5}), B({0xCC})));
  EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(CoreTest, EmptyChunksAddNothing) {
  dispatch(B({0x00, 0x08}));
  dispatch(B({0x00, 0x09, 0xCC}));
  dispatch(B({0x00, 0x08}));
  dispatch(B({0x00, 0x09}));
  EXPECT_THAT(seen_data("a"), ElementsAre(B({0xCC})));
  EXPECT_THAT(logged(), IsEmpty()) << "an empty joined packet is not dispatched";
}

// Each chunk carries 1022 bytes after its header. 64 of them make 65408, which is still allowed;
// the 65th would make 66430, so the whole collection is dropped and the closing chunk stands
// alone.
TEST_F(CoreTest, ChunkCollectionOver64KiBIsRefusedAndDropped) {
  Bytes chunk(1024, 0x07);
  chunk[0] = 0x00;
  chunk[1] = 0x08;
  chunk[2] = 0x41;
  for (int i = 0; i < 65; i++) {
    client->send(chunk);
    if (i % 16 == 0) client->barrier();
  }
  client->send(B({0x00, 0x09, 0x41, 0x02}));
  client->barrier();
  EXPECT_THAT(seen_data("a"), ElementsAre(B({0x41, 0x02})));
  EXPECT_THAT(logged(),
              ElementsAre("BW <core> chunked packet on 3 refused: more than 65536 bytes"));
}

TEST_F(CoreTest, SyncResponsesCarryTenthsSinceThePreviousOne) {
  // A logged-in zone: its short sync requests earn the longer answer.
  sockaddr_in zone = client->addr();
  net->TrustPeer(LOC_BILLING, &zone);
  uint32_t before = static_cast<uint32_t>(current_ticks()) / 10;
  client->send(B({0x00, 0x05, 0x01}));
  Bytes first = client->receive();
  uint32_t after = static_cast<uint32_t>(current_ticks()) / 10;
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first[0], 0x00);
  EXPECT_EQ(first[1], 0x06);
  uint32_t now1 = read_u32(first, 6);
  // With no earlier response to count from, the difference field at offset 2 equals the time field
  // at offset 6.
  EXPECT_EQ(read_u32(first, 2), now1);
  EXPECT_GE(now1, before);
  EXPECT_LE(now1, after);

  // Moves the clock 3 seconds on instead of waiting, so the second difference must be at least 30
  // tenths. The upper end is left open because real time passes too.
  clock_shift_millis(3000);
  before = static_cast<uint32_t>(current_ticks()) / 10;
  client->send(B({0x00, 0x05}));
  Bytes second = client->receive();
  after = static_cast<uint32_t>(current_ticks()) / 10;
  ASSERT_EQ(second.size(), 10u);
  uint32_t now2 = read_u32(second, 6);
  EXPECT_GE(now2, before);
  EXPECT_LE(now2, after);
  EXPECT_EQ(read_u32(second, 2), now2 - now1);
  EXPECT_GE(now2 - now1, 30u);
}

// Two lines come from one packet: the core reports the type and declines it, then the net layer
// reports 00 as unhandled. Types 04, 06 and 0C are ones the core sends itself but does not accept.
TEST_F(CoreTest, UnknownCoreTypesWarnTwice) {
  for (int type : {0x00, 0x04, 0x06, 0x0C, 0x0D, 0x0F, 0xFF}) {
    SCOPED_TRACE(type);
    LogCapture::clear();
    client->send(B({0x00, type, 0x01, 0x00, 0x00, 0x00}));
    client->barrier();
    char coreline[64];
    snprintf(coreline, sizeof(coreline), "BW <core> unhandled core packet type on 3: %02x", type);
    EXPECT_THAT(logged(), ElementsAre(coreline, "BW <net> unhandled packet type on 3: 00"));
  }
}

TEST_F(CoreTest, DisconnectAndKeyResponseCallTheirCallbacks) {
  mm->RegCallback(CB_DISCONNECT, reinterpret_cast<void *>(on_disconnect));
  mm->RegCallback(CB_CONNECTIONREADY, reinterpret_cast<void *>(on_ready));
  client->send(B({0x00, 0x07}));
  client->send(B({0x00, 0x02, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_THAT(client->barrier(), IsEmpty());
  // The barrier has returned by now, so both packets have been handled. Unregistering needs the
  // same function pointers that were registered.
  mm->UnregCallback(CB_DISCONNECT, reinterpret_cast<void *>(on_disconnect));
  mm->UnregCallback(CB_CONNECTIONREADY, reinterpret_cast<void *>(on_ready));

  std::lock_guard<std::mutex> g(seenmtx);
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0].first, LOC_BILLING);
  EXPECT_EQ(disconnects[0].second.sin_port, client->addr().sin_port);
  EXPECT_EQ(disconnects[0].second.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_THAT(readies, ElementsAre(LOC_BILLING));
}

// Sends a login request of full length, so its going unanswered is due to the removed handler and
// not to the size check. The net layer's line is the only one left.
TEST_F(CoreTest, StopUsingCoreProtocolRemovesTheHandler) {
  core->StopUsingCoreProtocol(LOC_BILLING);
  client->send(B({0x00, 0x01, 0x11, 0x22, 0x33, 0x44, 0x01, 0x00}));
  EXPECT_THAT(client->barrier(), IsEmpty());
  EXPECT_THAT(logged(), ElementsAre("BW <net> unhandled packet type on 3: 00"));
}

// One row: the packet, the inner packets expected at the recorder, and the exact log lines.
struct Malformed {
  Bytes pkt;
  std::vector<Bytes> dispatched;
  std::vector<std::string> lines;
};

// Rows sit at the edge of each length check, such as 5 bytes where a reliable packet needs 6.
// Cluster items in front of a bad one are still dispatched: 02 AA BB arrives before 02 CC is found
// to run past the end. An item of length 0 is skipped, and the next one is read as usual.
TEST_F(CoreTest, MalformedPacketsAreRefusedWithinTheirBounds) {
  const Malformed cases[] = {
      {B({0x00}), {}, {"BW <net> unhandled packet type on 3: 00"}},
      {B({0x00, 0x03, 0x05, 0x00, 0x00}),
       {},
       {"BM <core> got reliable packet on 3 but is too small 5 < 6"}},
      {B({0x00, 0x03, 0x05, 0x00, 0x00, 0x00}), {}, {}},
      {B({0x00, 0x0A, 0x10, 0x00}),
       {},
       {"BM <core> got stream packet on 3 but is too small 4 < 6"}},
      {B({0x00, 0x0E}), {}, {"BM <core> got cluster packet on 3 but is too small 2 < 3"}},
      {B({0x00, 0x0E, 0x05, 0xAA, 0xBB}),
       {},
       {"BM <core> cluster item on 3 runs past the end of the packet"}},
      {B({0x00, 0x0E, 0x02, 0xAA, 0xBB, 0x02, 0xCC}),
       {B({0xAA, 0xBB})},
       {"BM <core> cluster item on 3 runs past the end of the packet"}},
      {B({0x00, 0x0E, 0x00, 0x01, 0xCC}), {B({0xCC})}, {}},
      {B({0x00, 0x08}), {}, {}},
      {B({0x00, 0x09}), {}, {}},
  };
  for (const Malformed &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pkt));
    {
      // Each row is compared against complete lists, so the previous row's packets and lines have
      // to go first.
      std::lock_guard<std::mutex> g(seenmtx);
      seen.clear();
    }
    LogCapture::clear();
    dispatch(c.pkt);
    EXPECT_EQ(seen_data("a"), c.dispatched);
    EXPECT_EQ(logged(), c.lines);
  }
  // The reliable packet without an inner packet is the one that earns an answer.
  EXPECT_THAT(client->barrier(), ElementsAre(B({0x00, 0x04, 0x05, 0x00, 0x00, 0x00})));
}

TEST_F(CoreTest, InnerPacketsAreDecipheredOnlyWithTheirDatagram) {
  load("enc_zun");
  EncIface *enc = iface<EncIface>("enc-zun");
  ASSERT_NE(enc, nullptr);
  // The key response comes first. Datagrams of this client are enciphered from then on in both
  // directions, which is why the answer below is decrypted before it is compared.
  client->send(B({0x00, 0x02, 0x78, 0x56, 0x34, 0x92}));
  EXPECT_THAT(client->barrier(), IsEmpty());

  Bytes plain = B({0x00, 0x03, 0x07, 0x00, 0x00, 0x00, 0x41, 'h', 'e', 'l', 'l', 'o', ',', ' ', 'z',
                   'o', 'n', 'e'});
  Bytes wire = plain;
  sockaddr_in from = client->addr();
  enc->Encrypt(&from, wire.data(), static_cast<int>(wire.size()));
  // Without this check the test could pass with no enciphering at all.
  ASSERT_NE(wire, plain);
  client->send(wire);
  std::vector<Bytes> answers = client->barrier();
  ASSERT_EQ(answers.size(), 1u);
  enc->Decrypt(&from, answers[0].data(), static_cast<int>(answers[0].size()));
  EXPECT_EQ(answers[0], B({0x00, 0x04, 0x07, 0x00, 0x00, 0x00}));
  // The inner packet was deciphered as part of its datagram. A second pass over it alone would
  // garble the text expected here.
  EXPECT_THAT(seen_data("a"), ElementsAre(Bytes(plain.begin() + 6, plain.end())));
}

TEST_F(CoreTest, ChunksAndStreamsOfTwoSendersStayApart) {
  Client other(port);
  testing::internal::CaptureStdout();
  client->send(B({0x00, 0x08, 0x41, 0x01}));
  other.send(B({0x00, 0x08, 0x41, 0x02}));
  client->send(stream(4, B({0x41, 0x05})));
  // This sender has no stream, so its cancel prints the line and must leave the other client's
  // stream at 2 of 4 bytes.
  other.send(B({0x00, 0x0B}));
  EXPECT_THAT(other.barrier(), ElementsAre(B({0x00, 0x0C})));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "stream cancel packet recieved for nonexistant stream\n")
      << "a cancel ends only its own sender's stream";

  // The collections are closed in the opposite order from the one they were opened in, so bytes or
  // a sender address taken from the wrong peer would change the results.
  other.send(B({0x00, 0x09, 0x04}));
  client->send(B({0x00, 0x09, 0x03}));
  client->send(stream(4, B({0x06, 0x07})));
  client->barrier();
  EXPECT_THAT(seen_data("a"), ElementsAre(B({0x41, 0x02, 0x04}), B({0x41, 0x01, 0x03}),
                                          B({0x41, 0x05, 0x06, 0x07})));
  int me = ntohs(client->addr().sin_port), them = ntohs(other.addr().sin_port);
  EXPECT_THAT(senders_seen(), ElementsAre(them, me, me)) << "each joined packet has its sender";
}

TEST_F(CoreTest, TheSenderThatAddedLongestAgoIsDroppedBeyondTheBound) {
  for (int i = 0; i < 64; i++) dispatch_from(stranger(i), B({0x00, 0x08, 0x41, i}));
  EXPECT_THAT(logged(), IsEmpty()) << "64 senders are kept";
  // The first sender adds again, so the second is the one that added longest ago.
  dispatch_from(stranger(0), B({0x00, 0x08, 0x10}));
  // Sender 65 opens a stream while the others hold chunks: both kinds count against the same bound
  // of 64.
  dispatch_from(stranger(64), B({0x00, 0x0A, 0x03, 0x00, 0x00, 0x00, 0xCC}));
  EXPECT_THAT(logged(), ElementsAre("BW <core> packet in pieces from 10.0.0.1:20001 on 3 dropped: "
                                    "more than 64 senders"));
  // Sender 1 lost its 41 01, so its closing chunk yields only CC, while sender 0 still has all its
  // pieces.
  dispatch_from(stranger(1), B({0x00, 0x09, 0xCC}));
  dispatch_from(stranger(0), B({0x00, 0x09, 0x11}));
  dispatch_from(stranger(64), B({0x00, 0x0A, 0x03, 0x00, 0x00, 0x00, 0x12, 0x13}));
  EXPECT_THAT(seen_data("a"),
              ElementsAre(B({0xCC}), B({0x41, 0, 0x10, 0x11}), B({0xCC, 0x12, 0x13})));
}

// The piece sent by early before its login stops counting as a stranger's once the peer is
// trusted. The strangers are therefore gone and the hundred others, 101 in all. With 64 kept, 37
// lines are logged, for gone first and then for strangers 0 to 35 in order of age.
TEST_F(CoreTest, ZonesPiecesOutlastAnyNumberOfStrangersAndTheStrangersShareTheBound) {
  // One zone starts its packet before its login, as the stranger it then was; the other
  // after it. A zone that went is a stranger again.
  const sockaddr_in early = stranger(200), late = stranger(201), gone = stranger(202);
  dispatch_from(early, B({0x00, 0x08, 0x41, 0xE1}));
  for (const sockaddr_in &z : {early, late, gone}) net->TrustPeer(LOC_BILLING, &z);
  net->ForgetPeer(LOC_BILLING, &gone);
  dispatch_from(late, B({0x00, 0x08, 0x41, 0xE2}));
  dispatch_from(gone, B({0x00, 0x08, 0x41, 0xE3}));
  for (int i = 0; i < 100; i++) dispatch_from(stranger(i), B({0x00, 0x08, 0x41, i}));
  std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 101u - 64u) << "64 strangers are kept, the zones beside them";
  EXPECT_EQ(lines[0],
            "BW <core> packet in pieces from 10.0.0.202:20202 on 3 dropped: "
            "more than 64 senders");
  EXPECT_EQ(lines[1],
            "BW <core> packet in pieces from 10.0.0.0:20000 on 3 dropped: "
            "more than 64 senders");

  for (const sockaddr_in &z : {early, late}) dispatch_from(z, B({0x00, 0x09, 0x0F}));
  dispatch_from(stranger(99), B({0x00, 0x09, 0x0F}));
  EXPECT_THAT(seen_data("a"),
              ElementsAre(B({0x41, 0xE1, 0x0F}), B({0x41, 0xE2, 0x0F}), B({0x41, 99, 0x0F})));
}

TEST_F(CoreTest, AForgottenPeerStartsItsPacketsAfresh) {
  client->send(B({0x00, 0x08, 0x41, 0x01}));
  client->send(stream(3, B({0x41})));
  // Both pieces must have arrived before the peer is forgotten, or they would start new
  // collections afterwards.
  client->barrier();
  sockaddr_in me = client->addr();
  net->ForgetPeer(LOC_BILLING, &me);
  client->send(B({0x00, 0x09, 0xCC}));
  client->send(stream(2, B({0xAA, 0x02})));
  client->barrier();
  EXPECT_THAT(seen_data("a"), ElementsAre(B({0xCC}), B({0xAA, 0x02})));
}

struct NestCase {
  Bytes pkt;
  std::vector<Bytes> dispatched;
  std::vector<std::string> lines;
};

// Puts a six-byte reliable header in front of inner, times over; the counter i goes into the
// number, so the outermost layer carries times - 1.
Bytes wrap_reliable(int times, Bytes inner) {
  for (int i = 0; i < times; i++) inner = cat({B({0x00, 0x03, i, 0, 0, 0}), inner});
  return inner;
}

// Each layer is a closing chunk with nothing collected before it, so it unwraps to its content at
// once.
Bytes wrap_lastchunk(int times, Bytes inner) {
  for (int i = 0; i < times; i++) inner = cat({B({0x00, 0x09}), inner});
  return inner;
}

// Four layers are unwrapped and a fifth is dropped with its content. The size in the message is
// that of the dropped packet: five reliable layers around two bytes make 32, and after four of
// them 6 + 2 = 8 remain. For closing chunks 2 + 2 = 4 remain. The mixed row shows that the kinds
// share one count.
TEST_F(CoreTest, PacketsNestedMoreThanFourDeepAreDropped) {
  const NestCase cases[] = {
      {wrap_reliable(4, B({0x41, 1})), {B({0x41, 1})}, {}},
      {wrap_reliable(5, B({0x41, 2})),
       {},
       {"BM <core> packet of 8 bytes on 3 dropped: nested more than 4 deep"}},
      {wrap_lastchunk(4, B({0x41, 3})), {B({0x41, 3})}, {}},
      {wrap_lastchunk(5, B({0x41, 4})),
       {},
       {"BM <core> packet of 4 bytes on 3 dropped: nested more than 4 deep"}},
      // A cluster holding a stream holding a reliable packet holding a cluster.
      {cat({B({0x00, 0x0E, 16, 0x00, 0x0A}), u32(10),
            B({0x00, 0x03, 0, 0, 0, 0, 0x00, 0x0E, 0x01, 0xCC})}),
       {B({0xCC})},
       {}},
  };
  // A logged-in zone, so that every acknowledgement goes out.
  sockaddr_in zone = client->addr();
  net->TrustPeer(LOC_BILLING, &zone);
  for (const NestCase &c : cases) {
    SCOPED_TRACE(c.pkt.size());
    {
      std::lock_guard<std::mutex> g(seenmtx);
      seen.clear();
    }
    dispatch(c.pkt);
    EXPECT_EQ(seen_data("a"), c.dispatched);
    EXPECT_EQ(logged(), c.lines);
    LogCapture::clear();
  }
}

// One answer of 10 bytes fits the budget of 11 and a second would make 20, so the rest is withheld
// and logged. Trusting the peer lifts the limit and forgetting it brings the limit back.
TEST_F(CoreTest, AnswersToAStrangerStayWithinItsDatagram) {
  // Three sync requests in 11 bytes earn one 10-byte answer; a logged-in zone all three.
  Bytes syncs = B({0x00, 0x0E, 0x02, 0x00, 0x05, 0x02, 0x00, 0x05, 0x02, 0x00, 0x05});
  client->send(syncs);
  std::vector<Bytes> answers = client->barrier();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].size(), 10u);
  char line[128];
  snprintf(line, sizeof line,
           "BM <net> answers to 127.0.0.1:%d withheld: more than the datagram it sent on 3",
           ntohs(client->addr().sin_port));
  EXPECT_THAT(logged(), ElementsAre(line));

  // The budget is the datagram's, even for a packet joined from many.
  for (int i = 0; i < 20; i++) client->send(B({0x00, 0x08, 0x02, 0x00, 0x05}));
  client->send(B({0x00, 0x09, 0x02, 0x00, 0x05}));
  EXPECT_THAT(client->barrier(), IsEmpty());

  sockaddr_in zone = client->addr();
  net->TrustPeer(LOC_BILLING, &zone);
  client->send(syncs);
  EXPECT_EQ(client->barrier().size(), 3u);
  net->ForgetPeer(LOC_BILLING, &zone);
  client->send(syncs);
  EXPECT_EQ(client->barrier().size(), 1u) << "a zone that went is a stranger again";
}

}  // namespace
}  // namespace nettest
