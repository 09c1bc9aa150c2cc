// The core protocol: the framing layer under the billing messages.
#pragma once

#include "net/net.h"

#define I_CORE "core-1"

// Both callbacks run on the receive thread, in the core handler; sender is valid for
// the call only.
// "connectionready": a key response arrived on the location.
#define CB_CONNECTIONREADY "connectionready"
typedef void (*ConnectionReadyFunc)(int loc);
// "disconnect": a peer sent the core disconnect packet.
#define CB_DISCONNECT "disconnect"
typedef void (*DisconnectFunc)(int loc, sockaddr_in *sender);

struct CoreIface {
  InterfaceHead head;
  // Any thread. Registers the core handler for first byte 0x00 on the location; it
  // runs on the receive thread. Calling it twice registers it twice.
  void (*UseCoreProtocol)(int loc);
  // Removes one registration of the core handler. loc is ignored: the first one found,
  // on whatever location, goes.
  void (*StopUsingCoreProtocol)(int loc);
};
