// Text output to players, received over loopback UDP as the player's zone sees it.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/net.h"
#include "proto/protocol.h"
#include "proto/text.h"
#include "registry/player.h"
#include "tests/support/loopback_zone.h"
#include "tests/support/module_env.h"
#include "tests/support/stacks.h"

namespace {

using namespace bproto;

// The connection id the zone's messages should carry. Its four bytes differ, so a wrong byte order
// would be noticed.
const int CID = 0x1234567;

// Loads the text module with what it needs and connects one player, p, to a loopback zone whose
// incoming datagrams the tests read.
class TextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = std::make_unique<testenv::Env>(std::vector<std::pair<std::string, std::string>>{});
    // The modules are loaded in the order of the list. A failure leaves SetUp at once, before zone
    // exists, so TearDown has to check for that.
    for (const char *m : stacks::kText) ASSERT_EQ(env->load(m), 0) << m;
    text = env->iface<TextIface>(I_TEXT);
    pd = env->iface<PlayerIface>(I_PLAYER);
    ASSERT_TRUE(text && pd);
    zone = std::make_unique<LoopbackZone>(env->iface<NetIface>(I_NET));
    p = zone->connect(pd, "Alice", CID);
  }

  // The player is released while pd is still usable, and the zone goes before env, since it was
  // built on an interface obtained from env.
  void TearDown() override {
    if (zone) zone->release(pd);
    zone.reset();
    env.reset();
  }

  std::unique_ptr<testenv::Env> env;
  std::unique_ptr<LoopbackZone> zone;
  TextIface *text = nullptr;
  PlayerIface *pd = nullptr;
  Player *p = nullptr;
};

// The four operations with one text, as (type, fixed length, offset of the text field).
struct Op {
  const char *name;
  // A plain function pointer, so the lambdas in the table must not capture anything. Each passes s
  // through "%s", which keeps a percent sign in the text from being read as a format.
  void (*send)(TextIface *t, Player *p, const char *s);
  byte type;
  int fixedlen;  // 0 for the coloured form
  int textoff;
};

// The fixed lengths are the header plus a text field of 250 bytes: 5 + 250, 7 + 250 and 6 + 250.
// The coloured form has an 11-byte header and is as long as its text requires.
const Op ops[] = {
    {"SendCommandResponse",
     [](TextIface *t, Player *p, const char *s) { t->SendCommandResponse(p, "%s", s); },
     B2Z_USER_MESSAGE, 255, 5},
    {"SendPrivate", [](TextIface *t, Player *p, const char *s) { t->SendPrivate(p, 5, "%s", s); },
     B2Z_USER_PRIVATE, 257, 7},
    {"SendChat", [](TextIface *t, Player *p, const char *s) { t->SendChat(p, 3, "%s", s); },
     B2Z_USER_CHAT, 256, 6},
    {"SendColorMsgP",
     [](TextIface *t, Player *p, const char *s) { t->SendColorMsgP(p, 8, "%s", s); },
     B2Z_USER_MESSAGE, 0, 11},
};

// The blank line between the two texts and the newline at the end must produce no message of their
// own.
TEST_F(TextTest, EachNonEmptyLineIsOneMessageInOrder) {
  for (const Op &op : ops) {
    SCOPED_TRACE(op.name);
    op.send(text, p, "a\n\nb\n");
    UserText a = zone->next_text(), b = zone->next_text();
    EXPECT_EQ(a.type, op.type);
    EXPECT_STREQ(a.text, "a");
    EXPECT_EQ(b.type, op.type);
    EXPECT_STREQ(b.text, "b");
    zone->expect_nothing_before_marker(text, p);
  }
}

TEST_F(TextTest, EmptyTextOrOnlyNewlinesSendsNothing) {
  for (const Op &op : ops) {
    SCOPED_TRACE(op.name);
    for (const char *s : {"", "\n", "\n\n\n"}) op.send(text, p, s);
    zone->expect_nothing_before_marker(text, p);
  }
}

