// What a sender that never logged in can do to the transport of the real biller, loaded
// with the modules of ./run.sh and so with the zones' cipher: the key state, the packets
// joined from pieces, packets nested in packets and the answers sent back are each the
// sender's own. And a server that cannot listen does not pretend to run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "net/zun_cipher.h"
#include "proto/protocol.h"
#include "tests/support/biller_fixture.h"

namespace {

using namespace bproto;
using namespace e2e;
typedef std::vector<unsigned char> Bytes;

// The modules of ./run.sh's modules.conf.
const char run_modules[] =
    "logman\nlog_console\nmainloop\nconfig\nnet\nproto_core\nenc_zun\nplayerdata\nzonedata\n"
    "sql\ndata_sql\ntext\ncapman\ncmdman\nbilling\nprivs\nsquads\nchats\nusercmd\n";

// Only sysop holds cmd_bset, and the tests log Alice in under cid 2. A forged ?bset carrying cid 2
// would therefore take effect if it were ever joined to her traffic, which gives the later owner
// and name checks something to catch.
const char groupdef[] =
    "[default]\ncmd_buptime = 1\ncmd_bowner = 1\ncmd_bname = 1\ncmd_bversion = 1\n"
    "[sysop]\ncmd_buptime = 1\ncmd_bowner = 1\ncmd_bname = 1\ncmd_bversion = 1\ncmd_bset = 1\n";

// What one datagram costs on the wire beyond its payload: the IPv4 and UDP headers.
constexpr int UDP_OVERHEAD = 28;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes &p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// Low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
Bytes le32(uint32_t v) {
  return {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
          (unsigned char)(v >> 24)};
}

// The buffer starts at the longest possible command and shrinks to the length build_command
// returns. Callers split the result and announce its size as a stream total, so no slack may
// remain at the end.
Bytes command(int32_t cid, const std::string &line) {
  Bytes m(8 + COMMAND_TEXT_MAX);
  m.resize((size_t)build_command(m.data(), cid, line.c_str()));
  return m;
}

// total is the length of the whole joined message, not of this piece, and is repeated in each
// piece of one stream. A piece costs 6 bytes of header: 2 of type and 4 of total.
Bytes stream_piece(size_t total, const Bytes &piece) {
  return cat({{0x00, 0x0A}, le32((uint32_t)total), piece});
}

// Exactly 8 bytes, 2 + 4 + 2. The test with two streaming senders announces that 8 as its total,
// and the cluster size of 1019 asserted further down also depends on it.
Bytes login_request(uint32_t key) {
  return cat({{0x00, 0x01}, le32(key), {0x01, 0x00}});
}

// A socket of its own that sees every datagram the server sends it, acknowledgements
// included.
class Peer {
 public:
  // host: a loopback address of the peer's own, so that many peers are many addresses
  // without holding a socket each.
  explicit Peer(int port, uint32_t host = INADDR_LOOPBACK) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(host);
    bind(fd_, (sockaddr *)&local, sizeof local);
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons((uint16_t)port);
  }
  ~Peer() { close(fd_); }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  void send(const Bytes &b) const {
    sendto(fd_, b.data(), b.size(), 0, (const sockaddr *)&server_, sizeof server_);
  }

  // Waits up to WAIT_MS for one datagram; false means a timeout or a socket error. An empty
  // datagram still returns true and leaves out empty.
  bool receive(Bytes &out) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, WAIT_MS) <= 0) return false;
    unsigned char buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return false;
    out.assign(buf, buf + n);
    return true;
  }

  // Sends a login request with a key of its own; returns what arrived before its key
  // response, so everything sent back for what this peer sent before.
  std::vector<Bytes> round_trip() {
    // The counter makes each call's key new, so a delayed response to an earlier trip cannot end
    // this one. The response also acts as a barrier: once it is here, the server has worked
    // through what this peer sent earlier.
    uint32_t key = 0x7E000000u + ++trips_;
    send(login_request(key));
    std::vector<Bytes> before;
    Bytes m;
    // The timeout applies to each datagram, not to the whole loop, so a steady flow of answers is
    // collected until the matching key response or a silence of WAIT_MS.
    while (receive(m)) {
      if (m == cat({{0x00, 0x02}, le32(key)})) return before;
      before.push_back(m);
    }
    ADD_FAILURE() << "no answer to the round trip";
    return before;
  }

 private:
  int fd_;
  sockaddr_in server_{};
  uint32_t trips_ = 0;
};

