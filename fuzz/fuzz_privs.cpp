// Arbitrary texts as a zone forwards them for private messages, with a few stored
// players so that deliveries, offline replies and squad messages all happen.
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <string>

#include "billing/billing.h"
#include "messaging/privs.h"
#include "net/net.h"
#include "registry/player.h"
#include "registry/zone.h"
#include "tests/support/stacks.h"
#include "tests/support/test_loader.h"

static ModmanIface *mm;
static Zone zone;
static PlayerLink links[3];

static void check_squad(const char *sender, const char *squad, int, const char *message) {
  if (!squad[0] || strlen(squad) > 30 || strlen(sender) > 29 || !message) abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  mm = InitModuleManager();
  RegTestLoader(mm);
  for (const char *m : stacks::join(stacks::kText, std::array{"privs"}))
    if (mm->LoadModule_((std::string("<test> ") + m).c_str())) Error(4, "can't load %s", m);
  NetIface *net = GetIface<NetIface>(mm, I_NET);
  PlayerIface *pd = GetIface<PlayerIface>(mm, I_PLAYER);
  net->CreateNewSocket(LOC_BILLING, 1);
  net->CreateNewEndpoint(LOC_BILLING, "127.0.0.1", 0);
  net->ConnectToLocation(LOC_BILLING);

  // Messages go to the discard port, where nobody reads them.
  zone.addr.sin_family = AF_INET;
  zone.addr.sin_port = htons(9);
  zone.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char *names[] = {"bob", "alice", "abcdefghijklmnopqrstuvwxyzabcde"};
  for (int i = 0; i < 3; i++) {
    Player *p = pd->NewPlayer();
    astrncpy(p->name, names[i], sizeof p->name);
    p->zone = &zone;
    links[i] = {&zone, p, i + 1};
    LLAddFirst(&p->links, &links[i]);
    pd->Lock();
    LLAddLast(&pd->playerlist, p);
    pd->Unlock();
  }
  mm->RegCallback(CB_PRIVSQUADMSG, reinterpret_cast<void *>(check_squad));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The dispatcher cuts the text of a broadcast well below this.
  if (size > 300) return 0;
  // Exactly the text and its terminator, so a read past its end is caught.
  char *text = new char[size + 1];
  memcpy(text, data, size);
  text[size] = '\0';
  DoCallbacks<PrivMsgFunc>(mm, CB_PRIVMSG, &zone, static_cast<unsigned char>(size), text);
  delete[] text;
  return 0;
}
