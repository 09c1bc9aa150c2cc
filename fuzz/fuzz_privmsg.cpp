// Arbitrary private-message texts into privs with squads loaded, for stored players on
// two loopback zones. What each zone receives is compared with what the addressing
// rules say: a private message to the named player, the offline reply to the sender,
// or one chat line to every member of the named squad.
//
// Input: the message byte (its lowest bit picks the sending zone), then the text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "billing/billing.h"
#include "fuzz/fuzz_support.h"
#include "net/net.h"
#include "proto/protocol.h"
#include "registry/player.h"
#include "registry/zone.h"
#include "tests/support/stacks.h"
#include "tests/support/test_loader.h"

using namespace bproto;

static ModmanIface *mm;
static Zone zones[2];
static int zonesocks[2];

struct Member {
  const char *name;
  const char *squad;  // may fill the whole field, as a login may leave it
  int zone, cid;
  Player *p;
  PlayerLink link;
};

static Member members[] = {
    {"Alice", "Wolves", 0, 1, nullptr, {}},
    {"bob", "wolves", 1, 1, nullptr, {}},
    {"Carol", "", 0, 2, nullptr, {}},
    // 31 characters: the longest name a target can match.
    {"abcdefghijklmnopqrstuvwxyzabcde", "abcdefghijklmnopqrstuvw", 1, 2, nullptr, {}},
    // 32 characters and a squad of 24, both filling their fields.
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF", "ABCDEFGHIJKLMNOPQRSTUVWX", 0, 3, nullptr, {}},
};

struct Expected {
  byte type;
  int32_t cid;
  byte sound;
  std::string text;
};

static std::string field(const char *f, size_t n) {
  return std::string(f, strnlen(f, n));
}

static Member *find(const std::string &name) {
  for (Member &m : members)
    if (!strcasecmp(field(m.p->name, sizeof m.p->name).c_str(), name.c_str())) return &m;
  return nullptr;
}

// One datagram per non-empty line, each line cut to the field.
static void expect(std::vector<Expected> *out, byte type, int32_t cid, byte sound,
                   const std::string &text) {
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string piece = text.substr(start, nl == std::string::npos ? nl : nl - start);
    if (!piece.empty()) out->push_back({type, cid, sound, piece.substr(0, LINE_LEN)});
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

// The addressing rules: ':' target ':' '(' sender ")>" message.
static void predict(int via, byte sound, const std::string &t, std::vector<Expected> want[2]) {
  if (t.empty() || t[0] != ':') return;
  size_t c2 = t.find(':', 1);
  if (c2 == std::string::npos || c2 + 1 >= t.size() || t[c2 + 1] != '(') return;
  std::string target = t.substr(1, c2 - 1).substr(0, 31);
  size_t from = c2 + 2;
  size_t end = t.find(")>", from);
  if (end == std::string::npos || end - from > 29) return;
  std::string sender = t.substr(from, end - from);
  std::string message = t.substr(end + 2);
  if (!message.empty() && message[0] == ' ') message.erase(0, 1);
  if (target == "#") return;
  // A zone speaks only for its own players.
  Member *back = find(sender);
  if (!back || back->zone != via) return;

  if (target[0] == '#') {
    std::string squad = target.substr(1);
    for (Member &m : members) {
      std::string s = field(m.p->squad, sizeof m.p->squad);
      if (!strcasecmp(s.c_str(), squad.c_str()))
        expect(&want[m.zone], B2Z_USER_CHAT, m.cid, 0,
               "(" + squad + ") " + sender + "> " + message);
    }
    return;
  }
  Member *to = find(target);
  if (to)
    expect(&want[to->zone], B2Z_USER_PRIVATE, 0, sound, "(" + sender + ")> " + message);
  else
    expect(&want[back->zone], B2Z_USER_MESSAGE, back->cid, 0,
           "The user '" + target + "' is offline.");
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzzsup::enter_private_dir(argc, argv);
  mkdir("conf", 0755);
  static const char global[] = "[General]\nPerPlayerBytes = 4000\n";
  fuzzsup::write_file("conf/global.conf", global, sizeof global - 1);

  mm = InitModuleManager();
  RegTestLoader(mm);
  mm->RegInterface(&fuzzsup::quiet_logman);
  for (const char *m : stacks::kPrivSquadsQuiet)
    if (mm->LoadModule_((std::string("<test> ") + m).c_str())) Error(4, "can't load %s", m);
  NetIface *net = GetIface<NetIface>(mm, I_NET);
  PlayerIface *pd = GetIface<PlayerIface>(mm, I_PLAYER);
  net->CreateNewSocket(LOC_BILLING, 1);
  net->CreateNewEndpoint(LOC_BILLING, "127.0.0.1", 0);
  net->ConnectToLocation(LOC_BILLING);

  for (int i = 0; i < 2; i++) {
    zonesocks[i] = fuzzsup::open_zone_socket(i, &zones[i].addr);
    zones[i].connected = 1;
  }

  for (Member &m : members) {
    Player *p = pd->NewPlayer();
    memcpy(p->name, m.name, strnlen(m.name, sizeof p->name));
    memcpy(p->squad, m.squad, strnlen(m.squad, sizeof p->squad));
    p->zone = &zones[m.zone];
    p->connected = 1;
    m.link = {&zones[m.zone], p, m.cid};
    LLAddFirst(&p->links, &m.link);
    pd->Lock();
    LLAddLast(&pd->playerlist, p);
    pd->Unlock();
    // As billing reports a login, so that the squads module knows who is reached.
    DoCallbacks<PlayerActionFunc>(mm, CB_PLAYERACTION, p, ACTION_LOGIN);
    m.p = p;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The dispatcher hands over at most this much text.
  if (size < 1 || size > BROADCAST_TEXT_MAX + 1) return 0;
  byte sound = data[0];
  std::string t(reinterpret_cast<const char *>(data + 1), size - 1);
  t.resize(strlen(t.c_str()));

  std::vector<Expected> want[2];
  int via = sound & 1;
  predict(via, sound, t, want);

  // Exactly the text and its terminator, so a read past its end is caught.
  char *text = new char[t.size() + 1];
  memcpy(text, t.c_str(), t.size() + 1);
  DoCallbacks<PrivMsgFunc>(mm, CB_PRIVMSG, &zones[via], sound, text);
  delete[] text;

  // Loopback delivery is complete once the send returns.
  for (int i = 0; i < 2; i++) {
    size_t got = 0;
    byte buf[2048];
    ssize_t n;
    while ((n = recv(zonesocks[i], buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
      UserText u;
      if (got >= want[i].size() || !read_user_text(buf, static_cast<int>(n), &u)) abort();
      const Expected &e = want[i][got++];
      if (u.type != e.type || u.cid != e.cid || u.sound != e.sound || e.text != u.text) abort();
    }
    if (got != want[i].size()) abort();
  }
  return 0;
}
