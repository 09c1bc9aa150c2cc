// Arbitrary command lines through the command manager, for a player whose group may use
// some of the registered words and for a staff member; replies travel as datagrams to a
// loopback socket standing for the players' zone.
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

#include "billing/billing.h"
#include "commands/cmdman.h"
#include "fuzz/fuzz_support.h"
#include "net/net.h"
#include "proto/protocol.h"
#include "registry/player.h"
#include "registry/zone.h"
#include "tests/support/stacks.h"
#include "tests/support/test_loader.h"

static ModmanIface *mm;
static CmdmanIface *cm;
static Zone zone;
static int zonesock;
static Player *players[2];
static PlayerLink links[2];

// What the current line must produce, and what the handlers saw.
static std::string want_word, want_params, line;
static int calls, default_calls, depth;

static const char *const words[] = {"find", "bset", "x", "twice", "nest", "unplug"};

static void check(Player *p, const char *command, const char *params) {
  if (!p || !command || !params) abort();
  // A nested run checks its own line.
  if (depth > 1) return;
  if (want_word != command || want_params != params) abort();
}

static void handler(Player *p, const char *command, const char *params) {
  check(p, command, params);
  calls++;
}

// Runs its parameters as a command of their own, with the command lock held.
static void nest(Player *p, const char *command, const char *params) {
  check(p, command, params);
  calls++;
  if (depth < 3) {
    depth++;
    cm->Command(params, p, 0);
    depth--;
  }
}

// Replaces its own entry while the run that called it still walks the list.
static void unplug(Player *p, const char *command, const char *params) {
  check(p, command, params);
  calls++;
  cm->RemoveCommand("unplug", unplug);
  cm->AddCommand("unplug", unplug, "replaced");
}

static void fallback(Player *p, const char *command, const char *params) {
  if (!p || !command || !params) abort();
  default_calls++;
  if (depth > 1) return;
  // The unknown word, and the whole line as received.
  if (want_word != command || line != params) abort();
}

// Every reply is one complete text message.
static void drain_replies() {
  bproto::byte buf[2048];
  for (;;) {
    ssize_t n = recv(zonesock, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    bproto::UserText t;
    if (!bproto::read_user_text(buf, static_cast<int>(n), &t)) abort();
  }
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzzsup::enter_private_dir(argc, argv);
  mkdir("conf", 0755);
  static const char global[] = "[General]\nPerPlayerBytes = 4000\n";
  static const char groupdef[] =
      "[default]\ncmd_find = 1\ncmd_bset = 1\ncmd_twice = 1\ncmd_nest = 1\ncmd_unplug = 1\n"
      "\n[sysop]\ncmd_find\ncmd_bset\ncmd_x\ncmd_twice\ncmd_nest\ncmd_unplug\n";
  static const char staff[] = "[Global]\nstaffer = sysop\n";
  fuzzsup::write_file("conf/global.conf", global, sizeof global - 1);
  fuzzsup::write_file("conf/groupdef.conf", groupdef, sizeof groupdef - 1);
  fuzzsup::write_file("conf/staff.conf", staff, sizeof staff - 1);

  mm = InitModuleManager();
  RegTestLoader(mm);
  mm->RegInterface(&fuzzsup::quiet_logman);
  for (const char *m : stacks::kCmdmanQuiet)
    if (mm->LoadModule_((std::string("<test> ") + m).c_str())) Error(4, "can't load %s", m);
  NetIface *net = GetIface<NetIface>(mm, I_NET);
  PlayerIface *pd = GetIface<PlayerIface>(mm, I_PLAYER);
  cm = GetIface<CmdmanIface>(mm, I_CMDMAN);
  net->CreateNewSocket(LOC_BILLING, 1);
  net->CreateNewEndpoint(LOC_BILLING, "127.0.0.1", 0);
  net->ConnectToLocation(LOC_BILLING);

  zonesock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (zonesock < 0 || bind(zonesock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(zonesock, reinterpret_cast<sockaddr *>(&a), &alen) != 0)
    Error(4, "can't open the zone's socket");
  zone.addr = a;
  zone.connected = 1;
  astrncpy(zone.name, "Fuzz Zone", sizeof zone.name);

  const char *names[] = {"Alice", "Staffer"};
  for (int i = 0; i < 2; i++) {
    Player *p = pd->NewPlayer();
    astrncpy(p->name, names[i], sizeof p->name);
    p->zone = &zone;
    p->connected = 1;
    links[i] = {&zone, p, 42 + i};
    LLAddFirst(&p->links, &links[i]);
    pd->Lock();
    LLAddLast(&pd->playerlist, p);
    pd->Unlock();
    DoCallbacks<PlayerActionFunc>(mm, CB_PLAYERACTION, p, 1);
    players[i] = p;
  }

  for (const char *w : {"find", "bset", "x", "twice"}) cm->AddCommand(w, handler, "help");
  cm->AddCommand("twice", handler, "help again");
  cm->AddCommand("nest", nest, "nest help");
  cm->AddCommand("unplug", unplug, "unplug help");
  cm->AddCommand(nullptr, fallback, nullptr);
  cm->AddUnlogged("bset");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The dispatcher hands over at most this much text.
  if (size < 1 || size > bproto::COMMAND_TEXT_MAX + 1) return 0;
  Player *p = players[data[0] & 1];
  line.assign(reinterpret_cast<const char *>(data + 1), size - 1);
  line.resize(strlen(line.c_str()));

  // The split as the command manager documents it.
  size_t w = 0;
  while (w < line.size() && w < 30 && line[w] != ' ' && line[w] != '=') w++;
  size_t s = w;
  while (s < line.size() && (line[s] == ' ' || line[s] == '=')) s++;
  want_word = line.substr(line[0] == '?' ? 1 : 0, line[0] == '?' ? w - 1 : w);
  want_params = line.substr(s);
  int known = 0;
  for (const char *k : words) known |= !strcasecmp(k, want_word.c_str());

  // Exactly the line and its terminator, so a read past its end is caught.
  char *text = new char[line.size() + 1];
  memcpy(text, line.c_str(), line.size() + 1);
  calls = default_calls = 0;
  depth = 1;
  cm->Command(text, p, 0);
  delete[] text;

  bool nested = !strcasecmp(want_word.c_str(), "nest");
  if (!known && (default_calls != 1 || calls != 0)) abort();
  if (known && default_calls != 0 && !nested) abort();
  // Only the staff member may use x; twice has two entries.
  bool allowed = p == players[1] || strcasecmp(want_word.c_str(), "x");
  if (known && !allowed && calls != 0) abort();
  if (known && allowed && !nested) {
    int want = !strcasecmp(want_word.c_str(), "twice") ? 2 : 1;
    if (calls != want) abort();
  }
  drain_replies();
  return 0;
}
