// Moved to registry/zone.h; this forwarding header is installed for one release only.
#pragma once

#include "registry/zone.h"
