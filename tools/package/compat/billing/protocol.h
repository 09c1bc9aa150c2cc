// Moved to proto/protocol.h; this forwarding header is installed for one release only.
#pragma once

#include "proto/protocol.h"