// A zone that sent the server a key response: it enciphers what it sends and deciphers
// what it gets with that key.
class KeyedZone {
 public:
  // The key response itself goes out in plain, since the server knows the key only after reading
  // it. What passes through send() and receive() afterwards uses the cipher.
  KeyedZone(int port, int32_t key) : c("127.0.0.1", port) {
    zun::prepare(k, key);
    c.send_raw(cat({{0x00, 0x02}, le32((uint32_t)key)}));
  }

  // Taken by value because the cipher works in place; the caller's bytes stay plain and can be
  // sent or compared again.
  void send(Bytes m) {
    zun::encipher(k, m.data(), (int)m.size());
    c.send_raw(m);
  }

  // An empty result means that nothing came in time, so callers test the size before they look at
  // a byte.
  Bytes receive() {
    Bytes m;
    if (!c.receive(m, WAIT_MS)) return {};
    zun::decipher(k, m.data(), (int)m.size());
    return m;
  }

  // Returns the login code, or -1 when the answer is missing, has another type or length, or names
  // a different ServerID. An answer deciphered with the wrong key would fail these checks too.
  int login_zone(uint32_t serverid) {
    ServerConnect sc{};
    sc.serverid = serverid;
    memcpy(sc.name, "keyed", 5);
    memcpy(sc.password, "zonepw", 6);
    Bytes m(SERVER_CONNECT_MIN);
    build_server_connect(m.data(), sc);
    send(m);
    Bytes r = receive();
    if (r.size() != ZONE_LOGIN_RESPONSE_LEN || r[0] != B2Z_ZONE_LOGIN_RESPONSE) return -1;
    ZoneLoginResponse z = read_zone_login_response(r.data());
    return z.serverid == serverid ? z.code : -1;
  }

  // The name is copied without a length check and must fit the zeroed UserLogin field.
  PlayerLoginResponse login_player(const std::string &name, int32_t cid) {
    UserLogin u{};
    u.cid = cid;
    memcpy(u.name, name.data(), name.size());
    memcpy(u.password, "pw", 2);
    Bytes m(USER_LOGIN_MIN);
    build_user_login(m.data(), u);
    send(m);
    Bytes r = receive();
    PlayerLoginResponse p{};
    // Stays in place when no well-formed response arrives, so the caller's comparison with a login
    // code reports the failure.
    p.code = 0xFF;
    if (r.size() == PLAYER_LOGIN_RESPONSE_LEN && r[0] == B2Z_PLAYER_LOGIN_RESPONSE)
      p = read_player_login_response(r.data(), (int)r.size());
    return p;
  }

  // The next text for cid, or "<none>".
  std::string next_text(int32_t cid) {
    for (Bytes m = receive(); !m.empty(); m = receive()) {
      UserText t;
      if (read_user_text(m.data(), (int)m.size(), &t) && t.cid == cid) return t.text;
    }
    return "<none>";
  }

  ZoneClient c;
  zun::Key k{};
};

// Only the fixed beginning is compared, because the duration after it changes from run to run.
bool is_uptime(const std::string &text) {
  return text.rfind("This server has been online for", 0) == 0;
}

// Googletest builds a new fixture for each test, so each has its own biller. The tables are
// emptied and the configuration written before the server runs, which is why a first login can be
// expected to return LOGIN_NEW. Tests call start() themselves, and the bind test launches the
// process on its own instead.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db().running()) db().start();
    db().exec("DELETE FROM Users; DELETE FROM Zones");
    biller.dir.write("conf/modules.conf", run_modules);
    biller.dir.write("conf/groupdef.conf", groupdef);
    biller.dir.write("conf/staff.conf", "[Global]\nAlice = sysop\nBob = sysop\n");
  }

  void start() { ASSERT_TRUE(biller.start()) << biller.proc->out() << biller.proc->err(); }

  // A zone with Alice, a sysop, logged in under cid.
  std::unique_ptr<ZoneClient> sysop_zone(uint32_t serverid, int cid) {
    auto z = biller.zone(serverid);
    EXPECT_TRUE(z) << serverid;
    if (!z) return z;
    // Alice may be new or already stored, so both codes count as logged in.
    int code = z->login_player("Alice", "pw", cid, WAIT_MS).code;
    EXPECT_TRUE(code == LOGIN_OK || code == LOGIN_NEW) << code;
    return z;
  }

  void stop() {
    EXPECT_EQ(biller.stop(), 1) << biller.proc->err();
    // Read after the process has ended, so that reports a sanitizer writes at exit are included.
    EXPECT_EQ(biller.sanitizer_report(), "");
  }

  BillerFixture biller;
};

