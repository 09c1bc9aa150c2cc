// Prints the fixed sizes of the stored records, for the memory figure of bench/run.
#include <stdio.h>

#include "registry/player.h"
#include "registry/zone.h"

int main() {
  printf("player %zu zone %zu\n", sizeof(Player), sizeof(Zone));
  return 0;
}
