/*
 * Drives the net module over real loopback UDP: a test registers handlers or callbacks, sends
 * datagrams, waits for the answer to a barrier and only then examines what was recorded. Handlers
 * run while the test body goes on, so what the two share is guarded by a mutex, atomic, or set
 * before the handler is registered. The recorders and gates are globals that outlive a test, so a
 * test resets those it relies on before it sends. The fan-out tests receive through one socket
 * that stands for several hosts, which makes the order across destinations visible, and check
 * numbers carried inside the datagrams.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "tests/net/net_fixture.h"

namespace nettest {
namespace {

using ::testing::ElementsAre;

// Guarded by seenmtx like the recorder's list, but not cleared by the fixture's SetUp, so a test
// that reads it clears it first.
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
// XOR with a constant undoes itself, so one function serves as both Encrypt and Decrypt: 0x41
// becomes 0x1B and 0x1B becomes 0x41 again. It works in place and keeps the length.
int xor_transform(const sockaddr_in *, byte *data, int len) {
  for (int i = 0; i < len; i++) data[i] ^= 0x5A;
  return len;
}
void xor_forget(const sockaddr_in *) {}
// The module is handed a pointer to this object, and tests register nullptr again once their
// traffic is over, so the next packets travel plain.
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

// SetUp loads the module afresh for each test, so numbering begins at 101 here whatever other
// tests created.
TEST_F(NetTest, LocationsAreHandedOutFrom101) {
  EXPECT_EQ(net->CreateNewLocation(), 101);
  EXPECT_EQ(net->CreateNewLocation(), 102);
}

TEST_F(NetTest, ServerSocketReceivesFromAnySenderAndCanAnswerIt) {
  net->AddPacket(LOC_BILLING, 0x41, echo_handler);
  Client other(port);
  client->send(B({0x41, 1, 2}));
  other.send(B({0x41, 3}));
  // Each client gets back just its own packet, which shows that the answer follows the sender's
  // address and not the last or first peer of the socket.
  EXPECT_THAT(client->barrier(), ElementsAre(B({0x41, 1, 2})));
  EXPECT_THAT(other.barrier(), ElementsAre(B({0x41, 3})));

  std::vector<Seen> got = seen_packets();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].loc, LOC_BILLING);
  EXPECT_EQ(got[0].sender.sin_port, client->addr().sin_port);
  EXPECT_EQ(got[0].sender.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(got[1].sender.sin_port, other.addr().sin_port);
}

// Two of the four handlers are decoys: one has the right type on another location, one the right
// location with another type. Both would record "b", so exactly two records prove that neither
// ran. The first matching handler returns 0 and the second still gets the packet.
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
  // Location 55 was never created, yet rec_a disappears from location 3: the type and the function
  // alone decide what is removed. rec_b, of the same type, stays.
  net->RemovePacket(55, 0x41, rec_a);
  client->send(B({0x41}));
  client->barrier();
  std::vector<Seen> got = seen_packets();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].tag, "b");
}

// A handler that runs but returns 0 leaves the packet unclaimed, just as if there were none. The
// barrier's handler returns 1, so the barrier adds no second warning.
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
  // Unregistered only after the barrier was answered, when the packet before it has already passed
  // through the callback.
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
  // seen_packets and seen_data lock this same mutex, so neither may be called while g is held.
  std::lock_guard<std::mutex> g(seenmtx);
  // The single entry is the barrier's own byte; an empty datagram passed on would have put a 0
  // before it.
  EXPECT_THAT(arrived_lens, ElementsAre(1));
}

TEST_F(NetTest, DatagramsOver1024BytesAreDiscarded) {
  net->AddPacket(LOC_BILLING, 0x41, rec_a);
  // The lengths stand on both sides of the limit: 1025 is one too many, 1024 just fits. The short
  // one after 4000 shows that a discarded datagram neither stops the receiver nor leaves anything
  // in the next packet.
  for (size_t len : {1025u, 1024u, 4000u, 2u}) {
    Bytes b(len, 0x41);
    // Marks the end, so a packet cut short would be noticed by its last byte and not only by its
    // size.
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
// Guarded by gatemtx. Once true it stays true for the rest of the test, so the first packet waits
// and those behind it pass straight through.
bool gate_open;

// Holds the receive thread on the first packet until the whole burst is queued.
byte gated(int loc, byte *data, int len, sockaddr_in *sender) {
  // The wait gives the mutex up, which lets the test thread set gate_open. If the time runs out
  // the packet is recorded all the same, so a gate left shut delays a test but loses nothing.
  std::unique_lock<std::mutex> g(gatemtx);
  gatecv.wait_for(g, std::chrono::seconds(SAFETY_SECONDS), [] { return gate_open; });
  // Released before recording, so gatemtx is not held while rec_a takes seenmtx.
  g.unlock();
  return rec_a(loc, data, len, sender);
}

TEST_F(NetTest, BurstIsDispatchedCompletelyInArrivalOrder) {
  const int n = 150;
  // Set without the lock because the handler that reads it is registered only on the next line;
  // swapping the two would let the receive thread read it at the same time.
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
  // 1500 datagrams of 600 bytes are 900,000 bytes of payload. Bytes 1 and 2 carry the number, low
  // byte first: 1499 is 0xDB, 0x05.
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
  // Enciphering happens in the caller's own buffer: 0x10, 0x20 has become 0x4A, 0x7A. A caller
  // that wants to send the same bytes twice must keep a plain copy.
  EXPECT_EQ(out, B({0x10 ^ 0x5A, 0x20 ^ 0x5A}));
  EXPECT_EQ(client->receive(), out);

  client->send(B({0x41 ^ 0x5A, 0x01 ^ 0x5A}));
  // client->barrier() does not work under a cipher, since it sends and expects a plain 0xFE. The
  // enciphered barrier is 0xA4, which the server deciphers to 0xFE, and its answer comes back as
  // 0xA4.
  client->send(B({BARRIER ^ 0x5A}));
  EXPECT_EQ(client->receive(), B({BARRIER ^ 0x5A})) << "the answer is enciphered too";
  // Taken off only after the barrier's answer, so both packets were still deciphered.
  net->RegisterEncryption(nullptr);
  mm->UnregCallback(CB_PACKETARRIVED, reinterpret_cast<void *>(count_arrived));
  EXPECT_THAT(seen_data("a"), ElementsAre(B({0x41, 0x01})));
}

TEST_F(NetTest, PacketArrivedSeesThePacketBeforeDeciphering) {
  // A static member of a local struct is an ordinary function, so its address can be registered as
  // a callback while it stays inside the test.
  struct Raw {
    static void fn(int loc, byte *data, int len, sockaddr_in *sender) {
      record("raw", loc, data, len, sender);
    }
  };
  mm->RegCallback(CB_PACKETARRIVED, reinterpret_cast<void *>(Raw::fn));
  net->AddPacket(LOC_BILLING, 0x41, rec_a);
  net->RegisterEncryption(&xorenc);
  // The second byte is sent as a bare 0x33, so the two views differ in both bytes: the callback
  // sees 0x1B, 0x33 and the handler 0x41, 0x69.
  client->send(B({0x41 ^ 0x5A, 0x33}));
  client->send(B({BARRIER ^ 0x5A}));
  EXPECT_EQ(client->receive(), B({BARRIER ^ 0x5A})) << "the answer is enciphered too";
  net->RegisterEncryption(nullptr);
  mm->UnregCallback(CB_PACKETARRIVED, reinterpret_cast<void *>(Raw::fn));
  // Only the first record is compared, because the callback also sees the barrier and records it
  // after this packet.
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
  // Adding a handler needs no socket at the location: this is the one call of the seven that logs
  // nothing, hence six lines below.
  net->AddPacket(9, 0x41, rec_a);
  net->ReceivePacket(9, pkt, 2, &dest);

  EXPECT_THAT(logged(), ElementsAre("BE <net> cant send to nonexistent socket at loc 9",
                                    "BE <net> cant send to nonexistent socket at loc 9",
                                    "BE <net> cant create endpoint on nonexistent socket at loc 9",
                                    "BE <net> cant connect to nonexistent socket at loc 9",
                                    "BE <net> cant set endpoint on nonexistent socket at loc 9",
                                    "BE <net> cant receive on nonexistent socket at loc 9"));
  // The barrier returns nothing else, so neither send to location 9 reached the client by way of
  // another socket, and rec_a was not run by ReceivePacket.
  EXPECT_TRUE(client->barrier().empty());
  EXPECT_TRUE(seen_packets().empty());
}

TEST_F(NetTest, BindFailureIsReportedWithTheSocketError) {
  net->CreateNewSocket(4, 1);
  // The fixture's server already holds this port on the same address, so the bind must fail.
  net->CreateNewEndpoint(4, "127.0.0.1", port);
  EXPECT_EQ(net->ConnectToLocation(4), 0);
  std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  // Only the start is compared, as the socket number after # varies. The next line gives the error
  // under its WinSock number, 10048 for an address in use, also on this platform.
  EXPECT_EQ(lines[0].rfind("BW <net> can't bind socket #", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "BW bind failed: (#10048) Address already in use");
}

TEST_F(NetTest, ClientSocketSendsToItsEndpoint) {
  int loc = net->CreateNewLocation();
  net->CreateNewSocket(loc, 0);
  sockaddr_in dest = client->addr();
  // SendPacket takes no destination, so the endpoint has to be set on the socket before it is
  // used; the socket in turn has to exist before the endpoint is set.
  net->SetLocationEndpoint(loc, &dest);
  EXPECT_EQ(net->ConnectToLocation(loc), 1);
  Bytes pkt = B({0x41, 0x42});
  net->SendPacket(loc, pkt.data(), 2);
  EXPECT_EQ(client->receive(), pkt);
}

TEST_F(NetTest, ASocketPastTheWatchLimitIsRefusedInsteadOfLeftUnread) {
  // Location 3 is the first watched socket.
  for (int i = 1; i < 64; i++) net->CreateNewSocket(net->CreateNewLocation(), 1);
  // The loop added 63 sockets to the server's own, which makes exactly 64, the last number
  // accepted.
  EXPECT_TRUE(lines_with(logged(), "<net>").empty()) << "64 sockets are watched";

  int extra = net->CreateNewLocation();
  net->CreateNewSocket(extra, 1);
  Bytes pkt = B({0x41, 0x02});
  sockaddr_in dest = client->addr();
  // The location was handed out, but the refused socket was not kept, so sending there fails as on
  // a location that never had one.
  EXPECT_EQ(net->SendPacketToFrom(&dest, extra, pkt.data(), 2), 0);
  char refused[96], nosocket[64];
  snprintf(refused, sizeof refused,
           "BE <net> socket at loc %d refused: the receive thread watches 64 already", extra);
  snprintf(nosocket, sizeof nosocket, "BE <net> cant send to nonexistent socket at loc %d", extra);
  // logged() returns every line since the capture began, except its own markers, so this also
  // shows that nothing else was logged by the 64 accepted sockets.
  EXPECT_THAT(logged(), ElementsAre(refused, nosocket));
  EXPECT_TRUE(client->barrier().empty()) << "the watched sockets still work";
}

// One socket bound to every local address: datagrams to 127.0.0.1, .2, .3 ... at its port
// arrive in one queue, in the order they left the server, each with the address it was
// sent to. What it sends comes from 127.0.0.1.
class Sink {
 public:
  // host is the last part of the 127.0.0.x address the datagram was sent to, or 0 if the kernel
  // did not report it.
  struct Got {
    int host;
    Bytes data;
  };

  Sink() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    // Makes the kernel attach the destination address to each datagram; without it, a socket bound
    // to all addresses could not tell the hosts apart.
    setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    int buf = 64 << 20;
    // Forcing 64 MiB past the system's limit needs privilege. Without it the call fails and the
    // default buffer stays, which is enough for the small tests; those with thousands of datagrams
    // skip unless run as root.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    // The zeroed address and port mean every local address and a port chosen by the kernel, which
    // getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
    port_ = ntohs(a.sin_port);
  }
  ~Sink() { close(fd_); }
  Sink(const Sink &) = delete;
  Sink &operator=(const Sink &) = delete;

  sockaddr_in at(int host) const {
    sockaddr_in a = Client::loopback(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(host));
    return a;
  }

  void send(int to_port, const Bytes &b) const {
    sockaddr_in to = Client::loopback(to_port);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }

  // Appends to got until it holds n datagrams, or none arrives within the safety bound.
  void receive(std::vector<Got> &got, size_t n) const {
    // n is the total size wanted, not the number to add: datagrams already in got count towards
    // it. After a timeout got is shorter than n, so callers still have to check what they hold.
    while (got.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, SAFETY_SECONDS * 1000) <= 0) {
        ADD_FAILURE() << "only " << got.size() << " of " << n << " datagrams arrived";
        return;
      }
      byte buf[2048];
      char control[256];
      iovec iov{buf, sizeof buf};
      // Built anew on each turn because recvmsg overwrites the lengths in it, msg_controllen among
      // them.
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      ssize_t n_read = recvmsg(fd_, &m, 0);
      if (n_read < 0) continue;
      int host = 0;
      for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          // Copied out since the control data need not be aligned for an in_pktinfo.
          memcpy(&info, CMSG_DATA(c), sizeof info);
          host = static_cast<int>(ntohl(info.ipi_addr.s_addr) - INADDR_LOOPBACK + 1);
        }
      got.push_back({host, Bytes(buf, buf + n_read)});
    }
  }

 private:
  int fd_;
  int port_ = 0;
};

// Where fan_out sends: fan_count numbered datagrams to the sink's host 2 and, after every
// fourth, one to its host 3; with fan_answer, one more to the sender last.
std::atomic<int> fan_count;
// Atomic, like fan_count, because the test thread sets it and fan_out reads it on the receive
// thread.
std::atomic<bool> fan_answer;
// Points at the fixture's own sink. SetUp sets it before registering fan_out, and TearDown unloads
// the modules before that member is destroyed, so the handler does not outlive it.
Sink *fan_sink;

constexpr byte FAN = 0x43;

// Writes the number low byte first, so 19999 is 0x1F, 0x4E, 0, 0. The host goes into the packet
// too, so the receiver can compare the address meant with the address reached.
void send_numbered(int loc, sockaddr_in dest, int host, int number) {
  byte pkt[6] = {FAN,
                 static_cast<byte>(host),
                 static_cast<byte>(number),
                 static_cast<byte>(number >> 8),
                 static_cast<byte>(number >> 16),
                 static_cast<byte>(number >> 24)};
  g_net->SendPacketToFrom(&dest, loc, pkt, sizeof pkt);
}

byte fan_out(int loc, byte *, int, sockaddr_in *sender) {
  // Host 3 has a count of its own, so its numbers run without gaps: with 40 datagrams, i = 3, 7,
  // ... 39 give it 0 to 9.
  int side = 0;
  for (int i = 0; i < fan_count; i++) {
    send_numbered(loc, fan_sink->at(2), 2, i);
    if (i % 4 == 3) send_numbered(loc, fan_sink->at(3), 3, side++);
  }
  if (fan_answer) send_numbered(loc, *sender, 1, 0);
  return 1;
}

// Every datagram of a host arrived at its own address, numbered 0, 1, 2, ... in order;
// returns how many each host got, by host.
std::map<int, int> check_numbered(const std::vector<Sink::Got> &got) {
  std::map<int, int> next;
  for (size_t i = 0; i < got.size(); i++) {
    const Sink::Got &g = got[i];
    // The barrier's answer has no number; tests that send one count it separately or only wait for
    // it.
    if (g.data == Bytes{BARRIER}) continue;
    if (g.data.size() != 6 || g.data[0] != FAN) {
      ADD_FAILURE() << "datagram " << i << " is not numbered";
      continue;
    }
    int host = g.data[1];
    int number = g.data[2] | g.data[3] << 8 | g.data[4] << 16 | g.data[5] << 24;
    EXPECT_EQ(g.host, host) << "datagram " << i << " reached another address";
    EXPECT_EQ(number, next[host]) << "datagram " << i << " of host " << host;
    // Goes on from the number that came, not the one expected, so a single gap fails once instead
    // of failing for every later datagram. A host enters the map only when something arrives for
    // it, so comparing the whole map also rules out unexpected hosts.
    next[host] = number + 1;
  }
  return next;
}

size_t position_of(const std::vector<Sink::Got> &got, int host, int number) {
  for (size_t i = 0; i < got.size(); i++) {
    const Bytes &d = got[i].data;
    if (d.size() == 6 && d[1] == host && (d[2] | d[3] << 8 | d[4] << 16 | d[5] << 24) == number)
      return i;
  }
  // A datagram that is not there sorts after all others. That makes it fail as the earlier side of
  // a comparison; as the later side it would pass, so the counts are checked first.
  return got.size();
}

class FanOutTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    fan_sink = &sink;
    // Reset because it may still be true from an earlier test. fan_count is set by each test that
    // triggers fan_out.
    fan_answer = false;
    net->AddPacket(LOC_BILLING, FAN, fan_out);
    // As a logged-in zone: what goes back to it is not limited.
    sockaddr_in zone = sink.at(1);
    net->TrustPeer(LOC_BILLING, &zone);
  }

  Sink sink;
};

// What one dispatch sends goes out in one batch; each destination gives a few datagrams
// per turn, so the answer to the sender does not wait behind the whole fan-out.
TEST_F(FanOutTest, DestinationsTakeTurnsAndEachKeepsItsOrder) {
  fan_count = 40;
  fan_answer = true;
  sink.send(port, {FAN});
  std::vector<Sink::Got> got;
  // 40 for host 2, 10 for host 3 and the answer to the sender make 51.
  sink.receive(got, 51);
  std::map<int, int> counts = check_numbered(got);
  EXPECT_EQ(counts, (std::map<int, int>{{1, 1}, {2, 40}, {3, 10}}));
  // In the order of the calls, host 2's last datagram would be at index 48 and the answer at 50,
  // so this holds only if the destinations are interleaved.
  EXPECT_LT(position_of(got, 1, 0), position_of(got, 2, 39))
      << "the answer to the sender came after the whole fan-out";
  EXPECT_LT(position_of(got, 3, 0), position_of(got, 2, 39));
}

// A fan-out far larger than a batch, with another thread sending meanwhile: every datagram
// leaves, each destination's in order, and the sender's next request is answered.
TEST_F(FanOutTest, LargeFanOutLeavesCompleteAndInOrderBesideOtherSenders) {
  if (geteuid() != 0) GTEST_SKIP() << "the sink's buffer must grow past the system limit";
  const int n = 20000, others = 2000;
  fan_count = n;
  // Sends from the same location to a host of its own, numbered separately, so its order can be
  // checked however the two threads interleave. From the sink it uses only at(), which just reads
  // the port.
  std::thread other([&] {
    for (int i = 0; i < others; i++) send_numbered(LOC_BILLING, sink.at(4), 4, i);
  });
  sink.send(port, {FAN});
  sink.send(port, {BARRIER});
  std::vector<Sink::Got> got;
  sink.receive(got, n + n / 4 + others + 1);
  other.join();
  std::map<int, int> counts = check_numbered(got);
  EXPECT_EQ(counts, (std::map<int, int>{{2, n}, {3, n / 4}, {4, others}}));
  // check_numbered passes over the barrier, so its one answer is counted here.
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const Sink::Got &g) { return g.data == Bytes{BARRIER}; }),
            1);
}

// The sockets close only after every queued datagram left.
TEST_F(FanOutTest, QueuedDatagramsLeaveBeforeTheSocketsCloseAtUnload) {
  if (geteuid() != 0) GTEST_SKIP() << "the sink's buffer must grow past the system limit";
  const int n = 20000;
  fan_count = n;
  sink.send(port, {FAN});
  sink.send(port, {BARRIER});
  std::vector<Sink::Got> got;
  // The barrier's answer: the fan-out was dispatched and queued completely.
  while (got.empty() || got.back().data != Bytes{BARRIER}) {
    // One datagram at a time, so that back() is the newest. If the size did not change, the wait
    // timed out, and the loop must end or it would never see the barrier.
    size_t before = got.size();
    sink.receive(got, before + 1);
    if (got.size() == before) break;
  }
  mm->ReleaseInterface(net);
  // The reference was given back just above so that the module can unload; cleared, it is not
  // released a second time in TearDown.
  net = nullptr;
  ASSERT_EQ(mm->UnloadModule("net"), 0);
  // The total includes the barrier and whatever was read before the unload. The barrier's answer
  // may have overtaken much of the fan-out, and that remainder must still arrive now that the
  // module is gone.
  sink.receive(got, n + n / 4 + 1);
  EXPECT_EQ(check_numbered(got), (std::map<int, int>{{2, n}, {3, n / 4}}));
}

constexpr byte COPIES = 0x44;
constexpr int COPYCOUNT = 5000;

// Host 2 gets datagram 0, copies numbered 0 to COPYCOUNT - 1 and then datagram 1; host 3
// gets three copies between them. Copies are of type COPIES, the others of FAN.
byte send_copies(int loc, byte *, int, sockaddr_in *) {
  send_numbered(loc, fan_sink->at(2), 2, 0);
  // Four bytes per copy, low byte first and back to back: copy 300 contributes 0x2C, 0x01, 0, 0.
  std::vector<byte> numbers;
  for (int i = 0; i < COPYCOUNT; i++)
    for (int shift = 0; shift < 32; shift += 8) numbers.push_back(static_cast<byte>(i >> shift));
  byte tmpl[6] = {COPIES, 2, 0, 0, 0, 0};
  sockaddr_in two = fan_sink->at(2), three = fan_sink->at(3);
  // Each copy is the 6-byte template with 4 bytes replaced from offset 2, where send_numbered also
  // puts the number.
  g_net->SendCopies(&two, loc, tmpl, 6, 2, 4, numbers.data(), COPYCOUNT);
  // The template is changed right after the first call, so host 2's copies would arrive marked 3
  // if they were still made from the caller's buffer. numbers likewise ends with this handler.
  tmpl[1] = 3;
  g_net->SendCopies(&three, loc, tmpl, 6, 2, 4, numbers.data(), 3);
  send_numbered(loc, fan_sink->at(2), 2, 1);
  return 1;
}

// Copies are made on the sending thread, yet each is enciphered and they leave in order;
// a datagram sent after them waits in a queue of its own, not behind them.
TEST_F(FanOutTest, CopiesLeaveInOrderEachEncipheredAndLaterAnswersOvertakeThem) {
  if (geteuid() != 0) GTEST_SKIP() << "the sink's buffer must grow past the system limit";
  net->RegisterEncryption(&xorenc);
  net->AddPacket(LOC_BILLING, COPIES, send_copies);
  sink.send(port, {COPIES ^ 0x5A});
  std::vector<Sink::Got> got;
  sink.receive(got, COPYCOUNT + 2 + 3);
  // Kept apart because both kinds for host 2 are numbered from 0 and would look like repeats in a
  // single check.
  std::vector<Sink::Got> direct, copies;
  size_t answer = 0, lastcopy = 0;
  for (size_t i = 0; i < got.size(); i++) {
    Sink::Got g = got[i];
    // Undoes the cipher on every datagram; a copy that had left plain would be garbled here and
    // fail the checks below.
    for (byte &b : g.data) b ^= 0x5A;
    if (!g.data.empty() && g.data[0] == COPIES) {
      // check_numbered accepts only type FAN, so copies take on that type once they are sorted
      // out.
      g.data[0] = FAN;
      copies.push_back(g);
      lastcopy = i;
    } else {
      // The datagram sent after both sets of copies: host 2, number 1. If it never came, answer
      // would stay 0, but the count of direct datagrams would then fail.
      if (g.data == Bytes{FAN, 2, 1, 0, 0, 0}) answer = i;
      direct.push_back(g);
    }
  }
  EXPECT_EQ(check_numbered(direct), (std::map<int, int>{{2, 2}}));
  EXPECT_EQ(check_numbered(copies), (std::map<int, int>{{2, COPYCOUNT}, {3, 3}}));
  EXPECT_LT(answer, lastcopy) << "the datagram sent after the copies waited for all of them";
  net->RegisterEncryption(nullptr);
}

TEST_F(FanOutTest, CopiesOfAnImpossibleDatagramAreRefused) {
  byte tmpl[6] = {FAN, 2, 0, 0, 0, 0}, patch[8] = {};
  sockaddr_in two = sink.at(2);
  net->SendCopies(&two, LOC_BILLING, tmpl, 0, 0, 0, patch, 1);
  // Four bytes at offset 4 would end at 8, past the 6-byte template.
  net->SendCopies(&two, LOC_BILLING, tmpl, 6, 4, 4, patch, 1);
  net->SendCopies(&two, 9, tmpl, 6, 2, 4, patch, 1);
  EXPECT_THAT(logged(), ElementsAre("BE <net> copies of 0 bytes with 0 at 0 refused on 3",
                                    "BE <net> copies of 6 bytes with 4 at 4 refused on 3",
                                    "BE <net> cant send to nonexistent socket at loc 9"));
  // Four bytes at offset 2 end exactly at 6, the furthest a patch can reach. The patch is all
  // zeros, so this copy is number 0.
  net->SendCopies(&two, LOC_BILLING, tmpl, 6, 2, 4, patch, 1);
  std::vector<Sink::Got> got;
  sink.receive(got, 1);
  EXPECT_EQ(check_numbered(got), (std::map<int, int>{{2, 1}})) << "only the possible one";
}

// 10072 lies between the two known codes and 0 below them: both get the fallback text, not a null
// pointer or a neighbour's description.
TEST(SocketErrorDescTest, KnownCodesHaveTheirTextOthersDoNot) {
  EXPECT_STREQ(SocketErrorDesc(10035), "Operation would block");
  EXPECT_STREQ(SocketErrorDesc(11004), "No Data");
  EXPECT_STREQ(SocketErrorDesc(10072), "Not a WinSock error");
  EXPECT_STREQ(SocketErrorDesc(0), "Not a WinSock error");
}

}  // namespace
}  // namespace nettest
