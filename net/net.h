// UDP sockets named by locations, and dispatch of received packets by first byte.
#pragma once

#include <netinet/in.h>

#include "core/module.h"

#define I_NET "net-1"

typedef unsigned char byte;

// Fixed locations stay at or below 100; CreateNewLocation hands out 101 on.
#define LOC_BILLING 3

// Runs on the receive thread (or whichever thread re-enters ReceivePacket).
// Nonzero means handled. The data buffer is reused: copy what you keep.
typedef byte (*PacketFunc)(int loc, byte *data, int len, sockaddr_in *sender);

// "PacketArrived": sees every dispatched packet before it is deciphered.
#define CB_PACKETARRIVED "PacketArrived"
typedef void (*PacketArrivedFunc)(int loc, byte *data, int len, sockaddr_in *sender);
// "UnhandledPacket": nonzero claims the packet.
#define CB_UNHANDLEDPACKET "UnhandledPacket"
typedef byte (*UnhandledPacketFunc)(int loc, byte *data, int len, sockaddr_in *sender);

// The one packet cipher for all sockets; transforms work in place and return the length.
struct EncIface {
  InterfaceHead head;
  void (*ConnectionInit)(int loc);
  int (*Encrypt)(byte *data, int len);
  int (*Decrypt)(byte *data, int len);
};

struct NetIface {
  InterfaceHead head;
  int (*CreateNewLocation)();
  // server 1: ConnectToLocation binds; 0: it connects to the endpoint.
  void (*CreateNewSocket)(int loc, byte server);
  // A null address means any local address.
  void (*CreateNewEndpoint)(int loc, const char *address, int port);
  int (*ConnectToLocation)(int loc);
  void (*SetLocationEndpoint)(int loc, const sockaddr_in *address);
  void (*AddPacket)(int loc, byte type, PacketFunc func);
  // Removes the first entry of that type and function, whatever its location.
  void (*RemovePacket)(int loc, byte type, PacketFunc func);
  void (*SendPacket)(int loc, byte *data, int len);
  void (*ReceivePacket)(int loc, byte *data, int len, sockaddr_in *sender);
  // Any thread. Enciphers the caller's buffer in place before sending.
  int (*SendPacketToFrom)(sockaddr_in *dest, int loc, byte *data, int len);
  void (*RegisterEncryption)(EncIface *enc);
};

// The socket-error report: logs "%s: (#%u) %s" with the last socket error.
const char *SocketErrorDesc(int code);
