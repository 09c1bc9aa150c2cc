// Bursts from several senders, held in the kernel while the receive thread waits, so that
// it reads them many at a time: every datagram reaches its handlers as if read alone, and
// every answer to them leaves.
#include <map>

#include "tests/net/net_fixture.h"
#include "util/metrics.h"

namespace nettest {
namespace {

constexpr byte GATE = 0x40, DATA = 0x41, ANSWERS = 0x42;

std::mutex gatemtx;
std::condition_variable gatecv;
bool gate_open;

// Holds the receive thread until the whole burst waits in the socket.
byte gate(int, byte *, int, sockaddr_in *) {
  std::unique_lock<std::mutex> g(gatemtx);
  gatecv.wait_for(g, std::chrono::seconds(SAFETY_SECONDS), [] { return gate_open; });
  return 1;
}

// What a handler saw after the datagram's end: the receive buffer's first nonzero byte
// there, or -1. A datagram is handed over in a buffer zeroed past its end, as when each
// was read into a fresh one.
std::mutex tailmtx;
std::vector<int> dirty_tails;

byte record_data(int loc, byte *data, int len, sockaddr_in *sender) {
  int dirty = -1;
  for (int i = len; i < 1024 && dirty < 0; i++)
    if (data[i] != 0) dirty = i;
  if (dirty >= 0) {
    std::lock_guard<std::mutex> g(tailmtx);
    dirty_tails.push_back(dirty);
  }
  record("a", loc, data, len, sender);
  return 1;
}

// Answers with data[1] | data[2] << 8 numbered datagrams, numbered on from data[3..4].
byte answer_many(int loc, byte *data, int len, sockaddr_in *sender) {
  if (len != 5) return 0;
  int count = data[1] | data[2] << 8, first = data[3] | data[4] << 8;
  for (int i = 0; i < count; i++) {
    byte out[3] = {ANSWERS, static_cast<byte>((first + i) & 0xFF),
                   static_cast<byte>((first + i) >> 8)};
    g_net->SendPacketToFrom(sender, loc, out, sizeof out);
  }
  return 1;
}

class NetBatchTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    {
      std::lock_guard<std::mutex> g(tailmtx);
      dirty_tails.clear();
    }
    net->AddPacket(LOC_BILLING, GATE, gate);
    std::lock_guard<std::mutex> g(gatemtx);
    gate_open = false;
  }

  // The receive thread waits on the gate's datagram from the first client while the
  // others are sent.
  void close_gate() const { client->send({GATE}); }

  static void open_gate() {
    {
      std::lock_guard<std::mutex> g(gatemtx);
      gate_open = true;
    }
    gatecv.notify_all();
  }