// One plain and one enciphered zone each record a reply before the noise and must get the same
// bytes after it. A key changed or dropped for either would garble its command or the answer.
TEST_F(Transport, AStrangersKeyResponsesAndNoiseLeaveEveryZonesKeyAlone) {
  start();
  auto plain = biller.zone(600);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->login_player("Alice", "pw", 1, WAIT_MS).code, LOGIN_NEW);
  KeyedZone keyed(biller.port(), 0x1234567);
  ASSERT_EQ(keyed.login_zone(601), LOGIN_NEW);
  PlayerLoginResponse bob = keyed.login_player("Bob", 2);
  ASSERT_EQ(bob.code, LOGIN_NEW);
  EXPECT_STREQ(bob.name, "Bob");

  plain->send_command(1, "?bversion");
  Bytes plain_before, plain_after;
  ASSERT_TRUE(plain->receive(plain_before, WAIT_MS));
  keyed.send(command(2, "?bversion"));
  Bytes keyed_before = keyed.receive();
  ASSERT_FALSE(keyed_before.empty());

  Peer stranger(biller.port());
  stranger.send({0x00, 0x02, 0x01, 0x00, 0x00, 0x00});
  // A fixed seed sends the same junk in each run, so a failure can be repeated.
  std::mt19937 rng(13);
  // Few enough to wait in the server's receive buffer even at the system's default limit.
  for (int i = 0; i < 150; i++) {
    // Lengths run from 1 to 160 bytes.
    Bytes junk(1 + rng() % 160);
    for (auto &b : junk) b = (unsigned char)rng();
    // Replaces 15 of the 150 datagrams with well-formed key responses, which pure noise would
    // rarely produce.
    if (i % 10 == 0) junk = cat({{0x00, 0x02}, le32(static_cast<uint32_t>(rng()))});
    stranger.send(junk);
  }
  // Waits until the server has read the noise before the zones are tried again. The returned
  // datagrams are ignored, since junk may happen to earn an answer.
  stranger.round_trip();

  plain->send_command(1, "?bversion");
  ASSERT_TRUE(plain->receive(plain_after, WAIT_MS));
  EXPECT_EQ(plain_after, plain_before);
  keyed.send(command(2, "?bversion"));
  EXPECT_EQ(keyed.receive(), keyed_before);
  // New names travel in both directions here, so these logins test the keys with content that
  // differs from the repeated command.
  PlayerLoginResponse carol = plain->login_player("Carol", "pw", 3, WAIT_MS);
  EXPECT_EQ(carol.code, LOGIN_NEW);
  EXPECT_STREQ(carol.name, "Carol");
  PlayerLoginResponse dave = keyed.login_player("Dave", 4);
  EXPECT_EQ(dave.code, LOGIN_NEW);
  EXPECT_STREQ(dave.name, "Dave");
  EXPECT_TRUE(biller.zone(602)) << "a new zone is answered under its own ServerID";
  stop();
}

TEST_F(Transport, AStrangersChunkNeverJoinsAZonesChunkedCommand) {
  start();
  auto z = sysop_zone(610, 2);
  ASSERT_TRUE(z);
  Peer stranger(biller.port());
  // A first chunk holding a whole command for Alice's cid. If pieces were kept in one place for
  // all senders, the zone's last chunk would complete it and the joined packet would begin with
  // ?bset.
  stranger.send(cat({{0x00, 0x08}, command(2, "?bset Info:Owner=Mallory")}));
  EXPECT_TRUE(stranger.round_trip().empty());

  Bytes own = command(2, "?buptime");
  // The cut after 5 bytes leaves neither half a complete command, so an uptime reply proves that
  // the zone's two chunks were joined with each other.
  z->send_raw(cat({{0x00, 0x08}, Bytes(own.begin(), own.begin() + 5)}));
  z->send_raw(cat({{0x00, 0x09}, Bytes(own.begin() + 5, own.end())}));
  EXPECT_TRUE(is_uptime(next_text(*z, 2)));
  EXPECT_EQ(run(*z, 2, "?bowner"), "This billing server has no listed owner.");
  stop();
  // Checked once the server has stopped, so a change written out at shutdown would show as well.
  EXPECT_EQ(biller.dir.read("conf/global.conf").find("Mallory"), std::string::npos);
}

