// Moved to util/linereader.h; this forwarding header is installed for one release only.
#pragma once

#include "util/linereader.h"
