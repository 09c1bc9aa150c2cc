// Moved to util/flood.h; this forwarding header is installed for one release only.
#pragma once

#include "util/flood.h"