// A line of 300 characters is cut to 250 in the fixed forms and to 256 in the coloured one, whose
// message is then 11 + 256 = 267 bytes. The text reaches the last byte of the message with no zero
// after it, so a reader must go by the length.
TEST_F(TextTest, LongLineFillsTheFieldWithoutTerminator) {
  std::string line(300, 'x');
  for (size_t i = 0; i < line.size(); i++) line[i] = static_cast<char>('a' + i % 26);
  for (const Op &op : ops) {
    SCOPED_TRACE(op.name);
    op.send(text, p, line.c_str());
    std::vector<unsigned char> m = zone->next();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0], op.type);
    if (op.fixedlen) {
      ASSERT_EQ(static_cast<int>(m.size()), op.fixedlen);
      EXPECT_EQ(op.textoff + LINE_LEN, op.fixedlen);
      EXPECT_EQ(std::string(m.begin() + op.textoff, m.end()), line.substr(0, 250));
    } else {
      ASSERT_EQ(m.size(), 267u);
      EXPECT_EQ(std::string(m.begin() + 11, m.end()), line.substr(0, 256));
    }
  }
}

TEST_F(TextTest, HeadersCarryCidChannelSoundAndColour) {
  text->SendCommandResponse(p, "%s %d", "reply", 1);
  std::vector<unsigned char> m = zone->next();
  ASSERT_EQ(m.size(), 255u);
  EXPECT_EQ(get_i32(&m[1]), CID);
  // A short text in a fixed field is followed by a zero, so it can be read as a C string here.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&m[5])), "reply 1");

  text->SendChat(p, 4, "hello");
  m = zone->next();
  ASSERT_EQ(m.size(), 256u);
  EXPECT_EQ(get_i32(&m[1]), CID);
  EXPECT_EQ(m[5], 4);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&m[6])), "hello");

  text->SendPrivate(p, 0x2A, "psst");
  m = zone->next();
  ASSERT_EQ(m.size(), 257u);
  // A private message has zero in the id field, the constant 2 at offset 5 and the sound at offset
  // 6.
  EXPECT_EQ(get_u32(&m[1]), 0u);
  EXPECT_EQ(m[5], 2);
  EXPECT_EQ(m[6], 0x2A);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&m[7])), "psst");

  text->SendColorMsgP(p, 8, "Goodbye :(");
  m = zone->next();
  // 11 header bytes and the 10 characters of the text, with no terminator.
  ASSERT_EQ(m.size(), 21u);
  EXPECT_EQ(m[0], B2Z_USER_MESSAGE);
  EXPECT_EQ(get_i32(&m[1]), CID);
  EXPECT_EQ(m[5], 7);
  EXPECT_EQ(m[6], 8);
  EXPECT_EQ(std::vector<unsigned char>(m.begin() + 7, m.begin() + 11),
            std::vector<unsigned char>(4, 0));
  EXPECT_EQ(std::string(m.begin() + 11, m.end()), "Goodbye :(");
}

TEST_F(TextTest, NewestLinkGivesTheCid) {
  PlayerLink newer = {&zone->zone, p, 77};
  // The id is taken from the first link in the list, so adding one at the head changes it from CID
  // to 77.
  LLAddFirst(&p->links, &newer);
  text->SendCommandResponse(p, "x");
  UserText t = zone->next_text();
  EXPECT_EQ(t.cid, 77);
  // newer lives on this function's stack and must leave the list before it goes out of scope.
  LLRemove(&p->links, &newer);
}

// Command, chat and coloured messages need an id from a link and are left out without one. A
// private message has zero there anyway, so "four" is the first to arrive.
TEST_F(TextTest, PlayerWithoutLinksGetsOnlyPrivateMessages) {
  LLEmpty(&p->links);
  text->SendCommandResponse(p, "one");
  text->SendChat(p, 1, "two");
  text->SendColorMsgP(p, 8, "three");
  text->SendPrivate(p, 9, "four");
  std::vector<unsigned char> m = zone->next();
  ASSERT_EQ(m.size(), 257u);
  EXPECT_EQ(get_u32(&m[1]), 0u);
  EXPECT_EQ(m[5], 2);
  EXPECT_EQ(m[6], 9);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&m[7])), "four");
  zone->expect_nothing_before_marker(text, p);
}