// One datagram from each of count strangers, stranger i at loopback address base + i; in
// rounds few enough for the server's receive buffer, and handled by the server when it
// returns.
void from_strangers(int port, uint32_t base, int count, Bytes (*datagram)(int i)) {
  Peer pacer(port);
  for (int i = 0; i < count; i++) {
    Peer(port, base + (uint32_t)i).send(datagram(i));
    if (i % 100 == 99) pacer.round_trip();
  }
  pacer.round_trip();
}

struct Flood {
  const char *what;
  uint32_t base;
  int strangers;
  Bytes (*datagram)(int i);
  // The W line of a stranger's state dropped, and the strangers' bound.
  const char *dropped;
  int bound;
};

TEST_F(Transport, StrangersFillingTheTablesNeverDropALoggedInZonesState) {
  start();
  const Flood floods[] = {
      {"key responses", 0x7F010001u, 1100,
       [](int i) {
         return cat({{0x00, 0x02}, le32((uint32_t)i + 1000)});
       },
       "> key state of 127.", 1024},
      {"chunks", 0x7F020001u, 100, [](int) { return Bytes{0x00, 0x08, 0x6a, 0x75, 0x6e, 0x6b}; },
       "> packet in pieces from 127.", 64},
  };
  KeyedZone zone(biller.port(), 0x12345678);
  ASSERT_EQ(zone.login_zone(660), LOGIN_NEW);
  ASSERT_EQ(zone.login_player("Bob", 2).code, LOGIN_NEW);
  Bytes own = command(2, "?buptime");
  for (const Flood &f : floods) {
    SCOPED_TRACE(f.what);
    zone.send(cat({{0x00, 0x08}, Bytes(own.begin(), own.begin() + 5)}));
    from_strangers(biller.port(), f.base, f.strangers, f.datagram);
    zone.send(cat({{0x00, 0x09}, Bytes(own.begin() + 5, own.end())}));
    EXPECT_TRUE(is_uptime(zone.next_text(2))) << "the zone's key and pieces are kept";
    // The strangers still share as many places as before, among themselves.
    EXPECT_TRUE(biller.wait_for_count(f.dropped, f.strangers - f.bound)) << biller.report();
    EXPECT_EQ(biller.count(f.dropped), f.strangers - f.bound);
    EXPECT_EQ(biller.count(std::string(f.dropped) + "0.0.1:"), 0) << "the zone's state dropped";
  }
  stop();
}

TEST_F(Transport, AStrangersStreamNeitherSwallowsNorCancelsNorPrefixesAZonesStream) {
  start();
  auto z = sysop_zone(620, 2);
  ASSERT_TRUE(z);
  Peer stranger(biller.port());
  Bytes own = command(2, "?buptime");
  // Cutting after 4 bytes leaves the command incomplete until the tail arrives.
  Bytes head(own.begin(), own.begin() + 4), tail(own.begin() + 4, own.end());

  // A stream start announcing 64 KiB stays the stranger's.
  stranger.send(stream_piece(65536, Bytes(10, 0x41)));
  EXPECT_TRUE(stranger.round_trip().empty());
  z->send_raw(stream_piece(own.size(), head));
  z->send_raw(stream_piece(own.size(), tail));
  EXPECT_TRUE(is_uptime(next_text(*z, 2))) << "swallowed";

  // Its cancel ends only its own stream.
  z->send_raw(stream_piece(own.size(), head));
  stranger.send({0x00, 0x0B});
  // Exactly one datagram, the acknowledgement of the cancel, comes back; the stranger's own stream
  // was still open from the step above.
  EXPECT_EQ(stranger.round_trip(), std::vector<Bytes>{Bytes({0x00, 0x0C})});
  z->send_raw(stream_piece(own.size(), tail));
  EXPECT_TRUE(is_uptime(next_text(*z, 2))) << "cancelled";

  // Its prefix is never completed by the zone's stream.
  Peer prefixer(biller.port());
  Bytes evil = command(2, "?bset Info:BillerName=Evil");
  // The total covers both commands, so the zone's piece would fill this stream exactly if the two
  // senders shared a buffer.
  prefixer.send(stream_piece(evil.size() + own.size(), evil));
  EXPECT_TRUE(prefixer.round_trip().empty());
  z->send_raw(stream_piece(own.size(), own));
  EXPECT_TRUE(is_uptime(next_text(*z, 2))) << "prefixed";
  EXPECT_EQ(run(*z, 2, "?bname"), "This billing server has no listed name.");
  stop();
  EXPECT_EQ(biller.dir.read("conf/global.conf").find("Evil"), std::string::npos);
}

