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

// "peergone": a peer's zone disconnected (see ForgetPeer); any thread.
#define CB_PEERGONE "peergone"
typedef void (*PeerGoneFunc)(int loc, const sockaddr_in *peer);

// The one packet cipher for all sockets; its key state is per peer address. The
// transforms work in place and return the length; any thread.
struct EncIface {
  InterfaceHead head;
  // Sends the key request (type 0x00 0x01 with the client key) to loc's endpoint through
  // SendPacket; nothing is returned or kept. Any thread.
  void (*ConnectionInit)(int loc);
  // peer: the datagram's destination.
  int (*Encrypt)(const sockaddr_in *peer, byte *data, int len);
  // peer: the datagram's sender.
  int (*Decrypt)(const sockaddr_in *peer, byte *data, int len);
  // Drops the peer's key state: it is plain again.
  void (*ForgetPeer)(const sockaddr_in *peer);
};

struct NetIface {
  InterfaceHead head;
  // A location number not handed out since the module loaded (101, 102, ...); no socket
  // is made. Any thread; takes the location counter's lock.
  int (*CreateNewLocation)();
  // server 1: ConnectToLocation binds; 0: it connects to the endpoint. A socket beyond
  // the receive thread's watch limit is refused with a log line and not created.
  void (*CreateNewSocket)(int loc, byte server);
  // A null address means any local address.
  void (*CreateNewEndpoint)(int loc, const char *address, int port);
  // 1 on success; 0 when there is no socket or a bind failed, with errno still that of
  // the failure.
  int (*ConnectToLocation)(int loc);
  // Copies address as loc's endpoint; an unknown loc is logged and changes nothing. Any
  // thread; takes the socket list lock.
  void (*SetLocationEndpoint)(int loc, const sockaddr_in *address);
  // Adds func for packets of that first byte on loc, after those added before; the same
  // pair may be added twice and then runs twice. Any thread; takes the handler list lock.
  void (*AddPacket)(int loc, byte type, PacketFunc func);
  // Removes the first entry of that type and function, whatever its location.
  void (*RemovePacket)(int loc, byte type, PacketFunc func);
  // SendPacketToFrom to loc's endpoint; an unknown loc is logged and nothing is sent.
  // Any thread.
  void (*SendPacket)(int loc, byte *data, int len);
  // Dispatches data as if received on loc: "PacketArrived", then (outermost call only)
  // deciphering in place, then every handler of its first byte on loc, outside the handler
  // list lock, then "UnhandledPacket" until one claims it. Any thread; may re-enter. What
  // the handlers sent has left when the outermost call returns, unless they sent more than
  // 64 datagrams, or copies behind copies queued before: the sending thread goes on with
  // those.
  void (*ReceivePacket)(int loc, byte *data, int len, sockaddr_in *sender);
  // Any thread. Enciphers the caller's buffer in place before sending. While a datagram
  // from a peer that is not trusted is dispatched, the answers sent back to it on that
  // thread total at most the datagram's size; the rest are withheld.
  int (*SendPacketToFrom)(sockaddr_in *dest, int loc, byte *data, int len);
  // Makes enc the cipher of every socket from the next datagram on, replacing any other;
  // null means none. enc must outlive its registration. Any thread.
  void (*RegisterEncryption)(EncIface *enc);
  // A logged-in zone: what is sent back to it is not limited. Any thread; call it
  // before the zone is told that it is logged in.
  void (*TrustPeer)(int loc, const sockaddr_in *peer);
  // Nonzero while peer is trusted: TrustPeer was called for it and ForgetPeer not since.
  // Any thread, with any lock held: the trust lock it takes is held with no other.
  int (*IsTrusted)(const sockaddr_in *peer);
  // The peer's zone disconnected: it is no longer trusted, and its cipher state and the
  // state of every "peergone" listener (such as the core protocol's reassembly) go.
  void (*ForgetPeer)(int loc, const sockaddr_in *peer);
  // count datagrams of len bytes to dest, copy i being data with its patchlen bytes from
  // patchoff replaced by patches[i * patchlen ...], each made and enciphered on the sending
  // thread when its turn comes. They leave in order among dest's copies, but in a queue of
  // their own: datagrams of SendPacketToFrom to dest may overtake them, and the dispatch
  // does not wait for them. data and patches are copied before it returns. len is 1 to
  // 1024 and the patch lies within it; otherwise, as for an unknown loc, it logs and sends
  // nothing. Never waits for room: the copies of a message whose sender (the datagram's
  // being dispatched on this thread, or outside a dispatch all other callers together)
  // has Net:MaxQueuedCopies copies queued, or that would take the queued copies past
  // 128 MiB, are dropped, every call of that message alike, counted once and logged. Any
  // thread.
  void (*SendCopies)(sockaddr_in *dest, int loc, const byte *data, int len, int patchoff,
                     int patchlen, const byte *patches, int count);
  // Whether copies sent now, while the message dispatched on this thread is handled, are
  // queued (1) or dropped (0), as SendCopies decides; a 0 counts the message as dropped
  // once. Ask before finding the receivers of a fan-out, so that a dropped one costs
  // nothing more. Any thread; takes the send lock.
  int (*CopiesRoom)();
};

// A peer's address and port as one key.
inline uint64_t PeerId(const sockaddr_in *a) {
  return static_cast<uint64_t>(a->sin_addr.s_addr) << 16 | a->sin_port;
}

// The socket-error report: logs "%s: (#%u) %s" with the last socket error.
const char *SocketErrorDesc(int code);