TEST_F(TextTest, NullPlayerFormatOrZoneSendsNothing) {
  for (const Op &op : ops) op.send(text, nullptr, "x");
  text->SendCommandResponse(p, nullptr);
  text->SendPrivate(p, 0, nullptr);
  text->SendChat(p, 0, nullptr);
  text->SendColorMsgP(p, 0, nullptr);
  // This call is expected to send nothing although its zone is valid.
  text->SendColorMsgZ(&zone->zone, 8, "x");
  p->zone = nullptr;
  for (const Op &op : ops) op.send(text, p, "x");
  // The zone is put back because the marker check sends through p.
  p->zone = &zone->zone;
  zone->expect_nothing_before_marker(text, p);
}

TEST_F(TextTest, FormattedTextIsCutAt4096Bytes) {
  // Twenty lines of 249 characters and a newline: the buffer holds 4095 characters,
  // so sixteen whole lines and the first 95 characters of the seventeenth. A text passed
  // as the only argument of "%s" skips the formatter and is cut the same.
  std::string s;
  // 249 characters stay just under the 250-byte field, so no line is shortened by itself and the
  // only cut is the one of the whole text.
  for (int i = 0; i < 20; i++) s += std::string(249, static_cast<char>('A' + i)) + "\n";
  const std::function<void()> sends[] = {
      [&] { text->SendCommandResponse(p, "%s", s.c_str()); },
      [&] { text->SendCommandResponse(p, "%s%s", s.c_str(), ""); },
  };
  for (const auto &send : sends) {
    send();
    for (int i = 0; i < 16; i++) {
      UserText t = zone->next_text();
      ASSERT_EQ(std::string(t.text), std::string(249, static_cast<char>('A' + i))) << i;
    }
    UserText last = zone->next_text();
    // 16 lines of 250 characters, newline included, take 4000 of the 4095, which leaves 95 of the
    // seventeenth letter, Q.
    EXPECT_EQ(std::string(last.text), std::string(95, 'Q'));
    zone->expect_nothing_before_marker(text, p);
  }
}

// Chat lines to many receivers on two zones, made as copies, are byte for byte what
// SendChat sends to each, in each zone's order; receivers without a zone or a link get
// nothing, and a line of several pieces goes the ordinary way.
TEST_F(TextTest, SendChatsSendsWhatSendChatSendsToEachReceiver) {
  ZoneClient other_end("127.0.0.1", 9);
  Zone other{};
  other.addr.sin_family = AF_INET;
  other.addr.sin_port = htons(static_cast<uint16_t>(other_end.local_port()));
  other.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Player *bob = pd->NewPlayer();
  PlayerLink bob_link = {&other, bob, 9};
  bob->zone = &other;
  LLAddFirst(&bob->links, &bob_link);
  Player *linkless = pd->NewPlayer();
  linkless->zone = &zone->zone;
  Player *zoneless = pd->NewPlayer();
  PlayerLink zoneless_link = {&zone->zone, zoneless, 4};
  LLAddFirst(&zoneless->links, &zoneless_link);

  // Per round p and bob get two lines each and the other two receivers none. Channel 300 does not
  // fit the one-byte field; the test only asks that both ways of sending treat it alike.
  const ChatTarget some[] = {{p, 2}, {bob, 1}, {linkless, 3}, {p, 300}, {zoneless, 1}, {bob, 125}};
  auto receive = [](ZoneClient &c, size_t n) {
    std::vector<std::vector<unsigned char>> got;
    for (size_t i = 0; i < n; i++) {
      std::vector<unsigned char> m;
      // Giving up on a timeout returns a shorter list, which the size check further down turns
      // into a failure.
      if (!c.receive(m, 10000)) break;
      got.push_back(m);
    }
    return got;
  };
  // Once as they are, and twelve times over: enough receivers to be sent as copies.
  for (size_t rounds : {size_t{1}, size_t{12}}) {
    std::vector<ChatTarget> targets;
    for (size_t r = 0; r < rounds; r++) targets.insert(targets.end(), some, some + 6);
    for (const char *line : {"Eve> hello there", "Eve> two\npieces"}) {
      SCOPED_TRACE(std::string(line) + ", " + std::to_string(rounds) + " rounds");
      // Two messages per zone and round, doubled when the line has two pieces: 12 rounds of the
      // split line make 48.
      size_t each = 2 * rounds * (strchr(line, '\n') ? 2 : 1);
      text->SendChats(targets.data(), static_cast<int>(targets.size()), line);
      // Both sockets are emptied before SendChat repeats the work, otherwise the two batches would
      // mix.
      auto mine = receive(zone->client, each), bobs = receive(other_end, each);
      for (const ChatTarget &t : targets) text->SendChat(t.p, t.channel, "%s", line);
      EXPECT_EQ(mine, receive(zone->client, each));
      EXPECT_EQ(bobs, receive(other_end, each));
      ASSERT_EQ(mine.size(), each);
      UserText first{};
      ASSERT_TRUE(read_user_text(mine[0].data(), static_cast<int>(mine[0].size()), &first));
      EXPECT_EQ(first.cid, CID);
      EXPECT_EQ(first.sound, 2);
      zone->expect_nothing_before_marker(text, p);
      // If the marker is the first thing to arrive, nothing was left over from the sends before
      // it.
      text->SendPrivate(bob, 0, "marker");
      auto marker = receive(other_end, 1);
      ASSERT_EQ(marker.size(), 1u);
      EXPECT_EQ(marker[0][0], B2Z_USER_PRIVATE) << "nothing more reached the other zone";
    }
  }
  // Neither a count of zero nor a null array with a count of 3 may send anything.
  text->SendChats(some, 0, "nobody");
  text->SendChats(nullptr, 3, "nobody");
  zone->expect_nothing_before_marker(text, p);

  // The links are locals of this test, so they are taken off the lists before the records are
  // given back.
  LLEmpty(&bob->links);
  LLEmpty(&zoneless->links);
  for (Player *q : {bob, linkless, zoneless}) pd->FreePlayer(q);
}

