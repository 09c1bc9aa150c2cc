// A library module whose load always fails.
#include "core/module.h"

EXPORT int MM_failmod(ModmanIface *, int) {
  return 1;
}
