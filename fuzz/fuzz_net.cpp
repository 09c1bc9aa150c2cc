// Sequences of datagrams from four sender addresses through the receive path of
// location 3, with the core protocol registered and the zones' cipher loaded. The
// fourth sender counts as a logged-in zone; the others never logged in.
//
// The input is a list of records: a header byte (bits 0-1 the sender, bits 2-3 the high
// bits of the length, bit 4 to forget the sender first, as its zone's disconnect does),
// the low byte of the length, then the datagram. Each run ends by forgetting every
// sender, so the next one starts from no key and no pieces.
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "core/module.h"
#include "fuzz/fuzz_support.h"
#include "net/net.h"
#include "net/proto_core.h"
#include "tests/support/stacks.h"
#include "tests/support/test_loader.h"

#define SENDERS 4
#define ZONE 3
// What a datagram costs on the wire beyond its payload, as the socket layer counts it.
#define DATAGRAM_OVERHEAD 28

static ModmanIface *mm;
static NetIface *net;
static int socks[SENDERS];
static sockaddr_in senders[SENDERS];

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsup::quiet_stdout();
  mm = InitModuleManager();
  RegTestLoader(mm);
  mm->RegInterface(&fuzzsup::quiet_logman);
  for (const char *m : stacks::kProtocol)
    if (mm->LoadModule_((std::string("<test> ") + m).c_str())) Error(4, "can't load %s", m);
  net = GetIface<NetIface>(mm, I_NET);
  CoreIface *core = GetIface<CoreIface>(mm, I_CORE);
  net->CreateNewSocket(LOC_BILLING, 1);
  net->CreateNewEndpoint(LOC_BILLING, "127.0.0.1", 0);
  net->ConnectToLocation(LOC_BILLING);
  core->UseCoreProtocol(LOC_BILLING);
  for (int i = 0; i < SENDERS; i++) socks[i] = fuzzsup::open_zone_socket(i, &senders[i]);
  net->TrustPeer(LOC_BILLING, &senders[ZONE]);
  return 0;
}

// Reads what the sender got back: never more than its datagram cost, unless it is the
// zone.
static void check_answers(int from, int len) {
  byte buf[2048];
  long cost = 0;
  for (;;) {
    ssize_t n = recv(socks[from], buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    cost += n + DATAGRAM_OVERHEAD;
  }
  if (from != ZONE && cost > len + DATAGRAM_OVERHEAD) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 64 * 1024) return 0;
  fuzzsup::for_each_record(data, size, [](int from, uint8_t h, const uint8_t *d, size_t len) {
    if (h & 0x10) {
      net->ForgetPeer(LOC_BILLING, &senders[from]);
      if (from == ZONE) net->TrustPeer(LOC_BILLING, &senders[ZONE]);
    }
    // Exactly the datagram's size, so a read past its end is caught.
    byte *buf = new byte[len ? len : 1];
    memcpy(buf, d, len);
    net->ReceivePacket(LOC_BILLING, buf, static_cast<int>(len), &senders[from]);
    delete[] buf;
    check_answers(from, static_cast<int>(len));
  });
  for (int s = 0; s < SENDERS; s++) net->ForgetPeer(LOC_BILLING, &senders[s]);
  net->TrustPeer(LOC_BILLING, &senders[ZONE]);
  return 0;
}