// Without the net module the load fails, and no text interface may be left registered.
TEST(TextLoad, FailsWithoutNetwork) {
  testenv::Env env({});
  ASSERT_EQ(env.load("logman"), 0);
  EXPECT_NE(env.load("text"), 0);
  EXPECT_EQ(env.mm->GetInterface(I_TEXT), nullptr);
}

// An interface that was fetched and not released blocks the unload. After the release the unload
// succeeds and the interface can no longer be found.
TEST(TextLoad, UnloadIsRefusedWhileHeld) {
  testenv::Env env({});
  for (const char *m : {"logman", "net", "text"}) ASSERT_EQ(env.load(m), 0) << m;
  void *held = env.mm->GetInterface(I_TEXT);
  ASSERT_NE(held, nullptr);
  EXPECT_NE(env.mm->UnloadModule("text"), 0);
  env.mm->ReleaseInterface(held);
  EXPECT_EQ(env.mm->UnloadModule("text"), 0);
  EXPECT_EQ(env.mm->GetInterface(I_TEXT), nullptr);
}

}  // namespace

namespace {

// A record without a zone that has a sink gets every text there, line by line and cut as
// its message would cut it; the player with a zone still gets datagrams, and a record
// whose sink was removed gets nothing.
TEST_F(TextTest, ARecordWithoutAZoneSendsToItsSink) {
  Player *actor = pd->NewPlayer();
  std::vector<std::string> got;
  // The lambda captures nothing and gets the vector through clos. It builds each string from the
  // pointer and len, without relying on a terminator.
  auto sink = [](void *clos, const char *line, int len) {
    static_cast<std::vector<std::string> *>(clos)->emplace_back(line, (size_t)len);
  };
  text->SetSink(actor, sink, &got);
  std::string longline(300, 'x');
  for (const Op &op : ops) {
    SCOPED_TRACE(op.name);
    got.clear();
    // The empty line is skipped as it is for a zone, and the line of 300 is cut to 250 or 256
    // according to the operation.
    op.send(text, actor, ("one\n\ntwo\n" + longline).c_str());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "one");
    EXPECT_EQ(got[1], "two");
    EXPECT_EQ(got[2].size(), op.fixedlen ? 250u : 256u);
  }
  got.clear();
  text->SendCommandResponse(p, "to the zone");
  EXPECT_STREQ(zone->next_text().text, "to the zone");
  EXPECT_TRUE(got.empty());
  // A null function removes the sink, after which texts to this record go nowhere. It also ends
  // the use of got, which is local to the test.
  text->SetSink(actor, nullptr, nullptr);
  text->SendCommandResponse(actor, "nowhere");
  EXPECT_TRUE(got.empty());
  pd->FreePlayer(actor);
}

}  // namespace