// The halves are interleaved x, y, x, y. With one shared buffer the first two pieces would already
// add up to the announced 8 bytes and join into a broken packet. Distinct keys also reveal answers
// sent to the wrong peer.
TEST_F(Transport, TwoSendersStreamingHalvesOfLoginRequestsEachGetTheirOwnAnswer) {
  start();
  Peer x(biller.port()), y(biller.port());
  Bytes lx = login_request(0x11111111), ly = login_request(0x22222222);
  x.send(stream_piece(8, Bytes(lx.begin(), lx.begin() + 4)));
  y.send(stream_piece(8, Bytes(ly.begin(), ly.begin() + 4)));
  x.send(stream_piece(8, Bytes(lx.begin() + 4, lx.end())));
  y.send(stream_piece(8, Bytes(ly.begin() + 4, ly.end())));
  Bytes mx, my;
  ASSERT_TRUE(x.receive(mx));
  ASSERT_TRUE(y.receive(my));
  EXPECT_EQ(mx, cat({{0x00, 0x02}, le32(0x11111111)}));
  EXPECT_EQ(my, cat({{0x00, 0x02}, le32(0x22222222)}));
  stop();
}

TEST_F(Transport, LastChunksNestedInThemselvesAreDroppedAndTheServerGoesOn) {
  start();
  Peer stranger(biller.port());
  Bytes p;
  // Each pair of bytes is a last-chunk header whose payload is the rest of the buffer, so the
  // joined packet nests 24,528 deep. At 49,056 bytes it fills 48 datagrams of 1022 payload bytes,
  // the final one marked 0x09 to trigger the join.
  for (int i = 0; i < 48 * 511; i++) p.insert(p.end(), {0x00, 0x09});
  for (size_t i = 0; i < p.size(); i += 1022) {
    bool last = i + 1022 >= p.size();
    stranger.send(
        cat({{0x00, (unsigned char)(last ? 0x09 : 0x08)},
             Bytes(p.begin() + (long)i, p.begin() + (long)std::min(p.size(), i + 1022))}));
  }
  EXPECT_TRUE(stranger.round_trip().empty());
  EXPECT_TRUE(biller.proc->wait_for_output("dropped: nested more than 4 deep", WAIT_MS));
  EXPECT_TRUE(biller.zone(630)) << "the server still serves";
  stop();
}

struct Reflection {
  const char *what;
  Bytes datagram;
};

// Each item is preceded by a single length byte, so it may be at most 255 bytes long. The result
// has 2 + count * (1 + item size) bytes: 340 sync requests of 2 bytes give 1022.
Bytes cluster_of(int count, const Bytes &item) {
  Bytes c = {0x00, 0x0E};
  for (int i = 0; i < count; i++) {
    c.push_back((unsigned char)item.size());
    c.insert(c.end(), item.begin(), item.end());
  }
  return c;
}

