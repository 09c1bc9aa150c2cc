// Moved to registry/player.h; this forwarding header is installed for one release only.
#pragma once

#include "registry/player.h"
