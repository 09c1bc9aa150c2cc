// Moved to proto/text.h; this forwarding header is installed for one release only.
#pragma once

#include "proto/text.h"