  static bool same_sender(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
};

// Datagram i of a source: type DATA, its source and number, then filler up to a length
// that varies, long after short and short after long, so a buffer read into again holds
// what a longer one left unless it was cleared.
Bytes numbered(int source, int i) {
  size_t len = 3 + static_cast<size_t>((i * 397 + source * 131) % 900);
  Bytes b(len, static_cast<byte>(0x80 | source));
  b[0] = DATA;
  b[1] = static_cast<byte>(source);
  b[2] = static_cast<byte>(i);
  return b;
}

TEST_F(NetBatchTest, BurstFromSeveralSendersArrivesWholeAndInOrderPerSender) {
  net->AddPacket(LOC_BILLING, DATA, record_data);
  const int sources = 3, per = 40;
  std::vector<std::unique_ptr<Client>> others;
  others.reserve(sources - 1);
  for (int s = 1; s < sources; s++) others.push_back(std::make_unique<Client>(port));
  auto from = [&](int s) -> const Client & {
    return s == 0 ? *client : *others[static_cast<size_t>(s - 1)];
  };
  // In the middle of the burst: datagrams too long for the buffer (one of them a byte
  // too long) and an empty one, none of them dispatched.
  struct Odd {
    int after;
    int source;
    size_t len;
  };
  const Odd odd[] = {{17, 1, 1025}, {45, 2, 4000}, {46, 0, 0}, {70, 0, 1500}};
  uint64_t malformed = metrics::traffic.datagrams_malformed.load();

  close_gate();
  int sent = 0;
  for (int i = 0; i < per; i++)
    for (int s = 0; s < sources; s++) {
      from(s).send(numbered(s, i));
      sent++;
      for (const Odd &o : odd)
        if (o.after == sent) from(o.source).send(Bytes(o.len, DATA));
    }
  open_gate();
  client->barrier();

  std::map<int, std::vector<Bytes>> got;
  for (const Seen &s : seen_packets()) {
    if (s.tag != "a") continue;
    int source = s.data.size() >= 2 ? s.data[1] : -1;
    ASSERT_TRUE(source >= 0 && source < sources) << "a datagram that was not sent arrived";
    EXPECT_TRUE(same_sender(s.sender, from(source).addr())) << "from another sender";
    got[source].push_back(s.data);
  }
  for (int s = 0; s < sources; s++) {
    ASSERT_EQ(got[s].size(), static_cast<size_t>(per)) << "source " << s;
    for (int i = 0; i < per; i++)
      EXPECT_EQ(got[s][static_cast<size_t>(i)], numbered(s, i)) << "source " << s << " #" << i;
  }
  EXPECT_EQ(metrics::traffic.datagrams_malformed.load() - malformed, 3u)
      << "each datagram too long is counted, the empty one is not";
  std::lock_guard<std::mutex> g(tailmtx);
  EXPECT_TRUE(dirty_tails.empty()) << "a datagram arrived with the bytes of an earlier one "
                                      "after its end, the first at offset "
                                   << dirty_tails.front();
}

// Each case: what each request asks for, answers numbered on per client. Many small
// answers per datagram, and a few datagrams whose answers are more than a batch of sends.
struct AnswerCase {
  const char *name;
  std::vector<int> counts;
};

void PrintTo(const AnswerCase &c, std::ostream *os) {
  *os << c.name;
}

class BurstAnswers : public NetBatchTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(BurstAnswers, EveryAnswerArrivesInOrderAtItsSender) {
  net->AddPacket(LOC_BILLING, ANSWERS, answer_many);
  const AnswerCase &c = GetParam();
  const int sources = 3;
  std::vector<std::unique_ptr<Client>> clients;
  clients.reserve(sources);
  for (int s = 0; s < sources; s++) clients.push_back(std::make_unique<Client>(port));
  for (auto &cl : clients) net->TrustPeer(LOC_BILLING, &cl->addr());
  std::vector<int> next(sources, 0);

  close_gate();
  for (size_t r = 0; r < c.counts.size(); r++)
    for (int s = 0; s < sources; s++) {
      int n = c.counts[(r + static_cast<size_t>(s)) % c.counts.size()];
      int first = next[static_cast<size_t>(s)];
      next[static_cast<size_t>(s)] += n;
      clients[static_cast<size_t>(s)]->send(
          B({ANSWERS, n & 0xFF, n >> 8, first & 0xFF, first >> 8}));
    }
  open_gate();

  for (int s = 0; s < sources; s++) {
    const Client &cl = *clients[static_cast<size_t>(s)];
    for (int i = 0; i < next[static_cast<size_t>(s)]; i++) {
      Bytes b = cl.receive();
      ASSERT_EQ(b, B({ANSWERS, i & 0xFF, i >> 8}))
          << "client " << s << ": answer " << i << " of " << next[static_cast<size_t>(s)];
    }
    EXPECT_TRUE(cl.barrier().empty()) << "client " << s << " got more than it asked for";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Net, BurstAnswers,
    ::testing::Values(AnswerCase{"OneEach", std::vector<int>(50, 1)},
                      AnswerCase{"FewEach", {1, 2, 3, 1, 2, 1, 4, 1, 3, 2, 1, 1, 2, 3, 1}},
                      AnswerCase{"SomeMoreThanABatch", {1, 40, 2, 70, 1, 1, 3, 33, 1, 2}}),
    [](const ::testing::TestParamInfo<AnswerCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace nettest
