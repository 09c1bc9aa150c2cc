// A library module that leaves a file behind as soon as it is opened and again when its
// entry runs (whose load then fails), so a test can tell whether the loader opened it
// at all: opening a library already runs its code.
#include <fcntl.h>
#include <unistd.h>

#include "core/module.h"

static void mark(const char *name) {
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) close(fd);
}

__attribute__((constructor)) static void opened() {
  mark("markmod-opened");
}

EXPORT int MM_markmod(ModmanIface *, int) {
  mark("markmod-ran");
  return 1;
}
