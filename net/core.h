// The core protocol: the framing layer under the billing messages.
#pragma once

#include "net/net.h"

#define I_CORE "core-1"

// "connectionready": a key response arrived on the location.
#define CB_CONNECTIONREADY "connectionready"
typedef void (*ConnectionReadyFunc)(int loc);
// "disconnect": a peer sent the core disconnect packet.
#define CB_DISCONNECT "disconnect"
typedef void (*DisconnectFunc)(int loc, sockaddr_in *sender);

struct CoreIface {
  InterfaceHead head;
  // Registers the core handler for first byte 0x00 on the location.
  void (*UseCoreProtocol)(int loc);
  void (*StopUsingCoreProtocol)(int loc);
};