TEST_F(Transport, AStrangerGetsBackNoMoreThanEachDatagramItSent) {
  start();
  const Reflection cases[] = {
      {"sync requests", cluster_of(340, {0x00, 0x05})},
      {"reliable packets", cluster_of(146, {0x00, 0x03, 0x01, 0x00, 0x00, 0x00})},
      {"login requests", cluster_of(113, login_request(0x01020304))},
  };
  // Pins the sizes the bounds below are measured against, so a changed count or item cannot
  // quietly alter the test.
  ASSERT_EQ(cases[0].datagram.size(), 1022u);
  ASSERT_EQ(cases[1].datagram.size(), 1024u);
  ASSERT_EQ(cases[2].datagram.size(), 1019u);
  Peer stranger(biller.port());
  for (const Reflection &c : cases) {
    SCOPED_TRACE(c.what);
    stranger.send(c.datagram);
    // The key response that ends the trip is not in the list, so only answers to the cluster are
    // counted.
    std::vector<Bytes> back = stranger.round_trip();
    size_t bytes = 0;
    for (const Bytes &b : back) bytes += b.size();
    EXPECT_FALSE(back.empty()) << "answered within the bound";
    EXPECT_LE(bytes, c.datagram.size());
    // Headers count as well, because many small answers cost more than their payload. A hundred
    // answers of 10 bytes would be 1,000 bytes of payload but 3,800 on the wire, against 1,050 for
    // the 1022-byte cluster.
    EXPECT_LE(bytes + UDP_OVERHEAD * back.size(), c.datagram.size() + UDP_OVERHEAD);
  }

  // A cluster joined from many chunks is answered within the datagram that completed it.
  Bytes joined = cluster_of(2000, {0x00, 0x05});
  // The 6,002 bytes go out as six pieces of 1,000 and a last one of 2. A round trip after each
  // piece ties the answers to the piece that caused them.
  for (size_t i = 0; i < joined.size(); i += 1000) {
    bool last = i + 1000 >= joined.size();
    stranger.send(cat({{0x00, (unsigned char)(last ? 0x09 : 0x08)},
                       Bytes(joined.begin() + (long)i,
                             joined.begin() + (long)std::min(joined.size(), i + 1000))}));
    std::vector<Bytes> back = stranger.round_trip();
    size_t bytes = 0;
    for (const Bytes &b : back) bytes += b.size();
    EXPECT_LE(bytes, 1000u + 2) << i;
  }

  // A zone's own login path is answered whole: a reliable zone login earns its
  // acknowledgement and its login response.
  ServerConnect sc{};
  sc.serverid = 640;
  memcpy(sc.password, "zonepw", 6);
  Bytes connect(SERVER_CONNECT_MIN);
  build_server_connect(connect.data(), sc);
  Peer zone(biller.port());
  // A plain Peer is used because it also sees the acknowledgement, which must repeat sequence
  // number 9 and arrive ahead of the login response.
  zone.send(cat({{0x00, 0x03}, le32(9), connect}));
  Bytes ack, response;
  ASSERT_TRUE(zone.receive(ack));
  EXPECT_EQ(ack, cat({{0x00, 0x04}, le32(9)}));
  ASSERT_TRUE(zone.receive(response));
  ASSERT_EQ(response.size(), (size_t)ZONE_LOGIN_RESPONSE_LEN);
  EXPECT_EQ(read_zone_login_response(response.data()).code, LOGIN_NEW);

  // A logged-in zone is not limited: 302 bytes earn 1,000. (Few enough answers for the
  // socket's receive buffer.)
  zone.send(cluster_of(100, {0x00, 0x05}));
  std::vector<Bytes> syncs = zone.round_trip();
  EXPECT_EQ(syncs.size(), 100u);
  stop();
}

struct Goodbye {
  const char *what;
  Bytes message;
};

TEST_F(Transport, AZoneThatDisconnectsLeavesNeitherKeyNorPiecesBehind) {
  start();
  const Goodbye cases[] = {
      {"core disconnect", {0x00, 0x07}},
      {"zone logoff", {Z2B_SERVER_LOGOFF}},
  };
  // A new ServerID for each case keeps the first zone login at LOGIN_NEW. Bob is the same user in
  // both, so his second login returns LOGIN_OK.
  uint32_t serverid = 650;
  for (const Goodbye &c : cases) {
    SCOPED_TRACE(c.what);
    KeyedZone z(biller.port(), 0x0BADF00D);
    ASSERT_EQ(z.login_zone(serverid), LOGIN_NEW);
    int code = z.login_player("Bob", 2).code;
    ASSERT_TRUE(code == LOGIN_NEW || code == LOGIN_OK) << code;
    // Leaves a chunk without its last piece and, on the next line, a stream with 12 of its 400
    // bytes. Both are still pending when the zone says goodbye.
    z.send(cat({{0x00, 0x08}, Bytes(12, 'X')}));
    z.send(cat({{0x00, 0x0A}, le32(400), Bytes(12, 'Y')}));
    // Neither message has a byte the cipher transforms.
    z.c.send_raw(c.message);

    // The same address, plain now, logs in again and finds no old piece in its packets.
    ASSERT_EQ(z.c.login_zone(serverid, "zonepw", "keyed", WAIT_MS), LOGIN_OK);
    ASSERT_EQ(z.c.login_player("Bob", "pw", 2, WAIT_MS).code, LOGIN_OK);
    // A last chunk with no first one must stand alone. Had the twelve X bytes survived, the joined
    // packet would start with them and not be a command.
    z.c.send_raw(cat({{0x00, 0x09}, command(2, "?bowner")}));
    EXPECT_EQ(next_text(z.c, 2), "This billing server has no listed owner.");
    Bytes own = command(2, "?bname");
    // A whole message in one piece with its own total; a stream still waiting for 400 bytes would
    // clash with it.
    z.c.send_raw(stream_piece(own.size(), own));
    EXPECT_EQ(next_text(z.c, 2), "This billing server has no listed name.");
    serverid++;
  }
  stop();
}

