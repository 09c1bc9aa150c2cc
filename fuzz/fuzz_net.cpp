// Arbitrary datagrams through the receive path of location 3, with the core
// protocol registered and the zones' cipher loaded.
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "core/module.h"
#include "net/core.h"
#include "net/net.h"
#include "tests/support/test_loader.h"

static ModmanIface *mm;
static NetIface *net;
static sockaddr_in sender;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The core layer reports some refusals on standard output; the fuzzer's own
  // report goes to standard error.
  int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) dup2(devnull, STDOUT_FILENO);

  mm = InitModuleManager();
  RegTestLoader(mm);
  for (const char *m : {"<test> logman", "<test> net", "<test> proto_core", "<test> enc_zun"})
    if (mm->LoadModule_(m)) Error(4, "can't load %s", m);
  net = GetIface<NetIface>(mm, I_NET);
  CoreIface *core = GetIface<CoreIface>(mm, I_CORE);
  net->CreateNewSocket(LOC_BILLING, 1);
  net->CreateNewEndpoint(LOC_BILLING, "127.0.0.1", 0);
  net->ConnectToLocation(LOC_BILLING);
  core->UseCoreProtocol(LOC_BILLING);

  // Answers go to the discard port, where nobody reads them.
  sender.sin_family = AF_INET;
  sender.sin_port = htons(9);
  sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The receive thread never dispatches a longer datagram.
  if (size > 1024) return 0;
  // Exactly the datagram's size, so a read past its end is caught.
  byte *buf = new byte[size ? size : 1];
  memcpy(buf, data, size);
  net->ReceivePacket(LOC_BILLING, buf, static_cast<int>(size), &sender);
  delete[] buf;
  return 0;
}
