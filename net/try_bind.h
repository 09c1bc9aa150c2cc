// The listen try of `biller --check`: binds a socket as the module that listens there
// would, and lets it go at once.
#pragma once

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// 0 when a socket of type (SOCK_DGRAM as net binds the zones' port, SOCK_STREAM with
// SO_REUSEADDR and a listen as the metrics module binds its own) could be bound to a;
// otherwise the errno of the step that failed. The socket is closed either way.
inline int TryBind(int type, const sockaddr_in &a) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int one = 1, err = 0;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) < 0 ||
      (type == SOCK_STREAM && listen(fd, 1) < 0))
    err = errno;
  close(fd);
  return err;
}