struct BindCase {
  const char *what;
  const char *address;
  bool occupied;
  const char *error;
};

TEST_F(Transport, AServerThatCannotListenFailsItsStartUp) {
  const BindCase cases[] = {
      {"port in use", "127.0.0.1", true, "Address already in use"},
      {"address not local", "192.0.2.1", false, "Cannot assign requested address"},
  };
  for (const BindCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Created in both cases but bound only when the port has to be taken, so the close at the end
    // of the loop applies to either.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    if (c.occupied) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons((uint16_t)biller.port());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(bind(holder, (sockaddr *)&a, sizeof a), 0);
    }
    // This replaces the whole file, so the database settings have to be written again beside the
    // listen address.
    biller.dir.write("conf/global.conf", db().sql_settings() + "\n[Listen]\nServersPort = " +
                                             std::to_string(biller.port()) +
                                             "\nServersIP = " + c.address + "\n");
    biller.proc = std::make_unique<Process>(BILLER_BINARY, biller.dir.path());
    // The exit status must equal the number in the error text below, so a crash or an ordinary
    // stop does not pass for a refused start.
    EXPECT_EQ(biller.proc->wait_exit(WAIT_MS * 2), 4);
    std::string expected = "Unrecoverable error (4): <billing> can't listen for servers on port " +
                           std::to_string(biller.port()) + ": " + c.error;
    EXPECT_NE(biller.proc->err().find(expected), std::string::npos) << biller.proc->err();
    EXPECT_EQ(biller.count("Listening for servers"), 0);
    EXPECT_EQ(biller.sanitizer_report(), "");
    // Gives the port back before the next case, which must fail because of its address alone.
    close(holder);
  }
}

// The socket takes a port's low 16 bits; a setting outside 1-65535 would listen on
// another port (70000 on 4464, -1 on 65535, 0 and 65536 on one the kernel picks) under
// a line naming the setting. A port that is one is listened on and named.
TEST_F(Transport, ServersPortMustBeAPort) {
  const struct {
    std::string port;
    bool good;
  } cases[] = {
      {"70000", false},
      {"-1", false},
      {"0", false},
      {"65536", false},
      {std::to_string(biller.port()), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.port);
    biller.dir.write("conf/global.conf", db().sql_settings() + "\n[Listen]\nServersPort = " +
                                             c.port + "\nServersIP = 127.0.0.1\n");
    if (c.good) {
      start();
      EXPECT_EQ(biller.count("<billing> Listening for servers on port " + c.port + "\n"), 1);
      Peer peer(biller.port());
      EXPECT_TRUE(peer.round_trip().empty());
      stop();
      continue;
    }
    biller.proc = std::make_unique<Process>(BILLER_BINARY, biller.dir.path());
    // A server that took the setting would run until stopped.
    if (!biller.proc->wait_for_output("<main> Loading modules", WAIT_MS) ||
        biller.proc->wait_for_output("<billing> Listening for servers", 2000))
      biller.proc->send_signal(SIGTERM);
    EXPECT_EQ(biller.proc->wait_exit(WAIT_MS * 2), 4);
    EXPECT_NE(biller.proc->out().find("BE <billing> Listen:ServersPort " + c.port +
                                      " is not a port (1-65535)\n"),
              std::string::npos)
        << biller.proc->out();
    EXPECT_NE(biller.proc->err().find("Error in loading module 'billing'"), std::string::npos);
    EXPECT_EQ(biller.count("Listening for servers"), 0);
    EXPECT_EQ(biller.sanitizer_report(), "");
  }
}

}  // namespace
