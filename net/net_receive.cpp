// The receive thread's reading: the datagrams waiting on a socket, many per system call.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "net/net_internal.h"
#include "util/metrics.h"

using namespace netmod;

// Datagrams read per call. Each is dispatched in arrival order, as if read alone; what
// their handlers queue leaves together when the batch is done (dispatch_done, batch_done),
// so a burst costs a few calls each way instead of one per datagram and per answer.
#define RECEIVE_BATCH 32

// The receive thread's own: made once, reused by every batch.
struct ReceiveBuffers {
  byte data[RECEIVE_BATCH][MAXPACKET];
  sockaddr_in senders[RECEIVE_BATCH];
  iovec iov[RECEIVE_BATCH];
  mmsghdr msgs[RECEIVE_BATCH];
  // Buffers written since they were last cleared, by the kernel or a handler: every
  // datagram is dispatched in a buffer zeroed past its end, and from a zeroed sender.
  int dirty;
};

static thread_local ReceiveBuffers *rb;

void netmod::drop_receive_buffers() {
  afree(rb);
  rb = nullptr;
}

static ReceiveBuffers *receive_buffers() {
  if (rb) return rb;
  ReceiveBuffers *r = static_cast<ReceiveBuffers *>(amalloc(sizeof(ReceiveBuffers)));
  memset(r, 0, sizeof *r);
  for (int i = 0; i < RECEIVE_BATCH; i++) {
    r->iov[i] = {r->data[i], MAXPACKET};
    r->msgs[i].msg_hdr.msg_name = &r->senders[i];
    r->msgs[i].msg_hdr.msg_iov = &r->iov[i];
    r->msgs[i].msg_hdr.msg_iovlen = 1;
  }
  rb = r;
  return r;
}

static void prepare(ReceiveBuffers *r) {
  for (int i = 0; i < r->dirty; i++) {
    memset(r->data[i], 0, MAXPACKET);
    memset(&r->senders[i], 0, sizeof r->senders[i]);
  }
  r->dirty = 0;
  for (int i = 0; i < RECEIVE_BATCH; i++) r->msgs[i].msg_hdr.msg_namelen = sizeof r->senders[i];
}

// Reads every datagram waiting on the socket, in arrival order.
void netmod::drain_socket(int sock, int loc) {
  ReceiveBuffers *r = receive_buffers();
  while (!stopping.load()) {
    prepare(r);
    // MSG_TRUNC reports a longer datagram's real length, so it can be discarded
    // instead of dispatched cut.
    int n = recvmmsg(sock, r->msgs, RECEIVE_BATCH, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The kernel wrote into each of them, a datagram too long for it as well.
    r->dirty = n;
    inbatch = true;
    for (int i = 0; i < n && !stopping.load(); i++) {
      unsigned len = r->msgs[i].msg_len;
      if (len > MAXPACKET) {
        metrics::count(metrics::traffic.datagrams_malformed);
        continue;
      }
      ReceivePacket(loc, r->data[i], static_cast<int>(len), &r->senders[i]);
    }
    inbatch = false;
    batch_done();
    // A short batch emptied the socket; the wait on it tells when more has come.
    if (n < RECEIVE_BATCH) return;
  }
}
