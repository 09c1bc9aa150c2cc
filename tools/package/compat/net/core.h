// Moved to net/proto_core.h; this forwarding header is installed for one release only.
#pragma once

#include "net/proto_core.h"
